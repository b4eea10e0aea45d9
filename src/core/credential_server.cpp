#include "core/credential_server.hpp"

#include "core/state_files.hpp"
#include "util/blocking.hpp"
#include "util/log.hpp"

#include "util/descriptors.hpp"

#include <arpa/inet.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <exception>
#include <list>
#include <unordered_map>
#include <utility>

namespace vantor::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kBearerPrefix = "Bearer ";

const char* const kNotFound = "Not Found";
const char* const kUnauthorized = "Unauthorized";
const char* const kNoActiveContext = "No active context. Run: tvk use <pattern>";
const char* const kNotLoggedIn = "Context not found or not logged in";
const char* const kFetchTimedOut = "Credential fetch timed out (15s)";
const char* const kRefreshFailed = "Session expired and refresh failed. Run: tvk login";
const char* const kRetryTimedOut = "Credential retry timed out";
const char* const kNotApproved =
    "Context not approved for agent access. The user needs to run: tvk agent allow";

EndpointResponse text(unsigned status, std::string body) {
  return EndpointResponse{status, std::move(body), false};
}

EndpointResponse json_response(std::string payload) {
  return EndpointResponse{200, std::move(payload), true};
}

// The path of a request target: origin form ("/p?q") or absolute form ("http://host/p?q"); a
// target without a path counts as "/". No percent-decoding.
std::string_view request_path(std::string_view target) {
  if (!target.starts_with('/')) {
    if (const auto scheme = target.find("://"); scheme != std::string_view::npos) {
      const std::string_view rest = target.substr(scheme + 3);
      const auto end = rest.find_first_of("/?#");
      if (end == std::string_view::npos || rest[end] != '/') {
        return "/";
      }
      target = rest.substr(end);
    } else if (target.empty()) {
      return "/";
    }
  }
  return target.substr(0, target.find_first_of("?#"));
}

// Tab or printable ASCII only.
bool plain_header_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) {
      return false;
    }
  }
  return true;
}

// Equal texts, compared in time that does not depend on where they differ.
bool same_secret(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

bool authorized(const plugin::EndpointAuth& auth, const std::optional<std::string>& header) {
  if (!header || !plain_header_value(*header)) {
    return false;
  }
  if (const auto* bearer = std::get_if<plugin::BearerToken>(&auth)) {
    // An endpoint without a token must not be open to everyone.
    if (bearer->token.empty()) {
      return false;
    }
    std::string_view value = *header;
    if (value.starts_with(kBearerPrefix)) {
      value.remove_prefix(kBearerPrefix.size());
    }
    return same_secret(value, bearer->token);
  }
  const auto& required = std::get<plugin::RequiredHeader>(auth);
  return same_secret(*header, required.value);
}

// The context id the path names, else the id of the provider's active context; none when neither
// is there (the stored default then decides).
std::optional<std::string_view> named_or_active(const Routed& routed,
                                                const ProviderState* provider) {
  if (routed.context_id) {
    return *routed.context_id;
  }
  if (provider != nullptr && provider->active_context) {
    return provider->active_context->id;
  }
  return std::nullopt;
}

} // namespace

std::string_view auth_header_name(const plugin::EndpointAuth& auth) {
  if (const auto* required = std::get_if<plugin::RequiredHeader>(&auth)) {
    return required->name;
  }
  return "authorization";
}

Routed route_request(const CredentialEndpoint& endpoint, const EndpointRequest& request) {
  const std::string_view path = request_path(request.target);
  std::optional<std::string> context_id;
  if (path != endpoint.path) {
    if (!path.starts_with(endpoint.path) || path.size() == endpoint.path.size() ||
        path[endpoint.path.size()] != '/') {
      return Routed{text(404, kNotFound), std::nullopt};
    }
    const std::string_view rest = path.substr(endpoint.path.size() + 1);
    if (!rest.empty()) {
      context_id.emplace(rest);
    }
  }
  bool agent = false;
  if (!authorized(endpoint.auth, request.auth_header)) {
    agent = endpoint.agent_gate && authorized(endpoint.agent_gate->auth(), request.auth_header);
    if (!agent) {
      return Routed{text(401, kUnauthorized), std::nullopt};
    }
  }
  return Routed{std::nullopt, std::move(context_id), agent};
}

