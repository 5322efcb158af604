// HKDF, the transcript hash and the TLS 1.3 key schedule: the SHA-256 chain
// against the RFC 8448 trace, the SHA-384 chain against values computed
// independently (Python's hashlib and hmac over the same trace messages),
// and the refusals.
#include "tls/crypto/key_schedule.hpp"

#include "tls/crypto/hkdf.hpp"
#include "tls/handshake/transcript_hash.hpp"
#include "tls/hex.hpp"
#include "tls/protocol/tls_error.hpp"
#include "tls/rfc8448_trace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa::tls {
namespace {

using test::fromHex;
using test::toHex;
namespace trace = test::rfc8448;

std::string hexOf(const Result<Secret>& secret) {
  if (!secret.ok()) return "error: " + secret.error().message();
  return toHex(secret->bytes());
}

// The transcript of the trace up to and including the message named last.
TranscriptHash transcriptThrough(HashAlgorithm hash, std::initializer_list<std::string_view> messages) {
  TranscriptHash transcript;
  for (std::string_view m : messages) EXPECT_TRUE(transcript.add(fromHex(m)).ok());
  EXPECT_TRUE(transcript.selectHash(hash).ok());
  return transcript;
}

TEST(Hkdf, Rfc5869FirstCase) {
  const auto ikm = std::vector<uint8_t>(22, 0x0b);
  const auto salt = fromHex("000102030405060708090a0b0c");
  const auto info = fromHex("f0f1f2f3f4f5f6f7f8f9");
  auto prk = hkdfExtract(HashAlgorithm::Sha256, salt, ikm);
  EXPECT_EQ(hexOf(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  std::vector<uint8_t> okm(42);
  ASSERT_TRUE(hkdfExpand(HashAlgorithm::Sha256, *prk, info, okm).ok());
  EXPECT_EQ(toHex(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(Hkdf, RefusesWhatTheConstructionCannotEncode) {
  const Secret prk(fromHex(trace::kMasterSecret));
  std::vector<uint8_t> tooLong(255 * 32 + 1);
  EXPECT_FALSE(hkdfExpand(HashAlgorithm::Sha256, prk, {}, tooLong).ok());
  EXPECT_FALSE(hkdfExpandLabel(HashAlgorithm::Sha256, prk, std::string(250, 'x'), {}, 32).ok());
  EXPECT_FALSE(hkdfExpandLabel(HashAlgorithm::Sha256, prk, "key", std::vector<uint8_t>(256), 32).ok());
  EXPECT_FALSE(hkdfExpandLabel(HashAlgorithm::Sha256, prk, "key", {}, Secret::kCapacity + 1).ok());
  EXPECT_FALSE(hkdfExtract(HashAlgorithm::Sha256, {}, {}).ok());
  auto failed = hkdfExpandLabel(HashAlgorithm::Sha256, prk, "key", {}, 65);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code(), TlsErrc::SentInternalError);
}

TEST(Secret, WipesOnMoveAndComparesContents) {
  Secret a(fromHex("00112233"));
  Secret b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_TRUE(b.equals(fromHex("00112233")));
  EXPECT_FALSE(b.equals(fromHex("00112234")));
  EXPECT_FALSE(b.equals(fromHex("001122")));
  EXPECT_THROW(Secret(std::vector<uint8_t>(65)), std::length_error);
}

TEST(TranscriptHash, KeepsMessagesUntilTheHashIsChosenAndReadsWithoutEnding) {
  TranscriptHash transcript;
  ASSERT_TRUE(transcript.add(fromHex(trace::kClientHello)).ok());
  EXPECT_FALSE(transcript.current().ok());  // no hash chosen yet
  EXPECT_EQ(transcript.pendingBytes().size(), fromHex(trace::kClientHello).size());
  ASSERT_TRUE(transcript.add(fromHex(trace::kServerHello)).ok());
  ASSERT_TRUE(transcript.selectHash(HashAlgorithm::Sha256).ok());
  EXPECT_TRUE(transcript.pendingBytes().empty());
  EXPECT_EQ(hexOf(transcript.current()), trace::kHelloHash);
  EXPECT_EQ(hexOf(transcript.current()), trace::kHelloHash);  // reading does not end it

  for (auto m : {trace::kEncryptedExtensions, trace::kCertificate, trace::kCertificateVerify,
                 trace::kServerFinished}) {
    ASSERT_TRUE(transcript.add(fromHex(m)).ok());
  }
  EXPECT_EQ(hexOf(transcript.current()), trace::kFinishedHash);

  EXPECT_TRUE(transcript.selectHash(HashAlgorithm::Sha256).ok());  // same hash again: no change
  EXPECT_EQ(hexOf(transcript.current()), trace::kFinishedHash);
  EXPECT_FALSE(transcript.selectHash(HashAlgorithm::Sha384).ok());
  EXPECT_FALSE(transcript.restartAfterHelloRetry(HashAlgorithm::Sha256).ok());
}

TEST(TranscriptHash, HelloRetryReplacesTheFirstClientHelloByMessageHash) {
  for (HashAlgorithm hash : {HashAlgorithm::Sha256, HashAlgorithm::Sha384}) {
    SCOPED_TRACE(hashOpenSslName(hash));
    // Stand-ins: the trace has no HelloRetryRequest, but the rule does not
    // look inside the messages.
    const auto hello1 = fromHex(trace::kClientHello);
    const auto retry = fromHex(trace::kServerHello);
    const auto hello2 = fromHex(trace::kEncryptedExtensions);

    TranscriptHash transcript;
    ASSERT_TRUE(transcript.add(hello1).ok());
    ASSERT_TRUE(transcript.restartAfterHelloRetry(hash).ok());
    ASSERT_TRUE(transcript.add(retry).ok());
    ASSERT_TRUE(transcript.add(hello2).ok());
    EXPECT_TRUE(transcript.selectHash(hash).ok());  // the ServerHello names the same suite

    // message_hash: type 254, 3-byte length, Hash(ClientHello1).
    auto inner = digest(hash, hello1);
    std::vector<uint8_t> expected = {254, 0, 0, static_cast<uint8_t>(hashLength(hash))};
    expected.insert(expected.end(), inner->bytes().begin(), inner->bytes().end());
    expected.insert(expected.end(), retry.begin(), retry.end());
    expected.insert(expected.end(), hello2.begin(), hello2.end());
    EXPECT_EQ(hexOf(transcript.current()), hexOf(digest(hash, expected)));
    EXPECT_FALSE(transcript.restartAfterHelloRetry(hash).ok());  // only one retry
  }
}

// The whole SHA-256 schedule of the trace, each value checked.
TEST(KeySchedule, Rfc8448Sha256Chain) {
  const CipherSuite& suite = *findCipherSuite(0x1301);
  auto schedule = KeySchedule::create(suite.hash);
  ASSERT_TRUE(schedule.ok());
  EXPECT_EQ(schedule->stage(), KeySchedule::Stage::Early);
  EXPECT_EQ(toHex(schedule->currentSecret().bytes()), trace::kEarlySecret);

  ASSERT_TRUE(schedule->enterHandshakeStage(fromHex(trace::kSharedSecret)).ok());
  EXPECT_EQ(toHex(schedule->currentSecret().bytes()), trace::kHandshakeSecret);

  TranscriptHash transcript =
      transcriptThrough(suite.hash, {trace::kClientHello, trace::kServerHello});
  auto helloHash = transcript.current();
  ASSERT_TRUE(helloHash.ok());
  auto clientHs = schedule->clientHandshakeTrafficSecret(*helloHash);
  auto serverHs = schedule->serverHandshakeTrafficSecret(*helloHash);
  EXPECT_EQ(hexOf(clientHs), trace::kClientHandshakeTrafficSecret);
  EXPECT_EQ(hexOf(serverHs), trace::kServerHandshakeTrafficSecret);

  auto serverHsKeys = deriveTrafficKeys(suite, *serverHs);
  ASSERT_TRUE(serverHsKeys.ok());
  EXPECT_EQ(toHex(serverHsKeys->key.bytes()), trace::kServerHandshakeKey);
  EXPECT_EQ(toHex(serverHsKeys->iv.bytes()), trace::kServerHandshakeIv);
  auto clientHsKeys = deriveTrafficKeys(suite, *clientHs);
  ASSERT_TRUE(clientHsKeys.ok());
  EXPECT_EQ(toHex(clientHsKeys->key.bytes()), trace::kClientHandshakeKey);
  EXPECT_EQ(toHex(clientHsKeys->iv.bytes()), trace::kClientHandshakeIv);

  // The server's Finished covers the transcript up to its CertificateVerify.
  for (auto m : {trace::kEncryptedExtensions, trace::kCertificate, trace::kCertificateVerify}) {
    ASSERT_TRUE(transcript.add(fromHex(m)).ok());
  }
  auto beforeServerFinished = transcript.current();
  EXPECT_EQ(hexOf(finishedKey(suite.hash, *serverHs)), trace::kServerFinishedKey);
  const auto serverFinished = fromHex(trace::kServerFinished);
  const auto serverVerifyData = std::span(serverFinished).subspan(4);
  EXPECT_EQ(hexOf(finishedVerifyData(suite.hash, *serverHs, *beforeServerFinished)),
            toHex(serverVerifyData));
  EXPECT_TRUE(checkFinished(suite.hash, *serverHs, *beforeServerFinished, serverVerifyData).ok());

  ASSERT_TRUE(transcript.add(serverFinished).ok());
  auto finishedHash = transcript.current();
  EXPECT_EQ(hexOf(finishedHash), trace::kFinishedHash);
  EXPECT_EQ(hexOf(finishedKey(suite.hash, *clientHs)), trace::kClientFinishedKey);
  EXPECT_EQ(hexOf(finishedVerifyData(suite.hash, *clientHs, *finishedHash)),
            std::string(trace::kClientFinished.substr(8)));

  ASSERT_TRUE(schedule->enterMasterStage().ok());
  EXPECT_EQ(schedule->stage(), KeySchedule::Stage::Master);
  EXPECT_EQ(toHex(schedule->currentSecret().bytes()), trace::kMasterSecret);
  auto clientAp = schedule->clientApplicationTrafficSecret(*finishedHash);
  auto serverAp = schedule->serverApplicationTrafficSecret(*finishedHash);
  EXPECT_EQ(hexOf(clientAp), trace::kClientApplicationTrafficSecret);
  EXPECT_EQ(hexOf(serverAp), trace::kServerApplicationTrafficSecret);
  EXPECT_EQ(hexOf(schedule->exporterMasterSecret(*finishedHash)), trace::kExporterMasterSecret);

  auto clientApKeys = deriveTrafficKeys(suite, *clientAp);
  EXPECT_EQ(toHex(clientApKeys->key.bytes()), trace::kClientApplicationKey);
  EXPECT_EQ(toHex(clientApKeys->iv.bytes()), trace::kClientApplicationIv);
  auto serverApKeys = deriveTrafficKeys(suite, *serverAp);
  EXPECT_EQ(toHex(serverApKeys->key.bytes()), trace::kServerApplicationKey);
  EXPECT_EQ(toHex(serverApKeys->iv.bytes()), trace::kServerApplicationIv);

  // KeyUpdate: computed independently (HKDF-Expand-Label "traffic upd").
  EXPECT_EQ(hexOf(nextApplicationTrafficSecret(suite.hash, *clientAp)),
            "fcdfcc72725aaee48bf64e4fd8b749cdbdbab39d90da0b26e2245ca6ea167207");
}

// The same messages and shared secret through TLS_AES_256_GCM_SHA384; the
// expected values were computed with Python's hashlib and hmac.
TEST(KeySchedule, Sha384ChainMatchesAnIndependentComputation) {
  const CipherSuite& suite = *findCipherSuite(0x1302);
  auto schedule = KeySchedule::create(suite.hash);
  ASSERT_TRUE(schedule.ok());
  EXPECT_EQ(toHex(schedule->currentSecret().bytes()),
            "7ee8206f5570023e6dc7519eb1073bc4e791ad37b5c382aa10ba18e2357e716971f9362f2c2fe2a76bfd78"
            "dfec4ea9b5");
  ASSERT_TRUE(schedule->enterHandshakeStage(fromHex(trace::kSharedSecret)).ok());
  EXPECT_EQ(toHex(schedule->currentSecret().bytes()),
            "984e65f4ea6ac0dece14762ac3752b71867a045c60d3fe7808b31949d2ce27d3142e6da6d92a68437f77c2"
            "6509ce0b2b");

  TranscriptHash transcript =
      transcriptThrough(suite.hash, {trace::kClientHello, trace::kServerHello});
  auto helloHash = transcript.current();
  EXPECT_EQ(hexOf(helloHash),
            "53585189fd526863cc1afbe3eecb2ba95ac94ba13e94d41603ce79f074ee1c0ae3879807076c5273a1a880"
            "d310208c54");
  auto clientHs = schedule->clientHandshakeTrafficSecret(*helloHash);
  auto serverHs = schedule->serverHandshakeTrafficSecret(*helloHash);
  EXPECT_EQ(hexOf(clientHs),
            "29577dc122959b0e087c1eedb7a81bf2bf2cafb97c8bccc06536230567a8d85e734a0fb1da5926e4d83a58"
            "989fdab7c6");
  EXPECT_EQ(hexOf(serverHs),
            "25351eb01a5c05cb096c6810d72fedf4735d48c878ee62ed44187b3fb6b57feba5c7f3b2fb622c28acb964"
            "ac70dba494");

  for (auto m : {trace::kEncryptedExtensions, trace::kCertificate, trace::kCertificateVerify}) {
    ASSERT_TRUE(transcript.add(fromHex(m)).ok());
  }
  EXPECT_EQ(hexOf(finishedVerifyData(suite.hash, *serverHs, *transcript.current())),
            "4cd47099f9afff78486eb4073de97800d5f1f31482c6565df90eed2ea7661a35bd6e4d1640477fc643197a"
            "a7ba3bf5c3");
  ASSERT_TRUE(transcript.add(fromHex(trace::kServerFinished)).ok());
  auto finishedHash = transcript.current();
  EXPECT_EQ(hexOf(finishedHash),
            "314d0b33fd340a44bc9dedb17165e28106d58a8d5a3c3a940d1328f3ca7089ecbbcbf06f718f6a41c9b5d8"
            "b7fca3b7a4");

  ASSERT_TRUE(schedule->enterMasterStage().ok());
  EXPECT_EQ(toHex(schedule->currentSecret().bytes()),
            "2915f95014de3957dad1c2764430fa490ffbe027a09be69e4da30a27969b40081308dbd17cb65a35332215"
            "cfc8cf4a2f");
  auto clientAp = schedule->clientApplicationTrafficSecret(*finishedHash);
  EXPECT_EQ(hexOf(clientAp),
            "bbafec3b0ca7533f456f73d389ef910ec44f2c6fa5dc2e112a4414b6752a1d00ddf6d0ce9b6dd4b111e191"
            "562ed967be");
  EXPECT_EQ(hexOf(schedule->serverApplicationTrafficSecret(*finishedHash)),
            "9aabfb28a3106d6af28555d12ee08fb6b233680580a2a2b7df5cce8742aeba5f8cc14daf944fa21ab06a71"
            "3deaf829a7");
  auto keys = deriveTrafficKeys(suite, *clientAp);
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(toHex(keys->key.bytes()),
            "342ca222906f18b4d4d7935e00c7ce42c667d1869368423dd15ff036240632ca");
  EXPECT_EQ(toHex(keys->iv.bytes()), "3db3c8fdc6a1b76511958bc0");
  EXPECT_EQ(hexOf(nextApplicationTrafficSecret(suite.hash, *clientAp)),
            "b0b16e4f620fefa7edc022e6ea7481ef1aa3bf78fa9427124d72b7a23b67b587c41c7351cfdc0e329f36c4"
            "906189c219");
}

TEST(KeySchedule, CheckFinishedRefusesAnyOtherValueWithDecryptError) {
  const Secret serverHs(fromHex(trace::kServerHandshakeTrafficSecret));
  auto transcript = transcriptThrough(HashAlgorithm::Sha256,
                                      {trace::kClientHello, trace::kServerHello,
                                       trace::kEncryptedExtensions, trace::kCertificate,
                                       trace::kCertificateVerify});
  const auto good = fromHex(trace::kServerFinished.substr(8));
  struct Case {
    const char* name;
    std::vector<uint8_t> verifyData;
  };
  std::vector<Case> cases = {{"last bit flipped", good}, {"first byte changed", good},
                             {"one byte short", good}, {"one byte more", good}, {"empty", {}}};
  cases[0].verifyData.back() ^= 1;
  cases[1].verifyData.front() ^= 0x80;
  cases[2].verifyData.pop_back();
  cases[3].verifyData.push_back(0);
  EXPECT_TRUE(checkFinished(HashAlgorithm::Sha256, serverHs, *transcript.current(), good).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = checkFinished(HashAlgorithm::Sha256, serverHs, *transcript.current(),
                                 c.verifyData);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().code(), TlsErrc::SentDecryptError);
    EXPECT_EQ(alertToSend(checked.error().code()), AlertDescription::DecryptError);
  }
}

TEST(KeySchedule, RefusesStepsOutOfOrder) {
  auto schedule = KeySchedule::create(HashAlgorithm::Sha256);
  ASSERT_TRUE(schedule.ok());
  const auto hash32 = fromHex(trace::kHelloHash);
  // Early stage: no traffic secrets, no master secret.
  EXPECT_FALSE(schedule->clientHandshakeTrafficSecret(hash32).ok());
  EXPECT_FALSE(schedule->enterMasterStage().ok());
  EXPECT_FALSE(schedule->enterHandshakeStage({}).ok());
  ASSERT_TRUE(schedule->enterHandshakeStage(fromHex(trace::kSharedSecret)).ok());
  EXPECT_FALSE(schedule->enterHandshakeStage(fromHex(trace::kSharedSecret)).ok());
  EXPECT_FALSE(schedule->clientApplicationTrafficSecret(hash32).ok());
  // A transcript hash of another length than the suite's hash.
  EXPECT_FALSE(schedule->serverHandshakeTrafficSecret(std::span(hash32).first(31)).ok());
  ASSERT_TRUE(schedule->enterMasterStage().ok());
  EXPECT_FALSE(schedule->serverHandshakeTrafficSecret(hash32).ok());
  auto failed = schedule->enterMasterStage();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code(), TlsErrc::SentInternalError);
  EXPECT_EQ(toHex(schedule->currentSecret().bytes()), trace::kMasterSecret);  // unchanged
}

}  // namespace
}  // namespace vexa::tls
