// The Windows side of the platform layer: the temporary folder, console
// text through redirected standard streams, the file lock, the termination
// signals, the socket options and the system trust store.
#if defined(_WIN32)
// CryptoAPI before OpenSSL's headers.
#include "platform/windows_crypto_api.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/broken_pipe.hpp"
#include "platform/console.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/instance_lock.hpp"
#include "platform/processor_count.hpp"
#include "platform/socket_options.hpp"
#include "platform/temp_dir.hpp"
#include "platform/termination_signals.hpp"
#include "platform/trust_store.hpp"

#include "support/environment.hpp"
#include "tls/test_certificates.hpp"

#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vexa::platform {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;

// Whether this runs under Wine (in the test build's own prefix) rather than
// on a user's Windows, whose certificate stores a test must not change.
bool underWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string randomSuffix() {
  return std::to_string(std::random_device{}()) + std::to_string(std::random_device{}());
}

// ---------------------------------------------------------------------------
// The temporary folder.

TEST(TemporaryDirectory, IsTmpThenTempAsTheSystemNamesThem) {
  const test::SavedEnvironment saved({"TMP", "TEMP"});
  test::setEnvironment("TMP", "C:\\vexa-tmp\\Временная папка");
  test::setEnvironment("TEMP", "C:\\vexa-temp");
  EXPECT_EQ(temporaryDirectory() / "vexa_proxy.lock",
            std::filesystem::path(u8"C:\\vexa-tmp\\Временная папка\\vexa_proxy.lock"));
  test::unsetEnvironment("TMP");
  EXPECT_EQ(temporaryDirectory() / "vexa_proxy.lock",
            std::filesystem::path(L"C:\\vexa-temp\\vexa_proxy.lock"));
}

// ---------------------------------------------------------------------------
// Console text through redirected standard streams.

