// The session's UDP relay client while this build has no UDP relay: the
// session serves TCP only. Starting it logs one warning; it then holds the
// relay's place in the session's start and stop order until Stop.
#pragma once

#include "app/logger.hpp"
#include "app/session_environment.hpp"
#include "common/one_shot_signal.hpp"

#include <string>

namespace vexa::app {

class UdpRelayUnavailable : public UdpRelayClient {
 public:
  UdpRelayUnavailable(const Logger& logger, std::string userKey)
      : logger_(logger), userKey_(std::move(userKey)) {}

  awaitable<Result<void>> StartUDPRelay() override {
    logger_.Warn("UDP is not available yet in this build: UDP ASSOCIATE requests are refused");
    co_await stopped_.wait();
    co_return Result<void>();
  }
  void Stop() override { stopped_.close(); }
  std::string userKey() const override { return userKey_; }

 private:
  const Logger& logger_;
  std::string userKey_;
  OneShotSignal stopped_;
};

}  // namespace vexa::app
