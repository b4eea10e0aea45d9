/*
 * Runs a scriptable HTTP/1.1 server on a loopback port chosen by the system, with its own
 * io_context thread, and builds replies shaped like the SSO OIDC and portal services. Each
 * accepted connection gets its own coroutine session. The session parses a request, turns it into
 * a FakeRequest and asks FakeSso::answer for a FakeReply. That reply comes from the path's queue
 * first, then from its handler, and otherwise is a 404. Every request is recorded under mutex_,
 * which the server thread shares with test code that scripts replies or reads requests. The sso
 * helpers build the JSON bodies and error shapes that tests enqueue or return from handlers.
 */
#include "fakes/fake_sso.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <thread>

namespace vantor::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Lower-cases the asked name so it matches the keys to_fake_request stored lower-cased, so
// "Content-Type" and "content-type" find the same entry.
std::string FakeRequest::header(std::string_view name) const {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = headers.find(lower);
  return it == headers.end() ? std::string() : it->second;
}

// With exceptions disabled, a body that does not parse yields nlohmann's discarded value instead
// of throwing, so a malformed request cannot escape into the session; that value is not an object,
// so member lookups on it find nothing.
nlohmann::json FakeRequest::json() const {
  return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

// Owns the networking: the io_context whose single thread runs every coroutine, the acceptor bound
// in the constructor, and that thread; held behind a unique_ptr so stop() can tear it down before
// the rest of FakeSso goes.
struct FakeSso::Server {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  static asio::awaitable<void> session(FakeSso& fake, tcp::socket socket);
  static asio::awaitable<void> accept_loop(FakeSso& fake, Server& server);
};

namespace {

// Splits the target at the first '?': "/assignment/roles?account_id=5&x=%41" gives path
// "/assignment/roles", query "account_id=5&x=%41" as sent, and decoded params account_id=5 and
// x=A. A repeated parameter keeps its last value; a target that does not parse as origin form
// leaves params empty.
FakeRequest to_fake_request(const http::request<http::string_body>& message) {
  FakeRequest request;
  request.method = std::string(message.method_string());
  const std::string target(message.target());
  const auto question = target.find('?');
  request.path = target.substr(0, question);
  if (question != std::string::npos) {
    request.query = target.substr(question + 1);
  }
  if (auto parsed = boost::urls::parse_origin_form(target)) {
    for (auto param : parsed->params()) {
      request.params[std::string(param.key)] = std::string(param.value);
    }
  }
  // Header names are lower-cased for FakeRequest::header; a header sent twice keeps its last
  // value.
  for (const auto& field : message) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    request.headers[name] = std::string(field.value());
  }
  request.body = message.body();
  return request;
}

} // namespace

// Serves one connection: reads requests one after another through one buffer, which may already
// hold the start of the next pipelined request, and answers each. It returns, closing the socket,
// on a read error such as end of stream, a hang-up reply, a write error or the end of keep-alive.
asio::awaitable<void> FakeSso::Server::session(FakeSso& fake, tcp::socket socket) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // A body over 1 MiB makes the read fail, which ends the session without an answer.
    parser.body_limit(1024 * 1024);
    auto [ec, n] =
        co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      co_return;
    }
    auto message = parser.release();
    // answer() takes mutex_ itself, so this coroutine holds no lock while a handler runs.
    FakeReply reply = fake.answer(to_fake_request(message));
    // The reply's own delay adds to the server-wide one: 200 ms scripted plus set_delay(300 ms)
    // waits 500 ms. The timer suspends only this session, so other connections keep being served
    // meanwhile.
    const auto delay = reply.delay + fake.delay();
    if (delay.count() > 0) {
      asio::steady_timer timer(socket.get_executor(), delay);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Checked after the delay so a client can be kept waiting before the connection drops;
    // returning destroys the socket unanswered.
    if (reply.hang_up) {
      co_return;
    }
    // The scripted status is cast unchecked and sent as is; 11 is HTTP/1.1.
    http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
    bool has_type = false;
    for (const auto& [name, value] : reply.headers) {
      response.insert(name, value);
      has_type = has_type || boost::beast::iequals(name, "content-type");
    }
    // JSON is the default Content-Type unless a scripted header, compared case-insensitively,
    // already set one.
    if (!has_type) {
      response.set(http::field::content_type, "application/json");
    }
    response.body() = reply.body;
    // The connection stays open only if the client asked for keep-alive and the reply did not ask
    // to close; prepare_payload then sets Content-Length from the body.
    response.keep_alive(message.keep_alive() && !reply.close);
    response.prepare_payload();
    auto [write_ec, written] =
        co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (write_ec || !response.keep_alive()) {
      co_return;
    }
  }
}

