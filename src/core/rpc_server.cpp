#include "core/rpc_server.hpp"

#include "core/config.hpp"
#include "core/daemon_control.hpp"
#include "util/descriptors.hpp"
#include "util/error_report.hpp"
#include "util/json_lines.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace vantor::core {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using local_stream = asio::local::stream_protocol;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kServeLogTarget = "vantor::cli::serve";

[[noreturn]] void fail(std::string message, const std::string& cause) {
  try {
    throw std::runtime_error(cause);
  } catch (...) {
    std::throw_with_nested(std::runtime_error(std::move(message)));
  }
}

[[noreturn]] void fail_errno(std::string message, int error) {
  try {
    throw std::system_error(error, std::generic_category());
  } catch (...) {
    std::throw_with_nested(std::runtime_error(std::move(message)));
  }
}

// What sits at the socket path before the listener is bound.
enum class PathState { Free, StaleSocket, LiveSocket, NotSocket };

PathState inspect_socket_path(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return PathState::Free; // missing, or unreachable: the bind tells which
  }
  if (!S_ISSOCK(info.st_mode)) {
    return PathState::NotSocket;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) {
    return PathState::Free; // not bindable either: the bind reports it
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return PathState::LiveSocket; // cannot tell: leave it alone
  }
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const int error = errno;
  ::close(fd);
  if (rc == 0) {
    return PathState::LiveSocket;
  }
  if (error == ECONNREFUSED) {
    return PathState::StaleSocket; // nobody listens: left by a daemon that ended uncleanly
  }
  if (error == ENOENT) {
    return PathState::Free;
  }
  // A full backlog (EAGAIN), no permission to it, ...: someone else's or busy; keep it.
  return PathState::LiveSocket;
}

local_stream::acceptor open_rpc_listener(const asio::any_io_executor& executor,
                                         const fs::path& path) {
  switch (inspect_socket_path(path)) {
  case PathState::Free:
    break;
  case PathState::StaleSocket:
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      fail_errno(fmt::format("Failed to remove stale socket: {}", path.string()), errno);
    }
    break;
  case PathState::LiveSocket:
    fail(fmt::format("Failed to remove stale socket: {}", path.string()),
         "another process is listening on it; left in place");
  case PathState::NotSocket:
    fail(fmt::format("Failed to remove stale socket: {}", path.string()),
         "it is not a socket; left in place");
  }

  ensure_config_dir(path.parent_path());

  local_stream::acceptor acceptor(executor);
  try {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      throw boost::system::system_error(errno, boost::system::system_category());
    }
    // bind creates the file with the socket's own mode (less the umask), so it is never more
    // open than 0600, not even for a moment.
    ::fchmod(fd, 0600);
    boost::system::error_code ec;
    acceptor.assign(local_stream(), fd, ec);
    if (ec) {
      ::close(fd);
      throw boost::system::system_error(ec);
    }
    acceptor.bind(local_stream::endpoint(path.string()));
    acceptor.listen();
  } catch (...) {
    std::throw_with_nested(
        std::runtime_error(fmt::format("Failed to bind Unix socket: {}", path.string())));
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    fail_errno("Failed to set socket permissions", errno);
  }
  return acceptor;
}

// One open connection as the accept loop sees it.
struct RpcSlot {
  // Touched only on the connection's strand.
  local_stream::socket* socket = nullptr;
  // Waiting for a request line (also a partly sent one), not answering one.
  std::atomic<bool> idle{true};
  // Chosen to make room: it ends at its next wait for a request.
  std::atomic<bool> evicted{false};
};

// The open connections, oldest first, within the budget. The accept loop and the connections
// run on different threads.
class RpcConnections {
public:
  explicit RpcConnections(std::shared_ptr<ConnectionBudget> budget) : budget_(std::move(budget)) {}

