/*
 * Decides who holds the credential port by reading the kernel's socket tables and comparing each
 * loopback listener's user and socket inode with those of this directory's daemon.
 * credential_port_holder lets an injected world.port_holder hook answer instead;
 * foreign_port_message turns a non-own holder into the error text, and require_own_endpoint
 * combines both so callers get true, false, or an exception.
 */
#include "core/port_holder.hpp"

#include "core/daemon_control.hpp"
#include "util/accounts.hpp"
#include "util/process_table.hpp"
#include "util/socket_table.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace vantor::core {

namespace {

PortHolder holder_of(const std::vector<util::TcpSocket>& listeners,
                     const DaemonControlWorld& world) {
  // No listener means None, the default Kind.
  if (listeners.empty()) {
    return {};
  }
  const uid_t me = ::geteuid();
  for (const auto& socket : listeners) {
    // A single listener of another user decides at once, before the daemon is looked up.
    if (socket.uid != me) {
      return {PortHolder::Kind::OtherUser, socket.uid};
    }
  }
  // Ours, then: the daemon of this directory must hold every one of them (both addresses).
  std::optional<std::vector<ino_t>> held;
  if (const auto daemon = find_daemon_process(world)) {
    held = util::process_socket_inodes(*daemon);
  }
  for (const auto& socket : listeners) {
    // binary_search needs the daemon's inode list in ascending order. With no daemon found, held
    // stays empty and the first listener already counts as another process.
    if (!held || !std::binary_search(held->begin(), held->end(), socket.inode)) {
      return {PortHolder::Kind::OtherProcess, me, util::find_socket_holder(socket.inode, me)};
    }
  }
  return {PortHolder::Kind::OwnDaemon, me};
}

} // namespace

PortHolder credential_port_holder(std::uint16_t port, const DaemonControlWorld& world) {
  // An injected hook replaces the socket-table lookup entirely.
  if (world.port_holder) {
    return world.port_holder(port);
  }
  const auto listeners = util::loopback_listeners(port);
  if (!listeners) {
    return {PortHolder::Kind::Unknown};
  }
  return holder_of(*listeners, world);
}

std::string foreign_port_message(std::uint16_t port, const PortHolder& holder,
                                 const DaemonControlWorld& world) {
  // Unknown has no uid or pid to name, so it gets its own text.
  if (holder.kind == PortHolder::Kind::Unknown) {
    return fmt::format("Cannot tell which process listens on credential port {} (the kernel's "
                       "socket table cannot be read); the session token was not sent",
                       port);
  }
  std::string owner;
  if (holder.kind == PortHolder::Kind::OtherUser) {
    owner = fmt::format("a process of user {}", util::user_name(holder.uid));
  } else if (const auto theirs = holder.pid ? daemon_directory(*holder.pid) : std::nullopt) {
    owner = fmt::format("the daemon of another configuration directory ({})", theirs->string());
  } else if (holder.pid) {
    const auto info = util::read_process_info(*holder.pid);
    std::string name = info ? info->name : "?";
    // The name is the process's own choice; it reaches a terminal.
    std::replace_if(
        name.begin(), name.end(), [](char c) { return c < 0x20 || c == 0x7f; }, '?');
    owner = fmt::format("another program of user {} (process {}, {})", util::user_name(holder.uid),
                        *holder.pid, name);
  } else {
    owner = fmt::format("another program of user {}", util::user_name(holder.uid));
  }
  return fmt::format("Credential port {} is served by {}, not by the daemon of {}; the session "
                     "token was not sent to it. Give this configuration its own port: tvk config "
                     "set providers.{}.port <port>",
                     port, owner, world.dir.string(),
                     world.credential_provider.empty() ? "<provider>" : world.credential_provider);
}

bool require_own_endpoint(std::uint16_t port, const DaemonControlWorld& world) {
  const PortHolder holder = credential_port_holder(port, world);
  switch (holder.kind) {
  case PortHolder::Kind::None:
    return false;
  case PortHolder::Kind::OwnDaemon:
    return true;
  // OtherProcess, OtherUser and Unknown all refuse to send the token.
  default:
    throw std::runtime_error(foreign_port_message(port, holder, world));
  }
}

} // namespace vantor::core
