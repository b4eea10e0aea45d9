#include "core/rpc_server.hpp"

#include "core/config.hpp"
#include "core/daemon_control.hpp"
#include "core/state_files.hpp"
#include "core/vault.hpp"
#include "util/base64.hpp"
#include "util/descriptors.hpp"
#include "util/error_report.hpp"
#include "util/json_lines.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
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
using plugin::Context;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kServeLogTarget = "vantor::cli::serve";

std::string status_text(const SessionStatus& status) {
  switch (status.kind()) {
  case SessionStatus::Kind::Active:
    return "active";
  case SessionStatus::Kind::NeedsLogin:
    return "needs_login";
  case SessionStatus::Kind::Broken:
    break;
  }
  return "broken: " + status.message();
}

// The first context of the provider's list with this id.
std::optional<Context> listed_context(const ProviderState& provider, std::string_view id) {
  for (const auto& context : *provider.contexts) {
    if (context.id == id) {
      return context;
    }
  }
  return std::nullopt;
}

// A parameter that rpc_param did not give: absent, or there with a value that is not a text.
RpcResponse missing(const util::Json& params, std::string_view name) {
  if (params.is_object() && params.contains(name)) {
    return rpc_error_response(fmt::format("Invalid '{}' param: expected a string", name));
  }
  return rpc_error_response(fmt::format("Missing '{}' param", name));
}

// The text parameter `name` of a request; otherwise the answer to a request without it.
util::Expected<std::string, RpcResponse> required_param(const util::Json& params,
                                                        std::string_view name) {
  if (auto value = rpc_param(params, name)) {
    return std::move(*value);
  }
  return missing(params, name);
}

RpcResponse provider_not_found(std::string_view id) {
  return rpc_error_response(fmt::format("Provider not found: {}", id));
}

nlohmann::json status_object(const DaemonState& state) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [id, provider] : state.provider_states()) {
    nlohmann::json entry = nlohmann::json::object();
    if (provider->active_context) {
      entry["active_context"] = plugin::to_json_value(*provider->active_context);
      auto cached = provider->credential_cache.find(provider->active_context->id);
      if (cached != provider->credential_cache.end() && cached->second) {
        entry["credential_expires_at"] =
            util::format_rfc3339_numeric_offset(cached->second->expires_at);
      }
    }
    entry["context_count"] = provider->contexts->size();
    if (auto plugin = state.registry().get(id)) {
      entry["display_name"] = std::string(plugin->display_name());
    }
    if (provider->tokens) {
      entry["refresh_expires_at"] =
          util::format_rfc3339_numeric_offset(provider->tokens->refresh_expires_at);
      entry["session_expires_at"] =
          util::format_rfc3339_numeric_offset(provider->tokens->session_expires_at);
    }
    entry["status"] = status_text(provider->status);
    out[id] = std::move(entry);
  }
  return out;
}

RpcResponse list_contexts(const DaemonState& state, const util::Json& params) {
  const auto only = rpc_param(params, "provider");
  if (!only && params.is_object() && params.contains("provider")) {
    return missing(params, "provider");
  }
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [id, provider] : state.provider_states()) {
    if (only && *only != id) {
      continue;
    }
    for (const auto& context : *provider->contexts) {
      out.push_back(plugin::to_json_value(context));
    }
  }
  return rpc_result_response(std::move(out));
}

RpcResponse switch_context(DaemonState& state, const util::Json& params) {
  const auto provider_id = required_param(params, "provider");
  if (!provider_id) {
    return provider_id.error();
  }
  const auto context_id = required_param(params, "context_id");
  if (!context_id) {
    return context_id.error();
  }
  std::optional<Context> chosen;
  const bool found = state.update_provider(*provider_id, [&](ProviderState& provider) {
    chosen = listed_context(provider, *context_id);
    if (chosen) {
      provider.active_context = chosen;
    }
  });
  if (!found) {
    return provider_not_found(*provider_id);
  }
  if (!chosen) {
    return rpc_error_response(fmt::format("Context not found: {}", *context_id));
  }
  return rpc_result_response(plugin::to_json_value(*chosen));
}