  // Counts a new connection in; past the budget the oldest idle one is told to close for it.
  // False when none is idle: the new one must go.
  bool admit(const std::shared_ptr<RpcSlot>& slot, const asio::any_io_executor& strand) {
    const std::lock_guard lock(mutex_);
    if (budget_->open() - evicting_ >= budget_->max()) {
      const auto oldest = std::find_if(open_.begin(), open_.end(), [](const Open& each) {
        return each.slot->idle.load() && !each.slot->evicted.load();
      });
      if (oldest == open_.end()) {
        return false;
      }
      oldest->slot->evicted = true;
      ++evicting_;
      util::log::debug(kRpcLogTarget, "Closed an idle RPC connection to make room");
      asio::post(oldest->strand, [evicted = oldest->slot] {
        if (evicted->socket != nullptr && evicted->idle.load()) {
          boost::system::error_code ignored;
          evicted->socket->cancel(ignored);
        }
      });
    }
    budget_->take();
    open_.push_back(Open{slot, strand});
    return true;
  }

  void leave(const RpcSlot* slot) {
    const std::lock_guard lock(mutex_);
    const auto found = std::find_if(open_.begin(), open_.end(),
                                    [&](const Open& each) { return each.slot.get() == slot; });
    if (found == open_.end()) {
      return;
    }
    if (found->slot->evicted.load()) {
      --evicting_;
    }
    open_.erase(found);
    budget_->give_back();
  }

private:
  struct Open {
    std::shared_ptr<RpcSlot> slot;
    asio::any_io_executor strand;
  };
  std::mutex mutex_;
  std::list<Open> open_;
  // Of the open ones, those told to close and not gone yet.
  std::size_t evicting_ = 0;
  std::shared_ptr<ConnectionBudget> budget_;
};

// Counts the connection out however its task ends.
class SlotLease {
public:
  SlotLease(std::shared_ptr<RpcConnections> connections, std::shared_ptr<RpcSlot> slot,
            local_stream::socket& socket)
      : connections_(std::move(connections)), slot_(std::move(slot)) {
    slot_->socket = &socket;
  }
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;
  ~SlotLease() {
    slot_->socket = nullptr;
    connections_->leave(slot_.get());
  }

private:
  std::shared_ptr<RpcConnections> connections_;
  std::shared_ptr<RpcSlot> slot_;
};

asio::awaitable<void> handle_rpc_connection(local_stream::socket socket,
                                            std::shared_ptr<DaemonState> state,
                                            std::shared_ptr<const RpcOptions> options,
                                            std::shared_ptr<RpcConnections> connections,
                                            std::shared_ptr<RpcSlot> slot) {
  const SlotLease lease(std::move(connections), slot, socket);
  std::string pending;
  // A client that sends nothing for this long is gone or never meant to talk: the timer closes
  // the reading half's wait, so idle connections cannot pile up.
  asio::steady_timer idle(co_await asio::this_coro::executor);
  for (;;) {
    if (slot->evicted.load()) {
      co_return;
    }
    slot->idle = true;
    idle.expires_after(options->idle_timeout);
    idle.async_wait([&socket](boost::system::error_code ec) {
      if (!ec) {
        boost::system::error_code ignored;
        socket.cancel(ignored);
      }
    });
    auto reading = util::async_read_line(socket, pending, kMaxRpcLineBytes);
    util::LineRead read = co_await std::move(reading);
    slot->idle = false;
    idle.cancel();
    if (read.kind == util::LineRead::Kind::Failed && read.error == asio::error::operation_aborted) {
      if (slot->evicted.load()) {
        co_return; // closed to make room for a newer connection
      }
      util::log::debug(
          kRpcLogTarget, "RPC connection idle for {}s; closed",
          std::chrono::duration_cast<std::chrono::seconds>(options->idle_timeout).count());
      co_return;
    }
    std::string reply;
    bool last = false;
    switch (read.kind) {
    case util::LineRead::Kind::End:
      co_return;
    case util::LineRead::Kind::Failed:
      util::log::debug(kRpcLogTarget, "RPC connection error: {}", read.error.message());
      co_return;
    case util::LineRead::Kind::TooLong:
      // The rest of the line is not read: answer once and close.
      reply = rpc_response_line(rpc_error_response(
          fmt::format("Invalid request: request line longer than {} bytes", kMaxRpcLineBytes)));
      last = true;
      break;
    case util::LineRead::Kind::Line: {
      if (!util::is_valid_utf8(read.line)) {
        util::log::debug(kRpcLogTarget, "RPC connection error: {}",
                         "stream did not contain valid UTF-8");
        co_return;
      }
      auto answering = answer_rpc_line(state, std::move(read.line), options);
      reply = co_await std::move(answering);
      break;
    }
    }
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(reply), kTuple);
    (void)written;
    if (ec) {
      util::log::debug(kRpcLogTarget, "RPC connection error: {}", ec.message());
      co_return;
    }
    if (last) {
      co_return;
    }
  }
}

