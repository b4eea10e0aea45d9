/*
 * Lets tests run code as the nobody account. A forked child drops to that user, runs the caller's
 * setup and reports the outcome through a pipe. It then serves or pauses until the destructor
 * kills and reaps it. The socket helpers are meant to run inside such a child: they open a
 * loopback listener and log the first bytes of each connection to a descriptor the test holds.
 */
#include "support/foreign_user.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantor::testing {

std::optional<std::string> no_foreign_user() {
  if (::geteuid() != 0) {
    return "needs root to run a process as nobody (uid 65534)";
  }
  return std::nullopt;
}

ForeignProcess::ForeignProcess(std::function<bool()> setup, std::function<void()> serve) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    // Groups and gid are changed before the uid, because once the uid is nobody the process may no
    // longer change its groups. setup runs only after all three calls succeed.
    const bool ok = ::setgroups(0, nullptr) == 0 &&
                    ::setresgid(kNobodyGid, kNobodyGid, kNobodyGid) == 0 &&
                    ::setresuid(kNobodyUid, kNobodyUid, kNobodyUid) == 0 && setup();
    const char answer = ok ? '1' : '0';
    (void)!::write(ready[1], &answer, 1);
    ::close(ready[1]);
    if (ok && serve) {
      serve();
    }
    for (;;) {
      ::pause();
    }
  }
  ::close(ready[1]);
  // If the child exits before writing, read returns 0 at end of file and the answer stays '0', so
  // the process counts as not ready.
  char answer = '0';
  ssize_t n;
  do {
    n = ::read(ready[0], &answer, 1);
  } while (n < 0 && errno == EINTR);
  ::close(ready[0]);
  ready_ = pid_ > 0 && n == 1 && answer == '1';
}

ForeignProcess::~ForeignProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

int listen_loopback(std::uint16_t port, bool ipv6) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  const int one = 1;
  int bound;
  if (ipv6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(port);
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (bound != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void record_connections(int listener, int record) {
  for (;;) {
    const int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) {
      continue;
    }
    // What the client sends first is what counts; it gets no answer.
    char buffer[4096];
    if (const ssize_t n = ::read(connection, buffer, sizeof buffer); n > 0) {
      (void)!::write(record, buffer, static_cast<std::size_t>(n));
    }
    ::close(connection);
  }
}

} // namespace vantor::testing
