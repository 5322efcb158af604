// The TLS stream against real servers: `openssl s_server` for handshakes,
// data, KeyUpdate and the ends of a connection; in-process TCP peers for
// servers that break off a handshake or end without close_notify. The
// s_server tests need a POSIX system (a child process with pipes), the rest
// run everywhere.
#include "tls/tls_stream.hpp"

#include "common/deadline_stream.hpp"
#include "support/run_coro.hpp"
#include "testbed/client_stream.hpp"
#include "testbed/openssl_handles.hpp"
#include "tls/hello/randomized_profile.hpp"
#include "tls/test_pki.hpp"
#if !defined(_WIN32)
#include "tls/s_server_peer.hpp"
#endif

#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace vexa::tls {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using asio::ip::tcp;
using test::digitText;
using test::testPki;
#if !defined(_WIN32)
using test::SServer;
#endif

constexpr auto kBound = 8s;

template <typename Stream>
awaitable<std::pair<error_code, std::string>> readExactly(Stream& stream, std::size_t n) {
  std::string data(n, '\0');
  auto [ec, got] = co_await asio::async_read(stream, asio::buffer(data), useTuple);
  data.resize(got);
  co_return std::pair{ec, std::move(data)};
}

template <typename Stream>
awaitable<error_code> writeAll(Stream& stream, const std::string& data) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data), useTuple);
  co_return ec;
}

template <typename Stream>
awaitable<std::pair<error_code, std::size_t>> readSome(Stream& stream, std::string& into) {
  into.assign(4096, '\0');
  auto [ec, n] = co_await stream.async_read_some(asio::buffer(into), useTuple);
  into.resize(n);
  co_return std::pair{ec, n};
}

class TlsStreamTest : public ::testing::Test {
 protected:
  // A stream connected to 127.0.0.1:`port`, before its handshake.
  TlsStream connect(uint16_t port, std::string serverName = "proxy.test") {
    tcp::socket socket(io_);
    socket.connect({asio::ip::address_v4::loopback(), port});
    TlsClientOptions options;
    options.profile = &chrome133Profile();
    options.serverName = std::move(serverName);
    options.verifier = &verifier_;
    return TlsStream(std::move(socket), std::move(options));
  }

  Result<void> handshake(TlsStream& stream) {
    return vexa::test::runFor(io_, stream.handshake(), kBound);
  }

#if !defined(_WIN32)
  // A stream with its handshake done against `server`.
  TlsStream connected(SServer& server) {
    EXPECT_NE(server.port(), 0) << "s_server did not start";
    TlsStream stream = connect(server.port());
    auto shaken = handshake(stream);
    EXPECT_TRUE(shaken.ok()) << shaken.error().message();
    return stream;
  }
#endif

  template <typename T>
  T run(awaitable<T> task) {
    return vexa::test::runFor(io_, std::move(task), kBound);
  }

  // A wait for reading started on a stream, and how it ended.
  struct ReadWait {
    bool ended = false;
    error_code error;
  };
  std::shared_ptr<ReadWait> startReadWait(TlsStream& stream) {
    auto wait = std::make_shared<ReadWait>();
    stream.async_wait(asio::socket_base::wait_read, [wait](error_code ec) {
      wait->ended = true;
      wait->error = ec;
    });
    return wait;
  }
  // Runs the context for `span`.
  void runFor(std::chrono::milliseconds span) {
    io_.restart();
    io_.run_for(span);
  }
  // Runs the context until `wait` ended, within the test's bound.
  void runUntilEnded(const ReadWait& wait) {
    io_.restart();
    for (int i = 0; i < 100 && !wait.ended; ++i) io_.run_for(50ms);
  }

  asio::io_context io_;
  CertificateVerifier verifier_ = testPki().verifier();
};

