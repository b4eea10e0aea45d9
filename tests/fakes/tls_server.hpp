// A TLS server on loopback whose certificate no trust store knows.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace vantor::testing {

class SelfSignedServer {
public:
  // `min_version` 0: any version the library allows.
  explicit SelfSignedServer(int min_version = 0);

  // Accepts one connection and attempts the handshake.
  boost::asio::awaitable<void> serve_one(boost::asio::ip::tcp::acceptor& acceptor);

private:
  boost::asio::ssl::context context_;
};

} // namespace vantor::testing
