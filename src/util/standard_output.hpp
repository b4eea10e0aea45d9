// Standard output through a buffer of ours, so that a write that fails is known afterwards with
// its reason (a full disk, a device that takes nothing) instead of being lost in the stream.
#pragma once

#include <mutex>
#include <optional>
#include <streambuf>
#include <string>
#include <system_error>

namespace vantor::util {

// A stream buffer over a descriptor. Every write goes through its virtual functions under one
// lock, so that threads may share it as they share stdio. On a terminal it writes at once;
// elsewhere it keeps up to a block and writes on flush. After the first failed write it drops
// whatever comes and reports failure, which sets the stream's badbit.
class DescriptorOutput : public std::streambuf {
public:
  explicit DescriptorOutput(int fd);
  ~DescriptorOutput() override;
  DescriptorOutput(const DescriptorOutput&) = delete;
  DescriptorOutput& operator=(const DescriptorOutput&) = delete;

  // The first write error; none while every write went through.
  std::optional<std::error_code> error() const;

protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize size) override;
  int sync() override;

private:
  // Under the lock.
  bool put(const char* data, std::size_t size);
  bool drain();

  int fd_;
  bool write_through_;
  std::string pending_;
  std::optional<std::error_code> error_;
  mutable std::mutex mutex_;
};

// Puts a DescriptorOutput on descriptor 1 behind std::cout for its lifetime, and the old buffer
// back afterwards (after a flush).
class StandardOutputScope {
public:
  StandardOutputScope();
  ~StandardOutputScope();
  StandardOutputScope(const StandardOutputScope&) = delete;
  StandardOutputScope& operator=(const StandardOutputScope&) = delete;

  // Flushes std::cout and tells the first write error of standard output, if any.
  std::optional<std::error_code> flush_and_check();

private:
  DescriptorOutput buffer_;
  std::streambuf* previous_;
};

// Whether a failed write to standard output is the reader's going away (a closed pipe), which
// is no failure of the command.
bool is_closed_reader(const std::error_code& error);

} // namespace vantor::util
