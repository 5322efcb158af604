# Script mode: writes OUTPUT, a C++ source that defines the embedded
# configuration text read from INPUT. The bytes go in as hexadecimal so that
# any text (quotes, backslashes, non-ASCII) survives unchanged.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," chars "${hex}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.
#include \"app/embedded_config.hpp\"

namespace vexa::app {
namespace {
constexpr char kBytes[] = {${chars} '\\0'};
}  // namespace
const std::string_view kEmbeddedConfigText{kBytes, sizeof(kBytes) - 1};
}  // namespace vexa::app
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
