/*
 * Scripts a fake HTTP server to act as a release-listing API and its download host. endpoint_env
 * points both base URLs at the server; list registers the listing reply, and asset registers a
 * download body at the path that the listing gives for a tag.
 */
#include "fakes/fake_releases.hpp"

namespace vantor::testing {

std::map<std::string, std::string> FakeReleases::endpoint_env() const {
  return {{"VORN_VANTOR_RELEASES_API_URL", base_url()},
          {"VORN_VANTOR_RELEASES_DOWNLOAD_URL", base_url()}};
}

// Only '/' and '@' are percent-encoded: tag "a/b@1" becomes "a%2Fb%401". list and asset both use
// this path, so a listed amd64 download link hits the handler asset registered.
std::string FakeReleases::asset_path(const std::string& tag) {
  std::string encoded;
  for (const char c : tag) {
    encoded += c == '/' ? std::string("%2F") : c == '@' ? std::string("%40") : std::string(1, c);
  }
  return "/pellamond/vorn/releases/download/" + encoded + "/vorn-vantor-linux-amd64";
}

void FakeReleases::list(const std::vector<std::string>& tags, unsigned status) {
  nlohmann::json releases = nlohmann::json::array();
  for (const auto& t : tags) {
    releases.push_back(
        {{"tag_name", t},
         {"assets",
          {{{"name", "vorn-vantor-linux-arm64"}, {"browser_download_url", base_url() + "/arm"}},
           {{"name", "vorn-vantor-linux-amd64"},
            {"browser_download_url", base_url() + asset_path(t)}}}}});
  }
  // The listing is built once and captured by value. A status outside 200–299 replies with a
  // rate-limit message in place of the list.
  server.on(kListPath, [releases, status](const FakeRequest&) {
    return sso::json_reply(status >= 200 && status < 300
                               ? releases
                               : nlohmann::json{{"message", "API rate limit exceeded"}},
                           status);
  });
}

void FakeReleases::asset(const std::string& tag, std::string body, unsigned status) {
  // The body is copied into each reply so the handler can answer repeated requests.
  server.on(asset_path(tag), [body = std::move(body), status](const FakeRequest&) {
    FakeReply reply;
    reply.status = status;
    reply.headers.emplace_back("Content-Type", "application/octet-stream");
    reply.body = body;
    return reply;
  });
}

} // namespace vantor::testing
