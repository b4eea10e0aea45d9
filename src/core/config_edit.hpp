// config.toml as a generic TOML table, for the commands that rewrite it (`config set`, the
// first-run set-up of `login`). The file is regenerated whole: comments and layout are lost,
// keys come out in ascending order.
#pragma once

#include <toml++/toml.h>

#include <filesystem>

namespace vantor::core {

// The file's table; an empty one when nothing is at `path`. Throws the system error when the
// file cannot be read and the TOML reader's message when it does not parse.
toml::table read_config_table(const std::filesystem::path& path);

// Replaces the file atomically. An existing file keeps its mode (and a linked file is written
// where it really lives); a new one gets the file-creation mask's mode. Creates missing parent directories.
void write_config_table(const std::filesystem::path& path, const toml::table& root);

} // namespace vantor::core
