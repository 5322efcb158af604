/*
 * Splits the proxy's answer by plain text searches, copying nothing, so the caller's buffer must
 * outlive the views.
 */
#include "socks5/connect_response.hpp"

namespace vexa::socks5 {

bool isConnectEstablished(std::string_view response) {
  return response.find("200 Connection Established") != std::string_view::npos;
}

std::string_view firstLine(std::string_view response) {
  // Without a CRLF, find gives npos and substr returns the whole text.
  return response.substr(0, response.find("\r\n"));
}

std::string_view bytesBehindHead(std::string_view response) {
  constexpr std::string_view kEnd = "\r\n\r\n";
  const auto end = response.find(kEnd);
  if (end == std::string_view::npos) return {};
  // For "A\r\n\r\nB", end is 1 and the view starts at 5, the "B".
  return response.substr(end + kEnd.size());
}

ConnectAnswer readConnectAnswer(std::string_view response) {
  ConnectAnswer answer;
  answer.established = isConnectEstablished(response);
  answer.firstLine = firstLine(response);
  if (answer.established) answer.early = bytesBehindHead(response);
  return answer;
}

}  // namespace vexa::socks5
