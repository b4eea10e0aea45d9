/*
 * Builds a one-hour self-signed certificate over a fresh P-256 key for the given host when
 * constructed, installs the certificate and key in the server TLS context, and keeps a PEM copy.
 * serve_one accepts one connection on a caller's acceptor and runs a server handshake with that
 * context. write_certificate puts the PEM copy on disk for a client to trust.
 */
#include "fakes/tls_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>

namespace vantor::testing {

namespace asio = boost::asio;

SelfSignedServer::SelfSignedServer(int min_version, const std::string& host)
    : context_(asio::ssl::context::tls_server) {
  if (min_version != 0) {
    // A minimum is set only when asked for. With 0, the library's own floor stays in place.
    SSL_CTX_set_min_proto_version(context_.native_handle(), min_version);
  }
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Version field 2 means X.509 v3, which the subject-alternative-name extension added below
  // needs.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
  // The issuer is the subject, so the certificate signs itself and no trust store knows it unless
  // given its PEM.
  X509_set_issuer_name(cert, name);
  // Names are checked against the subject's alternative names, not its common name.
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  const std::string alt_name = (host == "127.0.0.1" ? "IP:" : "DNS:") + host;
  // If the extension cannot be built, it is skipped and the certificate is signed without
  // alternative names.
  if (X509_EXTENSION* ext =
          X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, alt_name.c_str())) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last, after every field and extension is set, because a later change would void
  // the signature.
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(context_.native_handle(), cert);
  // If the memory BIO can't be made, certificate_pem_ stays empty and write_certificate writes an
  // empty file.
  if (BIO* out = BIO_new(BIO_s_mem())) {
    PEM_write_bio_X509(out, cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    certificate_pem_.assign(data, static_cast<std::size_t>(size));
    BIO_free(out);
  }
  SSL_CTX_use_PrivateKey(context_.native_handle(), key);
  X509_free(cert);
  EVP_PKEY_free(key);
}

asio::awaitable<void> SelfSignedServer::serve_one(asio::ip::tcp::acceptor& acceptor) {
  // as_tuple turns a failed accept into an error code rather than an exception, so a closed
  // acceptor just ends the coroutine.
  auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return;
  }
  asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), context_);
  // The handshake's result is discarded. A client that refuses the certificate or version simply
  // ends it, and the stream closes on return.
  co_await stream.async_handshake(asio::ssl::stream_base::server,
                                  asio::as_tuple(asio::use_awaitable));
}

void SelfSignedServer::write_certificate(const std::filesystem::path& path) const {
  std::ofstream(path, std::ios::binary) << certificate_pem_;
}

} // namespace vantor::testing