// A pipe as two C runtime descriptors, in the given mode, closed at the end.
class Pipe {
 public:
  explicit Pipe(int mode) {
    int fds[2];
    if (_pipe(fds, 1 << 16, mode) != 0) throw std::runtime_error("_pipe");
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Pipe() {
    closeWrite();
    if (read_ >= 0) _close(read_);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int readEnd() const { return read_; }
  int writeEnd() const { return write_; }
  void closeWrite() {
    if (write_ >= 0) _close(write_);
    write_ = -1;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

std::string readToEnd(int fd) {
  std::string all;
  for (std::string piece; !(piece = readSome(fd)).empty();) all += piece;
  return all;
}

// What the C runtime's text mode would change: "\n" written as "\r\n",
// "\r\n" read as "\n", and Ctrl+Z read as the end of the input.
const std::string kConsoleText = "╔══ Выберите город ══╗\nline\r\n\x1a after Ctrl+Z\x01\xff\n";

TEST(Console, PassesBytesThroughAPipeUnchangedAndEndsWithAnEmptyRead) {
  Pipe pipe(_O_BINARY);
  writeAll(pipe.writeEnd(), kConsoleText);
  pipe.closeWrite();
  EXPECT_EQ(readToEnd(pipe.readEnd()), kConsoleText);
  EXPECT_EQ(readSome(pipe.readEnd()), "") << "the end stays the end";
  writeAll(-1, "a closed descriptor is ignored");
  EXPECT_EQ(readSome(-1), "");
}

// Standard input and output redirected to pipes the C runtime opened in
// text mode (as it opens inherited ones): prepareConsole switches them to
// binary, so the program's texts go out and come in byte for byte.
TEST(Console, PrepareMakesRedirectedStandardStreamsCarryBytesUnchanged) {
  Pipe output(_O_TEXT);
  Pipe input(_O_TEXT);
  // The test's side of each pipe sees the raw bytes.
  _setmode(output.readEnd(), _O_BINARY);
  _setmode(input.writeEnd(), _O_BINARY);
  std::fflush(stdout);
  const int savedInput = _dup(kStandardInput);
  const int savedOutput = _dup(kStandardOutput);
  ASSERT_GE(savedInput, 0);
  ASSERT_GE(savedOutput, 0);
  _dup2(input.readEnd(), kStandardInput);
  _dup2(output.writeEnd(), kStandardOutput);

  prepareConsole();
  writeAll(kStandardOutput, kConsoleText);
  _write(input.writeEnd(), kConsoleText.data(), static_cast<unsigned>(kConsoleText.size()));
  input.closeWrite();
  const std::string typed = readToEnd(kStandardInput);

  _dup2(savedOutput, kStandardOutput);
  _dup2(savedInput, kStandardInput);
  _close(savedOutput);
  _close(savedInput);
  output.closeWrite();
  EXPECT_EQ(readToEnd(output.readEnd()), kConsoleText);
  EXPECT_EQ(typed, kConsoleText);
}

// ---------------------------------------------------------------------------
// The file lock.

// A folder of the test's own under the temporary folder, with a Cyrillic
// name (the user's folder may have one). Its name is the same in the
// process of a death test, which runs the test again up to its statement.
class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           std::filesystem::path(
               u8"vexa-замок-" +
               std::u8string(info->name(), info->name() + std::strlen(info->name())));
    std::filesystem::create_directories(dir_);
    path_ = dir_ / "vexa_proxy.lock";
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::filesystem::path dir_;
  std::filesystem::path path_;
};

TEST_F(FileLockTest, IsExclusiveAcrossOpensAndProcessesUntilReleased) {
  // Here the lock; in the process of the death test below, which runs this
  // test again up to its statement, the attempt that finds it held.
  auto held = tryLockFileExclusive(path_);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EXIT(std::_Exit(*held == nullptr ? 0 : 1), ::testing::ExitedWithCode(0), "")
      << "another process took the lock";
  ASSERT_TRUE(*held);
  EXPECT_TRUE(std::filesystem::exists(path_));
  EXPECT_EQ(std::filesystem::file_size(path_), 0u);

  auto second = tryLockFileExclusive(path_);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(*second) << "another open of the file in this process is another holder";

  held->reset();
  auto again = tryLockFileExclusive(path_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(*again) << "released with its holder";
  again->reset();
  EXPECT_TRUE(std::filesystem::exists(path_)) << "the file stays";
}

TEST_F(FileLockTest, GoesWithTheProcessThatHeldIt) {
  // A process that takes the lock and ends without releasing it.
  EXPECT_EXIT(
      {
        auto lock = tryLockFileExclusive(path_);
        if (!lock || !*lock) std::_Exit(1);
        (void)lock->release();  // never released by this process
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The system releases it with the ended process's handles; it may take a
  // moment after the process is gone.
  std::unique_ptr<FileLock> after;
  for (int attempt = 0; attempt < 500 && !after; ++attempt) {
    auto taken = tryLockFileExclusive(path_);
    ASSERT_TRUE(taken) << taken.error().message();
    after = std::move(*taken);
    if (!after) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(after);
}

TEST_F(FileLockTest, NamesTheFailedStepAndThePath) {
  const auto missing = dir_ / u8"нет такой папки" / "vexa_proxy.lock";
  auto result = tryLockFileExclusive(missing);
  ASSERT_FALSE(result);
  const std::u8string path = missing.u8string();
  EXPECT_EQ(
      result.error().message().rfind("open " + std::string(path.begin(), path.end()) + ": ", 0), 0u)
      << result.error().message();
  EXPECT_EQ(result.error().code(), std::error_code(ERROR_PATH_NOT_FOUND, std::system_category()));
}

// ---------------------------------------------------------------------------
// Termination signals, and the concerns with nothing to do here.

// The pool of io threads is sized by this count: the process's affinity
// mask, not the machine's processors.
TEST(ProcessorCount, FollowsTheProcessAffinityMask) {
  DWORD_PTR saved = 0;
  DWORD_PTR system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &saved, &system));
  EXPECT_EQ(usableProcessorCount(), static_cast<unsigned>(std::popcount(static_cast<uint64_t>(saved))));

  const DWORD_PTR lowest = saved & (~saved + 1);
  ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), lowest));
  const unsigned pinned = usableProcessorCount();
  ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), saved));
  EXPECT_EQ(pinned, 1u);
}

