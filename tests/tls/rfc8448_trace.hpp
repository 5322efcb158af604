// Values of the "Simple 1-RTT Handshake" trace of RFC 8448 section 3
// (x25519, TLS_AES_128_GCM_SHA256), typed from the RFC, for known-answer
// tests of the key schedule and the record protection.
#pragma once

#include <string_view>

namespace vexa::tls::test::rfc8448 {

// --- Handshake messages, whole (4-byte header and body).

// ClientHello.
inline constexpr std::string_view kClientHello =
    "010000c00303cb34ecb1e78163ba1c38c6dacb196a6dffa21a8d9912ec18a2ef6283024dece7000006130113"
    "031302010000910000000b0009000006736572766572ff01000100000a00140012001d001700180019010001"
    "0101020103010400230000003300260024001d002099381de560e4bd43d23d8e435a7dbafeb3c06e51c13cae"
    "4d5413691e529aaf2c002b0003020304000d0020001e04030503060302030804080508060401050106010201"
    "0402050206020202002d00020101001c00024001";

// ServerHello.
inline constexpr std::string_view kServerHello =
    "020000560303a6af06a4121860dc5e6e60249cd34c95930c8ac5cb1434dac155772ed3e2692800130100002e"
    "00330024001d0020c9828876112095fe66762bdbf7c672e156d6cc253b833df1dd69b1b04e751f0f002b0002"
    "0304";

// EncryptedExtensions.
inline constexpr std::string_view kEncryptedExtensions =
    "080000240022000a00140012001d00170018001901000101010201030104001c0002400100000000";

// Certificate.
inline constexpr std::string_view kCertificate =
    "0b0001b9000001b50001b0308201ac30820115a003020102020102300d06092a864886f70d01010b0500300e"
    "310c300a06035504031303727361301e170d3136303733303031323335395a170d3236303733303031323335"
    "395a300e310c300a0603550403130372736130819f300d06092a864886f70d010101050003818d0030818902"
    "818100b4bb498f8279303d980836399b36c6988c0c68de55e1bdb826d3901a2461eafd2de49a91d015abbc9a"
    "95137ace6c1af19eaa6af98c7ced43120998e187a80ee0ccb0524b1b018c3e0b63264d449a6d38e22a5fda43"
    "0846748030530ef0461c8ca9d9efbfae8ea6d1d03e2bd193eff0ab9a8002c47428a6d35a8d88d79f7f1e3f02"
    "03010001a31a301830090603551d1304023000300b0603551d0f0404030205a0300d06092a864886f70d0101"
    "0b05000381810085aad2a0e5b9276b908c65f73a7267170618a54c5f8a7b337d2df7a594365417f2eae8f8a5"
    "8c8f8172f9319cf36b7fd6c55b80f21a03015156726096fd335e5e67f2dbf102702e608ccae6bec1fc63a42a"
    "99be5c3eb7107c3c54e9b9eb2bd5203b1c3b84e0a8b2f759409ba3eac9d91d402dcc0cc8f8961229ac9187b4"
    "2b4de10000";

// CertificateVerify: rsa_pss_rsae_sha256, by the key of the RSA certificate
// above, over the transcript up to the Certificate.
inline constexpr std::string_view kCertificateVerify =
    "0f000084080400805a747c5d88fa9bd2e55ab085a61015b7211f824cd484145ab3ff52f1fda8477b0b7abc90"
    "db78e2d33a5c141a078653fa6bef780c5ea248eeaaa785c4f394cab6d30bbe8d4859ee511f602957b15411ac"
    "027671459e46445c9ea58c181e818e95b8c3fb0bf3278409d3be152a3da5043e063dda65cdf5aea20d53dfac"
    "d42f74f3";

// The server's Finished.
inline constexpr std::string_view kServerFinished =
    "140000209b9b141d906337fbd2cbdce71df4deda4ab42c309572cb7fffee5454b78f0718";

// The client's Finished.
inline constexpr std::string_view kClientFinished =
    "14000020a8ec436d677634ae525ac1fcebe11a039ec17694fac6e98527b642f2edd5ce61";

// --- Secrets.

// x25519 shared secret.
inline constexpr std::string_view kSharedSecret =
    "8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d";

// Early Secret.
inline constexpr std::string_view kEarlySecret =
    "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a";

// Handshake Secret.
inline constexpr std::string_view kHandshakeSecret =
    "1dc826e93606aa6fdc0aadc12f741b01046aa6b99f691ed221a9f0ca043fbeac";

// Hash(ClientHello, ServerHello).
inline constexpr std::string_view kHelloHash =
    "860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8";

// client_handshake_traffic_secret.
inline constexpr std::string_view kClientHandshakeTrafficSecret =
    "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21";

// server_handshake_traffic_secret.
inline constexpr std::string_view kServerHandshakeTrafficSecret =
    "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38";

// Master Secret.
inline constexpr std::string_view kMasterSecret =
    "18df06843d13a08bf2a449844c5f8a478001bc4d4c627984d5a41da8d0402919";

// The server's finished_key.
inline constexpr std::string_view kServerFinishedKey =
    "008d3b66f816ea559f96b537e885c31fc068bf492c652f01f288a1d8cdc19fc8";

// The client's finished_key.
inline constexpr std::string_view kClientFinishedKey =
    "b80ad01015fb2f0bd65ff7d4da5d6bf83f84821d1f87fdc7d3c75b5a7b42d9c4";

// Hash(ClientHello .. server Finished).
inline constexpr std::string_view kFinishedHash =
    "9608102a0f1ccc6db6250b7b7e417b1a000eaada3daae4777a7686c9ff83df13";

// client_application_traffic_secret_0.
inline constexpr std::string_view kClientApplicationTrafficSecret =
    "9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5";

// server_application_traffic_secret_0.
inline constexpr std::string_view kServerApplicationTrafficSecret =
    "a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643";

// exporter_master_secret.
inline constexpr std::string_view kExporterMasterSecret =
    "fe22f881176eda18eb8f44529e6792c50c9a3f89452f68d8ae311b4309d3cf50";

// --- Traffic keys and IVs.

inline constexpr std::string_view kServerHandshakeKey = "3fce516009c21727d0f2e4e86ee403bc";

// Expanding kServerHandshakeTrafficSecret by HKDF-Expand-Label with the label "iv" and an empty
// context gives these 12 bytes, held as 24 hex digits, so the text must be decoded before use. The
// record nonce is this IV XORed with the sequence number, left-padded with zeros to 12 bytes.
// kServerHandshakeRecord has sequence 0, so its nonce is the IV unchanged, and that record cannot
// show whether the XOR is done right.
inline constexpr std::string_view kServerHandshakeIv = "5d313eb2671276ee13000b30";

// Comes from kClientHandshakeTrafficSecret with the label "key", cut to the 16 bytes that AES-128
// takes. It seals kClientFinishedRecord, whose header gives the length 0x35 = 53: the 36 bytes of
// kClientFinished, 1 byte of inner content type and the 16-byte GCM tag. The MAC inside that
// message uses kClientFinishedKey over kFinishedHash instead, so a wrong value here fails at the
// record's tag, before the Finished is checked.
inline constexpr std::string_view kClientHandshakeKey = "dbfaa693d1762c5b666af5d950258d01";

// Same secret as the key above, but with the label "iv" and a length of 12. Each direction counts
// its own records, so the client's Finished has sequence 0 although the server has already sent a
// protected record, and its nonce is this IV as it stands. The 5-byte header 1703030035 goes into
// the AEAD as additional data, so it has to be passed in exactly as it appears in the record.
inline constexpr std::string_view kClientHandshakeIv = "5bd3c71b836e0b76bb73265f";

// Expanded from kServerApplicationTrafficSecret, which hangs off kMasterSecret and kFinishedHash,
// so it depends on the transcript up to the server's Finished and not on the client's. Three
// records below use it: the ticket, the data and the alert. The ticket's length 0xde = 222 is the
// 205 bytes of kNewSessionTicket plus 1 content type byte and the 16-byte tag. The sequence number
// starts again at 0 with this key.
inline constexpr std::string_view kServerApplicationKey = "9f02283b6c9c07efc26bb9f2ac92e356";

// The server's three application records are where the nonce first differs from the IV. The
// ticket, sequence 0, uses it unchanged; the data, sequence 1, turns the last byte 84 into 85; the
// alert, sequence 2, turns it into 86. A reader that counts for itself must therefore open
// kServerTicketRecord, kServerDataRecord and kServerAlertRecord in that order: with the ticket
// left out, the data would be tried with sequence 0 and its tag would not match.
inline constexpr std::string_view kServerApplicationIv = "cf782b88dd83549aadf1e984";

// Expanded from kClientApplicationTrafficSecret, which shares kMasterSecret and kFinishedHash with
// the server's secret and differs by its label. It covers kClientDataRecord, of length 0x43 = 67
// for 50 data bytes, 1 content type byte and the 16-byte tag, and kClientAlertRecord, of length
// 0x13 = 19 for a 2-byte alert with the same 17 bytes added. The client's Finished is not among
// them: it still goes out under the handshake key.
inline constexpr std::string_view kClientApplicationKey = "17422dda596ed5d9acd890e3c63f5051";

// The client sends no ticket, so its data has sequence 0 and takes this IV as the nonce, while the
// same plaintext from the server has sequence 1. The client's alert follows with sequence 1, which
// changes the last byte from d9 to d8. Keys, IVs and counters are kept per direction: mixing up
// the two sides, or sharing one counter between them, makes the tag check fail.
inline constexpr std::string_view kClientApplicationIv = "5b78923dee08579033e523d9";

// --- Protected records, whole (5-byte header and fragment).

// The server's encrypted flight (EncryptedExtensions..Finished) under its handshake keys, sequence 0.
inline constexpr std::string_view kServerHandshakeRecord =
    "17030302a2d1ff334a56f5bff6594a07cc87b580233f500f45e489e7f33af35edf7869fcf40aa40aa2b8ea73"
    "f848a7ca07612ef9f945cb960b4068905123ea78b111b429ba9191cd05d2a389280f526134aadc7fc78c4b72"
    "9df828b5ecf7b13bd9aefb0e57f271585b8ea9bb355c7c79020716cfb9b1183ef3ab20e37d57a6b9d7477609"
    "aee6e122a4cf51427325250c7d0e509289444c9b3a648f1d71035d2ed65b0e3cdd0cbae8bf2d0b227812cbb3"
    "60987255cc744110c453baa4fcd610928d809810e4b7ed1a8fd991f06aa6248204797e36a6a73b70a2559c09"
    "ead686945ba246ab66e5edd8044b4c6de3fcf2a89441ac66272fd8fb330ef8190579b3684596c960bd596eea"
    "520a56a8d650f563aad27409960dca63d3e688611ea5e22f4415cf9538d51a200c27034272968a264ed6540c"
    "84838d89f72c24461aad6d26f59ecaba9acbbb317b66d902f4f292a36ac1b639c637ce343117b65962224531"
    "7b49eeda0c6258f100d7d961ffb138647e92ea330faeea6dfa31c7a84dc3bd7e1b7a6c7178af36879018e3f2"
    "52107f243d243dc7339d5684c8b0378bf30244da8c87c843f5e56eb4c5e8280a2b48052cf93b16499a66db7c"
    "ca71e4599426f7d461e66f99882bd89fc50800becca62d6c74116dbd2972fda1fa80f85df881edbe5a376689"
    "36b335583b599186dc5c6918a396fa48a181d6b6fa4f9d62d513afbb992f2b992f67f8afe67f76913fa388cb"
    "5630c8ca01e0c65d11c66a1e2ac4c85977b7c7a6999bbf10dc35ae69f5515614636c0b9b68c19ed2e31c0b3b"
    "66763038ebba42f3b38edc0399f3a9f23faa63978c317fc9fa66a73f60f0504de93b5b845e275592c12335ee"
    "340bbc4fddd502784016e4b3be7ef04dda49f4b440a30cb5d2af939828fd4ae3794e44f94df5a631ede42c17"
    "19bfdabf0253fe5175be898e750edc53370d2b";

// The client's Finished under its handshake keys, sequence 0.
inline constexpr std::string_view kClientFinishedRecord =
    "170303003575ec4dc238cce60b298044a71e219c56cc77b0517fe9b93c7a4bfc44d87f38f80338ac98fc46de"
    "b384bd1caeacab6867d726c40546";

// The server's NewSessionTicket under its application keys, sequence 0.
inline constexpr std::string_view kServerTicketRecord =
    "17030300de3a6b8f90414a97d6959c3487680de5134a2b240e6cffac116e95d41d6af8f6b580dcf3d11d63c7"
    "58db289a015940252f55713e061dc13e078891a38efbcf5753ad8ef170ad3c7353d16d9da773b9ca7f2b9fa1"
    "b6c0d4a3d03f75e09c30ba1e62972ac46f75f7b981be63439b2999ce13064615139891d5e4c5b406f16e3fc1"
    "81a77ca475840025db2f0a77f81b5ab05b94c01346755f69232c86519d86cbeeac87aac347d143f9605d64f6"
    "50db4d023e70e952ca49fe5137121c74bc2697687e248746d6df353005f3bce18696129c8153556b3b6c6779"
    "b37bf15985684f";

// Its plaintext.
inline constexpr std::string_view kNewSessionTicket =
    "040000c90000001efad6aac502000000b22c035d829359ee5ff7af4ec900000000262a6494dc486d2c8a34cb"
    "33fa90bf1b0070ad3c498883c9367c09a2be785abc55cd226097a3a982117283f82a03a143efd3ff5dd36d64"
    "e861be7fd61d2827db279cce145077d454a3664d4e6da4d29ee03725a6a4dafcd0fc67d2aea70529513e3da2"
    "677fa5906c5b3f7d8f92f228bda40dda721470f9fbf297b5aea617646fac5c03272e970727c621a79141ef5f"
    "7de6505e5bfbc388e93343694093934ae4d3570008002a000400000400";

// Application data 00 01 .. 31 from the client, sequence 0 of its application keys.
inline constexpr std::string_view kClientDataRecord =
    "1703030043a23f7054b62c94d0affafe8228ba55cbefacea42f914aa66bcab3f2b9819a8a5b46b395bd54a9a"
    "20441e2b62974e1f5a6292a2977014bd1e3deae63aeebb21694915e4";

// The same data from the server, sequence 1 of its application keys.
inline constexpr std::string_view kServerDataRecord =
    "17030300432e937e11ef4ac740e538ad36005fc4a46932fc3225d05f82aa1b36e30efaf97d90e6dffc602dcb"
    "501a59a8fcc49c4bf2e5f0a21c0047c2abf332540dd032e167c2955d";

// close_notify (warning level) from the client, sequence 1.
inline constexpr std::string_view kClientAlertRecord =
    "1703030013c9872760655666b74d7ff1153efd6db6d0b0e3";

// close_notify (warning level) from the server, sequence 2.
inline constexpr std::string_view kServerAlertRecord =
    "1703030013b58fd67166ebf599d24720cfbe7efa7a8864a9";

// The application data both sides send: the bytes 0x00 to 0x31.
inline constexpr std::string_view kApplicationData =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f3031";

}  // namespace vexa::tls::test::rfc8448
