#include "platform/socket_errors.hpp"

namespace vexa::platform {

bool isSystemConnectionEnd(std::error_code) { return false; }

}  // namespace vexa::platform