#if !defined(_WIN32)  // openssl s_server runs as a child process with pipes: POSIX only
// Every TLS 1.3 suite, the three groups and both key types: a server that
// wants P-256 or P-384 answers our x25519-first shares with a
// HelloRetryRequest. Bytes go both ways afterwards.
TEST_F(TlsStreamTest, HandshakesWithEachSuiteGroupAndKeyAndExchangesData) {
  struct Case {
    const char* name;
    const char* suiteName;
    const char* groupName;
    const test::ServedIdentity* identity;
    uint16_t suite;
    uint16_t group;
    bool retried;
    uint16_t signatureScheme;
  };
  const Case cases[] = {
      {"AES-128-GCM, x25519, ECDSA", "TLS_AES_128_GCM_SHA256", "x25519", &testPki().ecdsa,
       0x1301, 0x001d, false, 0x0403},
      {"AES-256-GCM, P-256, RSA", "TLS_AES_256_GCM_SHA384", "P-256", &testPki().rsa, 0x1302,
       0x0017, true, 0x0804},
      {"ChaCha20-Poly1305, P-384, ECDSA", "TLS_CHACHA20_POLY1305_SHA256", "P-384",
       &testPki().ecdsa, 0x1303, 0x0018, true, 0x0403},
      {"AES-128-GCM, x25519, RSA", "TLS_AES_128_GCM_SHA256", "x25519", &testPki().rsa, 0x1301,
       0x001d, false, 0x0804},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SServer server({c.identity, c.suiteName, c.groupName, {}});
    TlsStream stream = connected(server);
    ASSERT_TRUE(stream.handshakeComplete());
    const auto& negotiated = stream.negotiated();
    EXPECT_EQ(negotiated.version, 0x0304);
    EXPECT_EQ(negotiated.cipherSuite, c.suite);
    EXPECT_EQ(negotiated.group, c.group);
    EXPECT_EQ(negotiated.helloRetried, c.retried);
    EXPECT_EQ(negotiated.signatureScheme, c.signatureScheme);
    EXPECT_FALSE(negotiated.leafCertificate.empty());

    EXPECT_FALSE(run(writeAll(stream, std::string("hello from the client\n"))));
    EXPECT_TRUE(server.received("hello from the client\n"));
    server.send("0123456789\n");
    auto [ec, data] = run(readExactly(stream, 11));
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(data, "0123456789\n");
  }
}

TEST_F(TlsStreamTest, TakesTheServersAlpnChoiceAndStillCarriesData) {
  SServer server({nullptr, "", "", {"-alpn", "h2"}});
  TlsStream stream = connected(server);
  EXPECT_EQ(stream.negotiated().alpn, "h2");
  EXPECT_FALSE(run(writeAll(stream, std::string("GET / HTTP/1.1\r\n\r\n"))));
  EXPECT_TRUE(server.received("GET / HTTP/1.1"));
}

// A wait for reading ends only when a read would find something: it stays
// pending while the server is silent, ends once a record arrived, and at once
// while the engine still holds plaintext a short read left behind.
TEST_F(TlsStreamTest, WaitForReadingEndsWhenAReadWouldFindData) {
  // No session tickets: they too would be bytes to read after the handshake.
  SServer server({nullptr, "", "", {"-num_tickets", "0"}});
  TlsStream stream = connected(server);
  auto wait = startReadWait(stream);
  runFor(200ms);
  EXPECT_FALSE(wait->ended) << "the wait ended with nothing to read";

  server.send("0123456789\n");
  runUntilEnded(*wait);
  ASSERT_TRUE(wait->ended);
  EXPECT_FALSE(wait->error) << wait->error.message();

  auto [ec, first] = run(readExactly(stream, 4));
  EXPECT_FALSE(ec);
  EXPECT_EQ(first, "0123");
  wait = startReadWait(stream);
  runFor(100ms);
  EXPECT_TRUE(wait->ended) << "plaintext the engine holds did not end the wait";
  auto [ec2, rest] = run(readExactly(stream, 7));
  EXPECT_FALSE(ec2);
  EXPECT_EQ(rest, "456789\n");
}

