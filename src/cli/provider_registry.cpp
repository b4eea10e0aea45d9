/*
 * Builds the provider registry for one run from the configuration. AWS is registered with settings
 * from its table and a session token loaded or created in `config_dir`, then Google Cloud with its
 * own table. A provider whose table sets `enabled` to false is skipped. A skipped Google Cloud is
 * still noted with its segment colour.
 */
#include "cli/provider_registry.hpp"

#include "core/state_files.hpp"
#include "providers/aws/provider.hpp"
#include "providers/gcp/provider.hpp"

#include <memory>
#include <string>
#include <utility>

namespace vantor::cli {

namespace {

// A table that exists and says `enabled = false` keeps its provider out of this run.
bool disabled(const core::Config& config, const std::string& id) {
  auto it = config.providers.find(id);
  // A provider with no table at all counts as enabled.
  return it != config.providers.end() && !it->second.enabled;
}

} // namespace

plugin::PluginRegistry build_registry(const core::Config& config,
                                      const std::filesystem::path& config_dir,
                                      ProgressLine progress_line) {
  plugin::PluginRegistry registry;
  if (!disabled(config, "aws")) {
    namespace aws = providers::aws;
    aws::AwsSettings settings = aws::aws_settings_from_config(
        config.provider("aws"), core::load_or_create_session_token(config_dir));
    aws::AwsWorld world = aws::default_aws_world(config_dir);
    // Hidden clears the AWS status line, so this run draws no progress line.
    if (progress_line == ProgressLine::Hidden) {
      world.status_line = nullptr;
    }
    registry.register_provider(
        std::make_shared<aws::AwsProvider>(std::move(settings), std::move(world)));
  }
  if (!disabled(config, "gcp")) {
    registry.register_provider(
        std::make_shared<providers::gcp::GcpProvider>(config.provider("gcp")));
  } else {
    // Only Google Cloud is recorded as left out.
    registry.note_left_out("gcp", providers::gcp::GcpProvider::kSegmentColor);
  }
  return registry;
}

} // namespace vantor::cli
