#include "common/error.hpp"

#include "common/asio.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace vexa {
namespace {

TEST(Error, WrapKeepsTheLowestCodeAndTheCause) {
  // Asio's code, as the lowest failure of a socket operation gives it.
  const Error lowest = Error::fromCode(error_code(asio::error::timed_out));
  const Error middle = Error::wrapWithContext("read reply", lowest);
  const Error top = Error::wrap("failed to reach the proxy: " + middle.message(), middle);

  EXPECT_EQ(middle.message(), "read reply: " + lowest.message());
  // Classified by class, not by text.
  EXPECT_EQ(top.code(), std::errc::timed_out);
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->message(), middle.message());
  ASSERT_NE(top.cause()->cause(), nullptr);
  EXPECT_EQ(top.cause()->cause()->cause(), nullptr);
  EXPECT_EQ(fmt::format("{}", top), top.message());
}

TEST(Error, PlainErrorHasNoCodeUnlessGiven) {
  const Error plain("bad input");
  EXPECT_FALSE(plain.code());
  EXPECT_EQ(plain.cause(), nullptr);
  const std::error_code eof = error_code(asio::error::eof);
  const Error coded("closed", eof);
  EXPECT_EQ(coded.code(), eof);
  EXPECT_NE(coded.code(), std::error_code(error_code(asio::error::connection_reset)));
}

TEST(Result, HoldsValueOrError) {
  Result<std::string> good(std::string("text"));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "text");
  EXPECT_EQ(good->size(), 4u);
  EXPECT_EQ(std::move(good).value(), "text");

  const Result<int> bad(Error("no value"));
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no value");

  const Result<void> done;
  EXPECT_TRUE(done.ok());
  const Result<void> failed(Error("failed"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "failed");
}

}  // namespace
}  // namespace vexa
