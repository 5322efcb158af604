// Asio's TLS layer is compiled once, here: vexa_common compiles the rest of
// Asio and Beast (BOOST_ASIO_SEPARATE_COMPILATION), but it does not link
// OpenSSL, and only the testbed uses libssl.
#include <boost/asio/ssl/impl/src.hpp>
