/*
 * Reads the environment in three ways: a getenv-backed lookup closure, a single read that rejects
 * values that are not valid UTF-8, and a copy of the whole environ array. It also splits
 * PATH-style values into their non-empty pieces. TerminalSignalsIgnored ignores SIGINT and SIGQUIT
 * for its lifetime, saving the old dispositions and restoring them in its destructor.
 */
#include "util/env.hpp"

#include "util/unicode.hpp"

#include <signal.h>

#include <cstdlib>
#include <string_view>

extern char** environ;

namespace vantor::util {

EnvLookup process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    if (const char* value = std::getenv(name.c_str())) {
      return std::string(value);
    }
    return std::nullopt;
  };
}

// The returned views point into the caller's string, which must outlive them. Tracing "a::b:"
// gives "a" first; the next piece is empty and skipped; then "b"; the empty tail after the last
// colon is skipped, and the loop returns at npos.
std::vector<std::string_view> path_entries(std::string_view path_variable) {
  std::vector<std::string_view> entries;
  while (true) {
    const auto colon = path_variable.find(':');
    if (const std::string_view entry = path_variable.substr(0, colon); !entry.empty()) {
      entries.push_back(entry);
    }
    if (colon == std::string_view::npos) {
      return entries;
    }
    path_variable.remove_prefix(colon + 1);
  }
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

bool env_is_set(const char* name) {
  auto value = env_text(name);
  return value && !value->empty();
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

struct TerminalSignalsIgnored::Saved {
  struct sigaction old_int {};
  struct sigaction old_quit {};
};

// Saved is heap-allocated and copying is deleted, so the destructor frees it exactly once after
// restoring both saved handlers.
TerminalSignalsIgnored::TerminalSignalsIgnored() : saved_(new Saved) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGINT, &ignore, &saved_->old_int);
  ::sigaction(SIGQUIT, &ignore, &saved_->old_quit);
}

TerminalSignalsIgnored::~TerminalSignalsIgnored() {
  ::sigaction(SIGINT, &saved_->old_int, nullptr);
  ::sigaction(SIGQUIT, &saved_->old_quit, nullptr);
  delete saved_;
}

} // namespace vantor::util