// A relay's source waits here for most of a keep-alive connection's life: a
// wait that has to wait gives back the stream's buffers, and the stream
// reads and writes on afterwards as before.
TEST_F(TlsStreamTest, AWaitingStreamHoldsNoBuffersAndGoesOnAfterwards) {
  SServer server({nullptr, "", "", {"-num_tickets", "0"}});
  TlsStream stream = connected(server);
  const std::string upload(40000, 'u');
  EXPECT_FALSE(run(writeAll(stream, upload + "end of upload\n")));
  EXPECT_TRUE(server.received("end of upload\n"));
  server.send(std::string(30000, 'd') + "\n");
  auto [ec, down] = run(readExactly(stream, 30001));
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(down.size(), 30001u);
  EXPECT_GT(stream.bufferCapacity(), 30000u);

  auto wait = startReadWait(stream);
  runFor(100ms);
  ASSERT_FALSE(wait->ended);
  EXPECT_EQ(stream.bufferCapacity(), 0u);

  server.send("after the wait\n");
  runUntilEnded(*wait);
  ASSERT_TRUE(wait->ended);
  auto [ec2, after] = run(readExactly(stream, 15));
  EXPECT_FALSE(ec2) << ec2.message();
  EXPECT_EQ(after, "after the wait\n");
  EXPECT_FALSE(run(writeAll(stream, std::string("and a write\n"))));
  EXPECT_TRUE(server.received("and a write\n"));
}

// Beast's WebSocket client runs over the stream: its upgrade request goes
// out and the answer is read and judged (s_server -www answers with a page,
// not with 101 Switching Protocols).
TEST_F(TlsStreamTest, CarriesBeastsWebSocketHandshake) {
  namespace websocket = boost::beast::websocket;
  SServer server({nullptr, "", "", {"-www"}});
  websocket::stream<TlsStream> ws(connected(server));
  auto upgrade = [&]() -> awaitable<std::pair<error_code, error_code>> {
    websocket::response_type response;
    auto [ec] = co_await ws.async_handshake(response, "proxy.test", "/udp", useTuple);
    const error_code status = response.result_int() == 200 ? error_code() : ec;
    // Closing a WebSocket that never opened fails at once; it must not hang.
    co_await ws.async_close(websocket::close_code::normal, useTuple);
    co_return std::pair{ec, status};
  };
  auto [ec, status] = run(upgrade());
  EXPECT_EQ(ec, websocket::error::upgrade_declined) << ec.message();
  EXPECT_FALSE(status) << "the server's 200 answer was not read";
}

