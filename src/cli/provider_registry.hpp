// The composition root of the providers: the one place that names them.
#pragma once

#include "core/config.hpp"
#include "plugin/registry.hpp"

#include <filesystem>

namespace vantor::cli {

// Whether a listing tells its progress on a line of standard error when that is a terminal: for
// the commands that list, never in the daemon's log.
enum class ProgressLine { Hidden, OnTerminal };

// The providers of one run: AWS, then Google Cloud, each unless its table sets `enabled` to
// false. The AWS provider's session token and vault live in `config_dir`. Throws the first
// plugin::RegistrationError.
plugin::PluginRegistry build_registry(const core::Config& config,
                                      const std::filesystem::path& config_dir,
                                      ProgressLine progress_line = ProgressLine::Hidden);

} // namespace vantor::cli
