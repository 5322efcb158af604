/*
 * Reads the testbed's switch texts into settings and applies one kind of them to a reply. The two
 * list parsers cut their text at commas and each item at its first '=', check the value, and store
 * it in a struct that starts with its defaults; the first bad item ends the parse with an Error,
 * so half-read settings never reach the caller. applyOverride then rewrites a filled Reply in a
 * fixed order, where later parts build on earlier ones.
 */
#include "testbed/misbehaviour.hpp"

#include <fmt/format.h>

#include <charconv>

namespace vexa::testbed {
namespace {

constexpr std::pair<std::string_view, CannedBody> kBodyNames[] = {
    {"as-is", CannedBody::asIs},           {"text", CannedBody::text},
    {"html", CannedBody::html},            {"null", CannedBody::null},
    {"empty-list", CannedBody::emptyList}, {"wrong-types", CannedBody::wrongTypes},
    {"truncated", CannedBody::truncated},
};

// parseDohMode searches this table by name and dohModeName by mode, so a new DohMode needs a row
// here to be read or printed.
constexpr std::pair<std::string_view, DohMode> kDohModeNames[] = {
    {"normal", DohMode::normal},
    {"cname-first", DohMode::cnameFirst},
    {"aaaa-only", DohMode::aaaaOnly},
    {"server-failure", DohMode::serverFailure},
    {"html", DohMode::html},
};

constexpr std::size_t kMaxHugeMiB = 1024;
constexpr long kMaxDripMs = 10'000;
constexpr long kMaxProxyDelayMs = 120'000;  // beyond the client's 30 s read deadline
constexpr std::size_t kMaxStatusLine = 256;
// Bounds both head-end and extra, counted after unescaping: \x41 is four characters of text but
// one byte here.
constexpr std::size_t kMaxExtraBytes = 64 * 1024;

constexpr std::pair<unsigned, std::string_view> kReasonPhrases[] = {
    {200, "OK"},
    {400, "Bad Request"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {407, "Proxy Authentication Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
};

// The whole text must be one decimal number: an empty text, "12ms", "+5" and a value too large for
// long all give nullopt. A minus sign is accepted, so callers check the lower bound themselves.
std::optional<long> readNumber(std::string_view text) {
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<int> hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// TEXT of extra=TEXT with its escapes resolved.
Result<std::string> unescape(std::string_view text) {
  // Works on one item of a list already cut at commas, which is why a comma has to be written as
  // \x2c. The result may hold zero bytes, so go by its size.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return Error("a lone \\ ends the text");
    switch (text[i]) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        // Here i stands on the x, and each digit is looked up after its own bounds check. For \x2c
        // the digits are 2 and 12, giving 2 * 16 + 12 = 44, the comma. Exactly two digits are
        // taken, so \x2cd is a comma and a d.
        const auto hi = i + 1 < text.size() ? hexDigit(text[i + 1]) : std::nullopt;
        const auto lo = i + 2 < text.size() ? hexDigit(text[i + 2]) : std::nullopt;
        if (!hi || !lo) return Error("\\x needs two hex digits");
        out += static_cast<char>(*hi * 16 + *lo);
        i += 2;
        break;
      }
      default:
        return Error(fmt::format("unknown escape \\{}", text[i]));
    }
  }
  return out;
}

// 404 gives "HTTP/1.1 404 Not Found"; 299, which has no row in the table, gives "HTTP/1.1 299
// Status 299".
std::string statusLineFor(unsigned code) {
  for (const auto& [c, reason] : kReasonPhrases) {
    if (c == code) return fmt::format("HTTP/1.1 {} {}", code, reason);
  }
  return fmt::format("HTTP/1.1 {} Status {}", code, code);
}

}  // namespace

// An empty text gives the default Override. One comma at the end of a list is tolerated, but an
// empty item elsewhere fails for want of '='. When a switch is repeated, the last one wins.
Result<Override> parseOverride(std::string_view rules) {
  Override o;
  while (!rules.empty()) {
    const auto comma = rules.find(',');
    const std::string_view item = rules.substr(0, comma);
    rules = comma == std::string_view::npos ? std::string_view() : rules.substr(comma + 1);
    // Later '=' signs stay in the value, so redirect=/a?b=c yields the URL /a?b=c.
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) return Error(fmt::format("\"{}\": want name=value", item));
    const std::string_view name = item.substr(0, eq);
    const std::string_view value = item.substr(eq + 1);
    if (name == "status") {
      const auto n = readNumber(value);
      if (!n || *n < 200 || *n > 599) return Error(fmt::format("status {}: want 200 to 599", value));
      o.status = static_cast<unsigned>(*n);
    } else if (name == "body") {
      bool known = false;
      for (const auto& [bodyName, kind] : kBodyNames) {
        if (bodyName == value) {
          o.body = kind;
          known = true;
        }
      }
      if (!known) return Error(fmt::format("unknown body \"{}\"", value));
    } else if (name == "huge") {
      const auto n = readNumber(value);
      if (!n || *n < 0 || static_cast<std::size_t>(*n) > kMaxHugeMiB) {
        return Error(fmt::format("huge {}: want 0 to {} (MiB)", value, kMaxHugeMiB));
      }
      o.hugeMiB = static_cast<std::size_t>(*n);
    } else if (name == "drip") {
      const auto n = readNumber(value);
      if (!n || *n < 0 || *n > kMaxDripMs) {
        return Error(fmt::format("drip {}: want 0 to {} (ms)", value, kMaxDripMs));
      }
      o.dripDelay = std::chrono::milliseconds(*n);
    } else if (name == "redirect") {
      if (value.empty()) return Error("redirect: want a URL");
      o.redirect = std::string(value);
    } else {
      return Error(fmt::format("unknown switch \"{}\"", name));
    }
  }
  return o;
}