asio::awaitable<void> accept_rpc_connections(std::shared_ptr<DaemonState> state,
                                             std::shared_ptr<local_stream::acceptor> acceptor,
                                             std::shared_ptr<const RpcOptions> options) {
  const auto executor = co_await asio::this_coro::executor;
  auto connections = std::make_shared<RpcConnections>(
      options->budget ? options->budget
                      : std::make_shared<ConnectionBudget>(
                            ConnectionBudget::for_rpc(util::descriptor_limit())));
  asio::steady_timer pause(executor);
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kTuple);
    if (ec == asio::error::operation_aborted) {
      co_return; // the daemon stops
    }
    if (ec) {
      util::log::warn(kRpcLogTarget, "Failed to accept RPC connection: {}", ec.message());
      // Out of descriptors keeps failing at once: a short pause instead of a busy loop.
      pause.expires_after(std::chrono::milliseconds(50));
      auto [paused] = co_await pause.async_wait(kTuple);
      if (paused == asio::error::operation_aborted) {
        co_return;
      }
      continue;
    }
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    const asio::any_io_executor strand = asio::make_strand(state->executor());
    auto slot = std::make_shared<RpcSlot>();
    if (!connections->admit(slot, strand)) {
      util::log::debug(kRpcLogTarget, "RPC socket has no room for another connection");
      continue; // the socket closes here
    }
    asio::co_spawn(
        strand,
        handle_rpc_connection(std::move(socket), state, options, connections, std::move(slot)),
        [](std::exception_ptr failure) {
          if (failure) {
            util::log::debug(kRpcLogTarget, "RPC connection error: {}", util::error_text(failure));
          }
        });
  }
}

} // namespace

std::function<asio::awaitable<void>()> bind_rpc_server(std::shared_ptr<DaemonState> state,
                                                       RpcOptions options) {
  auto shared = std::make_shared<const RpcOptions>(std::move(options));
  const fs::path path = shared->socket.empty() ? socket_path(state->config_dir()) : shared->socket;
  std::shared_ptr<local_stream::acceptor> acceptor;
  try {
    acceptor = std::make_shared<local_stream::acceptor>(open_rpc_listener(state->executor(), path));
  } catch (...) {
    util::log::error(kServeLogTarget, "RPC listener failed: {}",
                     util::error_text(std::current_exception()));
    return {};
  }
  util::log::info(kRpcLogTarget, "RPC listener started on {}", path.string());
  return [state = std::move(state), acceptor = std::move(acceptor), shared = std::move(shared)] {
    return accept_rpc_connections(state, acceptor, shared);
  };
}

asio::awaitable<void> serve_rpc(std::shared_ptr<DaemonState> state, RpcOptions options) {
  auto serving = bind_rpc_server(std::move(state), std::move(options));
  if (serving) {
    co_await serving();
  }
}

} // namespace vantor::core