asio::awaitable<EndpointResponse>
handle_credential_request(std::shared_ptr<DaemonState> state,
                          std::shared_ptr<const CredentialEndpoint> endpoint,
                          EndpointRequest request) {
  Routed routed = route_request(*endpoint, request);
  if (routed.answer) {
    co_return std::move(*routed.answer);
  }
  const std::string& provider_id = endpoint->provider_id;

  // The context: named in the path, else the active one, else the stored default.
  ProviderStateSnapshot provider = state->provider_state(provider_id);
  std::optional<std::string> context_id;
  if (const auto named = named_or_active(routed, provider.get())) {
    context_id.emplace(*named);
  }
  if (!context_id) {
    auto read_default = [dir = state->config_dir(),
                         id = provider_id]() -> std::optional<std::string> {
      try {
        if (auto context = load_default_context(dir, id)) {
          return context->id;
        }
      } catch (...) {
        // An unreadable file is no default.
      }
      return std::nullopt;
    };
    try {
      auto read = util::run_blocking(std::move(read_default));
      context_id = co_await std::move(read);
    } catch (const boost::system::system_error&) {
      throw; // cancelled: the connection is going away
    } catch (...) {
      context_id.reset();
    }
  }
  if (!context_id) {
    co_return text(503, kNoActiveContext);
  }
  if (routed.agent && !endpoint->agent_gate->allows(*context_id)) {
    co_return text(403, kNotApproved);
  }

  // The cached path: no plug-in call, no write.
  if (provider) {
    if (auto cached = provider->fresh_credentials(*context_id, state->now())) {
      co_return json_response(cached->payload);
    }
  }

  provider = state->provider_state(provider_id);
  std::optional<plugin::Context> context;
  std::optional<plugin::AuthTokens> tokens;
  if (provider) {
    context = provider->find_context(*context_id);
    tokens = provider->tokens;
  }
  plugin::PluginHandle plugin = state->registry().get(provider_id);
  if (!context || !tokens || !plugin) {
    co_return text(503, kNotLoggedIn);
  }

  auto fetch = state->fetch_credentials(plugin, provider_id, *tokens, *context);
  auto first = co_await std::move(fetch);
  if (!first) {
    co_return text(504, kFetchTimedOut);
  }
  if (first->ok()) {
    co_return json_response(std::move(first->value().payload));
  }
  if (first->error().kind() != plugin::ProviderError::Kind::AccessTokenExpired) {
    co_return text(503, "Failed to fetch credentials: " + first->error().display());
  }

  util::log::info(kDaemonLogTarget,
                  "Session expired on credential request for {} — refreshing inline", provider_id);
  auto refresh = state->refresh_session(plugin, provider_id, *tokens);
  RefreshOutcome refreshed = co_await std::move(refresh);
  if (!refreshed.result || !refreshed.result->ok()) {
    co_return text(503, kRefreshFailed);
  }

  auto again = state->fetch_credentials(plugin, provider_id, refreshed.result->value(), *context);
  auto retry = co_await std::move(again);
  if (!retry) {
    co_return text(504, kRetryTimedOut);
  }
  if (!retry->ok()) {
    co_return text(503, "Retry after refresh failed: " + retry->error().display());
  }
  co_return json_response(std::move(retry->value().payload));
}

// ---------------------------------------------------------------------------------------------
// Answers on the wire

std::string wire_response(const EndpointResponse& answer, unsigned version, bool keep_alive,
                          bool head) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(answer.status));
  std::string out = fmt::format("HTTP/{}.{} {} ", version / 10, version % 10, answer.status);
  out.append(reason.data(), reason.size());
  out += "\r\n";
  if (answer.json) {
    out += "Content-Type: application/json\r\n";
  }
  if (version >= 11 && !keep_alive) {
    out += "Connection: close\r\n";
  } else if (version < 11 && keep_alive) {
    out += "Connection: keep-alive\r\n";
  }
  out += fmt::format("Content-Length: {}\r\n\r\n", answer.body.size());
  if (!head) {
    out += answer.body;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Listeners

namespace {

[[noreturn]] void throw_errno(int error) {
  throw boost::system::system_error(error, boost::system::system_category());
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

enum class Sharing { Alone, WithGroup };

// A TCP socket bound to 127.0.0.1 at `port`, close-on-exec and non-blocking.
int bound_socket(std::uint16_t port, Sharing sharing) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    throw_errno(errno);
  }
  const int one = 1;
  int failed = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (failed == 0 && sharing == Sharing::WithGroup) {
    failed = ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  }
  const sockaddr_in address = loopback(port);
  if (failed == 0) {
    failed = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (failed != 0) {
    const int error = errno;
    ::close(fd);
    throw_errno(error);
  }
  return fd;
}

// Held while the daemon serves the port: a name in the abstract socket namespace, which the
// kernel frees with the process, so a killed daemon leaves nothing behind.
int lock_port(std::uint16_t port) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw_errno(errno);
  }
  const std::string name = fmt::format("vorn-vantor/credential-port/{}", port);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path[0] stays 0: the abstract namespace.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    const int error = errno;
    ::close(fd);
    throw_errno(error);
  }
  return fd;
}

} // namespace

