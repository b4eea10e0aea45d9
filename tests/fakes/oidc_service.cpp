/*
 * Simulates the SSO OIDC client registration, device authorization, token and logout endpoints by
 * registering FakeSso handlers that share one Impl. The Impl keeps the registered clients, issued
 * device codes and refresh tokens. It also records every poll answer, poll gap, logout and access
 * token, which tests read through OidcService's accessors. Each handler locks the Impl's mutex;
 * poll, issue_tokens and answer_poll run only under the lock create_token holds. The clock option,
 * when set, drives expiries, approvals and poll gaps.
 */
#include "fakes/oidc_service.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>

namespace vantor::testing {

namespace {

constexpr const char* kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

// Gives an empty string when the body is not an object (an unparsed body included), lacks the
// member or holds a non-string there, so callers treat all of these alike.
std::string text_member(const nlohmann::json& body, const char* name) {
  if (body.is_object()) {
    auto it = body.find(name);
    if (it != body.end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  return {};
}

} // namespace

struct OidcService::Impl {
  struct Device {
    std::string client_id;
    util::Timestamp issued;
    util::Timestamp last_poll;
    int polls = 0;
    bool used = false;
  };

  OidcServiceOptions options;
  mutable std::mutex mutex;
  std::map<std::string, std::string> clients; // id -> secret
  std::vector<std::string> client_order;
  std::map<std::string, Device> devices;
  std::set<std::string> refresh_tokens;
  std::optional<std::string> refusal;
  std::vector<std::string> poll_answers;
  std::vector<std::chrono::milliseconds> poll_gaps;
  std::vector<std::string> logouts;
  std::vector<std::string> access_tokens;
  int serial = 0;

  util::Timestamp now() const {
    return options.clock ? options.clock()
                         : std::chrono::time_point_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now());
  }

  // One counter serves every name this instance makes, so names are unique across kinds: in region
  // "us-east-1" a registration then an authorization give "client-us-east-1-1" and
  // "device-us-east-1-2".
  std::string next_name(const char* what) {
    return fmt::format("{}-{}-{}", what, options.region, ++serial);
  }

  // Both the id and its secret must match; after forget_clients() every pair fails.
  bool known_client(const nlohmann::json& body) const {
    auto it = clients.find(text_member(body, "clientId"));
    return it != clients.end() && it->second == text_member(body, "clientSecret");
  }

  FakeReply register_client(const FakeRequest&) {
    std::lock_guard lock(mutex);
    const std::string id = next_name("client");
    clients[id] = id + "-secret";
    client_order.push_back(id);
    return sso::registered_client(id, id + "-secret", 4102444800);
  }

  FakeReply start_device_authorization(const FakeRequest& request) {
    std::lock_guard lock(mutex);
    const nlohmann::json body = request.json();
    if (!known_client(body)) {
      return sso::oidc_error("InvalidClientException");
    }
    const std::string code = next_name("device");
    const util::Timestamp issued = now();
    // last_poll starts at the issue time so the first poll's gap is measured from the
    // authorization.
    devices[code] = Device{text_member(body, "clientId"), issued, issued, 0, false};
    nlohmann::json reply{
        {"deviceCode", code},
        {"userCode", "WXYZ-1234"},
        {"verificationUri", "https://device.example/v"},
        {"verificationUriComplete", "https://device.example/v?user_code=WXYZ-1234"}};
    // An option left unset leaves its member out of the reply.
    if (options.expires_in) {
      reply["expiresIn"] = *options.expires_in;
    }
    if (options.interval) {
      reply["interval"] = *options.interval;
    }
    return sso::json_reply(reply);
  }

  // Each grant adds a fresh refresh token and none is ever removed, so earlier refresh tokens keep
  // working.
  FakeReply issue_tokens() {
    const std::string access = next_name("access");
    const std::string refresh = next_name("refresh");
    refresh_tokens.insert(refresh);
    access_tokens.push_back(access);
    return sso::token(access, refresh, options.token_lifetime);
  }

  FakeReply answer_poll(const std::string& kind) {
    poll_answers.push_back(kind);
    return kind == "ok" ? issue_tokens() : sso::oidc_error(kind);
  }

  // An unknown or already used code fails before any gap is recorded; after that, expiry is
  // checked before slow_down, and slow_down before approval. A slowed-down poll still counts
  // towards approve_at_poll. Example with approve_at_poll 3 and no gap limit: pending, pending,
  // ok, then InvalidGrantException for any later poll.
  FakeReply poll(const nlohmann::json& body) {
    auto found = devices.find(text_member(body, "deviceCode"));
    if (found == devices.end() || found->second.used) {
      poll_answers.push_back("InvalidGrantException");
      return sso::oidc_error("InvalidGrantException");
    }
    Device& device = found->second;
    const util::Timestamp at = now();
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(at - device.last_poll);
    poll_gaps.push_back(gap);
    device.last_poll = at;
    ++device.polls;
    // Expiry applies even when expiresIn is not sent, using 600 seconds.
    const int lifetime = options.expires_in.value_or(600);
    if (at - device.issued >= std::chrono::seconds(lifetime)) {
      return answer_poll("ExpiredTokenException");
    }
    if (options.min_poll_gap.count() > 0 && gap < options.min_poll_gap) {
      return answer_poll("SlowDownException");
    }
    // Either condition approves; with both unset the device stays pending until it expires.
    const bool approved = (options.approve_at_poll && device.polls >= *options.approve_at_poll) ||
                          (options.approve_after && at - device.issued >= *options.approve_after);
    if (!approved) {
      return answer_poll("AuthorizationPendingException");
    }
    device.used = true;
    return answer_poll("ok");
  }

  FakeReply create_token(const FakeRequest& request) {
    std::lock_guard lock(mutex);
    const nlohmann::json body = request.json();
    // The client is checked before the grant type, so an unknown client gets
    // InvalidClientException whatever it sends.
    if (!known_client(body)) {
      return sso::oidc_error("InvalidClientException");
    }
    const std::string grant = text_member(body, "grantType");
    if (grant == kDeviceGrant) {
      return poll(body);
    }
    if (grant != "refresh_token") {
      return sso::oidc_error("UnauthorizedClientException");
    }
    // A refusal set through refuse_refresh comes before the token check, so even a token issued
    // here is refused.
    if (refusal) {
      return sso::oidc_error(*refusal);
    }
    if (!refresh_tokens.contains(text_member(body, "refreshToken"))) {
      return sso::oidc_error("InvalidGrantException");
    }
    return issue_tokens();
  }

  FakeReply logout(const FakeRequest& request) {
    std::lock_guard lock(mutex);
    // Records the bearer header, empty when absent, and answers 200 with an empty body.
    logouts.push_back(request.header("x-amz-sso_bearer_token"));
    FakeReply reply;
    reply.headers.emplace_back("Content-Type", "application/json");
    return reply;
  }
};

// The handlers capture the shared Impl, keeping it alive for requests the fake still serves after
// this object is destroyed; a later on() for these paths, for example by a second instance on the
// same fake, replaces them.
OidcService::OidcService(FakeSso& fake, OidcServiceOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  auto impl = impl_;
  fake.on(sso::kRegisterClient, [impl](const FakeRequest& r) { return impl->register_client(r); });
  fake.on(sso::kDeviceAuthorization,
          [impl](const FakeRequest& r) { return impl->start_device_authorization(r); });
  fake.on(sso::kToken, [impl](const FakeRequest& r) { return impl->create_token(r); });
  fake.on(sso::kLogout, [impl](const FakeRequest& r) { return impl->logout(r); });
}

void OidcService::refuse_refresh(std::optional<std::string> kind) {
  std::lock_guard lock(impl_->mutex);
  impl_->refusal = std::move(kind);
}

// client_order is left as is, so clients() still lists forgotten ids.
void OidcService::forget_clients() {
  std::lock_guard lock(impl_->mutex);
  impl_->clients.clear();
}

std::vector<std::string> OidcService::clients() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->client_order;
}

std::vector<std::string> OidcService::poll_answers() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->poll_answers;
}

std::vector<std::chrono::milliseconds> OidcService::poll_gaps() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->poll_gaps;
}

std::vector<std::string> OidcService::logouts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->logouts;
}

std::vector<std::string> OidcService::access_tokens() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->access_tokens;
}

} // namespace vantor::testing
