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

constexpr std::pair<std::string_view, DohMode> kDohModeNames[] = {
    {"normal", DohMode::normal},
    {"cname-first", DohMode::cnameFirst},
    {"aaaa-only", DohMode::aaaaOnly},
    {"server-failure", DohMode::serverFailure},
    {"html", DohMode::html},
};

constexpr std::size_t kMaxHugeMiB = 1024;
constexpr long kMaxDripMs = 10'000;

std::optional<long> readNumber(std::string_view text) {
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<Override> parseOverride(std::string_view spec) {
  Override o;
  while (!spec.empty()) {
    const auto comma = spec.find(',');
    const std::string_view item = spec.substr(0, comma);
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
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
    } else {
      return Error(fmt::format("unknown switch \"{}\"", name));
    }
  }
  return o;
}

Result<std::pair<std::string, Override>> parsePathOverride(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || text[0] != '/') {
    return Error(fmt::format("\"{}\": want /path:switches", text));
  }
  auto o = parseOverride(text.substr(colon + 1));
  if (!o) return o.error();
  return std::pair<std::string, Override>(std::string(text.substr(0, colon)), *o);
}

void applyOverride(const Override& o, Reply& reply, const std::string& wrongTypesBody) {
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
      reply.body = reply.body.size() < 2 ? "{" : reply.body.substr(0, reply.body.size() / 2);
      break;
  }
  if (o.hugeMiB > 0) reply.body.insert(0, o.hugeMiB * 1024 * 1024, ' ');
  if (o.dripDelay.count() > 0) reply.dripDelay = o.dripDelay;
}

Result<DohMode> parseDohMode(std::string_view name) {
  for (const auto& [n, mode] : kDohModeNames) {
    if (n == name) return mode;
  }
  return Error(fmt::format("unknown resolver mode \"{}\"", name));
}

std::string_view dohModeName(DohMode mode) {
  for (const auto& [n, m] : kDohModeNames) {
    if (m == mode) return n;
  }
  return "?";
}

}  // namespace vexa::testbed