RpcResponse get_credentials(const DaemonState& state, const util::Json& params) {
  const auto provider_id = required_param(params, "provider");
  if (!provider_id) {
    return provider_id.error();
  }
  const auto provider = state.provider_state(*provider_id);
  if (!provider) {
    return provider_not_found(*provider_id);
  }
  if (!provider->active_context) {
    return rpc_error_response("No active context");
  }
  // An expired entry is of no use to anyone: it counts as not cached.
  const auto cached = provider->fresh_credentials(provider->active_context->id, state.now());
  if (!cached) {
    return rpc_error_response("Credentials not yet cached");
  }
  nlohmann::json out = nlohmann::json::object();
  out["context_id"] = cached->context_id;
  out["expires_at"] = util::format_rfc3339(cached->expires_at);
  out["payload"] = util::base64_encode(cached->payload);
  out["provider_id"] = cached->provider_id;
  return rpc_result_response(std::move(out));
}

asio::awaitable<RpcResponse> refresh(std::shared_ptr<DaemonState> state, util::Json params) {
  const auto provider_id = required_param(params, "provider");
  if (!provider_id) {
    co_return provider_id.error();
  }
  auto plugin = state->registry().get(*provider_id);
  if (!plugin) {
    co_return provider_not_found(*provider_id);
  }
  const auto provider = state->provider_state(*provider_id);
  if (!provider || !provider->tokens) {
    co_return rpc_error_response("No tokens available — run vorn-vantor login");
  }
  // The daemon's shared refresh: one at a time per provider, so that a refresh token that
  // rotates is never spent twice by this and the refresh loop.
  auto refreshing = state->refresh_session(plugin, *provider_id, *provider->tokens);
  RefreshOutcome outcome = co_await std::move(refreshing);
  if (!outcome.result) {
    co_return rpc_error_response(fmt::format(
        "Refresh failed: no answer within {}s",
        std::chrono::duration_cast<std::chrono::seconds>(state->limits().plugin_call).count()));
  }
  if (!outcome.result->ok()) {
    if (outcome.lost) {
      // The command that asked says so; status and the agents' session check say it too.
      auto ending = state->end_session(*provider_id, *provider->tokens);
      co_await std::move(ending);
    }
    co_return rpc_error_response(
        fmt::format("Refresh failed: {}", outcome.result->error().display()));
  }
  if (outcome.store_error) {
    co_return rpc_error_response(
        fmt::format("Failed to store refreshed tokens: {}", *outcome.store_error));
  }
  co_return rpc_result_response("refreshed");
}

asio::awaitable<RpcResponse> reauth(std::shared_ptr<DaemonState> state, util::Json params) {
  const auto provider_id = required_param(params, "provider");
  if (!provider_id) {
    co_return provider_id.error();
  }
  auto plugin = state->registry().get(*provider_id);
  if (!plugin) {
    co_return provider_not_found(*provider_id);
  }
  if (!plugin->supports_out_of_band_reauth()) {
    co_return rpc_error_response(
        fmt::format("{} does not support out-of-band reauth", *provider_id));
  }
  auto hooks = state->reauth_hooks();
  const ReauthTracker* tracker = hooks->tracker;
  auto starting = start_auto_reauth(std::move(hooks), *provider_id, std::move(plugin));
  co_await std::move(starting);
  nlohmann::json out = nlohmann::json::object();
  out["in_progress"] = tracker->in_progress(*provider_id);
  out["triggered"] = true;
  co_return rpc_result_response(std::move(out));
}