// Accepts until the acceptor closes, starting a detached session per connection so a slow reply on
// one connection does not hold up others; an accept error with the acceptor still open is retried.
asio::awaitable<void> FakeSso::Server::accept_loop(FakeSso& fake, Server& s) {
  for (;;) {
    auto [ec, socket] = co_await s.acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!s.acceptor.is_open()) {
        co_return;
      }
      continue;
    }
    // Counted before the session starts, so connections() includes ones that later hang up or
    // fail.
    ++fake.connections_;
    asio::co_spawn(s.io, session(fake, std::move(socket)), asio::detached);
  }
}

// Binding port 0 lets the system pick a free port, which is read back into port_ before anything
// is served, so base_url() is usable as soon as the constructor returns.
FakeSso::FakeSso() : server_(std::make_unique<Server>()) {
  auto& s = *server_;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.set_option(asio::socket_base::reuse_address(true));
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  port_ = s.acceptor.local_endpoint().port();

  // The accept loop is spawned before the thread starts, so io.run() has pending work and keeps
  // running until stop() stops the context.
  asio::co_spawn(s.io, Server::accept_loop(*this, s), asio::detached);
  // The thread holds the Server by reference; stop() joins it before resetting server_, so that
  // reference never outlives the object.
  s.thread = std::thread([&s] { s.io.run(); });
}

FakeSso::~FakeSso() { stop(); }

// A second call, including the destructor's after an explicit stop, finds server_ empty and
// returns; stopping and joining before the reset keeps the server thread from running on a
// destroyed io_context.
void FakeSso::stop() {
  if (!server_) {
    return;
  }
  server_->io.stop();
  if (server_->thread.joinable()) {
    server_->thread.join();
  }
  server_.reset();
}

std::string FakeSso::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

// Both variables get the same URL because this one server answers OIDC and portal paths alike.
std::map<std::string, std::string> FakeSso::endpoint_env() const {
  return {{"AWS_ENDPOINT_URL_SSO_OIDC", base_url()}, {"AWS_ENDPOINT_URL_SSO", base_url()}};
}

// Guarded because sessions read it through delay() on the server thread while tests may change it.
void FakeSso::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

std::chrono::milliseconds FakeSso::delay() const {
  std::lock_guard lock(mutex_);
  return delay_;
}

// Queues are keyed by the exact path without the query; answer() pops them front first.
void FakeSso::enqueue(const std::string& path, FakeReply reply) {
  std::lock_guard lock(mutex_);
  queued_[path].push_back(std::move(reply));
}

// A later on() for the same path replaces the earlier handler.
void FakeSso::on(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[path] = std::move(handler);
}

std::vector<FakeRequest> FakeSso::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Matches the path exactly, ignoring the query, and returns copies that stay stable while the
// server keeps recording.
std::vector<FakeRequest> FakeSso::requests(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<FakeRequest> found;
  std::copy_if(requests_.begin(), requests_.end(), std::back_inserter(found),
               [&](const FakeRequest& r) { return r.path == path; });
  return found;
}

std::size_t FakeSso::count(std::string_view path) const { return requests(path).size(); }

