#include "netutil/http_status.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vexa::netutil {
namespace {

TEST(HttpStatus, ReasonComesFromTheStatusLineElseFromTheTable) {
  struct Case {
    std::string statusLine;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n", 200, "200 OK"},
      {"HTTP/1.1 200 Okay then\r\n", 200, "200 Okay then"},
      {"HTTP/1.0 404 Not Found\r\n", 404, "404 Not Found"},
      {"HTTP/1.1  403  Go away \r\n", 403, "403 Go away"},
      {"HTTP/1.1 204\r\n", 204, "204 No Content"},
      {"HTTP/1.1 401 \r\n", 401, "401 Unauthorized"},
      {"HTTP/2 500 \r\n", 500, "500 Internal Server Error"},
      {"HTTP/2 429\r\n", 429, "429 Too Many Requests"},
      {"HTTP/3 503 \r\n", 503, "503 Service Unavailable"},
      {"HTTP/2 599 \r\n", 599, "599"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statusLine);
    EXPECT_EQ(statusText(c.status, reasonFromStatusLine(c.statusLine)), c.text);
  }
}

TEST(HttpStatus, StandardTableCoversTheUsualCodes) {
  EXPECT_EQ(standardReasonPhrase(100), "Continue");
  EXPECT_EQ(standardReasonPhrase(301), "Moved Permanently");
  EXPECT_EQ(standardReasonPhrase(400), "Bad Request");
  EXPECT_EQ(standardReasonPhrase(404), "Not Found");
  EXPECT_EQ(standardReasonPhrase(502), "Bad Gateway");
  EXPECT_EQ(standardReasonPhrase(511), "Network Authentication Required");
  EXPECT_EQ(standardReasonPhrase(0), "");
  EXPECT_EQ(standardReasonPhrase(299), "");
  EXPECT_EQ(standardReasonPhrase(1000), "");
}

}  // namespace
}  // namespace vexa::netutil