// Far more than one record and one write's share each way, at the same
// time: a read and a write pending together on one stream. The test thread
// drains the server's output (else the server would stop reading), another
// feeds its input.
TEST_F(TlsStreamTest, CarriesBulkDataBothWaysAtOnce) {
  SServer server({nullptr, "TLS_AES_128_GCM_SHA256", "x25519", {}});
  TlsStream stream = connected(server);
  const std::string up = digitText(300'000, 1);
  const std::string down = digitText(300'000, 2);

  std::pair<error_code, std::string> received;
  error_code sent;
  std::thread client([&] {
    auto both = [&]() -> awaitable<void> {
      std::tie(sent, received) =
          co_await (writeAll(stream, up) && readExactly(stream, down.size()));
    };
    run(both());
  });
  std::thread feeder([&] { server.send(down); });
  EXPECT_TRUE(server.received(up, kBound));
  feeder.join();
  client.join();
  EXPECT_FALSE(sent) << sent.message();
  EXPECT_FALSE(received.first) << received.first.message();
  EXPECT_TRUE(received.second == down) << "bytes differ";
}

// A write of several buffers (a frame header and its payload, as Beast
// writes them) takes them together, up to one write's share, the cut
// falling inside a buffer; async_write carries the whole sequence on, and
// the server reads the buffers' bytes in their order.
TEST_F(TlsStreamTest, WritesSeveralBuffersTogetherUpToOneWritesShare) {
  SServer server({nullptr, "TLS_AES_128_GCM_SHA256", "x25519", {}});
  TlsStream stream = connected(server);
  const std::size_t sizes[] = {2, 5000, 0, 70000, 1, 30000, 16384};
  std::vector<std::string> parts;
  std::string joined;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    parts.push_back(digitText(sizes[i], static_cast<unsigned>(i) + 3));
    joined += parts.back();
  }
  std::vector<asio::const_buffer> buffers;
  for (const auto& part : parts) buffers.push_back(asio::buffer(part));

  auto writes = [&]() -> awaitable<std::pair<std::size_t, error_code>> {
    auto [ec, first] = co_await stream.async_write_some(buffers, useTuple);
    if (ec) co_return std::pair{first, ec};
    // The rest, from where the first write stopped.
    std::vector<asio::const_buffer> rest;
    std::size_t skip = first;
    for (const auto& b : buffers) {
      if (skip >= b.size()) {
        skip -= b.size();
        continue;
      }
      rest.push_back(b + skip);
      skip = 0;
    }
    auto [restError, n] = co_await asio::async_write(stream, rest, useTuple);
    co_return std::pair{first, restError};
  };
  auto [first, ec] = run(writes());
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(first, TlsStream::kMaxWritePlaintext);
  EXPECT_TRUE(server.received(joined, kBound));
}

// The server updates its keys; when it asks for ours, the answer goes out
// from the read (before the client writes anything), and data flows both
// ways under the new keys.
TEST_F(TlsStreamTest, FollowsTheServersKeyUpdatesAndAnswersThoseThatAskForOne) {
  SServer server({nullptr, "", "", {"-msg"}});
  TlsStream stream = connected(server);
  const std::string kReceivedKeyUpdate = "<<< TLS 1.3, Handshake [length 0005], KeyUpdate";
  struct Step {
    const char* command;
    bool answered;
  };
  int n = 0;
  for (const Step step : {Step{"K\n", true}, Step{"k\n", false}, Step{"K\n", true}}) {
    SCOPED_TRACE(step.command);
    server.send(step.command);
    ASSERT_TRUE(server.received("KeyUpdate"));  // the server sent it
    const std::string line = std::to_string(1000 + n) + "\n";
    server.send(line);
    auto [ec, data] = run(readExactly(stream, line.size()));
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(data, line);
    if (step.answered) {
      EXPECT_TRUE(server.received(kReceivedKeyUpdate, 3s));
    }
    const std::string mine = "client line " + std::to_string(n++) + "\n";
    EXPECT_FALSE(run(writeAll(stream, mine)));
    EXPECT_TRUE(server.received(mine));
  }
}

// KeyUpdates that ask for an answer, again and again, while the client
// uploads without a pause and downloads: the answers must go out between
// whole records of the caller's writes, under the keys in force, or the
// server fails the connection. The test thread feeds and drains the server.
TEST_F(TlsStreamTest, AnswersKeyUpdatesWhileWritesAreUnderWay) {
  constexpr int kRounds = 8;
  constexpr std::size_t kBlock = 8192;
  const std::string kAnswer = "<<< TLS 1.3, Handshake [length 0005], KeyUpdate";
  const std::string kUpdate = ">>> TLS 1.3, Handshake [length 0005], KeyUpdate";
  SServer server({nullptr, "", "", {"-msg"}});
  TlsStream stream = connected(server);

  std::atomic<std::size_t> downloaded{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::string down;
  error_code readEc;
  error_code writeEc;
  std::size_t uploaded = 0;
  std::thread client([&] {
    auto upload = [&]() -> awaitable<void> {
      const std::string line = digitText(4096, 5);
      while (!stop) {
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(line), useTuple);
        uploaded += n;
        if (ec) {
          writeEc = ec;
          co_return;
        }
      }
    };
    auto download = [&]() -> awaitable<void> {
      std::string chunk(8192, '\0');
      while (down.size() < kRounds * kBlock + 4) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), useTuple);
        down.append(chunk.data(), n);
        downloaded = down.size();
        if (ec) {
          readEc = ec;
          co_return;
        }
      }
    };
    run(upload() && download());
    done = true;
  });
  // Reads the server's output (it stops reading the client while its output
  // is full) until `ready` holds.
  auto drainUntil = [&](const std::function<bool()>& ready) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (!ready() && std::chrono::steady_clock::now() < end) {
      server.process().waitForOutput("\x01", 2ms);
    }
    return ready();
  };
  std::string expected;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string block = digitText(kBlock, static_cast<unsigned>(round));
    expected += block;
    server.send(block);
    // The server took the whole block from its input before the command.
    ASSERT_TRUE(drainUntil([&] { return downloaded >= expected.size() || done; }));
    server.send("K\n");
    ASSERT_TRUE(server.received(kUpdate));
  }
  // A last line, so that the client reads past the last KeyUpdate too.
  expected += "end\n";
  server.send("end\n");
  stop = true;
  ASSERT_TRUE(drainUntil([&] { return done.load(); }));
  client.join();
  EXPECT_FALSE(writeEc) << writeEc.message();
  EXPECT_FALSE(readEc) << readEc.message();
  EXPECT_TRUE(down == expected) << "downloaded bytes differ";
  EXPECT_GT(uploaded, 0u);
  // What the client sends now is read under its newest keys.
  EXPECT_FALSE(run(writeAll(stream, std::string("after the updates\n"))));
  EXPECT_TRUE(server.received("after the updates\n"));
  // Every KeyUpdate was answered. The server's log of received messages is
  // buffered: it is complete once the server ended.
  server.send("Q\n");
  server.process().wait(5s);
  std::size_t answers = 0;
  const std::string& log = server.process().output();
  for (auto at = log.find(kAnswer); at != std::string::npos; at = log.find(kAnswer, at + 1)) {
    ++answers;
  }
  EXPECT_EQ(answers, static_cast<std::size_t>(kRounds));
}

