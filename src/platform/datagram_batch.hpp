// Datagrams by the batch: everything a socket has queued taken in one call,
// and a run of datagrams handed over in one call, where the system offers
// such calls (recvmmsg and sendmmsg); one datagram per call elsewhere. A
// busy relay then pays one system call, and at most one reschedule, for a
// batch instead of one for each datagram.
#pragma once

#include "common/asio.hpp"
#include "platform/datagram_send.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace vexa::platform {

// One datagram of a batch.
struct DatagramSlot {
  std::span<uint8_t> buffer;        // received into / sent from
  std::size_t size = 0;             // bytes received / to send
  asio::ip::udp::endpoint address;  // the sender / the receiver
};

// Receives up to slots.size() datagrams that are already queued, without
// waiting: fills `size` and `address` of the first `received` slots. A
// datagram longer than its buffer is cut to it. asio::error::would_block
// (and nothing received) when nothing is queued.
error_code receiveDatagrams(DatagramSocketHandle socket, std::span<DatagramSlot> slots,
                            std::size_t& received);

// Sends the first `size` bytes of each slot's buffer to its address (or, with
// `connected`, to the socket's peer), in order. A full send buffer is waited
// out as sendDatagram waits. Stops at the first failure: `sent` says how many
// went out.
error_code sendDatagrams(DatagramSocketHandle socket, std::span<const DatagramSlot> slots,
                         bool connected, std::size_t& sent);

}  // namespace vexa::platform
