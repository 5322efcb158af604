// The session's UDP relay as the program driver runs it: the relay client of
// src/udprelay behind the driver's UdpRelayClient.
#pragma once

#include "app/session_environment.hpp"
#include "udprelay/udp_websocket_client.hpp"

#include <memory>
#include <string>

namespace vexa::app {

class UdpRelayService : public UdpRelayClient {
 public:
  explicit UdpRelayService(std::shared_ptr<udprelay::UDPWebSocketClient> client)
      : client_(std::move(client)) {}

  awaitable<Result<void>> StartUDPRelay() override { return client_->StartUDPRelay(); }
  // Blocks until the relay's workers and sessions ended: the driver's thread
  // is not one of the io threads.
  void Stop() override { client_->Stop(); }
  std::string userKey() const override { return client_->userKey(); }

 private:
  std::shared_ptr<udprelay::UDPWebSocketClient> client_;
};

}  // namespace vexa::app
