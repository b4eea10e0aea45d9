/*
 * Implements DescriptorOutput: bytes gather in pending_ and reach the descriptor through drain, at
 * once on a terminal or once 64 KiB have gathered, and on flush or destruction; the first failed
 * write is kept and every later put fails. StandardOutputScope swaps it in behind std::cout.
 */
#include "util/standard_output.hpp"

#include <cerrno>
#include <iostream>
#include <unistd.h>

namespace vantor::util {

namespace {
constexpr std::size_t kBlock = 64 * 1024;
}

DescriptorOutput::DescriptorOutput(int fd) : fd_(fd), write_through_(::isatty(fd) == 1) {
  // No put area: every character reaches overflow or xsputn, under the lock.
  setp(nullptr, nullptr);
}

DescriptorOutput::~DescriptorOutput() {
  const std::lock_guard lock(mutex_);
  drain();
}

std::optional<std::error_code> DescriptorOutput::error() const {
  const std::lock_guard lock(mutex_);
  return error_;
}

bool DescriptorOutput::drain() {
  std::string_view rest = pending_;
  while (!rest.empty() && !error_) {
    // Loops until every byte is written, since write may take only part, and retries after EINTR;
    // on an error the rest is dropped along with the cleared buffer.
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      error_ = std::error_code(errno, std::generic_category());
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  pending_.clear();
  return !error_;
}

bool DescriptorOutput::put(const char* data, std::size_t size) {
  if (error_) {
    return false;
  }
  pending_.append(data, size);
  if (write_through_ || pending_.size() >= kBlock) {
    return drain();
  }
  return true;
}

DescriptorOutput::int_type DescriptorOutput::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) {
    // An end-of-file argument carries no character; not_eof reports success without writing
    // anything.
    return traits_type::not_eof(c);
  }
  const char ch = traits_type::to_char_type(c);
  const std::lock_guard lock(mutex_);
  return put(&ch, 1) ? c : traits_type::eof();
}

std::streamsize DescriptorOutput::xsputn(const char* data, std::streamsize size) {
  const std::lock_guard lock(mutex_);
  // Returning 0 instead of size makes the stream set badbit.
  return put(data, static_cast<std::size_t>(size)) ? size : 0;
}

int DescriptorOutput::sync() {
  const std::lock_guard lock(mutex_);
  return drain() ? 0 : -1;
}

StandardOutputScope::StandardOutputScope()
    : buffer_(STDOUT_FILENO), previous_(std::cout.rdbuf(&buffer_)) {}

StandardOutputScope::~StandardOutputScope() {
  std::cout.flush();
  std::cout.rdbuf(previous_);
}

std::optional<std::error_code> StandardOutputScope::flush_and_check() {
  std::cout.flush();
  return buffer_.error();
}

bool is_closed_reader(const std::error_code& error) { return error == std::errc::broken_pipe; }

} // namespace vantor::util
