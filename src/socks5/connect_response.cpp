#include "socks5/connect_response.hpp"

namespace vexa::socks5 {

bool isConnectEstablished(std::string_view response) {
  return response.find("200 Connection Established") != std::string_view::npos;
}

std::string_view firstLine(std::string_view response) {
  return response.substr(0, response.find("\r\n"));
}

}  // namespace vexa::socks5
