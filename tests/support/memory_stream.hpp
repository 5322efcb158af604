// An in-memory byte stream for tests and fuzz targets.
//
// Reads serve a scripted input, one segment at a time: a read never crosses
// the end of a segment, the way a socket read returns what has arrived so
// far. When the input is used up, reads fail with asio::error::eof. Writes
// are recorded and succeed, unless a write error was set. Every operation
// completes through the executor, never inside the call that starts it, as
// a socket's operations do.
//
// MemoryStream models AsyncReadStream and AsyncWriteStream, so async_read,
// async_write and DeadlineStream run over it. It is meant for one thread.
#pragma once

#include "common/asio.hpp"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa::test {

class MemoryStream {
 public:
  using executor_type = asio::any_io_executor;

  // Serves `input` as one segment.
  MemoryStream(executor_type executor, std::string_view input)
      : MemoryStream(std::move(executor), std::vector<std::string>{std::string(input)}) {}

  // Serves the segments in order; an empty segment is skipped.
  MemoryStream(executor_type executor, std::vector<std::string> segments)
      : executor_(std::move(executor)) {
    for (auto& s : segments) {
      if (!s.empty()) segments_.push_back(std::move(s));
    }
  }

  // Serves `input` in segments of `size` bytes (the last one may be shorter).
  static MemoryStream chunked(executor_type executor, std::string_view input, std::size_t size) {
    std::vector<std::string> segments;
    for (std::size_t at = 0; at < input.size(); at += size) {
      segments.emplace_back(input.substr(at, size));
    }
    return MemoryStream(std::move(executor), std::move(segments));
  }

  executor_type get_executor() const { return executor_; }

  // The bytes written so far, in order.
  const std::string& written() const { return written_; }
  // The input bytes not read yet.
  std::string unread() const {
    std::string rest;
    for (const auto& s : segments_) rest += s;
    return rest.substr(std::min(offset_, rest.size()));
  }
  // The number of read and write operations started so far.
  std::size_t reads() const { return reads_; }
  std::size_t writes() const { return writes_; }

  // Makes every later write fail with `ec`, writing nothing.
  void failWrites(error_code ec) { writeError_ = ec; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    ++reads_;
    error_code ec;
    std::size_t n = 0;
    // A read into no buffer space completes at once with nothing, also at
    // the end of the input, as a stream socket's does.
    if (asio::buffer_size(buffers) != 0) {
      if (segments_.empty()) {
        ec = asio::error::eof;
      } else {
        const std::string& segment = segments_.front();
        n = asio::buffer_copy(buffers, asio::buffer(segment.data() + offset_,
                                                    segment.size() - offset_));
        offset_ += n;
        if (offset_ == segment.size()) {
          segments_.pop_front();
          offset_ = 0;
        }
      }
    }
    return complete(std::forward<Token>(token), ec, n);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    ++writes_;
    std::size_t n = 0;
    if (!writeError_) {
      n = asio::buffer_size(buffers);
      const auto at = written_.size();
      written_.resize(at + n);
      asio::buffer_copy(asio::buffer(written_.data() + at, n), buffers);
    }
    return complete(std::forward<Token>(token), writeError_, n);
  }

 private:
  template <typename Token>
  auto complete(Token&& token, error_code ec, std::size_t n) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, error_code e, std::size_t count) {
          asio::post(executor_, asio::append(std::move(handler), e, count));
        },
        token, ec, n);
  }

  executor_type executor_;
  std::deque<std::string> segments_;
  std::size_t offset_ = 0;  // into segments_.front()
  std::string written_;
  error_code writeError_;
  std::size_t reads_ = 0;
  std::size_t writes_ = 0;
};

}  // namespace vexa::test