tcp::acceptor bind_credential_listener(const asio::any_io_executor& executor, std::uint16_t port) {
  const int fd = bound_socket(port, Sharing::Alone);
  if (::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    throw_errno(error);
  }
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    throw boost::system::system_error(ec);
  }
  return acceptor;
}

CredentialListeners::~CredentialListeners() { close(); }

CredentialListeners::CredentialListeners(CredentialListeners&& other) noexcept
    : port_(other.port_), lock_(std::exchange(other.lock_, -1)),
      sockets_(std::exchange(other.sockets_, {})) {}

CredentialListeners& CredentialListeners::operator=(CredentialListeners&& other) noexcept {
  if (this != &other) {
    close();
    port_ = other.port_;
    lock_ = std::exchange(other.lock_, -1);
    sockets_ = std::exchange(other.sockets_, {});
  }
  return *this;
}

void CredentialListeners::close() {
  for (const int fd : sockets_) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  sockets_.clear();
  if (lock_ >= 0) {
    ::close(std::exchange(lock_, -1));
  }
}

tcp::acceptor CredentialListeners::take(std::size_t index, const asio::any_io_executor& executor) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(tcp::v4(), sockets_.at(index), ec);
  if (ec) {
    throw boost::system::system_error(ec);
  }
  sockets_[index] = -1;
  return acceptor;
}

std::vector<int> CredentialListeners::neighbours(std::size_t index) const {
  std::vector<int> copies;
  for (std::size_t i = 0; i < sockets_.size(); ++i) {
    if (i == index || sockets_[i] < 0) {
      continue;
    }
    const int fd = ::fcntl(sockets_[i], F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      const int error = errno;
      for (const int copy : copies) {
        ::close(copy);
      }
      throw_errno(error);
    }
    copies.push_back(fd);
  }
  return copies;
}

CredentialListeners bind_credential_listeners(std::uint16_t port, std::size_t count) {
  CredentialListeners group;
  if (port != 0) {
    group.lock_ = lock_port(port);
    // Anyone else on the port, also a socket that would let this group join it.
    ::close(bound_socket(port, Sharing::Alone));
  }
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
    const int fd = bound_socket(group.port_ == 0 ? port : group.port_, Sharing::WithGroup);
    group.sockets_.push_back(fd);
    if (::listen(fd, SOMAXCONN) != 0) {
      throw_errno(errno);
    }
    if (group.port_ == 0) {
      sockaddr_in address{};
      socklen_t size = sizeof address;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw_errno(errno);
      }
      group.port_ = ntohs(address.sin_port);
      if (group.lock_ < 0) {
        group.lock_ = lock_port(group.port_);
      }
    }
  }
  return group;
}

std::size_t ConnectionBudget::for_descriptor_limit(std::size_t descriptor_limit) {
  // Left for everything else the daemon opens; past a few thousand, memory is the limit.
  const std::size_t reserve = std::min<std::size_t>(256, descriptor_limit / 2);
  return std::clamp<std::size_t>(descriptor_limit - reserve, 1, 4096);
}

// ---------------------------------------------------------------------------------------------
// Connections

namespace {

using Clock = std::chrono::steady_clock;

// The parts of a request that the endpoint reads, taken while parsing: no other header is kept.
class RequestParser : public http::basic_parser<true> {
public:
  RequestParser(EndpointRequest& request, std::string_view auth_header)
      : request_(request), auth_header_(auth_header) {
    header_limit(kMaxRequestHeaderBytes);
    body_limit(kMaxRequestBodyBytes);
  }

