// The proxy server's readers: request heads, CONNECT targets, the session
// cookie, and the misbehaviour switches as written on the command line.
#include "common/base64.hpp"
#include "testbed/misbehaviour.hpp"
#include "testbed/proxy_request.hpp"

#include <gtest/gtest.h>

namespace vexa::testbed {
namespace {

using namespace std::chrono_literals;

TEST(ProxyRequestHead, EndsAtTheFirstEmptyLine) {
  struct Case {
    const char* bytes;
    std::size_t end;
  };
  const Case cases[] = {
      {"CONNECT a:1 HTTP/1.1\r\nHost: a\r\n\r\n", 33},
      {"CONNECT a:1 HTTP/1.1\r\n\r\nbehind", 24},
      {"CONNECT a:1 HTTP/1.1\n\nbehind", 22},
      {"CONNECT a:1 HTTP/1.1\r\nHost: a\r\n", std::string::npos},
      {"CONNECT a:1 HTTP/1.1\r\nHost: a\r\n\r", std::string::npos},
      {"", std::string::npos},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(requestHeadEnd(c.bytes), c.end);
  }
}

TEST(ProxyRequestHead, ReadsTheRequestLineAndHeaders) {
  const auto head = parseRequestHead(
      "CONNECT [::1]:443 HTTP/1.1\r\nHost: proxy.vexa.test\r\ncookie:  a=b; c=d \r\n"
      "User-Agent: x y\r\n\r\n");
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->method, "CONNECT");
  EXPECT_EQ(head->target, "[::1]:443");
  EXPECT_EQ(head->version, "HTTP/1.1");
  ASSERT_EQ(head->headers.size(), 3u);
  EXPECT_EQ(head->header("COOKIE"), "a=b; c=d");
  EXPECT_EQ(head->header("user-agent"), "x y");
  EXPECT_EQ(head->header("Accept"), std::nullopt);

  const char* malformed[] = {
      "",
      "CONNECT a:1\r\n\r\n",
      "CONNECT  a:1 HTTP/1.1\r\n\r\n",
      "CONNECT a:1 HTTP/1.1 extra\r\n\r\n",
      "CONNECT a:1 FTP/1\r\n\r\n",
      "CONNECT a:1 HTTP/1.1\r\nno colon\r\n\r\n",
      "CONNECT a:1 HTTP/1.1\r\n: empty name\r\n\r\n",
      "CONNECT a:1 HTTP/1.1\r\nbad name: x\r\n\r\n",
  };
  for (const char* text : malformed) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseRequestHead(text));
  }
}

TEST(ProxyRequestHead, SplitsConnectTargets) {
  struct Case {
    const char* target;
    std::optional<HostPort> expected;
  };
  const Case cases[] = {
      {"example.com:443", HostPort{"example.com", 443}},
      {"127.0.0.1:8080", HostPort{"127.0.0.1", 8080}},
      {"[::1]:80", HostPort{"::1", 80}},
      {"[2001:db8::1]:65535", HostPort{"2001:db8::1", 65535}},
      {"example.com", std::nullopt},
      {"example.com:", std::nullopt},
      {":443", std::nullopt},
      {"example.com:0", std::nullopt},
      {"example.com:65536", std::nullopt},
      {"example.com:44x", std::nullopt},
      {"::1:80", std::nullopt},
      {"[::1:80", std::nullopt},
      {"[::1]80", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto got = splitHostPort(c.target);
    ASSERT_EQ(got.ok(), c.expected.has_value()) << (got ? "" : got.error().message());
    if (got) {
      EXPECT_EQ(got->host, c.expected->host);
      EXPECT_EQ(got->port, c.expected->port);
    }
  }
}

TEST(ProxyRequestHead, ReadsTheUserKeyFromTheSessionCookie) {
  const std::string plain = encodeBase64(R"({"k":"user-1"})");
  struct Case {
    const char* name;
    std::string cookie;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"alone", "__Secure-session=" + plain, "user-1"},
      {"among others", "a=b; __Secure-session=" + plain + "; c=d", "user-1"},
      {"JSON escapes", "__Secure-session=" + encodeBase64(R"({"k":"a\"b\u00e9"})"), "a\"b\xc3\xa9"},
      {"other members", "__Secure-session=" + encodeBase64(R"({"x":1,"k":"u"})"), "u"},
      {"missing", "session=" + plain, std::nullopt},
      {"not base64", "__Secure-session=***", std::nullopt},
      {"not JSON", "__Secure-session=" + encodeBase64("k=user-1"), std::nullopt},
      {"k not text", "__Secure-session=" + encodeBase64(R"({"k":1})"), std::nullopt},
      {"no k", "__Secure-session=" + encodeBase64(R"({"key":"u"})"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sessionUserKey(c.cookie), c.key);
  }
}

