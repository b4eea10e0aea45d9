// Whole-file reads and writes. Every file the system writes whole goes through here, so that a
// crash or a second process never leaves a half-written file behind.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vantor::util {

enum class FileMode {
  // 0600 from the moment the file exists. What the system keeps for a user is always this.
  Private,
  // 0666 reduced by the file-creation mask.
  Default,
};

// Reading a file failed for another reason than its absence.
class FileReadError : public std::system_error {
public:
  using std::system_error::system_error;
};

// Writing, flushing or renaming a file failed.
class FileWriteError : public std::system_error {
public:
  using std::system_error::system_error;
};

// The whole content, or none when nothing exists at the path (a dangling link included).
// Throws FileReadError otherwise.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);

// Replaces the file at `path` by a temporary file in the same directory that was written and
// flushed first. Readers see the old content or the new one, never a mix. The parent directory
// must exist. Throws FileWriteError.
void write_file_atomic(const std::filesystem::path& path, std::string_view content, FileMode mode);

// Where a file that may be a symbolic link really lives (dotfiles are often links into a
// checkout): the end of the chain of links, also when that does not exist yet (a dangling
// link), else the path itself.
std::filesystem::path resolve_file_link(const std::filesystem::path& path);

// Replaces a file that belongs to the user (through write_file_atomic) keeping its permission
// bits, never wider than they were, not even for a moment; a new file gets 0666 reduced by the
// file-creation mask. `path` should already be resolved with resolve_file_link. Throws
// FileWriteError or std::filesystem::filesystem_error.
void replace_user_file(const std::filesystem::path& path, std::string_view content);

// A new, empty file (0600) beside `path`, under a name no other writer picks, created
// exclusively so that nothing planted under a foreseeable name is written through. Returns its
// name. Throws FileWriteError.
std::filesystem::path create_temporary_file(const std::filesystem::path& path);

// Puts a file with `content` at `path` only if nothing is there yet, never replacing what
// another process put there first. Returns false when something was there. The parent directory
// must exist. Throws FileWriteError.
bool create_file_exclusive(const std::filesystem::path& path, std::string_view content,
                           FileMode mode);

enum class IfMissing {
  Create, // a new file, 0666 reduced by the file-creation mask
  Fail,   // FileWriteError with ENOENT
};

// Appends `content` to the end of the file in one write, never rewriting what is there (a
// user's start-up file, say). Throws FileWriteError.
void append_to_file(const std::filesystem::path& path, std::string_view content,
                    IfMissing if_missing);

// The running program's own executable, canonical; none when it cannot be found.
std::optional<std::filesystem::path> running_executable();

// Creates `dir` and every missing parent 0700, whatever the file-creation mask; directories that
// exist already keep their mode. Throws std::filesystem::filesystem_error.
void create_private_directories(const std::filesystem::path& dir);

// Removes the temporary files that write_file_atomic leaves in `dir` when a writer is killed
// between creating and renaming one (not those of a writer that still runs). Best effort;
// returns the names removed.
std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& dir);

// Holds an exclusive advisory lock on a directory for as long as it lives.
class DirectoryLock {
public:
  explicit DirectoryLock(const std::filesystem::path& dir);
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

private:
  int fd_ = -1;
};

enum class OnReadError {
  // Give up with FileReadError.
  Throw,
  // Treat an unreadable file like an unusable one: replace it.
  Replace,
};

struct LoadOrCreate {
  // Accepts a content as it was read.
  std::function<bool(std::string_view)> usable;
  // Makes a fresh content.
  std::function<std::string()> make;
  FileMode mode = FileMode::Private;
  OnReadError on_read_error = OnReadError::Throw;
  // Called once when a file existed but `usable` refused it.
  std::function<void()> on_unusable;
};

// The file's content when it is usable; otherwise a fresh one, stored such that processes
// racing for the same file all end up with the same content (the first creator wins and the
// others read its file). Creates missing parent directories (a failure throws the system error).
std::string load_or_create_file(const std::filesystem::path& path, const LoadOrCreate& how);

} // namespace vantor::util
