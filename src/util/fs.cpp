#include "util/fs.hpp"

#include "util/fd.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <random>

namespace vantor::util {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

fs::path directory_of(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

constexpr std::string_view kTemporaryMark = ".tmp.";

// A name in the same directory that no other writer picks: dot-prefixed, with pid and a
// random part (".{name}.tmp.{pid}.{16 hex digits}").
fs::path temporary_name(const fs::path& path) {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(generator()));
  // Appended piece by piece: g++ 12 -O3 warns of an impossible size on `"." + string`.
  std::string name = ".";
  name += path.filename().string();
  name += kTemporaryMark;
  name += std::to_string(::getpid());
  name += '.';
  name += suffix;
  return directory_of(path) / name;
}

void write_all(int fd, std::string_view content, const fs::path& path) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw FileWriteError(last_error(), "write " + path.string());
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Whom a failure of write_temporary names: the file the temporary becomes (the one the user
// knows), or the temporary itself when it is what the caller asked for.
enum class FailureNames { Destination, Temporary };

// Writes `content` to a new temporary file beside `path` and flushes it to disk; returns the
// temporary's name. Nothing is left behind on failure.
fs::path write_temporary(const fs::path& path, std::string_view content, FileMode mode,
                         FailureNames names = FailureNames::Destination) {
  const mode_t create_mode = mode == FileMode::Private ? 0600 : 0666;
  for (int attempt = 0;; ++attempt) {
    fs::path temp = temporary_name(path);
    const fs::path& named = names == FailureNames::Destination ? path : temp;
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode));
    if (fd.get() < 0) {
      if (errno == EEXIST && attempt < 16) {
        continue;
      }
      throw FileWriteError(last_error(),
                           (names == FailureNames::Destination ? "write " : "create ") +
                               named.string());
    }
    try {
      // The mask may have taken bits away; private files are exactly 0600.
      if (mode == FileMode::Private && ::fchmod(fd.get(), 0600) != 0) {
        throw FileWriteError(last_error(), "chmod " + named.string());
      }
      write_all(fd.get(), content, named);
      if (::fsync(fd.get()) != 0) {
        throw FileWriteError(last_error(), "write " + named.string());
      }
      if (::close(fd.release()) != 0) {
        throw FileWriteError(last_error(), "write " + named.string());
      }
    } catch (...) {
      ::unlink(temp.c_str());
      throw;
    }
    return temp;
  }
}

// So that the rename itself survives a crash; best effort.
void sync_directory(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) {
    ::fsync(fd.get());
  }
}

// The writer's pid when `name` is one of temporary_name's.
std::optional<pid_t> temporary_writer(std::string_view name) {
  const std::size_t mark = name.rfind(kTemporaryMark);
  if (!name.starts_with('.') || mark == std::string_view::npos || mark < 2) {
    return std::nullopt;
  }
  const std::string_view rest = name.substr(mark + kTemporaryMark.size());
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 10 || rest.size() - dot - 1 != 16) {
    return std::nullopt;
  }
  auto digits = [](std::string_view text, auto accept) {
    return std::all_of(text.begin(), text.end(), accept);
  };
  const std::string_view pid = rest.substr(0, dot);
  if (!digits(pid, [](char c) { return c >= '0' && c <= '9'; }) ||
      !digits(rest.substr(dot + 1),
              [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return std::nullopt;
  }
  const long value = std::stol(std::string(pid));
  if (value <= 0 || value > std::numeric_limits<pid_t>::max()) {
    return std::nullopt;
  }
  return static_cast<pid_t>(value);
}

} // namespace

void create_private_directories(const fs::path& dir) {
  if (dir.empty()) {
    return;
  }
  std::vector<fs::path> missing;
  for (fs::path at = dir; !at.empty(); at = at.parent_path()) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(at, ec)) || at == at.root_path()) {
      break;
    }
    missing.push_back(at);
    if (at == at.parent_path()) {
      break;
    }
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST && fs::is_directory(*it)) {
        continue; // a racing creator; its directory is as good as ours
      }
      throw fs::filesystem_error("create directory", *it, last_error());
    }
    // The mask can only have taken bits away.
    if (::chmod(it->c_str(), 0700) != 0) {
      throw fs::filesystem_error("chmod", *it, last_error());
    }
  }
  if (!fs::is_directory(dir)) {
    throw fs::filesystem_error("create directory", dir,
                               std::make_error_code(std::errc::not_a_directory));
  }
}

std::vector<fs::path> remove_stale_temporaries(const fs::path& dir) {
  std::vector<fs::path> removed;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    const auto writer = temporary_writer(path.filename().string());
    std::error_code type_ec;
    if (!writer || !it->is_regular_file(type_ec)) {
      continue;
    }
    // A writer that still runs renames its file any moment now.
    if (*writer == ::getpid() || ::kill(*writer, 0) == 0 || errno != ESRCH) {
      continue;
    }
    if (::unlink(path.c_str()) == 0) {
      removed.push_back(path);
    }
  }
  return removed;
}