TEST(ProxyMisbehaviourText, ReadsEverySwitch) {
  const auto m = parseProxyMisbehaviour(
      "refuse,status=HTTP/1.1 200 Connection established,delay=250,split=17,split-delay=40,"
      R"(extra=a\r\n\x2c\\,reset=1024,times=3)");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->refuse);
  EXPECT_FALSE(m->drop);
  EXPECT_EQ(m->statusLine, "HTTP/1.1 200 Connection established");
  EXPECT_EQ(m->delay, 250ms);
  EXPECT_EQ(m->splitAt, 17u);
  EXPECT_EQ(m->splitDelay, 40ms);
  EXPECT_EQ(m->extra, "a\r\n,\\");
  EXPECT_EQ(m->resetAfter, 1024u);
  EXPECT_EQ(m->times, 3u);
  EXPECT_TRUE(m->active());

  struct Case {
    const char* text;
    std::optional<std::string> statusLine;
  };
  const Case statuses[] = {
      {"status=403", "HTTP/1.1 403 Forbidden"},
      {"status=407", "HTTP/1.1 407 Proxy Authentication Required"},
      {"status=200", "HTTP/1.1 200 OK"},
      {"status=299", "HTTP/1.1 299 Status 299"},
      {"status=HTTP/1.0 200 OK", "HTTP/1.0 200 OK"},
  };
  for (const auto& c : statuses) {
    SCOPED_TRACE(c.text);
    const auto parsed = parseProxyMisbehaviour(c.text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->statusLine, c.statusLine);
  }

  EXPECT_EQ(*parseProxyMisbehaviour("none"), ProxyMisbehaviour{});
  EXPECT_EQ(*parseProxyMisbehaviour(""), ProxyMisbehaviour{});
  EXPECT_FALSE(parseProxyMisbehaviour("times=2")->active()) << "a count alone changes nothing";
  EXPECT_TRUE(parseProxyMisbehaviour("drop")->active());

  // The WebSocket /udp endpoint's switches.
  const auto ws = parseProxyMisbehaviour(
      R"(ws-silent,ws-refuse,ws-bad-accept,ws-close=1011,ws-ping=a\x2cb,ws-text,ws-drop,ws-reset)");
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_TRUE(ws->wsSilent);
  EXPECT_TRUE(ws->wsRefuse);
  EXPECT_TRUE(ws->wsBadAccept);
  EXPECT_EQ(ws->wsClose, 1011);
  EXPECT_EQ(ws->wsPing, "a,b");
  EXPECT_TRUE(ws->wsText);
  EXPECT_TRUE(ws->wsDrop);
  EXPECT_TRUE(ws->wsReset);
  EXPECT_TRUE(ws->active());
  EXPECT_EQ(parseProxyMisbehaviour("ws-ping=")->wsPing, "");

  // Faults of an open tunnel and of a connection just accepted.
  const auto faults =
      parseProxyMisbehaviour("reset-upstream=4096,stall-down=1500,stall-up=700,stall-accept=90");
  ASSERT_TRUE(faults) << faults.error().message();
  EXPECT_EQ(faults->resetUpstreamAfter, 4096u);
  EXPECT_FALSE(faults->resetAfter);
  EXPECT_EQ(faults->stallDown, 1500ms);
  EXPECT_EQ(faults->stallUp, 700ms);
  EXPECT_EQ(faults->stallAccept, 90ms);
  EXPECT_TRUE(faults->active());
  EXPECT_EQ(parseProxyMisbehaviour("reset-upstream=0")->resetUpstreamAfter, 0u);

  // The shape of the answer's end, and how a TLS tunnel's end is passed on.
  const auto shape = parseProxyMisbehaviour(R"(head-end=\n\n,tls-end=torn)");
  ASSERT_TRUE(shape) << shape.error().message();
  EXPECT_EQ(shape->headEnd, "\n\n");
  EXPECT_EQ(shape->tlsEnd, ProxyMisbehaviour::TlsEnd::torn);
  EXPECT_TRUE(shape->active());
  EXPECT_EQ(parseProxyMisbehaviour("head-end=")->headEnd, "");
  EXPECT_TRUE(parseProxyMisbehaviour("head-end=")->active());
  EXPECT_EQ(parseProxyMisbehaviour("tls-end=bare")->tlsEnd, ProxyMisbehaviour::TlsEnd::bare);
  EXPECT_FALSE(parseProxyMisbehaviour("tls-end=close-notify")->active());
}

TEST(ProxyMisbehaviourText, RefusesMistakes) {
  const char* texts[] = {
      "drop=1",        "refuse=yes",  "status",        "status=",       "status=99",
      "status=1000",   "delay=-1",    "delay=200000",  "delay=soon",    "split=x",
      "reset=-5",      "times=many",  "extra=",        R"(extra=\q)",   R"(extra=\x4)",
      R"(extra=a\)",   "slow=10",     "refuse,,drop",  "ws-close=999", "ws-close=5000",
      "ws-text=1",     "ws-close",    "ws-silent=yes", "reset-upstream", "reset-upstream=-1",
      "stall-down=200000", "stall-up=x", "stall-accept", "ws-reset=1",
      "head-end",      R"(head-end=\x0)", "tls-end", "tls-end=", "tls-end=half",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseProxyMisbehaviour(text));
  }
}

}  // namespace
}  // namespace vexa::testbed
