// A small tmpfs that only the test sees: mounted in a mount namespace of its own, held by a
// child process, and reached from the test (and the programs it starts) through
// /proc/<child>/root. Nothing is mounted where other tests run, and the mount goes with the
// child. Root ignores permission bits, so a full or read-only directory needs this.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace vantor::testing {

class PrivateTmpfs {
public:
  // A tmpfs of `bytes` over the empty directory `mountpoint` (created); null, with the reason
  // in `why`, where mount namespaces or tmpfs are not allowed.
  static std::unique_ptr<PrivateTmpfs> create(const std::filesystem::path& mountpoint,
                                              std::size_t bytes, std::string& why);
  ~PrivateTmpfs();
  PrivateTmpfs(const PrivateTmpfs&) = delete;
  PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

  // The mounted directory, as this process reaches it.
  std::filesystem::path path() const;

  // Takes up every free byte (a file "ballast"), or gives it back.
  void fill() const;
  void free_space() const;
  // Remounts it read-only, or writable again; throws when that fails.
  void set_read_only(bool read_only) const;

private:
  PrivateTmpfs(pid_t holder, std::filesystem::path mountpoint)
      : holder_(holder), mountpoint_(std::move(mountpoint)) {}

  pid_t holder_;
  std::filesystem::path mountpoint_;
};

} // namespace vantor::testing
