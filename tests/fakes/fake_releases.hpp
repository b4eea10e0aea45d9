// A stand-in for the releases service on 127.0.0.1: the releases listing and the release
// assets, served by the scriptable HTTP server of fake_sso. Point
// VORN_VANTOR_RELEASES_API_URL and VORN_VANTOR_RELEASES_DOWNLOAD_URL at base_url().
#pragma once

#include "fakes/fake_sso.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace vantor::testing {

class FakeReleases {
public:
  static constexpr const char* kListPath = "/repos/pellamond/vorn/releases";

  std::string base_url() const { return server.base_url(); }
  std::map<std::string, std::string> endpoint_env() const;

  // The listing answered for every request: `tags` in this order, each release with the asset
  // of this build at asset_path(tag).
  void list(const std::vector<std::string>& tags, unsigned status = 200);
  // The asset of `tag` answers with `body`.
  void asset(const std::string& tag, std::string body, unsigned status = 200);

  // "/pellamond/vorn/releases/download/{tag, "/" and "@" encoded}/vorn-vantor-linux-amd64"
  static std::string asset_path(const std::string& tag);
  static std::string tag(const std::string& version) { return "@vorn-dev/vantor@" + version; }

  FakeSso server;
};

} // namespace vantor::testing
