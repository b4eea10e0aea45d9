/*
 * Builds the bytes of one credential-endpoint answer and fills an EndpointRequest while
 * Boost.Beast parses a request. The parser's callbacks keep only the target, the method's HEAD
 * flag, the HTTP version and the first authorization header; wire_response then uses that version
 * and HEAD flag to frame the answer.
 */
#include "core/http_framing.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

namespace vantor::core {

namespace beast = boost::beast;
namespace http = beast::http;

std::string wire_response(const EndpointResponse& answer, unsigned version, bool keep_alive,
                          bool head) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(answer.status));
  // Beast gives the version as major*10+minor, so 11 is written as "HTTP/1.1" and 10 as
  // "HTTP/1.0".
  std::string out = fmt::format("HTTP/{}.{} {} ", version / 10, version % 10, answer.status);
  out.append(reason.data(), reason.size());
  out += "\r\n";
  if (answer.json) {
    out += "Content-Type: application/json\r\n";
  }
  // HTTP/1.1 connections persist by default and HTTP/1.0 ones close, so a Connection header is
  // sent only when the wanted behaviour differs from the version's default.
  if (version >= 11 && !keep_alive) {
    out += "Connection: close\r\n";
  } else if (version < 11 && keep_alive) {
    out += "Connection: keep-alive\r\n";
  }
  out += fmt::format("Content-Length: {}\r\n\r\n", answer.body.size());
  if (!head) {
    out += answer.body;
  }
  return out;
}

RequestParser::RequestParser(EndpointRequest& request, std::string_view auth_header)
    : request_(request), auth_header_(auth_header) {
  header_limit(kMaxRequestHeaderBytes);
  body_limit(kMaxRequestBodyBytes);
}

void RequestParser::on_request_impl(http::verb method, beast::string_view,
                                    beast::string_view target, int version,
                                    boost::system::error_code&) {
  head_ = method == http::verb::head;
  version_ = static_cast<unsigned>(version);
  request_.target.assign(target.data(), target.size());
}

void RequestParser::on_field_impl(http::field, beast::string_view name, beast::string_view value,
                                  boost::system::error_code&) {
  // The header name is compared without regard to case; a second header with the same name is
  // ignored.
  if (seen_auth_ || !beast::iequals(name, auth_header_)) {
    return;
  }
  seen_auth_ = true;
  // Assigned in place, so a persistent connection keeps one allocation.
  if (request_.auth_header) {
    request_.auth_header->assign(value.data(), value.size());
  } else {
    request_.auth_header.emplace(value.data(), value.size());
  }
}

void RequestParser::on_header_impl(boost::system::error_code&) {
  // Cleared when the request had no such header, so a reused request record does not keep the
  // previous request's value.
  if (!seen_auth_) {
    request_.auth_header.reset();
  }
}

} // namespace vantor::core