// Records every request before choosing a reply, so queued, handled and unscripted requests all
// appear in requests(). A non-empty queue for the path wins over its handler; once earlier
// requests have drained the queue, the handler answers.
FakeReply FakeSso::answer(const FakeRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    auto queue = queued_.find(request.path);
    if (queue != queued_.end() && !queue->second.empty()) {
      FakeReply reply = std::move(queue->second.front());
      queue->second.pop_front();
      return reply;
    }
    auto found = handlers_.find(request.path);
    if (found != handlers_.end()) {
      handler = found->second;
    }
  }
  // The handler was copied out and is called after the lock is released, so it may call back into
  // this FakeSso, such as requests() or enqueue(), without deadlocking on the non-recursive
  // mutex_. A concurrent on() cannot destroy the copy mid-call either.
  if (handler) {
    try {
      return handler(request);
    } catch (const std::exception& e) {
      // A failing script must not take the server thread (and the test binary) down.
      return sso::service_error("InternalServerException", 500,
                                {{"message", std::string("fake handler threw: ") + e.what()}});
    }
  }
  // With neither a queued reply nor a handler, the client gets a 404 whose message names the path.
  return sso::service_error("UnknownOperationException", 404,
                            {{"message", "no reply scripted for " + request.path}});
}

namespace sso {

FakeReply json_reply(const nlohmann::json& body, unsigned status) {
  FakeReply reply;
  reply.status = status;
  reply.body = body.dump();
  return reply;
}

// A body that is not an object (null, array, string) becomes an empty object so the kind can be
// added. Example: kind "InvalidRequestException" with CodeMember and body {"message":"x"} gives
// {"code":"InvalidRequestException","message":"x"}; with Header the body is left as given.
FakeReply service_error(const std::string& kind, unsigned status, nlohmann::json body,
                        ErrorShape shape) {
  if (!body.is_object()) {
    body = nlohmann::json::object();
  }
  FakeReply reply;
  switch (shape) {
  case ErrorShape::Header:
    reply.headers.emplace_back("x-amzn-ErrorType",
                               kind + ":http://internal.example/coral/com.example.sso/");
    break;
  case ErrorShape::TypeMember:
    body["__type"] = "com.amazonaws.sso#" + kind;
    break;
  case ErrorShape::CodeMember:
    body["code"] = kind;
    break;
  }
  reply.status = status;
  reply.body = body.dump();
  return reply;
}

// Looks the kind up in a fixed table of statuses and OAuth error codes. "SlowDownException" gives
// 400 with error "slow_down" and error_description "slow_down (SlowDownException)"; only
// InvalidClientException is 401 and InternalServerException 500.
FakeReply oidc_error(const std::string& kind, ErrorShape shape) {
  struct Known {
    const char* kind;
    unsigned status;
    const char* error;
  };
  static constexpr Known kKnown[] = {
      {"AuthorizationPendingException", 400, "authorization_pending"},
      {"SlowDownException", 400, "slow_down"},
      {"AccessDeniedException", 400, "access_denied"},
      {"ExpiredTokenException", 400, "expired_token"},
      {"InvalidGrantException", 400, "invalid_grant"},
      {"InvalidClientException", 401, "invalid_client"},
      {"UnauthorizedClientException", 400, "unauthorized_client"},
      {"InvalidRequestException", 400, "invalid_request"},
      {"InvalidScopeException", 400, "invalid_scope"},
      {"InternalServerException", 500, "server_error"},
  };
  for (const auto& known : kKnown) {
    if (kind == known.kind) {
      return service_error(kind, known.status,
                           {{"error", known.error},
                            {"error_description", fmt::format("{} ({})", known.error, kind)}},
                           shape);
    }
  }
  // An unknown kind throws; when this runs inside a handler, answer() turns the exception into a
  // 500 reply.
  throw std::invalid_argument("unknown OIDC error kind " + kind);
}

// Same table lookup for the portal: "UnauthorizedException" gives 401 with its message, and an
// unknown kind throws like oidc_error.
FakeReply portal_error(const std::string& kind, ErrorShape shape) {
  struct Known {
    const char* kind;
    unsigned status;
    const char* message;
  };
  static constexpr Known kKnown[] = {
      {"UnauthorizedException", 401, "Session token not found or invalid"},
      {"ResourceNotFoundException", 404, "Could not find the requested resource"},
      {"TooManyRequestsException", 429, "Rate exceeded"},
      {"InvalidRequestException", 400, "Invalid request"},
  };
  for (const auto& known : kKnown) {
    if (kind == known.kind) {
      return service_error(kind, known.status, {{"message", known.message}}, shape);
    }
  }
  throw std::invalid_argument("unknown portal error kind " + kind);
}

FakeReply throttled() { return portal_error("TooManyRequestsException"); }

FakeReply registered_client(const std::string& client_id, const std::string& client_secret,
                            std::int64_t secret_expires_at) {
  return json_reply({{"clientId", client_id},
                     {"clientSecret", client_secret},
                     {"clientIdIssuedAt", 1700000000},
                     {"clientSecretExpiresAt", secret_expires_at}});
}

// verificationUriComplete appends the user code as a query parameter; expiresIn is fixed at 600
// here.
FakeReply device_authorization(const std::string& device_code, const std::string& user_code,
                               const std::string& verification_uri, int interval) {
  return json_reply({{"deviceCode", device_code},
                     {"userCode", user_code},
                     {"verificationUri", verification_uri},
                     {"verificationUriComplete", verification_uri + "?user_code=" + user_code},
                     {"expiresIn", 600},
                     {"interval", interval}});
}

// Without a refresh token the member is left out entirely, not set to null.
FakeReply token(const std::string& access_token, const std::optional<std::string>& refresh_token,
                int expires_in) {
  nlohmann::json body{
      {"accessToken", access_token}, {"tokenType", "Bearer"}, {"expiresIn", expires_in}};
  if (refresh_token) {
    body["refreshToken"] = *refresh_token;
  }
  return json_reply(body);
}

nlohmann::json account(const std::string& id, const std::string& name, const std::string& email) {
  return {{"accountId", id}, {"accountName", name}, {"emailAddress", email}};
}

// nextToken is always present and is null on the last page.
FakeReply accounts_page(const std::vector<nlohmann::json>& accounts,
                        const std::optional<std::string>& next_token) {
  nlohmann::json body{{"accountList", accounts}};
  body["nextToken"] = next_token ? nlohmann::json(*next_token) : nlohmann::json(nullptr);
  return json_reply(body);
}

nlohmann::json role(const std::string& role_name, const std::string& account_id) {
  return {{"roleName", role_name}, {"accountId", account_id}};
}

FakeReply roles_page(const std::vector<nlohmann::json>& roles,
                     const std::optional<std::string>& next_token) {
  nlohmann::json body{{"roleList", roles}};
  body["nextToken"] = next_token ? nlohmann::json(*next_token) : nlohmann::json(nullptr);
  return json_reply(body);
}

FakeReply role_credentials(const std::string& access_key_id, const std::string& secret,
                           const std::string& session_token, std::int64_t expiration_ms) {
  return json_reply({{"roleCredentials",
                      {{"accessKeyId", access_key_id},
                       {"secretAccessKey", secret},
                       {"sessionToken", session_token},
                       {"expiration", expiration_ms}}}});
}

// The three OIDC replies are queued, so each answers one request only; further requests to those
// paths get 404s unless more replies or handlers are added. Accounts and roles use handlers and so
// answer every listing; roles is captured by value, so the caller's vector may go away.
void script_first_sign_in(FakeSso& sso, const std::vector<std::string>& roles) {
  sso.enqueue(kRegisterClient, registered_client("client-1", "secret-1", 4102444800));
  sso.enqueue(kDeviceAuthorization,
              device_authorization("device-1", "ABCD-EFGH", "https://device.example/v", 1));
  sso.enqueue(kToken, token("access-1", std::string("refresh-1"), 28800));
  sso.on(kAccounts, [](const FakeRequest&) {
    return accounts_page({account("123456789012", "Sandbox", "dev@example.com")}, std::nullopt);
  });
  sso.on(kRoles, [roles](const FakeRequest&) {
    std::vector<nlohmann::json> page;
    for (const auto& name : roles) {
      page.push_back(role(name, "123456789012"));
    }
    return roles_page(page, std::nullopt);
  });
}

} // namespace sso

} // namespace vantor::testing
