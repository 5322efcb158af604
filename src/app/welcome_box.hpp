// The two welcome boxes printed before the services start: a Russian and an
// English one, twelve lines each, every line exactly 60 characters wide.
#pragma once

#include <string>
#include <string_view>

namespace vexa::app {

// The whole block: an empty line, the Russian box, an empty line, the
// English box and an empty line, each line ended by a line feed.
std::string welcomeBoxes(std::string_view channelLink, std::string_view webAddress);

// Number of characters (code points) of UTF-8 text.
size_t characterCount(std::string_view utf8);

}  // namespace vexa::app