// The server's close_notify ends the reads with eof (s_server -www answers
// a request with a page and close_notify); so does a server killed between
// two records, whose system ends the TCP stream without close_notify.
// Either end stays.
TEST_F(TlsStreamTest, EndsReadsWithEofOnCloseNotifyAndOnABareCloseBetweenRecords) {
  struct Case {
    const char* name;
    bool closeNotify;
    error_code expected;
  };
  const Case cases[] = {
      {"close_notify", true, asio::error::eof},
      {"killed server", false, asio::error::eof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra;
    if (c.closeNotify) extra = {"-www"};
    SServer server({nullptr, "", "", extra});
    TlsStream stream = connected(server);
    if (c.closeNotify) {
      EXPECT_FALSE(run(writeAll(stream, std::string("GET / HTTP/1.0\r\n\r\n"))));
    } else {
      // A line first, read in full: the connection carried data before it
      // was cut.
      server.send("12\n");
      auto [lineEc, line] = run(readExactly(stream, 3));
      ASSERT_FALSE(lineEc) << lineEc.message();
      server.process().signal(SIGKILL);
    }
    std::string data;
    std::string all;
    error_code ec;
    for (int i = 0; i < 200 && !ec; ++i) {
      std::tie(ec, std::ignore) = run(readSome(stream, data));
      all += data;
    }
    EXPECT_EQ(ec, c.expected) << ec.message();
    if (c.closeNotify) {
      EXPECT_TRUE(all.starts_with("HTTP/1.0 200 ok")) << all.substr(0, 40);
      EXPECT_TRUE(all.ends_with("</HTML>\r\n\r\n")) << "the page was cut";
    } else {
      EXPECT_EQ(all, "");
    }
    auto [again, n] = run(readSome(stream, data));
    EXPECT_EQ(again, c.expected);
    EXPECT_EQ(n, 0u);
  }
}

#endif  // !_WIN32

// A server that ends its TCP stream without close_notify: between two
// records that is the end of its data (eof, as any TCP peer's FIN); inside
// a record it cut the data short (UnexpectedEof). The data before the end
// arrives whole either way, in TLS 1.3 and in TLS 1.2.
TEST_F(TlsStreamTest, EndWithoutCloseNotifyIsAnEndBetweenRecordsAndACutInsideOne) {
  struct Case {
    const char* name;
    int version;
    bool torn;
    error_code expected;
  };
  const error_code cut(make_error_code(TlsErrc::UnexpectedEof));
  const Case cases[] = {
      {"TLS 1.3, between records", TLS1_3_VERSION, false, asio::error::eof},
      {"TLS 1.3, inside a record", TLS1_3_VERSION, true, cut},
      {"TLS 1.2, between records", TLS1_2_VERSION, false, asio::error::eof},
      {"TLS 1.2, inside a record", TLS1_2_VERSION, true, cut},
  };
  // More than one record's worth.
  const std::string sent = digitText(40000, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testbed::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    ASSERT_TRUE(ctx);
    SSL_CTX_set_min_proto_version(ctx.get(), c.version);
    SSL_CTX_set_max_proto_version(ctx.get(), c.version);
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), testPki().ecdsa.cert.string().c_str()),
              1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), testPki().ecdsa.key.string().c_str(),
                                          SSL_FILETYPE_PEM),
              1);
    tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
    bool served = false;
    // The server's state lives in the coroutine's frame: it touches nothing
    // of this scope once it holds the connection.
    auto serve = [](tcp::acceptor& acceptor, SSL_CTX* ctx, std::string data,
                    bool torn) -> awaitable<void> {
      auto [ec, socket] = co_await acceptor.async_accept(useTuple);
      if (ec) co_return;
      testbed::ClientStream peer(std::move(socket));
      if (co_await peer.acceptTls(ctx)) co_return;
      if (co_await peer.writeAll(asio::buffer(data))) co_return;
      co_await peer.closeWriteWithoutCloseNotify(torn);
      // Holds the connection until the client closed it.
      std::array<char, 256> drain{};
      while (!(co_await peer.readSome(asio::buffer(drain))).first) {
      }
    };
    asio::co_spawn(io_, serve(acceptor, ctx.get(), sent, c.torn),
                   [&served](std::exception_ptr) { served = true; });
    {
      TlsStream stream = connect(acceptor.local_endpoint().port());
      auto shaken = handshake(stream);
      ASSERT_TRUE(shaken.ok()) << shaken.error().message();
      ASSERT_EQ(stream.negotiated().version, c.version);
      std::string data;
      std::string all;
      error_code ec;
      for (int i = 0; i < 200 && !ec; ++i) {
        std::tie(ec, std::ignore) = run(readSome(stream, data));
        all += data;
      }
      EXPECT_EQ(ec, c.expected) << ec.message();
      EXPECT_TRUE(all == sent) << all.size() << " of " << sent.size() << " bytes";
      auto [again, n] = run(readSome(stream, data));
      EXPECT_EQ(again, c.expected);
      EXPECT_EQ(n, 0u);
    }
    io_.restart();
    while (!served && io_.run_one_for(kBound) > 0) {
    }
    EXPECT_TRUE(served);
  }
}