Result<std::pair<std::string, Override>> parsePathOverride(std::string_view text) {
  // The first colon ends the path, so the path cannot hold one, while the switches can:
  // "/a:redirect=b:80" gives the path "/a" and the rules "redirect=b:80". The check for npos comes
  // first because text[0] needs a text that is not empty.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || text[0] != '/') {
    return Error(fmt::format("\"{}\": want /path:switches", text));
  }
  auto o = parseOverride(text.substr(colon + 1));
  if (!o) return o.error();
  return std::pair<std::string, Override>(std::string(text.substr(0, colon)), *o);
}

void applyOverride(const Override& o, Reply& reply, const std::string& wrongTypesBody) {
  if (!o.redirect.empty()) {
    reply.status = 302;
    reply.location = o.redirect;
  }
  // Must follow the redirect, so that a given status replaces the 302 while the Location stays:
  // redirect=/x,status=307 answers 307.
  if (o.status) reply.status = *o.status;
  switch (o.body) {
    case CannedBody::asIs:
      break;
    case CannedBody::text:
      reply.contentType = "text/plain; charset=utf-8";
      reply.body = kForcedText;
      break;
    case CannedBody::html:
      reply.contentType = "text/html; charset=utf-8";
      reply.body = kHtmlErrorPage;
      break;
    case CannedBody::null:
      reply.contentType = "application/json";
      reply.body = "null";
      break;
    case CannedBody::emptyList:
      reply.contentType = "application/json";
      reply.body = "[]";
      break;
    case CannedBody::wrongTypes:
      reply.body = wrongTypesBody;
      break;
    case CannedBody::truncated:
      // A body of 11 bytes keeps its first 5. Half of a shorter one than two bytes would be empty,
      // so an unfinished JSON object is sent instead.
      reply.body = reply.body.size() < 2 ? "{" : reply.body.substr(0, reply.body.size() / 2);
      break;
  }
  // Comes after the switch so that the padding precedes whichever body was chosen and is not
  // itself cut by truncated. JSON allows leading spaces, so a JSON body keeps its meaning. huge=2
  // inserts 2 * 1024 * 1024 = 2097152 of them.
  if (o.hugeMiB > 0) reply.body.insert(0, o.hugeMiB * 1024 * 1024, ' ');
  if (o.dripDelay.count() > 0) reply.dripDelay = o.dripDelay;
}

Result<DohMode> parseDohMode(std::string_view name) {
  for (const auto& [n, mode] : kDohModeNames) {
    if (n == name) return mode;
  }
  return Error(fmt::format("unknown resolver mode \"{}\"", name));
}

// Giving the default object the same times takes that field out of the comparison, so "times=3"
// alone is not active. Neither is delay=0, which equals the default, but reset=0 is, because an
// optional holding 0 differs from an empty one.
bool ProxyMisbehaviour::active() const {
  ProxyMisbehaviour plain;
  plain.times = times;
  return *this != plain;
}