  unsigned version() const { return version_; }
  bool head() const { return head_; }

private:
  void on_request_impl(http::verb method, beast::string_view, beast::string_view target,
                       int version, boost::system::error_code&) override {
    head_ = method == http::verb::head;
    version_ = static_cast<unsigned>(version);
    request_.target.assign(target.data(), target.size());
  }
  void on_response_impl(int, beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     boost::system::error_code&) override {
    if (seen_auth_ || !beast::iequals(name, auth_header_)) {
      return;
    }
    seen_auth_ = true;
    // Assigned in place, so a persistent connection keeps one allocation.
    if (request_.auth_header) {
      request_.auth_header->assign(value.data(), value.size());
    } else {
      request_.auth_header.emplace(value.data(), value.size());
    }
  }
  void on_header_impl(boost::system::error_code&) override {
    if (!seen_auth_) {
      request_.auth_header.reset();
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::system::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, boost::system::error_code&) override {
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view,
                            boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 boost::system::error_code&) override {
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}

  EndpointRequest& request_;
  std::string_view auth_header_;
  unsigned version_ = 11;
  bool head_ = false;
  bool seen_auth_ = false;
};

struct Connection;
using ConnectionList = std::list<std::shared_ptr<Connection>>;

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)), started(Clock::now()) {}

  // Ends whatever the connection is doing and frees its descriptor at once.
  void stop() {
    if (stopped || finished) {
      return;
    }
    stopped = true;
    cancel.emit(asio::cancellation_type::terminal);
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  tcp::socket socket;
  const Clock::time_point started;
  // Waiting for a request: the first to go when room is needed.
  bool idle = true;
  bool stopped = false;
  bool finished = false;
  // Its place in the thread's list while it is there.
  std::optional<ConnectionList::iterator> place;
  asio::cancellation_signal cancel;
};

// One endpoint on one thread: the connections this thread accepted (in the order they came),
// the provider state it answers from, and the cached answers as bytes for the wire. Touched only
// by its thread.
class ThreadEndpoint : public std::enable_shared_from_this<ThreadEndpoint> {
public:
  ThreadEndpoint(asio::any_io_executor executor, std::shared_ptr<const CredentialEndpoint> endpoint,
                 std::shared_ptr<DaemonState> state, std::shared_ptr<ConnectionBudget> budget)
      : executor_(std::move(executor)), endpoint_(std::move(endpoint)), state_(std::move(state)),
        budget_(std::move(budget)), header_name_(auth_header_name(endpoint_->auth)),
        limit_(std::chrono::duration_cast<Clock::duration>(state_->limits().connection)),
        sweep_timer_(executor_) {}

  const std::shared_ptr<const CredentialEndpoint>& endpoint() const { return endpoint_; }
  const std::shared_ptr<DaemonState>& state() const { return state_; }
  std::string_view header_name() const { return header_name_; }

  // A fresh cache entry for the request, found with the first steps of handle_credential_request
  // on this thread's snapshot; or the answer of those steps (404, 401); or neither, when the
  // request needs the whole handling.
  struct Quick {
    std::optional<EndpointResponse> answer;
    CachedCredentials cached;
  };
  Quick quick(const EndpointRequest& request) {
    Routed routed = route_request(*endpoint_, request);
    if (routed.answer) {
      return Quick{std::move(routed.answer), nullptr};
    }
    const ProviderState* provider = snapshot();
    if (provider == nullptr) {
      return {};
    }
    const auto context_id = named_or_active(routed, provider);
    if (!context_id) {
      return {};
    }
    return Quick{std::nullopt, provider->fresh_credentials(*context_id, state_->now())};
  }

  struct Wire {
    CachedCredentials entry; // held, so that its address names it
    std::string keep_alive;
    std::string close;
  };

  // The whole HTTP/1.1 answers for a cache entry, made once per entry. Shared with the writes
  // that send them, which may outlive the entry's place here.
  std::shared_ptr<const Wire> wire(const CachedCredentials& cached) {
    auto& slot = wires_[cached.get()];
    if (!slot) {
      const EndpointResponse answer = json_response(cached->payload);
      slot = std::make_shared<const Wire>(Wire{cached, wire_response(answer, 11, true, false),
                                               wire_response(answer, 11, false, false)});
    }
    return slot;
  }

