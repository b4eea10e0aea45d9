#include "support/co_await_scan.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>

namespace vantor::test {

namespace {

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The source with comments, string and character literals blanked out; line feeds are kept so
// that positions keep their line numbers.
std::string blank_comments_and_literals(std::string_view source) {
  std::string text(source);
  const std::size_t n = text.size();
  const auto blank = [&text](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < text.size(); ++i) {
      if (text[i] != '\n') {
        text[i] = ' ';
      }
    }
  };
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      std::size_t end = text.find('\n', i);
      end = end == std::string::npos ? n : end;
      blank(i, end);
      i = end;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      std::size_t end = text.find("*/", i + 2);
      end = end == std::string::npos ? n : end + 2;
      blank(i, end);
      i = end;
    } else if (c == 'R' && i + 1 < n && text[i + 1] == '"' &&
               (i == 0 || !is_word_char(text[i - 1]) || text[i - 1] == 'u' || text[i - 1] == 'U' ||
                text[i - 1] == 'L' || text[i - 1] == '8')) {
      const std::size_t open = text.find('(', i + 2);
      if (open == std::string::npos) {
        blank(i, n);
        break;
      }
      const std::string close = ")" + text.substr(i + 2, open - (i + 2)) + "\"";
      std::size_t end = text.find(close, open);
      end = end == std::string::npos ? n : end + close.size();
      blank(i, end);
      i = end;
    } else if (c == '"' ||
               (c == '\'' && (i == 0 || !std::isxdigit(static_cast<unsigned char>(text[i - 1]))))) {
      // A quote after a digit is a digit separator (1'000), not a character literal.
      std::size_t end = i + 1;
      while (end < n && text[end] != c && text[end] != '\n') {
        end += text[end] == '\\' ? 2 : 1;
      }
      end = end < n ? end + 1 : n;
      blank(i, end);
      i = end;
    } else {
      ++i;
    }
  }
  return text;
}

// Words before a brace that open a block, not a temporary.
bool opens_block(std::string_view word) {
  return word == "mutable" || word == "noexcept" || word == "else" || word == "do" ||
         word == "try" || word == "const" || word == "override";
}

// The name written before the brace at `brace` (skipping blanks), or empty when what precedes it
// is no type name: a lambda's `]` or `)`, an operator, a block keyword.
std::string type_before(const std::string& text, std::size_t brace) {
  std::size_t end = brace;
  while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1])) != 0) {
    --end;
  }
  std::size_t begin = end;
  int angle = 0;
  while (begin > 0) {
    const char c = text[begin - 1];
    if (c == '>') {
      ++angle;
    } else if (c == '<' && angle > 0) {
      --angle;
    } else if (angle == 0 && !is_word_char(c) && c != ':') {
      break;
    }
    --begin;
  }
  const std::string word = text.substr(begin, end - begin);
  if (word.empty() || !(is_word_char(word.back()) || word.back() == '>') ||
      std::isdigit(static_cast<unsigned char>(word.front())) != 0 || opens_block(word)) {
    return {};
  }
  return word;
}

} // namespace

std::vector<CoAwaitTemporary> find_co_await_temporaries(std::string_view source) {
  const std::string text = blank_comments_and_literals(source);
  std::vector<CoAwaitTemporary> found;
  constexpr std::string_view kKeyword = "co_await";
  std::size_t scanned_to = 0; // a co_await nested in one already scanned adds nothing new
  for (std::size_t at = text.find(kKeyword); at != std::string::npos;
       at = text.find(kKeyword, at + kKeyword.size())) {
    const std::size_t after = at + kKeyword.size();
    if ((at > 0 && is_word_char(text[at - 1])) ||
        (after < text.size() && is_word_char(text[after]))) {
      continue;
    }
    // The expression runs to a `;` or `,` of its own level, or to the bracket that closes the
    // one it stands in.
    int depth = 0;
    std::size_t i = after;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '(' || c == '[' || c == '{') {
        if (c == '{' && i >= scanned_to) {
          if (std::string type = type_before(text, i); !type.empty()) {
            const auto line = static_cast<std::size_t>(
                std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(i), '\n'));
            found.push_back({line + 1, std::move(type)});
          }
        }
        ++depth;
      } else if (c == ')' || c == ']' || c == '}') {
        if (--depth < 0) {
          break;
        }
      } else if ((c == ';' || c == ',') && depth == 0) {
        break;
      }
    }
    scanned_to = std::max(scanned_to, i);
  }
  return found;
}

} // namespace vantor::test
