#include "testbed/proxy_request.hpp"

#include "common/base64.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace vexa::testbed {
namespace {

constexpr std::string_view kSessionCookie = "__Secure-session";

// Header names and tokens compare without regard to ASCII case.
bool sameHeaderName(std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// RFC 9110 token characters, for header names.
bool isTokenChar(char c) {
  // The cast matters: std::isalnum is undefined for a negative char, which bytes from 0x80 up can
  // be.
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isVisible(std::string_view word) {
  if (word.empty()) return false;
  for (const char c : word) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> ProxyRequestHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameHeaderName(n, name)) return v;
  }
  return std::nullopt;
}

// Returns the index just past the empty line, or npos while the head is incomplete. Bare LF and CR
// LF both count as line breaks. In "GET / HTTP/1.1\r\n\r\n" the first LF is at 15, CR LF follows,
// and the result is 18.
std::size_t requestHeadEnd(std::string_view bytes) {
  // The first line break that directly follows another one ends the head.
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\n') continue;
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return i + 2;
    if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

Result<ProxyRequestHead> parseRequestHead(std::string_view head) {
  ProxyRequestHead out;
  bool first = true;
  while (!head.empty()) {
    const auto lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    head = lf == std::string_view::npos ? std::string_view() : head.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      const auto a = line.find(' ');
      const auto b = a == std::string_view::npos ? a : line.find(' ', a + 1);
      // Requires exactly two spaces, hence three words. If the first space is missing, b is npos
      // as well, so one test covers both.
      if (b == std::string_view::npos || line.find(' ', b + 1) != std::string_view::npos) {
        return Error(fmt::format("malformed request line \"{}\"", line));
      }
      out.method = line.substr(0, a);
      out.target = line.substr(a + 1, b - a - 1);
      out.version = line.substr(b + 1);
      if (!isVisible(out.method) || !isVisible(out.target) || !out.version.starts_with("HTTP/")) {
        return Error(fmt::format("malformed request line \"{}\"", line));
      }
      continue;
    }
    if (line.empty()) break;  // the empty line: what follows is not head
    const auto colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    // A blank is no token character, so "Name : x" and a continuation line that starts with a
    // blank are refused. Repeated names are kept in order, and header() returns the first.
    if (colon == std::string_view::npos || name.empty() ||
        !std::all_of(name.begin(), name.end(), isTokenChar)) {
      return Error(fmt::format("malformed header line \"{}\"", line));
    }
    out.headers.emplace_back(std::string(name), std::string(trimBlanks(line.substr(colon + 1))));
  }
  if (first) return Error("empty request head");
  return out;
}

Result<HostPort> splitHostPort(std::string_view target) {
  HostPort out;
  std::string_view rest;
  // "[::1]:443" gives the host ::1 without its brackets. Both branches leave rest starting at the
  // colon, which the code after them relies on when it drops one character.
  if (target.starts_with('[')) {
    const auto close = target.find(']');
    if (close == std::string_view::npos) return Error(fmt::format("{}: missing ']'", target));
    out.host = target.substr(1, close - 1);
    rest = target.substr(close + 1);
    if (!rest.starts_with(':')) return Error(fmt::format("{}: missing port", target));
  } else {
    const auto colon = target.rfind(':');
    if (colon == std::string_view::npos) return Error(fmt::format("{}: missing port", target));
    out.host = target.substr(0, colon);
    if (out.host.find(':') != std::string::npos) {
      return Error(fmt::format("{}: an IPv6 address needs brackets", target));
    }
    rest = target.substr(colon);
  }
  rest.remove_prefix(1);
  if (out.host.empty()) return Error(fmt::format("{}: missing host", target));
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  // from_chars stops quietly at the first character that is no digit, so the end is compared too:
  // "443x" fails, as do "-1", 0 and 65536.
  if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size() || port == 0 ||
      port > 65535) {
    return Error(fmt::format("{}: bad port", target));
  }
  out.port = static_cast<uint16_t>(port);
  return out;
}

std::optional<std::string> sessionUserKey(std::string_view cookieHeader) {
  while (!cookieHeader.empty()) {
    const auto semicolon = cookieHeader.find(';');
    const std::string_view pair = trimBlanks(cookieHeader.substr(0, semicolon));
    cookieHeader = semicolon == std::string_view::npos ? std::string_view()
                                                       : cookieHeader.substr(semicolon + 1);
    const auto eq = pair.find('=');
    // Cookie names are compared with case. The cut at the first '=' leaves base64 padding in the
    // value.
    if (eq == std::string_view::npos || pair.substr(0, eq) != kSessionCookie) continue;
    const auto decoded = decodeBase64(pair.substr(eq + 1));
    // The first cookie with the right name decides: if it cannot be read, later ones are not
    // tried. A value that decodes to {"k":"abc"} gives abc.
    if (!decoded) return std::nullopt;
    boost::system::error_code ec;
    const auto value = boost::json::parse(*decoded, ec);
    if (ec || !value.is_object()) return std::nullopt;
    const auto* k = value.get_object().if_contains("k");
    if (k == nullptr || !k->is_string()) return std::nullopt;
    return std::string(k->get_string());
  }
  return std::nullopt;
}

}  // namespace vexa::testbed
