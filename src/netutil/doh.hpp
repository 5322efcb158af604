// Name lookup through the DNS-over-HTTPS resolver, JSON form:
//
//   GET <base>/dns-query?name=<host>&type=A     Accept: application/dns-json
//
// Only A records are asked for. The answer's `Answer` list is walked in
// order; records of type 1 whose `data` is an IP address are kept, every
// other record (CNAME, other types, unparsable data) is skipped. There is no
// cache: every lookup is one request through the shared HTTPS client, whose
// connection pool makes a lookup over an idle pooled connection cost no new
// handshake.
#pragma once

#include "common/asio.hpp"
#include "common/error.hpp"
#include "netutil/https_client.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa::netutil {

// The overall limit of one lookup: connecting, sending, reading the body.
inline constexpr std::chrono::milliseconds kDohTimeLimit{5'000};

// The request address of a lookup of `host` at the resolver `resolverBase`
// ("https://host[:port]", no trailing slash).
std::string dohQueryUrl(std::string_view resolverBase, std::string_view host);

// Decodes the body of a resolver answer: the first JSON value is read (keys
// matched without regard to case, an exact match preferred), the usable A
// records are returned in answer order. Fails with the JSON reader's error
// for a body that is not such a value, and with "no A records found for
// <host>" when nothing usable is left.
Result<std::vector<asio::ip::address>> decodeDohAnswer(std::string_view body,
                                                       std::string_view host);

// Looks `host` up at the resolver `resolverBase` through `client`. The HTTP
// status is not examined; errors of the client and of the decoding come back
// unchanged. `client` must outlive the operation.
awaitable<Result<std::vector<asio::ip::address>>> dohLookup(HttpsClient& client,
                                                            std::string resolverBase,
                                                            std::string host);

// The resolver the dialers use: the shared client and the resolver's base
// address. Holds references only; cheap to copy.
class DohResolver {
 public:
  DohResolver(HttpsClient& client, std::string resolverBase)
      : client_(&client), base_(std::move(resolverBase)) {}

  awaitable<Result<std::vector<asio::ip::address>>> lookup(std::string host) const {
    return dohLookup(*client_, base_, std::move(host));
  }
  HttpsClient& client() const { return *client_; }
  const std::string& base() const { return base_; }

 private:
  HttpsClient* client_;
  std::string base_;
};

}  // namespace vexa::netutil
