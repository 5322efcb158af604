#include "platform/splice_pipe.hpp"

// Windows has no splice: the relay copies through buffers there.
namespace vexa::platform {

std::optional<SplicePipe> SplicePipe::open(std::size_t) { return std::nullopt; }

SplicePipe::SplicePipe(SplicePipe&& other) noexcept
    : readEnd_(other.readEnd_), writeEnd_(other.writeEnd_), capacity_(other.capacity_) {}

SplicePipe& SplicePipe::operator=(SplicePipe&& other) noexcept {
  capacity_ = other.capacity_;
  return *this;
}

SplicePipe::~SplicePipe() = default;

void SplicePipe::close() {}

SpliceResult spliceFromSocket(asio::ip::tcp::socket&, SplicePipe&, std::size_t) {
  return {0, false, asio::error::operation_not_supported};
}

SpliceResult spliceToSocket(SplicePipe&, asio::ip::tcp::socket&, std::size_t) {
  return {0, false, asio::error::operation_not_supported};
}

}  // namespace vexa::platform
