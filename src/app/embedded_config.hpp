// The configuration text built into the program. Exactly one definition is
// linked in: the built-in text, or the file named by the build setting
// VEXA_CONFIG_JSON (see cmake/EmbedConfig.cmake).
#pragma once

#include <string_view>

namespace vexa::app {

extern const std::string_view kEmbeddedConfigText;

}  // namespace vexa::app
