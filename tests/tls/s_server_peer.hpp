// Real TLS 1.3 servers for the tests of the TLS stream and the TLS dialer:
// `openssl s_server` run as a child process, serving the certificates of
// test_pki.hpp.
//
// s_server (without -quiet) prints what it receives to its standard output
// and sends what arrives on its standard input. A line of one character is a
// command: "K" sends a KeyUpdate that asks for the client's, "k" one that
// does not, "Q" closes the connection (close_notify) and ends the server.
// Data written to it must therefore hold no command letter: the tests send
// decimal digits.
#pragma once

#include "support/child_process.hpp"
#include "tls/test_pki.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::tls::test {

// `openssl s_server` on an ephemeral port of 127.0.0.1 for `connections`
// connections in turn (-naccept), TLS 1.3 only unless `everyVersion` asks for
// TLS 1.0 to 1.3 with every suite of the security level 0. Killed when
// destroyed.
class SServer {
 public:
  struct Options {
    const ServedIdentity* identity = nullptr;  // null: testPki().ecdsa
    std::string ciphersuites;                  // -ciphersuites, empty: OpenSSL's default
    std::string groups;                        // -groups, empty: OpenSSL's default
    std::vector<std::string> extra;            // more arguments, e.g. {"-alpn", "h2"}
    int connections = 1;
    bool everyVersion = false;
  };

  explicit SServer(const Options& options) {
    const ServedIdentity& id = options.identity ? *options.identity : testPki().ecdsa;
    std::vector<std::string> argv{"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0",
                                  "-cert", id.cert.string(), "-key", id.key.string(),
                                  "-naccept", std::to_string(options.connections)};
    if (options.everyVersion) {
      argv.insert(argv.end(), {"-cipher", "ALL:@SECLEVEL=0"});
    } else {
      argv.push_back("-tls1_3");
    }
    if (!options.ciphersuites.empty()) {
      argv.insert(argv.end(), {"-ciphersuites", options.ciphersuites});
    }
    if (!options.groups.empty()) argv.insert(argv.end(), {"-groups", options.groups});
    argv.insert(argv.end(), options.extra.begin(), options.extra.end());
    process_.emplace(argv);
    constexpr std::string_view kAccept = "ACCEPT 127.0.0.1:";
    if (!process_->waitForOutput(std::string(kAccept), std::chrono::seconds(5)) ||
        !process_->waitForOutput("\n", std::chrono::seconds(5))) {
      return;
    }
    const std::string& out = process_->output();
    port_ = static_cast<uint16_t>(std::stoi(out.substr(out.find(kAccept) + kAccept.size())));
  }

  // 0 when the server did not start.
  uint16_t port() const { return port_; }
  vexa::test::ChildProcess& process() { return *process_; }

  // Sends `bytes` to the client (through the server's standard input).
  void send(const std::string& bytes) { process_->write(bytes); }
  // True once the server printed `text` (bytes it received, or its own
  // messages) after what earlier calls matched.
  bool received(const std::string& text,
                std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    return process_->waitForOutput(text, bound);
  }

 private:
  std::optional<vexa::test::ChildProcess> process_;
  uint16_t port_ = 0;
};

}  // namespace vexa::tls::test