Result<ProxyMisbehaviour> parseProxyMisbehaviour(std::string_view text) {
  ProxyMisbehaviour m;
  // "none" counts only as the whole text; inside a list it is an item without a value and fails
  // below.
  if (text == "none") return m;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const auto eq = item.find('=');
    const std::string_view name = item.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    // A new switch without a value must be listed here as well as in the chain below, or the next
    // check refuses it.
    const bool flag = name == "drop" || name == "refuse" || name == "ws-silent" ||
                      name == "ws-refuse" || name == "ws-bad-accept" || name == "ws-text" ||
                      name == "ws-drop" || name == "ws-reset";
    // True in both wrong cases: a flag with a value ("drop=1") and another name without one
    // ("delay"). An unknown name without '=' also ends here; with '=' it reaches the last branch.
    if (flag != (eq == std::string_view::npos)) {
      return Error(flag ? fmt::format("\"{}\" takes no value", name)
                        : fmt::format("\"{}\": want name=value", item));
    }
    // Accepts 0 to max inclusive; a switch with a higher minimum, such as ws-close, checks that
    // itself. The unit appears in the error text alone.
    auto number = [&](long max, std::string_view unit) -> Result<long> {
      const auto n = readNumber(value);
      if (!n || *n < 0 || *n > max) {
        return Error(fmt::format("{} {}: want 0 to {}{}", name, value, max, unit));
      }
      return *n;
    };
    if (name == "drop") {
      m.drop = true;
    } else if (name == "refuse") {
      m.refuse = true;
    } else if (name == "ws-silent") {
      m.wsSilent = true;
    } else if (name == "ws-refuse") {
      m.wsRefuse = true;
    } else if (name == "ws-bad-accept") {
      m.wsBadAccept = true;
    } else if (name == "ws-text") {
      m.wsText = true;
    } else if (name == "ws-drop") {
      m.wsDrop = true;
    } else if (name == "ws-reset") {
      m.wsReset = true;
    } else if (name == "ws-close") {
      const auto n = number(4999, "");
      if (!n) return n.error();
      if (*n < 1000) return Error(fmt::format("ws-close {}: want 1000 to 4999", value));
      m.wsClose = static_cast<uint16_t>(*n);
    } else if (name == "ws-ping") {
      auto bytes = unescape(value);
      if (!bytes) return Error::wrapWithContext("ws-ping", bytes.error());
      if (bytes->size() > 125) return Error("ws-ping: want at most 125 bytes");
      m.wsPing = std::move(*bytes);
    } else if (name == "status") {
      // A number outside 100 to 999 is an error, not literal text. Text that is no number becomes
      // the line as it stands, with no escapes resolved.
      if (const auto n = readNumber(value)) {
        if (*n < 100 || *n > 999) return Error(fmt::format("status {}: want 100 to 999", value));
        m.statusLine = statusLineFor(static_cast<unsigned>(*n));
      } else {
        if (value.empty() || value.size() > kMaxStatusLine ||
            value.find_first_of("\r\n") != std::string_view::npos) {
          return Error(fmt::format("status \"{}\": want a number or one line of text", value));
        }
        m.statusLine = std::string(value);
      }
    } else if (name == "delay" || name == "split-delay" || name == "stall-down" ||
               name == "stall-up" || name == "stall-accept") {
      const auto n = number(kMaxProxyDelayMs, " (ms)");
      if (!n) return n.error();
      // Picks the field by reference so that the five pauses share one range check. The last arm
      // takes whatever name is left, so a name added to the condition above needs its own arm, or
      // it would set stallAccept.
      auto& field = name == "delay"        ? m.delay
                    : name == "split-delay" ? m.splitDelay
                    : name == "stall-down"  ? m.stallDown
                    : name == "stall-up"    ? m.stallUp
                                            : m.stallAccept;
      field = std::chrono::milliseconds(*n);
    } else if (name == "split") {
      const auto n = number(1 << 20, " (bytes)");
      if (!n) return n.error();
      m.splitAt = static_cast<std::size_t>(*n);
    } else if (name == "reset" || name == "reset-upstream") {
      const auto n = number(1L << 40, " (bytes)");
      if (!n) return n.error();
      (name == "reset" ? m.resetAfter : m.resetUpstreamAfter) = static_cast<uint64_t>(*n);
    } else if (name == "times") {
      const auto n = number(1'000'000, "");
      if (!n) return n.error();
      m.times = static_cast<unsigned>(*n);
    } else if (name == "head-end") {
      auto bytes = unescape(value);
      if (!bytes) return Error::wrapWithContext("head-end", bytes.error());
      // An empty text is allowed here but not for extra: an empty headEnd still differs from
      // nullopt, while an empty extra is just the default.
      if (bytes->size() > kMaxExtraBytes) {
        return Error(fmt::format("head-end: want at most {} bytes", kMaxExtraBytes));
      }
      m.headEnd = std::move(*bytes);
    } else if (name == "tls-end") {
      if (value == "close-notify") {
        m.tlsEnd = ProxyMisbehaviour::TlsEnd::closeNotify;
      } else if (value == "bare") {
        m.tlsEnd = ProxyMisbehaviour::TlsEnd::bare;
      } else if (value == "torn") {
        m.tlsEnd = ProxyMisbehaviour::TlsEnd::torn;
      } else {
        return Error(fmt::format("tls-end \"{}\": want close-notify, bare or torn", value));
      }
    } else if (name == "extra") {
      auto bytes = unescape(value);
      if (!bytes) return Error::wrapWithContext("extra", bytes.error());
      if (bytes->empty() || bytes->size() > kMaxExtraBytes) {
        return Error(fmt::format("extra: want 1 to {} bytes", kMaxExtraBytes));
      }
      m.extra = std::move(*bytes);
    } else {
      return Error(fmt::format("unknown switch \"{}\"", name));
    }
  }
  return m;
}

std::string_view dohModeName(DohMode mode) {
  for (const auto& [n, m] : kDohModeNames) {
    if (m == mode) return n;
  }
  return "?";
}

}  // namespace vexa::testbed
