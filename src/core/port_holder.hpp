// Who listens on the credential port, as the kernel's socket table tells: a command sends the
// session token only to the daemon of its own configuration directory, run by its own user.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vantor::core {

struct DaemonControlWorld;

struct PortHolder {
  enum class Kind {
    None,         // nothing listens at the port on the loopback addresses
    OwnDaemon,    // every listener there is a socket of this directory's daemon
    OtherProcess, // a process of this user that is not that daemon
    OtherUser,    // a process of another user
    Unknown,      // the socket table cannot be read
  };
  Kind kind = Kind::None;
  // The holder's user (OtherProcess, OtherUser).
  uid_t uid = 0;
  // OtherProcess: the process found holding it, when one was.
  std::optional<pid_t> pid = std::nullopt;
};

// Every socket listening at `port` on 127.0.0.1, ::1 or any address, against the daemon that
// the helpers find for world.dir.
PortHolder credential_port_holder(std::uint16_t port, const DaemonControlWorld& world);

// Why a command sends nothing to `port`, naming its holder (the user of another user's process;
// the other configuration directory of a daemon of ours); for Unknown, that it cannot tell. Not
// for None or OwnDaemon.
std::string foreign_port_message(std::uint16_t port, const PortHolder& holder,
                                 const DaemonControlWorld& world);

// Called before any request that carries the session token: true when the daemon of world.dir
// holds the port, false when nothing listens there (nothing to send to); throws
// std::runtime_error with foreign_port_message when anything else does, or when it cannot tell.
bool require_own_endpoint(std::uint16_t port, const DaemonControlWorld& world);

} // namespace vantor::core
