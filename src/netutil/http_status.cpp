#include "netutil/http_status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace vexa::netutil {
namespace {

constexpr std::pair<int, std::string_view> kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

static_assert(std::is_sorted(std::begin(kReasons), std::end(kReasons),
                             [](const auto& a, const auto& b) { return a.first < b.first; }),
              "the reason table is searched by binary search");

}  // namespace

std::string_view standardReasonPhrase(int status) {
  const auto it = std::lower_bound(std::begin(kReasons), std::end(kReasons), status,
                                   [](const auto& entry, int code) { return entry.first < code; });
  if (it == std::end(kReasons) || it->first != status) return {};
  return it->second;
}

std::string statusText(int status, std::string_view sentReason) {
  const std::string_view reason = sentReason.empty() ? standardReasonPhrase(status) : sentReason;
  if (reason.empty()) return fmt::format("{}", status);
  return fmt::format("{} {}", status, reason);
}

std::string_view reasonFromStatusLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (!line.starts_with("HTTP/1.")) return {};
  // "HTTP/1.1" SP code [SP reason]; blanks between the parts are skipped.
  auto skipBlanks = [&line] {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  };
  const auto versionEnd = line.find(' ');
  if (versionEnd == std::string_view::npos) return {};
  line.remove_prefix(versionEnd);
  skipBlanks();
  const auto codeEnd = line.find(' ');
  if (codeEnd == std::string_view::npos) return {};
  line.remove_prefix(codeEnd);
  skipBlanks();
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  return line;
}

}  // namespace vexa::netutil