TEST(TerminationSignals, AreInterruptBreakAndTerminateAndEachReachesASignalSet) {
  EXPECT_EQ(terminationSignals(), (std::vector<int>{SIGINT, SIGBREAK, SIGTERM}));
  asio::io_context io;
  asio::signal_set signals(io);
  for (const int signal : terminationSignals()) signals.add(signal);
  // Each one twice: the C runtime resets a handler once it ran, and the
  // second Ctrl+C must arrive as the first did.
  for (const int signal : {SIGINT, SIGBREAK, SIGTERM, SIGINT, SIGBREAK, SIGTERM}) {
    SCOPED_TRACE(signal);
    std::optional<int> received;
    signals.async_wait([&](error_code ec, int number) {
      if (!ec) received = number;
    });
    std::raise(signal);
    io.restart();
    io.run_one_for(10s);
    EXPECT_EQ(received, signal);
  }
  // Without a console there is nothing to subscribe to; the call is harmless.
  deliverConsoleCloseAsSignal();
  ignoreBrokenPipeSignal();
  blockBrokenPipeSignalOnThisThread();
  EXPECT_EQ(raiseDescriptorLimit(), std::nullopt);
}

// ---------------------------------------------------------------------------
// Socket options.

TEST(SocketOptions, ListenerPortIsItsOwnAndBindsAgainAtOnce) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::v4());
  error_code ec;
  allowListenerAddressReuse(listener, ec);
  ASSERT_FALSE(ec) << ec.message();
  listener.bind({asio::ip::address_v4::loopback(), 0});
  listener.listen();
  const auto at = listener.local_endpoint();

  // Another socket cannot take the port, even one that asks to share it.
  tcp::acceptor intruder(io, tcp::v4());
  intruder.set_option(tcp::acceptor::reuse_address(true));
  intruder.bind(at, ec);
  EXPECT_TRUE(ec) << "another socket bound the listener's port";
  intruder.close();

  // A connection through the port that this side closes first, so that its
  // TIME_WAIT stays with the port; then the next run's listener.
  {
    tcp::socket client(io);
    client.connect(at);
    tcp::socket served = listener.accept();
    served.close();
    char byte = 0;
    client.read_some(asio::buffer(&byte, 1), ec);  // the end, once it arrived
    client.close();
  }
  listener.close();
  tcp::acceptor next(io, tcp::v4());
  allowListenerAddressReuse(next, ec);
  ASSERT_FALSE(ec) << ec.message();
  next.bind(at, ec);
  EXPECT_FALSE(ec) << "the port of the previous run: " << ec.message();
}

TEST(SocketOptions, KeepAliveIdleIsTheSocketsOwn) {
  asio::io_context io;
  tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket socket(io);
  socket.connect(listener.local_endpoint());
  tcp::socket served = listener.accept();
  socket.set_option(tcp::socket::keep_alive(true));
  setKeepAliveIdle(socket, 37s);
  tcp::socket::keep_alive on;
  socket.get_option(on);
  EXPECT_TRUE(on.value());
  // The connection carries data as before.
  asio::write(socket, asio::buffer("k", 1));
  char byte = 0;
  EXPECT_EQ(asio::read(served, asio::buffer(&byte, 1)), 1u);

  // TCP_KEEPALIVE (TCP_KEEPIDLE in newer headers) reads the idle time back
  // where the system knows it: Windows 10 1709 and later, not Wine.
  DWORD idle = 0;
  int size = sizeof idle;
  if (getsockopt(socket.native_handle(), IPPROTO_TCP, 3, reinterpret_cast<char*>(&idle), &size) !=
      0) {
    GTEST_SKIP() << "this system does not read the keep-alive idle time back";
  }
  EXPECT_EQ(idle, 37u);
}