#if !defined(_WIN32)  // openssl s_server runs as a child process with pipes: POSIX only
// shutdownSend: close_notify, then the sending side of the socket shut. The
// server sees the end of our data, answers with its own close_notify, and
// writes are refused from then on.
TEST_F(TlsStreamTest, ShutdownSendSendsCloseNotifyAndEndsTheWrites) {
  SServer server({});
  TlsStream stream = connected(server);
  EXPECT_FALSE(run(writeAll(stream, std::string("last words\n"))));
  auto shut = run(stream.shutdownSend());
  ASSERT_TRUE(shut.ok()) << shut.error().message();
  EXPECT_TRUE(server.received("last words\n"));
  EXPECT_TRUE(server.received("DONE"));  // SSL_read saw close_notify
  std::string data;
  auto [ec, n] = run(readSome(stream, data));
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
  EXPECT_EQ(run(writeAll(stream, std::string("more"))), asio::error::shut_down);
}

// A read that passes its deadline is cancelled alone: the stream reads the
// data that arrives afterwards, and writes go on.
TEST_F(TlsStreamTest, ReadTimeOutUnderADeadlineLeavesTheStreamUsable) {
  SServer server({});
  DeadlineStream<TlsStream> stream(connected(server));
  std::string data;
  stream.setReadDeadline(std::chrono::steady_clock::now() + 150ms);
  auto [timedOut, none] = run(readSome(stream, data));
  EXPECT_EQ(timedOut, asio::error::timed_out) << timedOut.message();
  EXPECT_EQ(none, 0u);

  server.send("4242\n");
  stream.setReadDeadline(std::chrono::steady_clock::now() + 5s);
  auto [ec, got] = run(readExactly(stream, 5));
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(got, "4242\n");
  stream.setWriteDeadline(std::chrono::steady_clock::now() + 5s);
  EXPECT_FALSE(run(writeAll(stream, std::string("still here\n"))));
  EXPECT_TRUE(server.received("still here\n"));
}

