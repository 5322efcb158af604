#include "common/peer_json.hpp"

#include <fmt/format.h>

#include <cctype>
#include <limits>

namespace vexa::json {
namespace {

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

Error typeMismatch(const bj::value& v, std::string_view path, std::string_view wanted) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", typeName(v), path,
                           wanted));
}

}  // namespace

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`
// (RFC 3629: no overlong forms, no surrogates, nothing past U+10FFFF), or
// 0 when it starts with none.
std::size_t utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned b0 = byte(0);
  if (b0 < 0x80) return 1;
  std::size_t length = 0;
  unsigned low = 0x80, high = 0xBF;  // the range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = utf8SequenceLength(text);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return out;
}

Result<bj::value> parseFirstValue(std::string_view text) {
  // Deeper than the parser's default of 32, so that a peer's answer with a
  // deeply nested member the reader ignores still decodes; bounded, since
  // a value is destroyed level by level on the calling thread's stack.
  bj::parse_options options;
  options.max_depth = kMaxDepth;
  bj::stream_parser parser({}, options);
  boost::system::error_code ec;
  parser.write_some(text.data(), text.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) return Error(fmt::format("json: {}", ec.message()), ec);
  return parser.release();
}

int matchField(std::string_view key, std::span<const std::string_view> fieldNames) {
  for (size_t i = 0; i < fieldNames.size(); ++i) {
    if (fieldNames[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < fieldNames.size(); ++i) {
    if (equalIgnoringCase(fieldNames[i], key)) return static_cast<int>(i);
  }
  return -1;
}

Result<void> readInt64(const bj::value& v, std::string_view path, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  if (v.is_uint64() && v.get_uint64() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get_uint64());
    return {};
  }
  return typeMismatch(v, path, "int64");
}

Result<void> readBool(const bj::value& v, std::string_view path, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return typeMismatch(v, path, "bool");
  out = v.get_bool();
  return {};
}

Result<void> readString(const bj::value& v, std::string_view path, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeMismatch(v, path, "string");
  out = std::string(v.get_string());
  return {};
}

std::string_view typeName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
  }
  return "value";
}

}  // namespace vexa::json
