// The Windows program under Wine with its proxy server on port 443: every
// tunnel opens inside the program's own TLS, with the browser's
// ClientHello in the one build and a ClientHello drawn for each connection
// in the other.
#include "tls/crypto/random_source.hpp"
#include "tls/hello/client_hello.hpp"
#include "tls/hello/client_hello_parser.hpp"
#include "wine_session_fixture.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>

namespace vexa::test {
namespace {

using namespace std::chrono_literals;

// What a ClientHello offers, order of the extensions aside (the browser
// permutes them) and every GREASE value written as one.
struct Offer {
  std::vector<uint16_t> cipherSuites;
  std::multiset<uint16_t> extensions;
  auto operator<=>(const Offer&) const = default;
};

Offer offerOf(std::span<const uint8_t> message) {
  const auto hello = tls::test::parse(message);
  Offer offer;
  for (const uint16_t suite : hello.cipherSuites) {
    offer.cipherSuites.push_back(tls::isGrease(suite) ? tls::kGrease : suite);
  }
  offer.extensions = hello.typeSet();
  return offer;
}

// The browser's hello as this machine's build of the engine writes it.
Offer browserOffer() {
  tls::SystemRandom random;
  auto built = tls::buildClientHello(tls::chrome133Profile(), "proxy.vexa.test", random);
  if (!built) throw std::runtime_error(built.error().message());
  return offerOf(built->message());
}

class WineTlsSession : public WineSession, public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(Profiles, WineTlsSession,
                         ::testing::Values(kBrowserProgram, kRandomizedProgram),
                         [](const auto& info) {
                           return std::string(info.param) == kBrowserProgram ? "Browser"
                                                                             : "Randomized";
                         });

TEST_P(WineTlsSession, TunnelsToAProxyOnPort443GoInsideTheProgramsTls) {
  const bool browser = std::string(GetParam()) == kBrowserProgram;
  ASSERT_NO_FATAL_FAILURE(startTestbed(443));
  auto program = startReady(GetParam());
  ASSERT_TRUE(program);
  constexpr int kTunnels = 3;
  for (int i = 0; i < kTunnels; ++i) {
    EXPECT_NE(fetchThroughProgram("allowed.vexa.test").find("reached: through the testbed proxy"),
              std::string::npos);
  }
  program->signal(SIGINT);
  EXPECT_EQ(program->wait(), 0);

  const auto connects = proxyConnects();
  ASSERT_EQ(connects.size(), size_t{kTunnels});
  for (const auto& c : connects) EXPECT_EQ(c.transport, "tls");
  // One hello per tunnel, a second one where the server asked for another
  // key share.
  const auto hellos = testbed_->clientHellos();
  ASSERT_GE(hellos.size(), size_t{kTunnels});
  std::set<Offer> offers;
  for (const auto& hello : hellos) offers.insert(offerOf(hello));
  if (browser) {
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_TRUE(*offers.begin() == browserOffer()) << "the browser's suites and extensions";
  } else {
    EXPECT_GE(offers.size(), 2u) << "each connection draws a hello of its own";
    EXPECT_FALSE(offers.contains(browserOffer()));
  }
}

// Without SSL_CERT_FILE the program has the system's stores to go by: a
// root in the user's "ROOT" store is trusted by the HTTPS client (the
// central server, the resolver) and by the TLS engine (the proxy server on
// 443); once the root is in the user's "Disallowed" store as well, both
// refuse it.
TEST_F(WineSession, TheUsersRootStoreIsTrustedAndItsDisallowedStoreIsNot) {
  ASSERT_NO_FATAL_FAILURE(startTestbed(443));
  const auto ca = testbed_->caPath();
  ASSERT_TRUE(programs_->changeCertificateStore(true, "ROOT", ca));
  // On an early way out too, the prefix is left as it was found.
  struct Cleanup {
    const WinePrograms& programs;
    const std::filesystem::path& ca;
    bool done = false;
    ~Cleanup() {
      if (done) return;
      programs.changeCertificateStore(false, "Disallowed", ca);
      programs.changeCertificateStore(false, "ROOT", ca);
    }
  } cleanup{*programs_, ca};
  trustThroughStores_ = true;
  {
    auto program = startReady(kBrowserProgram);
    ASSERT_TRUE(program);
    EXPECT_NE(fetchThroughProgram("allowed.vexa.test").find("reached: through the testbed proxy"),
              std::string::npos);
    program->signal(SIGINT);
    EXPECT_EQ(program->wait(), 0);
  }
  ASSERT_TRUE(programs_->changeCertificateStore(true, "Disallowed", ca));
  {
    auto program = start(kBrowserProgram, {"-city=auto"});
    ASSERT_TRUE(program->waitForOutput("❌ Не удалось получить информацию о сервере: ", 60s))
        << program->output();
    ASSERT_TRUE(program->waitForOutput("Введите номер (1-3): ")) << program->output();
    program->write("3\n");
    EXPECT_EQ(program->wait(), 0);
  }
  // The central server and the resolver through SSL_CERT_FILE: the engine
  // still refuses the distrusted root the proxy's certificate comes from.
  trustThroughStores_ = false;
  {
    auto program = startReady(kBrowserProgram);
    ASSERT_TRUE(program);
    const std::size_t before = proxyConnects().size();
    EXPECT_TRUE(fetchThroughProgramFails("allowed.vexa.test"));
    EXPECT_EQ(proxyConnects().size(), before) << "no CONNECT goes out over a distrusted chain";
    program->signal(SIGINT);
    EXPECT_EQ(program->wait(), 0);
    EXPECT_NE(program->output().find("distrust"), std::string::npos) << program->output();
  }
  // The prefix is left as it was found.
  cleanup.done = true;
  EXPECT_TRUE(programs_->changeCertificateStore(false, "Disallowed", ca));
  EXPECT_TRUE(programs_->changeCertificateStore(false, "ROOT", ca));
}

}  // namespace
}  // namespace vexa::test
