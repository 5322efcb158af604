// Opens a TCP listener on "address:port" of the local configuration.
#pragma once

#include "common/asio.hpp"
#include "common/error.hpp"

#include <memory>
#include <string>

namespace vexa::app {

// On failure the error reads "listen tcp <address>:<port>: <step>: <reason>".
Result<std::shared_ptr<asio::ip::tcp::acceptor>> openListener(asio::io_context& io,
                                                              const std::string& bindAddr,
                                                              int64_t port);

}  // namespace vexa::app