RpcResponse pin_session(DaemonState& state, const util::Json& params) {
  const auto provider_id = required_param(params, "provider");
  if (!provider_id) {
    return provider_id.error();
  }
  const auto terminal_id = required_param(params, "terminal_id");
  if (!terminal_id) {
    return terminal_id.error();
  }
  if (terminal_id->size() > kMaxTerminalIdBytes) {
    return rpc_error_response(
        fmt::format("Invalid 'terminal_id' param: longer than {} bytes", kMaxTerminalIdBytes));
  }
  const auto context_id = required_param(params, "context_id");
  if (!context_id) {
    return context_id.error();
  }
  enum class Outcome { Pinned, NoContext, Full } outcome = Outcome::NoContext;
  const bool found = state.update_provider(*provider_id, [&](ProviderState& provider) {
    auto context = listed_context(provider, *context_id);
    if (!context) {
      return;
    }
    if (provider.pinned_sessions.size() >= kMaxPinnedSessions &&
        !provider.pinned_sessions.contains(*terminal_id)) {
      outcome = Outcome::Full;
      return;
    }
    provider.pinned_sessions.insert_or_assign(*terminal_id, std::move(*context));
    outcome = Outcome::Pinned;
  });
  if (!found) {
    return provider_not_found(*provider_id);
  }
  switch (outcome) {
  case Outcome::NoContext:
    return rpc_error_response(fmt::format("Context not found: {}", *context_id));
  case Outcome::Full:
    return rpc_error_response(fmt::format("Too many pinned sessions for {} (at most {})",
                                          *provider_id, kMaxPinnedSessions));
  case Outcome::Pinned:
    break;
  }
  return rpc_result_response("pinned");
}

RpcResponse unpin_session(DaemonState& state, const util::Json& params) {
  const auto provider_id = required_param(params, "provider");
  if (!provider_id) {
    return provider_id.error();
  }
  const auto terminal_id = required_param(params, "terminal_id");
  if (!terminal_id) {
    return terminal_id.error();
  }
  const bool found = state.update_provider(*provider_id, [&](ProviderState& provider) {
    if (auto it = provider.pinned_sessions.find(*terminal_id);
        it != provider.pinned_sessions.end()) {
      provider.pinned_sessions.erase(it);
    }
  });
  if (!found) {
    return provider_not_found(*provider_id);
  }
  return rpc_result_response("unpinned");
}

} // namespace

asio::awaitable<RpcResponse> dispatch_rpc(std::shared_ptr<DaemonState> state, RpcRequest request,
                                          std::shared_ptr<const RpcOptions> options) {
  const std::string& method = request.method;
  if (method == "ping") {
    co_return rpc_result_response("pong");
  }
  if (method == "status") {
    co_return rpc_result_response(status_object(*state));
  }
  if (method == "list_contexts") {
    co_return list_contexts(*state, request.params);
  }
  if (method == "switch_context") {
    co_return switch_context(*state, request.params);
  }
  if (method == "get_credentials") {
    co_return get_credentials(*state, request.params);
  }
  if (method == "refresh") {
    auto refreshing = refresh(state, std::move(request.params));
    co_return co_await std::move(refreshing);
  }
  if (method == "reauth") {
    auto starting = reauth(state, std::move(request.params));
    co_return co_await std::move(starting);
  }
  if (method == "pin_session") {
    co_return pin_session(*state, request.params);
  }
  if (method == "unpin_session") {
    co_return unpin_session(*state, request.params);
  }
  if (method == "shutdown") {
    util::log::info(kRpcLogTarget, "Shutdown requested via RPC");
    if (options->shutdown) {
      options->shutdown();
    } else {
      asio::co_spawn(state->executor(), exit_after_shutdown(), asio::detached);
    }
    co_return rpc_result_response("shutting down");
  }
  co_return rpc_error_response(fmt::format("Unknown method: {}", method));
}

asio::awaitable<std::string> answer_rpc_line(std::shared_ptr<DaemonState> state, std::string line,
                                             std::shared_ptr<const RpcOptions> options) {
  std::optional<RpcRequest> request;
  std::string invalid;
  try {
    request = parse_rpc_request(line);
  } catch (const util::JsonError& e) {
    invalid = e.what();
  }
  if (!request) {
    co_return rpc_response_line(rpc_error_response("Invalid request: " + invalid));
  }
  auto dispatching = dispatch_rpc(std::move(state), std::move(*request), std::move(options));
  const RpcResponse response = co_await std::move(dispatching);
  co_return rpc_response_line(response);
}

asio::awaitable<void> exit_after_shutdown() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
  co_await timer.async_wait(kTuple);
  std::fflush(nullptr);
  // Deliberately abrupt: `shutdown` ends the daemon without its stop steps, so its files stay
  // until the next stop_daemon clears them.
  ::_exit(0);
}

namespace {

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