  void admit(int fd) {
    if (budget_->full() && !evict_idle()) {
      ::close(fd);
      util::log::debug(kDaemonLogTarget,
                       "Credential endpoint for {} has no room for another connection",
                       endpoint_->provider_id);
      return;
    }
    tcp::socket socket(executor_);
    boost::system::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      util::log::debug(kDaemonLogTarget, "Connection error on credential endpoint: {}",
                       ec.message());
      return;
    }
    budget_->take();
    auto connection = std::make_shared<Connection>(std::move(socket));
    connection->place = connections_.insert(connections_.end(), connection);
    asio::co_spawn(executor_, serve_connection(shared_from_this(), connection),
                   asio::bind_cancellation_slot(
                       connection->cancel.slot(),
                       [self = shared_from_this(), connection](std::exception_ptr failure) {
                         self->finished(*connection, failure);
                       }));
  }

  // Closes the oldest connection that waits for a request; false when none does.
  bool evict_idle() {
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if ((*it)->idle) {
        auto connection = *it;
        unlist(*connection);
        util::log::debug(kDaemonLogTarget,
                         "Closed an idle connection on the credential endpoint for {} to make room",
                         endpoint_->provider_id);
        connection->stop();
        return true;
      }
    }
    return false;
  }

  // Drops connections at the time limit; ends when the endpoint stops. One timer for the
  // thread, due when the oldest connection is. With none, it is due one limit from now: any
  // connection that comes meanwhile is due later, so an accept never has to move the timer.
  static asio::awaitable<void> sweep(std::shared_ptr<ThreadEndpoint> self) {
    while (!self->stopping_) {
      if (self->connections_.empty()) {
        self->sweep_timer_.expires_after(self->limit_);
      } else {
        self->sweep_timer_.expires_at(self->connections_.front()->started + self->limit_);
      }
      auto [ec] = co_await self->sweep_timer_.async_wait(kTuple);
      (void)ec;
      const auto now = Clock::now();
      while (!self->stopping_ && !self->connections_.empty() &&
             self->connections_.front()->started + self->limit_ <= now) {
        auto connection = self->connections_.front();
        self->unlist(*connection);
        util::log::warn(kDaemonLogTarget, "Credential endpoint request timed out after 30s");
        connection->stop();
      }
    }
  }

  void stop_all() {
    stopping_ = true;
    sweep_timer_.cancel();
    while (!connections_.empty()) {
      auto connection = connections_.front();
      unlist(*connection);
      connection->stop();
    }
  }

private:
  static asio::awaitable<void> serve_connection(std::shared_ptr<ThreadEndpoint> self,
                                                std::shared_ptr<Connection> connection);

  // The provider's state as of the last change; taken again, under the lock, only after one.
  const ProviderState* snapshot() {
    const std::uint64_t revision = state_->revision();
    if (!snapshot_taken_ || revision != revision_) {
      snapshot_ = state_->provider_state(endpoint_->provider_id);
      revision_ = revision;
      snapshot_taken_ = true;
      // Answers for entries the cache no longer holds go.
      std::erase_if(wires_, [this](const auto& item) {
        if (!snapshot_) {
          return true;
        }
        const auto& cache = snapshot_->credential_cache;
        return std::none_of(cache.begin(), cache.end(),
                            [&](const auto& entry) { return entry.second.get() == item.first; });
      });
    }
    return snapshot_.get();
  }

  void unlist(Connection& connection) {
    if (connection.place) {
      connections_.erase(*connection.place);
      connection.place.reset();
    }
  }

  void finished(Connection& connection, std::exception_ptr failure) {
    connection.finished = true;
    unlist(connection);
    budget_->give_back();
    boost::system::error_code ignored;
    connection.socket.close(ignored);
    if (!failure) {
      return;
    }
    try {
      std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
      // Cancelled: the connection was stopped.
      if (e.code() != asio::error::operation_aborted) {
        util::log::debug(kDaemonLogTarget, "Connection error on credential endpoint: {}",
                         e.what());
      }
    } catch (const std::exception& e) {
      util::log::debug(kDaemonLogTarget, "Connection error on credential endpoint: {}", e.what());
    } catch (...) {
    }
  }

  asio::any_io_executor executor_;
  std::shared_ptr<const CredentialEndpoint> endpoint_;
  std::shared_ptr<DaemonState> state_;
  std::shared_ptr<ConnectionBudget> budget_;
  std::string_view header_name_;
  Clock::duration limit_;
  asio::steady_timer sweep_timer_;
  ConnectionList connections_;
  bool stopping_ = false;

  ProviderStateSnapshot snapshot_;
  std::uint64_t revision_ = 0;
  bool snapshot_taken_ = false;
  std::unordered_map<const plugin::ContextCredentials*, std::shared_ptr<const Wire>> wires_;
};

