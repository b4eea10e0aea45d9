#include "util/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vantor::util {

namespace {

// Length of the valid prefix of the sequence starting at bytes[i]: 0 when the lead byte is
// invalid, the full sequence length when it is complete, anything between for a truncated or
// broken sequence (the caller replaces that prefix as one unit).
struct Scan {
  std::size_t length;
  bool complete;
};

Scan scan_sequence(std::string_view bytes, std::size_t i) {
  const auto b = static_cast<unsigned char>(bytes[i]);
  if (b < 0x80) {
    return {1, true};
  }
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    if (b == 0xE0) {
      lo = 0xA0;
    } else if (b == 0xED) {
      hi = 0x9F;
    }
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    if (b == 0xF0) {
      lo = 0x90;
    } else if (b == 0xF4) {
      hi = 0x8F;
    }
  } else {
    return {0, false};
  }
  std::size_t k = 1;
  for (; k < need && i + k < bytes.size(); ++k) {
    const auto c = static_cast<unsigned char>(bytes[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (c < min || c > max) {
      return {k, false};
    }
  }
  return {k, k == need};
}

} // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // Eight ASCII bytes at a time: the long texts (the context cache) are nearly all ASCII.
    if (std::uint64_t word = 0; i + sizeof word <= bytes.size()) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080U) == 0) {
        i += sizeof word;
        continue;
      }
    }
    const Scan s = scan_sequence(bytes, i);
    if (!s.complete) {
      return false;
    }
    i += s.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Scan s = scan_sequence(bytes, i);
    if (s.complete) {
      out.append(bytes.substr(i, s.length));
      i += s.length;
    } else {
      out.append("\xEF\xBF\xBD");
      i += s.length == 0 ? 1 : s.length;
    }
  }
  return out;
}

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

} // namespace

void to_lower(std::string_view utf8, std::string& out) {
  // ASCII has no context-dependent or multi-character lower-case mappings: the same result,
  // without the round trip through UTF-16 that every candidate of the matcher would pay.
  if (is_ascii(utf8)) {
    out.assign(utf8);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return;
  }
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  text.toLower(icu::Locale::getRoot());
  out.clear();
  text.toUTF8String(out);
}

std::string to_lower(std::string_view utf8) {
  std::string out;
  to_lower(utf8, out);
  return out;
}

Utf8Char next_utf8_char(std::string_view text, std::size_t offset) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  // Texts here are names and lines, far below 2 GiB; longer ones are read as their first part.
  const auto length = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  auto i = static_cast<int32_t>(offset);
  UChar32 c = 0;
  U8_NEXT(bytes, i, length, c);
  return {c, offset, text.substr(offset, static_cast<std::size_t>(i) - offset)};
}

void code_points(std::string_view utf8, std::vector<char32_t>& out) {
  if (is_ascii(utf8)) {
    out.assign(utf8.begin(), utf8.end());
    return;
  }
  out.clear();
  for_each_utf8_char(utf8, [&](const Utf8Char& c) {
    out.push_back(c.code_point < 0 ? U'\uFFFD' : static_cast<char32_t>(c.code_point));
  });
}

std::vector<char32_t> code_points(std::string_view utf8) {
  std::vector<char32_t> out;
  code_points(utf8, out);
  return out;
}

bool is_control_char(std::int32_t code_point) {
  return code_point < 0x20 || (code_point >= 0x7f && code_point < 0xa0);
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_utf8_char(text, [&](const Utf8Char& c) {
    out += (c.code_point < 0 || is_control_char(c.code_point)) ? "\xEF\xBF\xBD" : c.bytes;
  });
  return out;
}

} // namespace vantor::util
