/*
 * Walks a chain of nested exceptions by rethrowing each exception_ptr, collecting one message per
 * level, outermost first. Every other function here builds on that list. error_text joins the
 * messages with ": ". outer_message keeps only the first. format_error_report lays them out as
 * "Error:" followed by either a single indented cause or numbered causes.
 */
#include "util/error_report.hpp"

#include <fmt/format.h>

#include <string_view>

namespace vantor::util {

// A std::exception that also derives from nested_exception contributes what() and moves on to its
// nested pointer. A bare nested_exception adds "unknown error" and still continues. Any other
// thrown type ends the chain.
std::vector<std::string> error_messages(std::exception_ptr error) {
  std::vector<std::string> messages;
  while (error) {
    std::exception_ptr next;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      messages.emplace_back(e.what());
      if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) {
        next = nested->nested_ptr();
      }
    } catch (const std::nested_exception& nested) {
      messages.emplace_back("unknown error");
      next = nested.nested_ptr();
    } catch (...) {
      messages.emplace_back("unknown error");
    }
    error = next;
  }
  return messages;
}

std::string error_text(std::exception_ptr error) {
  std::string text;
  for (const auto& message : error_messages(std::move(error))) {
    if (!text.empty()) {
      text += ": ";
    }
    text += message;
  }
  return text;
}

std::string outer_message(std::exception_ptr error) {
  const std::vector<std::string> messages = error_messages(std::move(error));
  return messages.empty() ? "unknown error" : messages.front();
}

namespace {

// Appends text, putting indent before every line after the first.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  std::size_t start = 0;
  while (true) {
    auto newline = text.find('\n', start);
    // When no newline is left, npos as the length takes the rest of the text.
    out.append(text.substr(start, newline == std::string_view::npos ? newline : newline - start));
    if (newline == std::string_view::npos) {
      return;
    }
    out += '\n';
    out.append(indent);
    start = newline + 1;
  }
}

} // namespace

std::string format_error_report(const std::vector<std::string>& messages) {
  std::string out = "Error: ";
  if (!messages.empty()) {
    out += messages.front();
  }
  // With exactly two messages, the cause is indented four spaces. With more, causes are numbered
  // from 0 and right-aligned to width 5, so "    0: " is seven characters wide, matching the
  // seven-space continuation indent.
  if (messages.size() == 2) {
    out += "\n\nCaused by:\n    ";
    append_indented(out, messages[1], "    ");
  } else if (messages.size() > 2) {
    out += "\n\nCaused by:";
    for (std::size_t i = 1; i < messages.size(); ++i) {
      out += fmt::format("\n{:>5}: ", i - 1);
      append_indented(out, messages[i], "       ");
    }
  }
  out += '\n';
  return out;
}

std::string format_error_report(std::exception_ptr error) {
  return format_error_report(error_messages(error));
}

} // namespace vantor::util
