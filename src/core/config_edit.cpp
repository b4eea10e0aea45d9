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
    return toml::parse(*text, path.string());
  } catch (const toml::parse_error& error) {
    throw std::runtime_error(fmt::format("{} (line {}, column {})", error.description(),
                                         error.source().begin.line, error.source().begin.column));
  }
}

void write_config_table(const fs::path& config_file, const toml::table& root) {
  // A linked configuration file (a dotfiles checkout, say) is updated where it really lives.
  fs::path path = config_file;
  if (fs::is_symlink(fs::symlink_status(path))) {
    path = fs::weakly_canonical(path);
  }
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path());
  }
  std::optional<fs::perms> mode;
  std::error_code ec;
  if (const fs::file_status status = fs::status(path, ec); !ec && fs::exists(status)) {
    mode = status.permissions();
  }
  std::ostringstream text;
  text << root << "\n";
  if (!mode) {
    util::write_file_atomic(path, text.str(), util::FileMode::Default);
    return;
  }
  // Never wider than the file was, not even for a moment: private first, then its own mode.
  util::write_file_atomic(path, text.str(), util::FileMode::Private);
  fs::permissions(path, *mode & fs::perms::mask, fs::perm_options::replace);
}

} // namespace vantor::core
