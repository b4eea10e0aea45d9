// A scriptable stand-in for the AWS SSO OIDC and portal services: an HTTP/1.1 server on
// 127.0.0.1 (ephemeral port) running on its own thread, so that the test process and the
// children it starts can talk to it. Point AWS_ENDPOINT_URL_SSO_OIDC and AWS_ENDPOINT_URL_SSO
// at base_url().
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor::testing {

struct FakeRequest {
  std::string method;
  std::string path;
  std::string query;                          // as sent, still percent-encoded
  std::map<std::string, std::string> params;  // decoded query
  std::map<std::string, std::string> headers; // lower-case names
  std::string body;

  // Empty text when the header is absent.
  std::string header(std::string_view name) const;
  // The body as JSON; null when it is not JSON.
  nlohmann::json json() const;
};

struct FakeReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Wait this long before answering (or hanging up).
  std::chrono::milliseconds delay{0};
  // Close the connection without an answer.
  bool hang_up = false;
  // Answer with "Connection: close", then close the connection.
  bool close = false;
};

class FakeSso {
public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  FakeSso();
  ~FakeSso();
  FakeSso(const FakeSso&) = delete;
  FakeSso& operator=(const FakeSso&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}"
  std::string base_url() const;
  // AWS_ENDPOINT_URL_SSO_OIDC and AWS_ENDPOINT_URL_SSO pointing at this fake, for a child's
  // environment or an in-process environment lookup.
  std::map<std::string, std::string> endpoint_env() const;
  void stop();

  // Every reply comes at least this late (the round trip to a distant service); each
  // connection is answered on its own, so that replies to concurrent requests overlap.
  void set_delay(std::chrono::milliseconds delay);
  // Connections accepted so far.
  std::size_t connections() const { return connections_.load(); }

  // Queued replies for a path are given in order; when none is left the path's handler
  // answers, and without one the reply is 404 UnknownOperationException.
  void enqueue(const std::string& path, FakeReply reply);
  void on(const std::string& path, Handler handler);

  // Every request received so far, in arrival order (or only those for one path).
  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests(std::string_view path) const;
  std::size_t count(std::string_view path) const;

private:
  struct Server;
  FakeReply answer(const FakeRequest& request);
  std::chrono::milliseconds delay() const;

  mutable std::mutex mutex_;
  std::map<std::string, std::deque<FakeReply>> queued_;
  std::map<std::string, Handler> handlers_;
  std::vector<FakeRequest> requests_;
  std::chrono::milliseconds delay_{0};
  std::atomic<std::size_t> connections_{0};
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
};

// Replies shaped as the real services send them.
namespace sso {

inline constexpr const char* kRegisterClient = "/client/register";
inline constexpr const char* kDeviceAuthorization = "/device_authorization";
inline constexpr const char* kToken = "/token";
inline constexpr const char* kAccounts = "/assignment/accounts";
inline constexpr const char* kRoles = "/assignment/roles";
inline constexpr const char* kCredentials = "/federation/credentials";
inline constexpr const char* kLogout = "/logout";

FakeReply json_reply(const nlohmann::json& body, unsigned status = 200);

// Where the error kind travels: the x-amzn-ErrorType header (with a ":" suffix), the body's
// "__type" (with a namespace prefix up to "#"), or the body's "code".
enum class ErrorShape { Header, TypeMember, CodeMember };

// An error of the given kind; `body` gets the kind added according to `shape`.
FakeReply service_error(const std::string& kind, unsigned status, nlohmann::json body,
                        ErrorShape shape = ErrorShape::Header);
// The OIDC service's error for a kind such as "AuthorizationPendingException", with its status
// and the "error" / "error_description" members.
FakeReply oidc_error(const std::string& kind, ErrorShape shape = ErrorShape::Header);
// The portal's error for a kind such as "UnauthorizedException", with its status and message.
FakeReply portal_error(const std::string& kind, ErrorShape shape = ErrorShape::Header);
// The portal's throttling answer (HTTP 429 TooManyRequestsException).
FakeReply throttled();

FakeReply registered_client(const std::string& client_id, const std::string& client_secret,
                            std::int64_t secret_expires_at);
FakeReply device_authorization(const std::string& device_code, const std::string& user_code,
                               const std::string& verification_uri, int interval);
FakeReply token(const std::string& access_token, const std::optional<std::string>& refresh_token,
                int expires_in);

nlohmann::json account(const std::string& id, const std::string& name, const std::string& email);
FakeReply accounts_page(const std::vector<nlohmann::json>& accounts,
                        const std::optional<std::string>& next_token);
nlohmann::json role(const std::string& role_name, const std::string& account_id);
FakeReply roles_page(const std::vector<nlohmann::json>& roles,
                     const std::optional<std::string>& next_token);
FakeReply role_credentials(const std::string& access_key_id, const std::string& secret,
                           const std::string& session_token, std::int64_t expiration_ms);

// One first sign-in as a new user meets it: client "client-1", user code "ABCD-EFGH" at
// "https://device.example/v" (polled every second), tokens "access-1" and "refresh-1" for eight
// hours, and the account 123456789012 "Sandbox" with these roles.
void script_first_sign_in(FakeSso& sso, const std::vector<std::string>& roles);

} // namespace sso

} // namespace vantor::testing
