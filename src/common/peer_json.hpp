// JSON as the system's peers write it, read by one rule everywhere: only the
// first JSON value of a text is read (anything after it is ignored); object
// keys are matched to field names without regard to ASCII letter case, an
// exact match preferred; unknown keys are ignored; a missing key or a null
// leaves the field as it was. Texts that go into JSON written to them are
// made valid UTF-8 first (validUtf8).
#pragma once

#include "common/error.hpp"

#include <boost/json.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vexa::json {

namespace bj = boost::json;

// `text` with each byte that does not belong to a well-formed UTF-8
// sequence replaced by U+FFFD, so that a JSON text built from it is valid
// (what the peers' encoders do with such text, too).
std::string validUtf8(std::string_view text);

// The first JSON value of `text`; an error when the text holds none, the
// value itself is malformed, or it nests arrays and objects more than
// kMaxDepth levels deep.
inline constexpr std::size_t kMaxDepth = 512;
Result<bj::value> parseFirstValue(std::string_view text);

// Index into `fieldNames` of the field that `key` names, or -1. An exact
// match wins over one that differs only in letter case.
int matchField(std::string_view key, std::span<const std::string_view> fieldNames);

// Typed reads of one member. `path` names the field in error texts
// ("local.socks5_port"). A null value leaves `out` unchanged.
Result<void> readInt64(const bj::value& v, std::string_view path, int64_t& out);
Result<void> readBool(const bj::value& v, std::string_view path, bool& out);
Result<void> readString(const bj::value& v, std::string_view path, std::string& out);

// The JSON type name of a value as error texts use it ("string", "number").
std::string_view typeName(const bj::value& v);

}  // namespace vexa::json
