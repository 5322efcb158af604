#include "testbed/command_line.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>

namespace vexa::testbed {
namespace {

// Options that take a value; --help and -h are handled before this table is consulted. A new
// option needs an entry here and a branch in parseCommandLine: without the entry it is rejected as
// unknown, without the branch its value is read and dropped. A name ending in "-port" also needs
// its own arm in the port selection, whose last arm takes whatever is left.
constexpr std::string_view kValueOptions[] = {
    "--bind",    "--central-port", "--doh-port",         "--proxy-port", "--web-port",
    "--state-dir", "--data",       "--api-key",          "--misbehave",  "--doh-mode",
    "--proxy-misbehave"};

// Accepts plain decimal digits over the whole text: "8080" passes, while "", "80x", "-1" and " 80"
// give nullopt. 0 is valid and asks for an ephemeral port.
std::optional<uint16_t> readPort(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The range is tested on the wider type, because the cast below would turn 65536 into 0, a valid
  // value.
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

std::string usageText() {
  // A raw string, so the backslashes of \r, \n and \xHH reach the user as typed.
  return R"(usage: vexa-testbed [options]

Serves on loopback, over HTTPS with a CA of its own made at start, the central
server API (/cities, /get-server, /api/heartbeat, /verify-code, /allowed-sites)
and a JSON DNS-over-HTTPS resolver (/dns-query); a proxy server (HTTP CONNECT
over plain TCP or inside TLS, told apart by the first byte) that tunnels to
loopback targets for the user keys of the data; and a plain HTTP web service
whose page names the Host it was asked for. Each has a port of its own.

  --bind ADDR            address to listen on (default 127.0.0.1)
  --central-port N       central server port (default 0: ephemeral)
  --doh-port N           resolver port (default 0: ephemeral)
  --proxy-port N         proxy server port (default 0: ephemeral)
  --web-port N           web service port (default 0: ephemeral)
  --state-dir DIR        where ca.pem is written (default: a temporary
                         directory, removed at exit)
  --data FILE            JSON data replacing the built-in cities, servers,
                         access codes, allowed sites and resolver names
  --api-key KEY          expected X-API-Key (default: the client's default token)
  --misbehave PATH:SW    answer PATH badly; SW is a comma-separated list of
                         status=N, body=as-is|text|html|null|empty-list|
                         wrong-types|truncated, huge=MiB, drip=ms (repeatable)
  --doh-mode MODE        normal|cname-first|aaaa-only|server-failure|html
  --proxy-misbehave SW   make the proxy misbehave; SW is a comma-separated
                         list of drop, refuse, status=LINE|NNN, delay=ms,
                         split=N, split-delay=ms, head-end=TEXT (the
                         answer's end behind its status line, instead of
                         CR LF CR LF), extra=TEXT (escapes \r \n \t \\
                         \xHH), reset=N (bytes toward the client, then
                         RST), reset-upstream=N (bytes toward the target,
                         then RST), stall-down=ms, stall-up=ms (hold a
                         tunnel's first bytes that way), stall-accept=ms,
                         tls-end=close-notify|bare|torn (how the target's
                         end reaches the client inside TLS: bare, without
                         close_notify; torn, inside a record),
                         ws-silent, ws-refuse, ws-bad-accept, ws-close=CODE,
                         ws-ping=TEXT, ws-text, ws-drop, ws-reset and
                         times=K (the next K connections only)
  --proxy-prefers-aes128-gcm
                         the proxy server picks AES-128-GCM whenever the
                         client offers it (TLS 1.3 and 1.2), whatever the
                         client's order
  --help                 this text

Prints "ca-file PATH", "central-url URL", "doh-url URL", "proxy-port N",
"proxy-cert-sha256 HEX" and "web-port N", then one line "request {json}" per
request received. Stops on SIGINT or SIGTERM.
)";
}

Result<CommandLine> parseCommandLine(std::span<const std::string_view> args) {
  CommandLine cl;
  auto& o = cl.options;
  std::optional<std::string> dataFile;
  std::optional<std::string> apiKey;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    if (name == "--help" || name == "-h") {
      cl.help = true;
      continue;
    }
    if (!name.starts_with("--")) return Error(fmt::format("unexpected argument \"{}\"", name));
    if (name == "--proxy-prefers-aes128-gcm") {
      o.proxyPrefersAes128Gcm = true;
      continue;
    }
    std::optional<std::string_view> value;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (std::find(std::begin(kValueOptions), std::end(kValueOptions), name) ==
        std::end(kValueOptions)) {
      return Error(fmt::format("unknown option \"{}\"", name));
    }
    if (!value) {
      if (i + 1 >= args.size()) return Error(fmt::format("{} needs a value", name));
      value = args[++i];
    }
    const std::optional<std::string_view>& v = value;
    if (name == "--bind") {
      o.bindAddress = std::string(*v);
    } else if (name.ends_with("-port")) {
      const auto port = readPort(*v);
      if (!port) return Error(fmt::format("{} {}: not a port number", name, *v));
      (name == "--central-port" ? o.centralPort
       : name == "--doh-port"   ? o.dohPort
       : name == "--proxy-port" ? o.proxyPort
                                : o.webPort) = *port;
    } else if (name == "--state-dir") {
      o.stateDir = std::string(*v);
    } else if (name == "--data") {
      dataFile = std::string(*v);
    } else if (name == "--api-key") {
      apiKey = std::string(*v);
    } else if (name == "--misbehave") {
      auto entry = parsePathOverride(*v);
      if (!entry) return Error::wrapWithContext("--misbehave", entry.error());
      o.overrides[entry->first] = entry->second;
    } else if (name == "--proxy-misbehave") {
      auto m = parseProxyMisbehaviour(*v);
      if (!m) return Error::wrapWithContext("--proxy-misbehave", m.error());
      o.proxyMisbehaviour = *m;
    } else if (name == "--doh-mode") {
      auto mode = parseDohMode(*v);
      if (!mode) return mode.error();
      o.dohMode = *mode;
    }
  }
  // --api-key wins over the file's key, whatever the order.
  if (dataFile) {
    auto data = loadDataFile(*dataFile);
    if (!data) return data.error();
    o.data = std::move(*data);
  }
  if (apiKey) o.data.apiKey = *apiKey;
  return cl;
}

}  // namespace vexa::testbed
