// The HTTP/1.1 framing of the loopback credential endpoint: what the serving loop reads of a
// request while it parses, and the bytes of an answer.
#pragma once

#include "core/credential_request.hpp"

#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantor::core {

// Limits of what one request may send; anything larger ends the connection.
inline constexpr std::size_t kMaxRequestHeaderBytes = 16 * 1024;
inline constexpr std::size_t kMaxRequestBodyBytes = 64 * 1024;

// The bytes of one answer on the wire: status line, headers (content-type for JSON, the
// connection header the request's keep-alive needs, content-length) and, unless the request was
// a HEAD, the body. `version` is the request's (11 for HTTP/1.1).
std::string wire_response(const EndpointResponse& answer, unsigned version, bool keep_alive,
                          bool head);

// Parses one request into `request`, keeping only the parts the endpoint reads: the target and
// the first header named `auth_header`; the body is read and dropped. Made anew for each request
// (the request record is reused, so a persistent connection keeps its allocations).
class RequestParser : public boost::beast::http::basic_parser<true> {
public:
  RequestParser(EndpointRequest& request, std::string_view auth_header);

  unsigned version() const { return version_; }
  bool head() const { return head_; }

private:
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view,
                       boost::beast::string_view target, int version,
                       boost::system::error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::system::error_code&) override;
  void on_header_impl(boost::system::error_code&) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::system::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code&) override {
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::system::error_code&) override {
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}

  EndpointRequest& request_;
  std::string_view auth_header_;
  unsigned version_ = 11;
  bool head_ = false;
  bool seen_auth_ = false;
};

} // namespace vantor::core
