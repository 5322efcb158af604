#include "platform/arguments.hpp"

namespace vexa::platform {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace vexa::platform
