#include "cli/use_probe.hpp"

#include "core/credential_request.hpp"
#include "core/rpc_client.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <utility>

namespace vantor::cli {

ProbeVerdict judge_probe(const core::EndpointAnswer& answer,
                         std::optional<DaemonSession> daemon_session) {
  if (answer.timed_out) {
    // A daemon that still answers its RPC socket is busy, not gone: restarting it would throw
    // away what it serves other shells.
    if (daemon_session) {
      return {ProbeAction::ServiceFault, "no answer from the credential endpoint within 10 s"};
    }
    return {ProbeAction::Restart, {}};
  }
  if (!answer.status) {
    return {ProbeAction::NotServing, {}};
  }
  if (*answer.status == 200) {
    return {ProbeAction::Serving, {}};
  }
  // The daemon refuses this session token: one started since the token was made knows it.
  if (*answer.status == 401) {
    return {ProbeAction::Restart, {}};
  }
  const bool session_answer =
      answer.body == core::kNotLoggedInAnswer || answer.body == core::kRefreshFailedAnswer;
  const bool needs_login =
      daemon_session ? *daemon_session == DaemonSession::NeedsLogin : session_answer;
  if (needs_login) {
    return {ProbeAction::SignIn, {}};
  }
  return {ProbeAction::ServiceFault,
          answer.body.empty() ? fmt::format("HTTP status {}", *answer.status) : answer.body};
}

boost::asio::awaitable<std::optional<DaemonSession>>
daemon_session_of(const std::filesystem::path& config_dir, std::string provider_id) {
  nlohmann::json status;
  try {
    core::RpcClientOptions options{core::socket_path(config_dir), std::chrono::seconds(5)};
    util::Json params = util::Json::object();
    auto asking = core::send_rpc_request("status", std::move(params), std::move(options));
    status = co_await std::move(asking);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  if (!status.is_object() || !status.contains(provider_id) || !status[provider_id].is_object()) {
    co_return std::nullopt;
  }
  const nlohmann::json& entry = status[provider_id];
  // A provider without a session shows no expiry.
  if (!entry.contains("refresh_expires_at") ||
      (entry.contains("status") && entry["status"] == "needs_login")) {
    co_return DaemonSession::NeedsLogin;
  }
  co_return DaemonSession::Usable;
}

} // namespace vantor::cli