std::optional<std::string> read_file_if_exists(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      return std::nullopt;
    }
    throw FileReadError(last_error(), "open " + path.string());
  }
  std::string content;
  // Room for the whole file at once, so that a large one (a context cache) is not copied again
  // and again as it grows.
  struct stat status {};
  if (::fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode)) {
    content.reserve(static_cast<std::size_t>(status.st_size));
  }
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw FileReadError(last_error(), "read " + path.string());
    }
    if (n == 0) {
      break;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

void write_file_atomic(const fs::path& path, std::string_view content, FileMode mode) {
  fs::path temp = write_temporary(path, content, mode);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    std::error_code error = last_error();
    ::unlink(temp.c_str());
    throw FileWriteError(error, "rename to " + path.string());
  }
  sync_directory(directory_of(path));
}

void append_to_file(const fs::path& path, std::string_view content, IfMissing if_missing) {
  const int flags =
      O_WRONLY | O_APPEND | O_CLOEXEC | (if_missing == IfMissing::Create ? O_CREAT : 0);
  Fd fd(::open(path.c_str(), flags, 0666));
  if (fd.get() < 0) {
    throw FileWriteError(last_error(), "open " + path.string());
  }
  write_all(fd.get(), content, path);
  if (::close(fd.release()) != 0) {
    throw FileWriteError(last_error(), "close " + path.string());
  }
}

std::optional<fs::path> running_executable() {
  std::error_code ec;
  const fs::path link = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return std::nullopt;
  }
  fs::path path = fs::canonical(link, ec);
  if (ec) {
    return std::nullopt;
  }
  return path;
}

fs::path create_temporary_file(const fs::path& path) {
  return write_temporary(path, {}, FileMode::Private, FailureNames::Temporary);
}

bool create_file_exclusive(const fs::path& path, std::string_view content, FileMode mode) {
  fs::path temp = write_temporary(path, content, mode);
  // link() never replaces an existing entry, so of several racing creators exactly one wins.
  int rc = ::link(temp.c_str(), path.c_str());
  std::error_code error = last_error();
  ::unlink(temp.c_str());
  if (rc != 0) {
    if (error.value() == EEXIST) {
      return false;
    }
    throw FileWriteError(error, "link to " + path.string());
  }
  sync_directory(directory_of(path));
  return true;
}

DirectoryLock::DirectoryLock(const fs::path& dir) {
  const fs::path target = dir.empty() ? fs::path(".") : dir;
  fd_ = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    throw std::system_error(last_error(), "open " + target.string());
  }
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      std::error_code error = last_error();
      ::close(fd_);
      throw std::system_error(error, "lock " + target.string());
    }
  }
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) {
    ::close(fd_); // closing drops the lock
  }
}

std::string load_or_create_file(const fs::path& path, const LoadOrCreate& how) {
  struct Read {
    bool exists = false;
    std::optional<std::string> content; // none when absent or unreadable
  };
  auto read = [&]() -> Read {
    try {
      auto content = read_file_if_exists(path);
      return {content.has_value(), std::move(content)};
    } catch (const FileReadError&) {
      if (how.on_read_error == OnReadError::Throw) {
        throw;
      }
      return {true, std::nullopt};
    }
  };
  auto usable = [&](const Read& r) { return r.content && how.usable(*r.content); };

  Read first = read();
  if (usable(first)) {
    return *first.content;
  }
  const fs::path dir = directory_of(path);
  create_private_directories(dir);
  if (!first.exists) {
    std::string fresh = how.make();
    if (create_file_exclusive(path, fresh, how.mode)) {
      return fresh;
    }
    // Another process was faster; its file is the one to use.
    Read winner = read();
    if (usable(winner)) {
      return *winner.content;
    }
  }
  if (how.on_unusable) {
    how.on_unusable();
  }
  // Replacing an existing file: serialise with other replacers, and take what one of them
  // may have written meanwhile.
  DirectoryLock lock(dir);
  Read again = read();
  if (usable(again)) {
    return *again.content;
  }
  std::string fresh = how.make();
  write_file_atomic(path, fresh, how.mode);
  return fresh;
}

std::filesystem::path resolve_file_link(const std::filesystem::path& path) {
  // Followed link by link rather than canonicalised, so that a link whose target does not exist
  // yet still leads to that target (writing there keeps the link).
  constexpr int kMaxLinks = 40; // as the kernel allows
  fs::path at = path;
  for (int i = 0; i < kMaxLinks; ++i) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(at, ec))) {
      return at;
    }
    const fs::path next = fs::read_symlink(at, ec);
    if (ec) {
      return at;
    }
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  // A loop: opening it fails with ELOOP, and that is what the caller reports.
  return at;
}

void replace_user_file(const std::filesystem::path& path, std::string_view content) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    write_file_atomic(path, content, FileMode::Default);
    return;
  }
  write_file_atomic(path, content, FileMode::Private);
  std::filesystem::permissions(path, status.permissions() & std::filesystem::perms::mask,
                               std::filesystem::perm_options::replace);
}

} // namespace vantor::util
