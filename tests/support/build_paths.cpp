#include "support/build_paths.hpp"

namespace vexa::test {

std::filesystem::path besideTestProgram(const std::filesystem::path& relative) {
  static const std::filesystem::path folder =
      std::filesystem::read_symlink("/proc/self/exe").parent_path();
  return (folder / relative).lexically_normal();
}

}  // namespace vexa::test
