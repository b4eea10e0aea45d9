/*
 * Makes TLS connections for the HTTP client over one process-wide client context that verifies
 * peer certificates against the default trust paths and needs TLS 1.2 or newer. TlsConnection
 * wraps a TLS stream around a TCP stream: open connects through the shared connect_tcp, sets the
 * server name and the name or IP the certificate must match, optionally offers a saved session,
 * then runs the handshake. exchange hands the stream to the shared template, and session hands out
 * the current session for later resumption. openssl_started_without_config takes effect only if
 * called before the first connection builds the context.
 */
#include "util/http_connection.hpp"
#include "util/http_exchange.hpp"

#include <boost/asio/ssl.hpp>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>

namespace vantor::util {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using http_detail::connect_error;
using http_detail::Connection;
using http_detail::Deadlines;
using http_detail::endpoint_text;
using http_detail::Endpoints;
using http_detail::Exchanged;
using http_detail::kTuple;
using http_detail::make_error;
using http_detail::OutgoingMessage;
using http_detail::SslSession;
using http_detail::Target;

// Set by openssl_started_without_config and read once, when the context is first built.
std::atomic<bool> openssl_config_deferred{false};

ssl::context& tls_context() {
  // A function-local static, so it is built on the first call, with thread-safe initialization,
  // and is shared by every connection after that.
  static ssl::context context = [] {
    if (openssl_config_deferred.load()) {
      // What OpenSSL's own first use would have read: the system's TLS policy among it.
      CONF_modules_load_file(nullptr, nullptr,
                             CONF_MFLAGS_DEFAULT_SECTION | CONF_MFLAGS_IGNORE_MISSING_FILE |
                                 CONF_MFLAGS_IGNORE_RETURN_CODES);
      // Return codes are ignored and the error queue is cleared, so a missing or faulty
      // configuration does not leave errors behind for later OpenSSL calls to report.
      ERR_clear_error();
    }
    ssl::context c(ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(ssl::verify_peer);
    // Refuses handshakes below TLS 1.2.
    SSL_CTX_set_min_proto_version(c.native_handle(), TLS1_2_VERSION);
    return c;
  }();
  return context;
}

class TlsConnection final : public Connection {
public:
  explicit TlsConnection(asio::any_io_executor strand_executor)
      : Connection(std::move(strand_executor)), stream_(strand, tls_context()) {}

  asio::ip::tcp::socket& socket() override { return beast::get_lowest_layer(stream_).socket(); }

  asio::awaitable<std::optional<HttpError>> open(const Target& target, const Endpoints& endpoints,
                                                 const Deadlines& deadlines,
                                                 SslSession session) override {
    if (auto failed = co_await http_detail::connect_tcp(beast::get_lowest_layer(stream_), target,
                                                        endpoints, deadlines)) {
      co_return failed;
    }
    // The server name is sent only for host names, because TLS server name indication does not
    // carry literal IP addresses.
    if (!target.ip_literal &&
        !SSL_set_tlsext_host_name(stream_.native_handle(), target.host.c_str())) {
      co_return make_error(
          HttpErrorKind::Tls,
          fmt::format("TLS connection failed: cannot set server name {}", target.host));
    }
    stream_.set_verify_mode(ssl::verify_peer);
    // OpenSSL's own check of the name, so that a mismatch is reported as one.
    X509_VERIFY_PARAM* check = SSL_get0_param(stream_.native_handle());
    // A wildcard must stand for a whole left-most label; partial-label wildcards never match.
    X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An IP literal is matched against the certificate's IP entries and a name against its DNS
    // names; both calls return 1 on success.
    const int name_set = target.ip_literal
                             ? X509_VERIFY_PARAM_set1_ip_asc(check, target.host.c_str())
                             : X509_VERIFY_PARAM_set1_host(check, target.host.c_str(), 0);
    if (name_set != 1) {
      co_return make_error(
          HttpErrorKind::Tls,
          fmt::format("TLS connection failed: cannot check the certificate for {}", target.host));
    }
    if (session) {
      // A session the server no longer knows only means a full handshake.
      SSL_set_session(stream_.native_handle(), session.get());
    }
    auto [handshake_ec] = co_await stream_.async_handshake(ssl::stream_base::client, kTuple);
    if (handshake_ec) {
      // A timeout or abort during the handshake is reported as a connect failure within the
      // connect budget rather than as a TLS failure.
      if (handshake_ec == beast::error::timeout || handshake_ec == asio::error::operation_aborted) {
        co_return connect_error(target, handshake_ec, deadlines.connect_budget);
      }
      // A verification result other than X509_V_OK names the certificate problem; otherwise the
      // failure lay elsewhere in the handshake and the error code's message is used.
      const long verify = SSL_get_verify_result(stream_.native_handle());
      std::string reason = verify != X509_V_OK ? std::string(X509_verify_cert_error_string(verify))
                                               : handshake_ec.message();
      if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        reason =
            fmt::format("the certificate is for another host, not {} ({})", target.host, reason);
      }
      co_return make_error(HttpErrorKind::Tls, fmt::format("TLS connection failed: {}: {}",
                                                           endpoint_text(target), reason));
    }
    co_return std::nullopt;
  }

  asio::awaitable<Exchanged> exchange(const Target& target, const OutgoingMessage& request,
                                      const HttpLimits& limits,
                                      http_detail::Clock::time_point deadline) override {
    return http_detail::exchange(stream_, target, request, limits, deadline);
  }

  // SSL_get1_session takes a reference of its own, which SslSession gives back through
  // SslSessionFree.
  SslSession session() override { return SslSession(SSL_get1_session(stream_.native_handle())); }

private:
  ssl::stream<beast::tcp_stream> stream_;
};

} // namespace

void openssl_started_without_config() { openssl_config_deferred.store(true); }

namespace http_detail {

void SslSessionFree::operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }

std::unique_ptr<Connection> tls_connection(asio::any_io_executor strand) {
  return std::make_unique<TlsConnection>(std::move(strand));
}

} // namespace http_detail

} // namespace vantor::util
