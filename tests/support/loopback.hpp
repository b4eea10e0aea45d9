// TCP on 127.0.0.1 for tests: a listener at a port the system chose, and a port nothing
// listens on.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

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

// A socket connected to 127.0.0.1:`port` whose reads give up after `read_limit`, or -1 when
// nothing accepts.
int connect_loopback(std::uint16_t port, std::chrono::seconds read_limit = std::chrono::seconds(5));

// One GET with "Connection: close" (and the Authorization header when `authorization` is not
// empty); the whole reply, or "" when nothing answers.
std::string http_get(std::uint16_t port, const std::string& path,
                     const std::string& authorization = "");

} // namespace vantor::testing
