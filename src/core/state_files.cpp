/*
 * Builds the paths of the configuration directory's per-provider and shared state files, and reads
 * and writes those files. Reads go through read_optional_text and the JSON parsers, so a file that
 * is missing, unreadable, not UTF-8 or unparseable counts as absent. Writes are atomic with
 * private permissions, and their failures are wrapped in a nested error that names the provider.
 * The two bearer tokens are loaded or made through util::load_or_create_file, with an unsaved
 * random UUID as the fallback. display_path formats paths for people, and import_active_json moves
 * a legacy file into the default-context layout.
 */
#include "core/state_files.hpp"

#include "core/config.hpp"
#include "util/fs.hpp"
#include "util/unicode.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace vantor::core {

namespace fs = std::filesystem;
using plugin::Context;

namespace {

// Plain concatenation with no separator: provider "x" and suffix ".json" give "x.json".
std::string name(std::string_view provider_id, std::string_view suffix) {
  return std::string(provider_id) + std::string(suffix);
}

// The file's text when it exists, can be read and is UTF-8; none otherwise.
std::optional<std::string> read_optional_text(const fs::path& path) {
  // Read errors and invalid UTF-8 both give none, so callers cannot tell a missing file from a
  // damaged one.
  try {
    auto text = util::read_file_if_exists(path);
    if (text && util::is_valid_utf8(*text)) {
      return text;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<Context> parse_context(const std::string& text) {
  try {
    return plugin::context_from_json(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A version-4 UUID in lower-case hyphenated form.
std::string new_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // A guessable token would let any local process fetch credentials; better none at all.
    throw std::runtime_error("the random source failed");
  }
  // Sets the four version bits to 4 and the two top variant bits to binary 10, as a version-4 UUID
  // requires; the other 122 bits stay random.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping of 32 hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out += '-';
    }
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

std::string load_or_create_token(const fs::path& path) {
  util::LoadOrCreate how;
  // A stored token counts only when it is UTF-8 and not blank after trimming ASCII whitespace. The
  // returned value is trimmed too, so a trailing newline in the file is not part of the token.
  how.usable = [](std::string_view text) {
    return util::is_valid_utf8(text) && !util::trim_ascii(text).empty();
  };
  how.make = new_uuid_v4;
  how.mode = util::FileMode::Private;
  how.on_read_error = util::OnReadError::Replace;
  try {
    return std::string(util::trim_ascii(util::load_or_create_file(path, how)));
  } catch (const std::exception&) {
    // Could not be saved: this process uses a token of its own, the next one makes another.
    return new_uuid_v4();
  }
}

} // namespace

fs::path default_context_path(const fs::path& config_dir, std::string_view provider_id) {
  return config_dir / "defaults" / name(provider_id, ".json");
}

fs::path cache_dir(const fs::path& dir) { return dir / "cache"; }

fs::path context_cache_path(const fs::path& dir, std::string_view provider_id) {
  return cache_dir(dir) / name(provider_id, "-contexts.json");
}

fs::path needs_login_marker_path(const fs::path& dir, std::string_view provider_id) {
  return dir / "needs-login" / std::string(provider_id);
}

fs::path session_token_path(const fs::path& dir) { return dir / "session-token"; }
fs::path init_marker_path(const fs::path& dir) { return dir / "initialized.json"; }
fs::path agent_allowlist_path(const fs::path& dir) { return dir / "agent-allowed.json"; }
fs::path agent_token_path(const fs::path& dir) { return dir / "agent-token"; }

// None when the file is absent, unreadable or unparseable. A file whose provider id differs from
// the one asked for is still returned.
std::optional<Context> load_default_context(const fs::path& dir, std::string_view provider_id) {
  auto text = read_optional_text(default_context_path(dir, provider_id));
  return text ? parse_context(*text) : std::nullopt;
}

void write_default_context(const fs::path& dir, const Context& context) {
  // The provider id becomes a file name; one from a foreign file must not reach elsewhere.
  const bool valid_id = plugin::is_valid_provider_id(context.provider_id);
  const fs::path path = default_context_path(dir, context.provider_id);
  // Directories are made only for a valid id. The invalid case throws inside the try, so it
  // reaches the caller wrapped in the same nested error as a failed write.
  if (valid_id) {
    util::create_private_directories(path.parent_path());
  }
  try {
    if (!valid_id) {
      throw std::runtime_error("invalid provider id");
    }
    util::write_file_atomic(path, plugin::to_json_string(context), util::FileMode::Private);
  } catch (...) {
    std::throw_with_nested(std::runtime_error(
        fmt::format("Failed to write default context for {}", context.provider_id)));
  }
}

std::vector<Context> list_default_contexts(const fs::path& dir) {
  std::vector<Context> out;
  std::error_code ec;
  // A missing or unreadable defaults directory yields an empty list, and an iteration error stops
  // the scan, keeping what was read so far.
  fs::directory_iterator it(dir / "defaults", ec);
  if (ec) {
    return out;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      break;
    }
    // Only .json entries are read; each one that cannot be read or parsed is skipped silently.
    if (it->path().extension() != ".json") {
      continue;
    }
    if (auto text = read_optional_text(it->path())) {
      if (auto context = parse_context(*text)) {
        out.push_back(std::move(*context));
      }
    }
  }
  // Sorted by the provider id inside each file, not by the file name. stable_sort keeps directory
  // order among equal ids, and the file system does not fix that order.
  std::stable_sort(out.begin(), out.end(), [](const Context& a, const Context& b) {
    return a.provider_id < b.provider_id;
  });
  return out;
}

std::optional<std::vector<Context>> read_context_cache(const fs::path& dir,
                                                       std::string_view provider_id) {
  auto text = read_optional_text(context_cache_path(dir, provider_id));
  // None for a missing, unreadable or unparseable cache. An empty JSON array gives an empty list,
  // which callers can tell apart from none.
  if (!text) {
    return std::nullopt;
  }
  try {
    return plugin::context_list_from_json(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void write_context_cache(const fs::path& dir, std::string_view provider_id,
                         const std::vector<Context>& contexts) {
  const fs::path path = context_cache_path(dir, provider_id);
  util::create_private_directories(path.parent_path());
  try {
    // The array is built from each context's own JSON text; no contexts give "[]".
    std::string text = "[";
    for (std::size_t i = 0; i < contexts.size(); ++i) {
      if (i > 0) {
        text += ',';
      }
      text += plugin::to_json_string(contexts[i]);
    }
    text += ']';
    util::write_file_atomic(path, text, util::FileMode::Private);
  } catch (...) {
    std::throw_with_nested(
        std::runtime_error(fmt::format("Failed to write context cache for {}", provider_id)));
  }
}

void mark_needs_login(const fs::path& dir, std::string_view provider_id) {
  try {
    // The mark is an empty file, and only its existence matters; any failure to set it is
    // swallowed.
    const fs::path path = needs_login_marker_path(dir, provider_id);
    util::create_private_directories(path.parent_path());
    util::write_file_atomic(path, "", util::FileMode::Private);
  } catch (const std::exception&) {
  }
}

void clear_needs_login(const fs::path& dir, std::string_view provider_id) {
  std::error_code ec;
  // The error code swallows failures, including a mark that is not there.
  fs::remove(needs_login_marker_path(dir, provider_id), ec);
}

bool needs_login_flagged(const fs::path& dir, std::string_view provider_id) {
  std::error_code ec;
  // symlink_status does not follow links, so a symlink at the marker path counts as set even when
  // it is dangling. A status error leaves an unknown status, which counts as unset.
  return fs::exists(fs::symlink_status(needs_login_marker_path(dir, provider_id), ec));
}

std::string load_or_create_session_token(const fs::path& dir) {
  return load_or_create_token(session_token_path(dir));
}

std::string load_or_create_agent_token(const fs::path& dir) {
  return load_or_create_token(agent_token_path(dir));
}

std::string display_path(const fs::path& path) { return display_path(path, home_dir()); }

std::string display_path(const fs::path& path, const std::optional<fs::path>& home) {
  // Components without empty or "." parts, as a component-wise comparison sees them.
  auto parts = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& part : p) {
      if (!part.empty() && part != ".") {
        out.push_back(part);
      }
    }
    return out;
  };
  if (home) {
    const auto home_parts = parts(*home);
    const auto path_parts = parts(path);
    // Example: home "/home/u" and path "/home/u/a/b" share the components "/", "home" and "u",
    // which leaves "a" and "b", so the result is "~/a/b". The home directory itself gives "~/",
    // and an empty home never matches.
    if (!home_parts.empty() && path_parts.size() >= home_parts.size() &&
        std::equal(home_parts.begin(), home_parts.end(), path_parts.begin())) {
      std::string rest;
      for (std::size_t i = home_parts.size(); i < path_parts.size(); ++i) {
        if (!rest.empty()) {
          rest += '/';
        }
        rest += path_parts[i].string();
      }
      return util::utf8_lossy("~/" + rest);
    }
  }
  // Outside the home directory, or when none is known, the whole path is shown with ill-formed
  // UTF-8 replaced.
  return util::utf8_lossy(path.string());
}

void import_active_json(const fs::path& dir) {
  const fs::path path = dir / "active.json";
  // A file that is not UTF-8 also reads as none, so it too stays in place.
  auto text = read_optional_text(path);
  if (!text) {
    return; // missing or unreadable: left alone
  }
  // The file is removed whether or not it parsed and whether or not the default could be written.
  // An existing default of the provider wins, and the legacy one is dropped.
  if (auto context = parse_context(*text)) {
    // The provider id becomes a file name; a foreign one is dropped with the file.
    if (plugin::is_valid_provider_id(context->provider_id) &&
        !load_default_context(dir, context->provider_id)) {
      try {
        write_default_context(dir, *context);
      } catch (const std::exception&) {
      }
    }
  }
  std::error_code ec;
  fs::remove(path, ec);
}

} // namespace vantor::core
