/*
 * Loads config.toml as a plain toml++ table and writes a table back as regenerated TOML text,
 * following a link to the real file first.
 */
#include "core/config_edit.hpp"

#include "util/fs.hpp"

#include <fmt/format.h>

#include <optional>
#include <sstream>
#include <stdexcept>

namespace vantor::core {

namespace fs = std::filesystem;

toml::table read_config_table(const fs::path& path) {
  const std::optional<std::string> text = util::read_file_if_exists(path);
  if (!text) {
    return {};
  }
  try {
    // The path is passed as the source name for toml++. A parse error becomes a plain
    // runtime_error with its line and column.
    return toml::parse(*text, path.string());
  } catch (const toml::parse_error& error) {
    throw std::runtime_error(fmt::format("{} (line {}, column {})", error.description(),
                                         error.source().begin.line, error.source().begin.column));
  }
}

void write_config_table(const fs::path& config_file, const toml::table& root) {
  // A linked configuration file (a dotfiles checkout, say) is updated where it really lives.
  const fs::path path = util::resolve_file_link(config_file);
  if (path.has_parent_path()) {
    util::create_private_directories(path.parent_path());
  }
  std::ostringstream text;
  text << root << "\n";
  std::error_code ec;
  // Whether anything exists at the resolved path picks the writer: write_file_atomic with
  // FileMode::Private for a new file, replace_user_file for an existing one.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    util::write_file_atomic(path, text.str(), util::FileMode::Private);
    return;
  }
  util::replace_user_file(path, text.str());
}

} // namespace vantor::core
