// The user's temporary directory, where the single-instance lock lives.
#pragma once

#include <filesystem>

namespace vexa::platform {

// POSIX: $TMPDIR when set and not empty, else /tmp. Windows: GetTempPathW
// (TMP, TEMP, USERPROFILE, then the Windows folder).
std::filesystem::path temporaryDirectory();

}  // namespace vexa::platform
