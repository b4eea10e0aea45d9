// A lock held for as long as the process keeps a descriptor: an flock on a file, which the
// kernel drops with the process, so a holder that is killed leaves nothing behind. Put in a
// directory only its user can enter, nobody else can take it.
#pragma once

#include <filesystem>

namespace vantor::util {

// Takes the exclusive flock of `path` without waiting, creating the file (mode 0600) when it is
// missing; a file found there that another user owns, that others may open or that is no plain
// file is replaced first, since whoever can open it can hold its lock. Returns the descriptor
// that holds it (close-on-exec; closing it drops the lock), or -1 with errno set: EWOULDBLOCK
// when another process holds it.
int hold_file_lock(const std::filesystem::path& path);

} // namespace vantor::util
