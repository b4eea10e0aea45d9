// TCP on 127.0.0.1 for tests: a listener at a port the system chose, and a port nothing
// listens on.
#pragma once

#include <cstdint>

namespace vantor::testing {

// Listens until it goes (or close()); connections are never accepted, only queued.
class LoopbackListener {
public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  void close();

private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port the system just handed out and that was closed again.
std::uint16_t free_port();

} // namespace vantor::testing
