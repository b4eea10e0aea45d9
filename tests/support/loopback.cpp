#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>

namespace vantor::testing {

LoopbackListener::LoopbackListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // sin_port stays 0 from the zero-initialization, so bind takes any free port and getsockname
  // then reports which one.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // A constructor that throws gets no destructor call, so a socket that is already open must be
    // closed here.
    close();
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() { close(); }

void LoopbackListener::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Resetting to -1 lets an explicit close() and the destructor run without closing the
    // descriptor twice.
    fd_ = -1;
  }
}

std::uint16_t free_port() {
  // The listener closes at the end of this scope, so the port is free only until something else
  // claims it.
  LoopbackListener listener;
  return listener.port();
}

int connect_loopback(std::uint16_t port, std::chrono::seconds read_limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  // SO_RCVTIMEO bounds each recv, so a silent server ends http_get's read loop after read_limit
  // instead of hanging it; the setsockopt result is not checked.
  timeval timeout{static_cast<time_t>(read_limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string http_get(std::uint16_t port, const std::string& path,
                     const std::string& authorization) {
  const int fd = connect_loopback(port);
  if (fd < 0) {
    return "";
  }
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" +
      (authorization.empty() ? "" : "Authorization: " + authorization + "\r\n") +
      "Connection: close\r\n\r\n";
  std::string reply;
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; a short or
  // failed send skips reading and returns "".
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    // Stops when recv returns 0, because the peer closed after "Connection: close", or fails,
    // which includes hitting the receive timeout.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

} // namespace vantor::testing