asio::awaitable<void> ThreadEndpoint::serve_connection(std::shared_ptr<ThreadEndpoint> self,
                                                       std::shared_ptr<Connection> connection) {
  tcp::socket& socket = connection->socket;
  beast::flat_buffer buffer(kMaxRequestHeaderBytes + kMaxRequestBodyBytes);
  EndpointRequest request;
  std::string answer_bytes;
  auto quiet = [&connection](const boost::system::error_code& ec) {
    return connection->stopped || ec == asio::error::operation_aborted;
  };
  for (;;) {
    connection->idle = true;
    RequestParser parser(request, self->header_name());
    auto [read_ec, read] = co_await http::async_read(socket, buffer, parser, kTuple);
    (void)read;
    if (read_ec) {
      if (read_ec != http::error::end_of_stream && !quiet(read_ec)) {
        util::log::debug(kDaemonLogTarget, "Connection error on credential endpoint: {}",
                         read_ec.message());
      }
      co_return;
    }
    connection->idle = false;
    const bool keep_alive = parser.keep_alive();

    const std::string* bytes = nullptr;
    std::shared_ptr<const Wire> cached_wire;
    Quick quick = self->quick(request);
    if (quick.cached && parser.version() == 11 && !parser.head()) {
      cached_wire = self->wire(quick.cached);
      bytes = keep_alive ? &cached_wire->keep_alive : &cached_wire->close;
    } else {
      EndpointResponse answer;
      if (quick.answer) {
        answer = std::move(*quick.answer);
      } else if (quick.cached) {
        answer = json_response(quick.cached->payload);
      } else {
        auto handling = handle_credential_request(self->state(), self->endpoint(), request);
        answer = co_await std::move(handling);
      }
      answer_bytes = wire_response(answer, parser.version(), keep_alive, parser.head());
      bytes = &answer_bytes;
    }
    auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(*bytes), kTuple);
    (void)written;
    if (write_ec) {
      if (!quiet(write_ec)) {
        util::log::debug(kDaemonLogTarget, "Connection error on credential endpoint: {}",
                         write_ec.message());
      }
      co_return;
    }
    if (!keep_alive) {
      // Closing the socket (when the task ends) sends the end of the stream.
      co_return;
    }
  }
}

// At most this many connections are taken from a neighbour's socket at a time.
constexpr int kTakenFromNeighbour = 16;

// An accept that failed for want of resources, not because of one client.
bool out_of_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

} // namespace

asio::awaitable<void> serve_credential_endpoint(tcp::acceptor acceptor,
                                                std::shared_ptr<const CredentialEndpoint> endpoint,
                                                std::shared_ptr<DaemonState> state,
                                                std::shared_ptr<ConnectionBudget> budget,
                                                std::vector<int> neighbours) {
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (const int fd : fds) {
        ::close(fd);
      }
    }
  } closer{neighbours};
  if (!budget) {
    budget = std::make_shared<ConnectionBudget>(
        ConnectionBudget::for_descriptor_limit(util::descriptor_limit()));
  }
  auto executor = co_await asio::this_coro::executor;
  auto home = std::make_shared<ThreadEndpoint>(executor, endpoint, state, std::move(budget));
  asio::co_spawn(executor, ThreadEndpoint::sweep(home), asio::detached);
  boost::system::error_code ignored;
  acceptor.native_non_blocking(true, ignored);
  asio::steady_timer pause(executor);
  bool failing = false;
  std::size_t next_neighbour = 0;
  try {
    for (;;) {
      const int fd =
          ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        failing = false;
        home->admit(fd);
        continue;
      }
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        // One neighbour per wake, and a few of its connections: one extra call when it has
        // none, and this thread's own connections are not kept waiting.
        if (!neighbours.empty()) {
          const int other = neighbours[next_neighbour++ % neighbours.size()];
          for (int taken = 0; taken < kTakenFromNeighbour; ++taken) {
            const int stolen = ::accept4(other, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (stolen < 0) {
              break;
            }
            home->admit(stolen);
          }
        }
        auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
        if (ec == asio::error::operation_aborted) {
          break;
        }
        continue;
      }
      if (!out_of_resources(error)) {
        continue; // the client's own trouble (reset before it was accepted, say)
      }
      // Out of descriptors: what is idle makes room, and the accept is tried again shortly
      // (the connection waits in the backlog meanwhile).
      if (!failing) {
        util::log::warn(kDaemonLogTarget, "Credential endpoint for {} failed to accept: {}",
                        endpoint->provider_id,
                        boost::system::system_category().message(error));
        failing = true;
      }
      home->evict_idle();
      pause.expires_after(std::chrono::milliseconds(50));
      auto [paused] = co_await pause.async_wait(kTuple);
      if (paused == asio::error::operation_aborted) {
        break;
      }
    }
  } catch (...) {
    home->stop_all();
    throw;
  }
  home->stop_all();
}

} // namespace vantor::core
