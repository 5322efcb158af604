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
#include <set>

namespace vexa::test {
namespace {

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
  startTestbed(443);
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

}  // namespace
}  // namespace vexa::test
