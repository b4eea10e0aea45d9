#include "fakes/tls_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace vantor::testing {

namespace asio = boost::asio;

SelfSignedServer::SelfSignedServer(int min_version) : context_(asio::ssl::context::tls_server) {
  if (min_version != 0) {
    SSL_CTX_set_min_proto_version(context_.native_handle(), min_version);
  }
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(context_.native_handle(), cert);
  SSL_CTX_use_PrivateKey(context_.native_handle(), key);
  X509_free(cert);
  EVP_PKEY_free(key);
}

asio::awaitable<void> SelfSignedServer::serve_one(asio::ip::tcp::acceptor& acceptor) {
  auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return;
  }
  asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), context_);
  co_await stream.async_handshake(asio::ssl::stream_base::server,
                                  asio::as_tuple(asio::use_awaitable));
}

} // namespace vantor::testing