// A randomized hello's profile and generator (the generator is keyed by the
// seed the key pairs come from) live only as long as the handshake: the
// stream lets them go once it completed, or once it failed, and the
// connection goes on without them.
TEST_F(TlsStreamTest, LetsTheRandomizedHelloGoWhenTheHandshakeIsOver) {
  for (const bool completes : {true, false}) {
    SCOPED_TRACE(completes ? "completed" : "failed");
    SServer server({completes ? nullptr : &testPki().untrusted, "", "", {}, 1, true});
    ASSERT_NE(server.port(), 0) << "s_server did not start";
    std::array<uint8_t, RandomizedHello::kSeedSize> seed{};
    seed[0] = 0x11;
    auto hello = std::make_shared<RandomizedHello>(seed);
    const std::weak_ptr<RandomizedHello> watch = hello;
    tcp::socket socket(io_);
    socket.connect({asio::ip::address_v4::loopback(), server.port()});
    TlsClientOptions options;
    options.profile = &hello->profile();
    options.random = &hello->random();
    options.serverName = "proxy.test";
    options.verifier = &verifier_;
    TlsStream stream(std::move(socket), std::move(options), std::move(hello));
    EXPECT_FALSE(watch.expired());
    auto shaken = handshake(stream);
    ASSERT_EQ(shaken.ok(), completes) << (shaken ? "" : shaken.error().message());
    EXPECT_TRUE(watch.expired()) << "the stream keeps the randomized hello";
    if (completes) {
      EXPECT_FALSE(run(writeAll(stream, std::string("after the handshake\n"))));
      EXPECT_TRUE(server.received("after the handshake\n"));
    }
  }
}

#endif  // !_WIN32

// Servers that break off the handshake: the error names what happened and
// nothing hangs.
TEST_F(TlsStreamTest, FailsTheHandshakeOfAServerThatBreaksOff) {
  struct Case {
    const char* name;
    std::string answer;  // sent after the ClientHello was read; then the server closes
    std::string message;
    std::error_code code;
  };
  const Case cases[] = {
      {"closes after the ClientHello", "", "tls: handshake: connection closed by the server",
       asio::error::make_error_code(asio::error::eof)},
      {"answers in plain HTTP", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
    auto serve = [&]() -> awaitable<void> {
      auto peer = co_await acceptor.async_accept(asio::use_awaitable);
      std::array<uint8_t, 5> header{};
      co_await asio::async_read(peer, asio::buffer(header), asio::use_awaitable);
      std::string body(static_cast<std::size_t>(header[3] << 8 | header[4]), '\0');
      co_await asio::async_read(peer, asio::buffer(body), asio::use_awaitable);
      if (!c.answer.empty()) {
        co_await asio::async_write(peer, asio::buffer(c.answer), asio::use_awaitable);
      }
      peer.shutdown(tcp::socket::shutdown_send);
      std::array<char, 256> drain{};
      co_await peer.async_read_some(asio::buffer(drain), useTuple);  // the client's alert or end
    };
    asio::co_spawn(io_, serve(), [](std::exception_ptr) {});  // the client may end first
    TlsStream stream = connect(acceptor.local_endpoint().port());
    auto shaken = handshake(stream);
    ASSERT_FALSE(shaken.ok());
    if (!c.message.empty()) {
      EXPECT_EQ(shaken.error().message(), c.message);
      EXPECT_EQ(shaken.error().code(), c.code);
    } else {
      EXPECT_EQ(shaken.error().code().category(), tlsCategory()) << shaken.error().message();
    }
    // A failed stream reads and writes nothing more.
    std::string data;
    auto [readEc, n] = run(readSome(stream, data));
    EXPECT_TRUE(readEc);
    EXPECT_TRUE(run(writeAll(stream, std::string("x"))));
  }
}

}  // namespace
}  // namespace vexa::tls
