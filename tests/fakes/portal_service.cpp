/*
 * Serves the portal's account listing, role listing and role-credential endpoints on a FakeSso for
 * an organisation of generated accounts that all share the same roles. The handlers share a State
 * through shared_ptr. Each call first passes refused(), which counts it and checks its bearer
 * token against the accepted set; role listings then draw from a token bucket. Every reply,
 * refusals included, gets the organisation's delay added. mutex_ guards the tokens, counts and
 * bucket, which tests change and read through PortalService.
 */
#include "fakes/portal_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace vantor::testing {

struct PortalService::State {
  // tokens_ and bucket_ read organisation_, which is initialised before them because it is
  // declared first; the bucket starts full at burst.
  explicit State(PortalOrganisation organisation)
      : organisation_(std::move(organisation)), tokens_(organisation_.access_tokens),
        bucket_(organisation_.burst), filled_at_(std::chrono::steady_clock::now()) {}

  FakeReply answer_accounts(const FakeRequest& request);
  FakeReply answer_roles(const FakeRequest& request);
  FakeReply answer_credentials(const FakeRequest& request);
  // Counts the call; the refusal when the token is not accepted.
  std::optional<FakeReply> refused(const FakeRequest& request, std::size_t PortalCounts::*counter);
  bool take_roles_call();
  FakeReply late(FakeReply reply) const;

  const PortalOrganisation organisation_;
  mutable std::mutex mutex_;
  std::set<std::string> tokens_;
  PortalCounts counts_;
  double bucket_;
  std::chrono::steady_clock::time_point filled_at_;
};

PortalService::PortalService(FakeSso& sso, PortalOrganisation organisation)
    : state_(std::make_shared<State>(std::move(organisation))) {
  sso.on(sso::kAccounts,
         [state = state_](const FakeRequest& request) { return state->answer_accounts(request); });
  sso.on(sso::kRoles,
         [state = state_](const FakeRequest& request) { return state->answer_roles(request); });
  sso.on(sso::kCredentials, [state = state_](const FakeRequest& request) {
    return state->answer_credentials(request);
  });
}

// The index zero-padded to eleven digits after a 5: index 7 gives "500000000007".
std::string PortalService::account_id(std::size_t index) { return fmt::format("5{:011}", index); }

std::string PortalService::account_name(std::size_t index) { return fmt::format("team-{}", index); }

// Account-major order: every role of account 0, then of account 1, each as "account/role".
std::vector<std::string> PortalService::context_ids() const {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < state_->organisation_.accounts; ++i) {
    for (const auto& role : state_->organisation_.roles) {
      ids.push_back(account_id(i) + "/" + role);
    }
  }
  return ids;
}

void PortalService::accept_token(const std::string& token) {
  std::lock_guard lock(state_->mutex_);
  state_->tokens_.insert(token);
}

void PortalService::refuse_token(const std::string& token) {
  std::lock_guard lock(state_->mutex_);
  state_->tokens_.erase(token);
}

PortalCounts PortalService::counts() const {
  std::lock_guard lock(state_->mutex_);
  return state_->counts_;
}

FakeReply PortalService::State::late(FakeReply reply) const {
  reply.delay += organisation_.delay;
  return reply;
}

std::optional<FakeReply> PortalService::State::refused(const FakeRequest& request,
                                                       std::size_t PortalCounts::*counter) {
  std::lock_guard lock(mutex_);
  ++(counts_.*counter);
  // Every call counts under its own counter even when refused; refused calls also count in
  // refused.
  if (tokens_.contains(request.header("x-amz-sso_bearer_token"))) {
    return std::nullopt;
  }
  ++counts_.refused;
  return late(sso::portal_error("UnauthorizedException"));
}

// A token bucket: `burst` calls at once, then `roles_per_second`; a refused call takes nothing.
bool PortalService::State::take_roles_call() {
  // A non-positive rate turns throttling off; organisation_ is const, so this check needs no lock.
  if (organisation_.roles_per_second <= 0) {
    return true;
  }
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(now - filled_at_).count();
  // Refills by elapsed time, capped at burst. With burst 2 at 1 per second, two immediate calls
  // empty the bucket and a third is throttled. A call 0.5 s later finds 0.5 and is throttled too;
  // one 0.5 s after that finds 1 and passes.
  bucket_ = std::min(organisation_.burst, bucket_ + elapsed * organisation_.roles_per_second);
  filled_at_ = now;
  if (bucket_ < 1) {
    ++counts_.throttled;
    return false;
  }
  bucket_ -= 1;
  return true;
}

FakeReply PortalService::State::answer_accounts(const FakeRequest& request) {
  if (auto refusal = refused(request, &PortalCounts::list_accounts)) {
    return *refusal;
  }
  const auto token = request.params.find("next_token");
  // next_token is the decimal index of the first account on the page; a non-numeric one makes
  // stoul throw, which answer() turns into a 500. With 5 accounts and page size 2 the pages are
  // 0–1 (token "2"), 2–3 (token "4") and 4 (null).
  const std::size_t first = token == request.params.end() ? 0 : std::stoul(token->second);
  const std::size_t end = std::min(organisation_.accounts, first + organisation_.page_size);
  std::vector<nlohmann::json> page;
  for (std::size_t i = first; i < end; ++i) {
    page.push_back(sso::account(account_id(i), account_name(i), ""));
  }
  return late(sso::accounts_page(
      page, end < organisation_.accounts ? std::optional(std::to_string(end)) : std::nullopt));
}

FakeReply PortalService::State::answer_roles(const FakeRequest& request) {
  if (auto refusal = refused(request, &PortalCounts::list_account_roles)) {
    return *refusal;
  }
  // The token check comes first, so a refused call takes nothing from the bucket.
  if (!take_roles_call()) {
    return late(sso::throttled());
  }
  const auto account = request.params.find("account_id");
  std::vector<nlohmann::json> roles;
  // Any account id, generated or not, gets every role, always in a single page; without the
  // parameter the list is empty.
  if (account != request.params.end()) {
    for (const auto& role : organisation_.roles) {
      roles.push_back(sso::role(role, account->second));
    }
  }
  return late(sso::roles_page(roles, std::nullopt));
}

FakeReply PortalService::State::answer_credentials(const FakeRequest& request) {
  if (auto refusal = refused(request, &PortalCounts::get_role_credentials)) {
    return *refusal;
  }
  const auto account = request.params.find("account_id");
  const auto role = request.params.find("role_name");
  const auto known = [&] {
    if (account == request.params.end() || role == request.params.end()) {
      return false;
    }
    for (std::size_t i = 0; i < organisation_.accounts; ++i) {
      if (account_id(i) == account->second) {
        return std::find(organisation_.roles.begin(), organisation_.roles.end(), role->second) !=
               organisation_.roles.end();
      }
    }
    return false;
  };
  // Both parameters must be present and name a generated account and one of the roles; otherwise
  // the answer is 404 ResourceNotFoundException.
  if (!known()) {
    return late(sso::portal_error("ResourceNotFoundException"));
  }
  // Expiration is one hour past the system clock in epoch milliseconds, independent of any clock
  // injected elsewhere.
  const auto expires = std::chrono::system_clock::now() + std::chrono::hours(1);
  return late(sso::role_credentials(
      "ASIAPORTAL" + account->second, "portal/secret+key", "portal-session-token",
      std::chrono::duration_cast<std::chrono::milliseconds>(expires.time_since_epoch()).count()));
}

} // namespace vantor::testing
