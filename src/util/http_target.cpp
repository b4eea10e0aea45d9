/*
 * Turns an absolute http or https URL into a Target (host, port, Host header value, request path)
 * and refuses plain HTTP to anything but a loopback host. It also builds URLs from a base, a path
 * and query pairs, form-encodes bodies, checks header names and values, and finds headers by name
 * regardless of case. parse_target relies on is_loopback_host, which accepts "localhost" or a
 * literal address that is loopback, IPv4-mapped IPv6 forms included.
 */
#include "util/http_connection.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace vantor::util {

namespace {

namespace asio = boost::asio;
namespace urls = boost::urls;

// ASCII comparison without regard to case; std::equal with both ends makes strings of different
// lengths unequal.
bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Only letters, digits, '-', '.' and '_' pass, so a percent-escaped host name is refused because
// '%' is not among them.
bool valid_host_name(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

} // namespace

namespace http_detail {

HttpError make_error(HttpErrorKind kind, std::string message) {
  return HttpError{kind, std::move(message)};
}

Expected<Target, HttpError> parse_target(std::string_view url) {
  auto invalid = [&](std::string_view why) {
    return make_error(HttpErrorKind::InvalidRequest, fmt::format("invalid URL {}: {}", url, why));
  };
  // An absolute URI needs a scheme, so a relative reference fails here with the parser's message.
  auto parsed = urls::parse_absolute_uri(url);
  if (!parsed) {
    return invalid(parsed.error().message());
  }
  const urls::url_view& u = *parsed;
  Target target;
  if (u.scheme_id() == urls::scheme::https) {
    target.tls = true;
  } else if (u.scheme_id() != urls::scheme::http) {
    return invalid("only http and https are supported");
  }
  if (u.has_userinfo()) {
    return invalid("credentials in the URL are not supported");
  }
  switch (u.host_type()) {
  case urls::host_type::ipv4:
    target.host = u.host_ipv4_address().to_string();
    target.ip_literal = true;
    break;
  case urls::host_type::ipv6:
    target.host = u.host_ipv6_address().to_string();
    target.ip_literal = true;
    break;
  case urls::host_type::name:
    target.host = std::string(u.encoded_host());
    if (!valid_host_name(target.host)) {
      return invalid("bad host name");
    }
    break;
  default:
    return invalid("missing or unsupported host");
  }
  // The scheme sets the default port, and an explicit port below overrides it.
  target.port = target.tls ? 443 : 80;
  if (u.has_port()) {
    auto text = u.port();
    unsigned value = 0;
    // from_chars reads digits only; the checks refuse an empty port, trailing characters, 0 and
    // anything above 65535, so "8080" gives 8080 and "99999" gives "bad port".
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value == 0 ||
        value > 65535) {
      return invalid("bad port");
    }
    target.port = static_cast<std::uint16_t>(value);
  }
  const std::string host_text =
      u.host_type() == urls::host_type::ipv6 ? "[" + target.host + "]" : target.host;
  const bool default_port = target.port == (target.tls ? 443 : 80);
  target.host_header = default_port ? host_text : fmt::format("{}:{}", host_text, target.port);
  const auto path = u.encoded_path();
  // An empty path becomes "/" so the request line always has a target; only path and query are
  // copied, so any fragment is dropped.
  target.path_and_query = path.empty() ? std::string(1, '/') : std::string(path);
  if (u.has_query()) {
    target.path_and_query += "?";
    target.path_and_query += std::string(u.encoded_query());
  }
  if (!target.tls && !is_loopback_host(target.host)) {
    return make_error(HttpErrorKind::InvalidRequest,
                      fmt::format("refusing plain HTTP to {}: only loopback hosts may be "
                                  "reached without TLS",
                                  target.host));
  }
  return target;
}

bool valid_header(const HttpHeader& header) {
  // Names must be non-empty and use only letters, digits and these token characters; values may
  // not hold CR, LF or NUL, any of which could end the header line early.
  static constexpr std::string_view kTokenExtra = "!#$%&'*+-.^_`|~";
  const bool name_ok =
      !header.name.empty() && std::all_of(header.name.begin(), header.name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               kTokenExtra.find(c) != std::string_view::npos;
      });
  const bool value_ok =
      header.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
  return name_ok && value_ok;
}

bool is_loopback_address(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

std::string endpoint_text(const Target& target) {
  return fmt::format("{}:{}", target.host, target.port);
}

} // namespace http_detail

// Returns the first match; later headers with the same name are ignored.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (iequals(header.name, name)) {
      return header.value;
    }
  }
  return std::nullopt;
}

bool is_loopback_host(std::string_view host) {
  if (iequals(host, "localhost")) {
    return true;
  }
  boost::system::error_code ec;
  // Names other than "localhost" are not resolved: they fail to parse as addresses and count as
  // not loopback.
  const auto address = asio::ip::make_address(std::string(host), ec);
  return !ec && http_detail::is_loopback_address(address);
}

std::optional<std::string> build_url(std::string_view base, std::string_view path,
                                     const QueryParams& query) {
  auto parsed = urls::parse_absolute_uri(base);
  if (!parsed ||
      (parsed->scheme_id() != urls::scheme::http && parsed->scheme_id() != urls::scheme::https)) {
    return std::nullopt;
  }
  urls::url url(*parsed);
  std::string full_path(url.encoded_path());
  while (!full_path.empty() && full_path.back() == '/') {
    full_path.pop_back();
  }
  if (path.empty() || path.front() != '/') {
    full_path += '/';
  }
  full_path += path;
  url.set_encoded_path(full_path);
  std::string encoded;
  // The pairs replace any query the base had, with names and values escaped to unreserved
  // characters, so an '&' or '=' inside them cannot split a pair.
  for (const auto& [name, value] : query) {
    if (!encoded.empty()) {
      encoded += '&';
    }
    encoded += urls::encode(name, urls::unreserved_chars);
    encoded += '=';
    encoded += urls::encode(value, urls::unreserved_chars);
  }
  if (query.empty()) {
    url.remove_query();
  } else {
    url.set_encoded_query(encoded);
  }
  url.remove_fragment();
  return std::string(url.buffer());
}

namespace {

// Keeps letters, digits and "*-._", turns a space into '+' and writes every other byte as %XX in
// upper-case hex, so "a b&c" becomes "a+b%26c"; each byte of a multi-byte character is escaped on
// its own.
void form_encode_into(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
}

} // namespace

std::string form_urlencode(const QueryParams& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) {
      out += '&';
    }
    form_encode_into(out, name);
    out += '=';
    form_encode_into(out, value);
  }
  return out;
}

} // namespace vantor::util
