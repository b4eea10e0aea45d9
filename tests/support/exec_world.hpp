// A signed-in home for running `exec`, `credential-process` and `console` from the built
// program: the fake SSO service with one account and two roles, an AWS session in the vault,
// the init marker, and the AWS credential port held by the test so that start-up finds it
// served and starts no daemon.
#pragma once

#include "core/state_files.hpp"
#include "core/vault.hpp"
#include "fakes/fake_sso.hpp"
#include "support/loopback.hpp"
#include "support/test_env.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantor::testing {

using PortHolder = LoopbackListener;

inline constexpr const char* kAccountId = "111111111111";
inline constexpr const char* kAdminId = "111111111111/Admin";
inline constexpr const char* kAccessKey = "ASIAFAKEKEY";
inline constexpr const char* kSecretKey = "fake/secret+key";
inline constexpr const char* kSessionToken = "fake-session-token";
// 2030-01-01T00:00:00Z
inline constexpr std::int64_t kExpirationMs = 1893456000000;
inline constexpr const char* kExpirationText = "2030-01-01T00:00:00Z";

struct CredentialWorld {
  TestEnv env;
  FakeSso sso;
  PortHolder credential_port;

  CredentialWorld() {
    env.write_file(env.config_dir() / "initialized.json", "{}\n");
    env.write_file(env.config_dir() / "config.toml",
                   "[providers.aws]\nport = " + std::to_string(credential_port.port()) +
                       "\ndefault_region = \"eu-west-1\"\n");
    env.set("VORN_CLI_DISPATCHED", "1");
    for (const auto& [name, value] : sso.endpoint_env()) {
      env.set(name, value);
    }
    sso.on(sso::kAccounts, [](const FakeRequest&) {
      return sso::accounts_page({sso::account(kAccountId, "prod", "ops@example.com")},
                                std::nullopt);
    });
    sso.on(sso::kRoles, [](const FakeRequest&) {
      return sso::roles_page({sso::role("ReadOnly", kAccountId), sso::role("Admin", kAccountId)},
                             std::nullopt);
    });
    sso.on(sso::kCredentials, [](const FakeRequest&) {
      return sso::role_credentials(kAccessKey, kSecretKey, kSessionToken, kExpirationMs);
    });
    store_aws_session();
  }

  // The portal as the service answers: the account's two roles, "No access"
  // (ForbiddenException) for any other account or role, and UnauthorizedException to every
  // access token but `accepted` (none: a session the service has ended).
  void answer_as_the_portal(std::optional<std::string> accepted = "sso-access") {
    const auto refused = [accepted](const FakeRequest& request) {
      return request.header("x-amz-sso_bearer_token") != accepted;
    };
    sso.on(sso::kAccounts, [refused](const FakeRequest& request) {
      return refused(request)
                 ? sso::portal_error("UnauthorizedException")
                 : sso::accounts_page({sso::account(kAccountId, "prod", "ops@example.com")},
                                      std::nullopt);
    });
    sso.on(sso::kRoles, [refused](const FakeRequest& request) {
      return refused(request) ? sso::portal_error("UnauthorizedException")
                              : sso::roles_page({sso::role("ReadOnly", kAccountId),
                                                 sso::role("Admin", kAccountId)},
                                                std::nullopt);
    });
    sso.on(sso::kCredentials, [refused](const FakeRequest& request) {
      if (refused(request)) {
        return sso::portal_error("UnauthorizedException");
      }
      const std::string role = request.params.at("role_name");
      if (request.params.at("account_id") != kAccountId ||
          (role != "ReadOnly" && role != "Admin")) {
        return sso::service_error("ForbiddenException", 403, {{"message", "No access"}});
      }
      return sso::role_credentials(kAccessKey, kSecretKey, kSessionToken, kExpirationMs);
    });
  }

  // Sets the world up for a daemon of its own: frees the port it held, for the daemon's AWS
  // endpoint (`aws_settings` are more lines of the AWS table), and keeps Google Cloud out of
  // the daemon's way. The port.
  std::uint16_t hand_port_to_daemon(const std::string& aws_settings = "") {
    const std::uint16_t port = credential_port.port();
    credential_port.close();
    env.write_file(env.config_dir() / "config.toml",
                   "[providers.aws]\nport = " + std::to_string(port) + "\n" + aws_settings +
                       "\n[providers.gcp]\nenabled = false\n");
    return port;
  }

  // Moves the configuration directory to `dir` (a small file system of the test's, say): its
  // files are copied there and the programs the test starts use it. Returns `dir`.
  std::filesystem::path move_config_dir_to(const std::filesystem::path& dir) {
    std::filesystem::copy(env.config_dir(), dir, std::filesystem::copy_options::recursive);
    env.set("VORN_VANTOR_CONFIG_DIR", dir.string());
    return dir;
  }
  // The session "sso-access" / "sso-refresh", its access part ending `session_left` from now.
  void store_aws_session(std::chrono::seconds session_left = std::chrono::hours(1)) const {
    const auto now = plugin::now_utc();
    core::Vault(env.config_dir())
        .store_tokens("aws", plugin::AuthTokens{"aws",
                                                {{"access_token", "sso-access"},
                                                 {"refresh_token", "sso-refresh"},
                                                 {"client_id", "cid"},
                                                 {"client_secret", "csecret"}},
                                                now + session_left,
                                                now + std::chrono::hours(8)});
  }

  void store_gcp_session() const {
    const auto now = plugin::now_utc();
    core::Vault(env.config_dir())
        .store_tokens("gcp",
                      plugin::AuthTokens{"gcp",
                                         {{"account", "dev@example.com"}, {"backend", "gcloud"}},
                                         now + std::chrono::hours(1),
                                         now + std::chrono::hours(8)});
  }

  // The account's two roles in the context cache, the one named the stored default.
  void cache_roles_with_default(const std::string& default_role) const {
    core::write_context_cache(env.config_dir(), "aws",
                              {aws_context("ReadOnly"), aws_context("Admin")});
    core::write_default_context(env.config_dir(), aws_context(default_role));
  }

  static plugin::Context aws_context(const std::string& role, std::string region = "eu-west-1") {
    const std::string id = std::string(kAccountId) + "/" + role;
    return plugin::Context{
        "aws",
        id,
        "prod / " + role,
        {id, "prod"},
        {},
        {{"account_id", kAccountId}, {"account_name", "prod"}, {"role_name", role}},
        std::move(region)};
  }

  static plugin::Context gcp_context(const std::string& project) {
    return plugin::Context{"gcp",        project, project, {project}, {}, {{"project_id", project}},
                           "us-central1"};
  }

  // The role names of the credential requests, in order.
  std::vector<std::string> roles_asked() const {
    std::vector<std::string> roles;
    for (const FakeRequest& request : sso.requests(sso::kCredentials)) {
      roles.push_back(request.params.at("role_name"));
    }
    return roles;
  }

  // The audit lines without their time stamps.
  std::vector<std::string> audit_lines() const { return testing::audit_lines(env.config_dir()); }
};

} // namespace vantor::testing
