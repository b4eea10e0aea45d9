// Texts carried in the path of a URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantor::util {

// `text` as a piece of a URL path: the RFC 3986 unreserved characters, the sub-delimiters,
// ":", "@" and "/" kept, every other byte (a blank, "%", "?", "#", anything not ASCII) as "%XX"
// with upper-case hex.
std::string percent_encode_path(std::string_view text);

// Every "%XX" (either case of hex) as its byte; none when a "%" is not followed by two hex
// digits.
std::optional<std::string> percent_decode(std::string_view text);

} // namespace vantor::util
