// A process of another user on this machine, for the tests of what the program refuses to trust:
// the `nobody` account, which a test running as root becomes in a child of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vantor::testing {

inline constexpr uid_t kNobodyUid = 65534;
inline constexpr gid_t kNobodyGid = 65534;

// Why this test process cannot run a process of another user (it is not root); none when it can.
std::optional<std::string> no_foreign_user();

// A child that becomes nobody, runs `setup` and then `serve` (or waits) until it is killed. Both
// run in a child of a process with threads: they must not allocate memory or take locks. The
// constructor returns once `setup` has run; ready() says whether it succeeded.
class ForeignProcess {
public:
  explicit ForeignProcess(std::function<bool()> setup, std::function<void()> serve = {});
  ~ForeignProcess();
  ForeignProcess(const ForeignProcess&) = delete;
  ForeignProcess& operator=(const ForeignProcess&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A listening TCP socket of the calling process on 127.0.0.1 (`ipv6` false) or ::1 at `port`;
// -1 when it cannot bind. Safe in a forked child.
int listen_loopback(std::uint16_t port, bool ipv6);
// Accepts connections on `listener` for ever and appends what each sends first to `record` (a
// descriptor the test opened before the fork). Safe in a forked child.
[[noreturn]] void record_connections(int listener, int record);

} // namespace vantor::testing
