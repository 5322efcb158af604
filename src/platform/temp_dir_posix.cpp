/*
 * Takes the temporary directory from the environment, read anew on each call.
 */
#include "platform/temp_dir.hpp"

#include <cstdlib>

namespace vexa::platform {

std::filesystem::path temporaryDirectory() {
  if (const char* dir = std::getenv("TMPDIR"); dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

}  // namespace vexa::platform
