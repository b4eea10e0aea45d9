// A TLS server on loopback whose certificate is made at start: for 127.0.0.1 by default (no
// trust store knows it), or for a host name of the test's choice, which a client that trusts
// the certificate (SSL_CERT_FILE=cert_pem_path) then finds for another host.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <filesystem>
#include <string>

namespace vantor::testing {

class SelfSignedServer {
public:
  // `min_version` 0: any version the library allows.
  explicit SelfSignedServer(int min_version = 0, const std::string& host = "127.0.0.1");

  // Accepts one connection and attempts the handshake.
  boost::asio::awaitable<void> serve_one(boost::asio::ip::tcp::acceptor& acceptor);
  // Writes the certificate, PEM-encoded, to `path`.
  void write_certificate(const std::filesystem::path& path) const;

private:
  boost::asio::ssl::context context_;
  std::string certificate_pem_;
};

} // namespace vantor::testing