TEST(SocketOptions, UdpSocketKeepsReceivingAfterADatagramMetAClosedPort) {
  asio::io_context io;
  udp::socket relay(io, {asio::ip::address_v4::loopback(), 0});
  keepReceivingAfterPortUnreachable(relay);
  udp::endpoint closedPort;
  {
    udp::socket gone(io, {asio::ip::address_v4::loopback(), 0});
    closedPort = gone.local_endpoint();
  }
  udp::socket peer(io, {asio::ip::address_v4::loopback(), 0});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Windows reports the "port unreachable" this send meets as a reset on
    // the socket's next receive, unless told not to.
    relay.send_to(asio::buffer("lost", 4), closedPort);
    peer.send_to(asio::buffer("after", 5), relay.local_endpoint());
    char buffer[16];
    udp::endpoint from;
    std::optional<std::pair<error_code, std::size_t>> got;
    relay.async_receive_from(asio::buffer(buffer), from,
                             [&](error_code ec, std::size_t n) { got.emplace(ec, n); });
    io.restart();
    io.run_one_for(10s);
    ASSERT_TRUE(got) << "nothing received";
    EXPECT_FALSE(got->first) << got->first.message();
    EXPECT_EQ(std::string(buffer, got->second), "after");
    EXPECT_EQ(from, peer.local_endpoint());
  }
}

// ---------------------------------------------------------------------------
// The trust store.

// Certificates by their DER bytes (a text, so that sets of them compare
// plainly).
using Der = std::string;

Der derOf(const std::vector<uint8_t>& bytes) { return Der(bytes.begin(), bytes.end()); }

// The purposes Windows keeps for a certificate apart from its extensions
// (certmgr's "Enable only the following purposes" and "Disable all
// purposes"): nullopt when it keeps none, that is every purpose.
std::optional<std::vector<std::string>> purposesOf(const CERT_CONTEXT* certificate) {
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(certificate, CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG, nullptr,
                               &size)) {
    return std::nullopt;
  }
  std::vector<BYTE> buffer(std::max<DWORD>(size, sizeof(CERT_ENHKEY_USAGE)));
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
  SetLastError(0);
  if (!CertGetEnhancedKeyUsage(certificate, CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG, usage, &size) ||
      (usage->cUsageIdentifier == 0 && GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND))) {
    return std::nullopt;
  }
  return std::vector<std::string>(usage->rgpszUsageIdentifier,
                                  usage->rgpszUsageIdentifier + usage->cUsageIdentifier);
}

// The certificates of a system store, by their DER; with `serverAuthOnly`,
// only those Windows lets vouch for a server.
std::vector<Der> storeCertificates(DWORD location, const wchar_t* name,
                                   bool serverAuthOnly = false) {
  std::vector<Der> out;
  const HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                    location | CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG, name);
  if (store == nullptr) return out;
  const CERT_CONTEXT* context = nullptr;
  while ((context = CertEnumCertificatesInStore(store, context)) != nullptr) {
    if (serverAuthOnly) {
      const auto purposes = purposesOf(context);
      if (purposes && std::find(purposes->begin(), purposes->end(),
                                std::string(szOID_PKIX_KP_SERVER_AUTH)) == purposes->end()) {
        continue;
      }
    }
    out.emplace_back(reinterpret_cast<const char*>(context->pbCertEncoded), context->cbCertEncoded);
  }
  CertCloseStore(store, 0);
  return out;
}

// The certificates an OpenSSL store holds (not those a directory lookup
// would find), by their DER.
std::set<Der> heldCertificates(X509_STORE* store) {
  std::set<Der> out;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (certificate == nullptr) continue;
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (length <= 0) continue;
    out.emplace(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
  }
  return out;
}

bool opensslReads(const Der& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  X509_free(certificate);
  return certificate != nullptr;
}

// Whether `store` finds a chain for `leaf`, issued by a root it trusts.
bool trusts(X509_STORE* store, const tls::test::TestCertificate& leaf) {
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  X509_STORE_CTX_init(context, store, leaf.cert.get(), nullptr);
  const bool ok = X509_verify_cert(context) == 1;
  X509_STORE_CTX_free(context);
  return ok;
}

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

StorePtr systemStore() {
  StorePtr store(X509_STORE_new());
  EXPECT_TRUE(addSystemTrustRoots(store.get()));
  return store;
}

tls::test::TestCertificate makeCa(const std::string& name) {
  tls::test::CertificateTemplate shape;
  shape.commonName = name + " " + randomSuffix();
  shape.isCa = true;
  shape.extendedKeyUsage.clear();
  return tls::test::issueCertificate(shape, tls::test::makeKey(tls::test::KeyType::P256), nullptr);
}

