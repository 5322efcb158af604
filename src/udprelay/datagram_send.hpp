// Sends one datagram on a socket whose reads run on another strand; the
// system call itself is the platform layer's (platform/datagram_send.hpp).
#pragma once

#include "platform/datagram_send.hpp"

namespace vexa::udprelay {

using platform::sendDatagram;
using platform::trySendDatagram;

}  // namespace vexa::udprelay