tls::test::TestCertificate makeLeaf(const tls::test::TestCertificate& ca) {
  tls::test::CertificateTemplate shape;
  shape.commonName = "proxy.test";
  shape.subjectAltName = "DNS:proxy.test";
  return tls::test::issueCertificate(shape, tls::test::makeKey(tls::test::KeyType::P256), &ca);
}

// A certificate added to one of the current user's stores for the length of
// a test (under Wine only: on a user's Windows that would change what the
// whole account trusts, and a new root asks the user first).
class AddedToUserStore {
 public:
  // With `purposes`, the certificate gets them as Windows' own restriction
  // (an empty list: disabled for every purpose).
  AddedToUserStore(const wchar_t* name, const std::vector<uint8_t>& der,
                   std::optional<std::vector<std::string>> purposes = std::nullopt) {
    store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, name);
    if (store_ == nullptr ||
        !CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(),
                                          static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, &added_)) {
      ADD_FAILURE() << "could not add a certificate to the user's store";
    }
    if (added_ != nullptr && purposes) restrictTo(*purposes);
    // Other opens of the store see it from now on (Wine writes a store's
    // changes out when asked or when it is closed).
    if (store_ != nullptr) CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  }
  ~AddedToUserStore() {
    if (added_ != nullptr) CertDeleteCertificateFromStore(added_);  // frees the context
    if (store_ != nullptr) {
      CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
      CertCloseStore(store_, 0);
    }
  }
  AddedToUserStore(const AddedToUserStore&) = delete;
  AddedToUserStore& operator=(const AddedToUserStore&) = delete;

 private:
  void restrictTo(std::vector<std::string> purposes) {
    std::vector<LPSTR> identifiers;
    for (auto& p : purposes) identifiers.push_back(p.data());
    CERT_ENHKEY_USAGE usage{static_cast<DWORD>(identifiers.size()), identifiers.data()};
    DWORD size = 0;
    std::vector<BYTE> encoded;
    if (CryptEncodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, &usage, nullptr, &size)) {
      encoded.resize(size);
    }
    CRYPT_DATA_BLOB blob{size, encoded.data()};
    if (encoded.empty() ||
        !CryptEncodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, &usage, encoded.data(),
                           &size) ||
        !CertSetCertificateContextProperty(added_, CERT_ENHKEY_USAGE_PROP_ID, 0, &blob)) {
      ADD_FAILURE() << "could not restrict the certificate's purposes";
    }
  }

  HCERTSTORE store_ = nullptr;
  const CERT_CONTEXT* added_ = nullptr;
};

// The tests of this suite read the system's stores, and some change the
// current user's: ctest runs the suite alone (tests/windows/CMakeLists.txt).
class TrustStore : public ::testing::Test {
 protected:
  void SetUp() override {
    test::unsetEnvironment("SSL_CERT_FILE");
    test::unsetEnvironment("SSL_CERT_DIR");
    dir_ = std::filesystem::temp_directory_path() / ("vexa-trust-" + randomSuffix());
    std::filesystem::create_directories(dir_ / "hashed");
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  test::SavedEnvironment saved_{{"SSL_CERT_FILE", "SSL_CERT_DIR"}};
  std::filesystem::path dir_;
};

TEST_F(TrustStore, HoldsTheRootStoresLessTheDistrustedCertificates) {
  EXPECT_TRUE(systemTrustStoreIsNative());
  std::set<Der> distrusted;
  for (const DWORD location : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE}) {
    for (auto& der : storeCertificates(location, L"Disallowed")) distrusted.insert(std::move(der));
  }
  std::set<Der> expected;
  for (const DWORD location : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE}) {
    for (auto& der : storeCertificates(location, L"ROOT", /*serverAuthOnly=*/true)) {
      if (!distrusted.contains(der) && opensslReads(der)) expected.insert(std::move(der));
    }
  }
  ASSERT_FALSE(expected.empty()) << "the system has no roots";
  const auto store = systemStore();
  EXPECT_EQ(heldCertificates(store.get()), expected);
  std::set<Der> listed;
  for (const auto& der : systemDistrustedCertificates()) listed.insert(derOf(der));
  EXPECT_EQ(listed, distrusted);
}

TEST_F(TrustStore, LeavesOutARootTheUserDistrusts) {
  if (!underWine()) GTEST_SKIP() << "changes the user's certificate stores: under Wine only";
  const auto trusted = makeCa("vexa trusted root");
  const auto distrusted = makeCa("vexa distrusted root");
  const AddedToUserStore rootOne(L"ROOT", trusted.der());
  const AddedToUserStore rootTwo(L"ROOT", distrusted.der());
  const AddedToUserStore disallowed(L"Disallowed", distrusted.der());

  const auto store = systemStore();
  const auto held = heldCertificates(store.get());
  EXPECT_TRUE(held.contains(derOf(trusted.der())));
  EXPECT_FALSE(held.contains(derOf(distrusted.der())));
  EXPECT_TRUE(trusts(store.get(), makeLeaf(trusted)));
  EXPECT_FALSE(trusts(store.get(), makeLeaf(distrusted)));
  // Listed for the verifier, whatever SSL_CERT_FILE says.
  test::setEnvironment("SSL_CERT_FILE", (dir_ / "none.pem").string());
  std::set<Der> listed;
  for (const auto& der : systemDistrustedCertificates()) listed.insert(derOf(der));
  EXPECT_TRUE(listed.contains(derOf(distrusted.der())));
  EXPECT_FALSE(listed.contains(derOf(trusted.der())));
}

// Purposes the user gave a root in certmgr count as Windows counts them: a
// root restricted to other purposes, or disabled for all, vouches for no
// server; one whose purposes include server authentication does.
TEST_F(TrustStore, LeavesOutARootWindowsDoesNotLetVouchForServers) {
  if (!underWine()) GTEST_SKIP() << "changes the user's certificate stores: under Wine only";
  const std::string serverAuth = szOID_PKIX_KP_SERVER_AUTH;
  const std::string codeSigning = szOID_PKIX_KP_CODE_SIGNING;
  const struct {
    const char* name;
    std::vector<std::string> purposes;
    bool trusted;
  } cases[] = {
      {"code signing only", {codeSigning}, false},
      {"every purpose disabled", {}, false},
      {"code signing and server authentication", {codeSigning, serverAuth}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = makeCa(std::string("vexa root, ") + c.name);
    const AddedToUserStore added(L"ROOT", root.der(), c.purposes);
    const auto store = systemStore();
    EXPECT_EQ(heldCertificates(store.get()).contains(derOf(root.der())), c.trusted);
    EXPECT_EQ(trusts(store.get(), makeLeaf(root)), c.trusted);
  }
}

TEST_F(TrustStore, SslCertFileAndSslCertDirWinOverTheSystemStores) {
  const auto fileCa = makeCa("vexa file root");
  const auto dirCa = makeCa("vexa directory root");
  std::ofstream(dir_ / "roots.pem") << fileCa.pem();
  char hashed[32];
  std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(dirCa.cert.get()));
  std::ofstream(dir_ / "hashed" / hashed) << dirCa.pem();

  {
    SCOPED_TRACE("SSL_CERT_FILE");
    test::setEnvironment("SSL_CERT_FILE", (dir_ / "roots.pem").string());
    const auto store = systemStore();
    EXPECT_EQ(heldCertificates(store.get()), std::set<Der>{derOf(fileCa.der())});
    EXPECT_TRUE(trusts(store.get(), makeLeaf(fileCa)));
    EXPECT_FALSE(trusts(store.get(), makeLeaf(dirCa)));
  }
  {
    SCOPED_TRACE("SSL_CERT_DIR");
    test::unsetEnvironment("SSL_CERT_FILE");
    test::setEnvironment("SSL_CERT_DIR", (dir_ / "hashed").string());
    const auto store = systemStore();
    // The directory is looked up by subject as chains are built: nothing is
    // held before, and no system root ever.
    EXPECT_TRUE(heldCertificates(store.get()).empty());
    EXPECT_TRUE(trusts(store.get(), makeLeaf(dirCa)));
    EXPECT_FALSE(trusts(store.get(), makeLeaf(fileCa)));
  }
}

}  // namespace
}  // namespace vexa::platform
#endif  // _WIN32
