// What the ways of starting a child share (util/process.cpp, util/group_guard.cpp,
// util/spawn_detached.cpp): the program's lookup on PATH, descriptors kept clear of the standard
// streams, the signals a child gets back, reaping. Not for use outside them.
#pragma once

#include "util/fd.hpp"
#include "util/process.hpp"

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantor::util {

// The signals whose disposition this program may set to "ignore": `exec` ignores SIGINT and
// SIGQUIT while its child runs, and libraries may ignore SIGPIPE. Caught signals fall back to the
// default at exec by themselves. Every other disposition is the one we were started with and
// passes on untouched (so `nohup` still works through us).
inline constexpr int kSignalsWeChange[] = {SIGINT, SIGQUIT, SIGPIPE};

// Those of kSignalsWeChange that a child gets back to the default: the ones that were not
// already ignored when this process started (a job started in the background keeps its ignored
// SIGINT in its children). Taken before main() runs, so before anything of ours changed a
// disposition.
const sigset_t& signals_to_reset();

SpawnError start_error(int error_number);

// Keeps our own descriptors clear of 0-2, so that setting up the child's standard streams can
// never overwrite one of them (possible when we were started with a standard stream closed).
int above_stdio(int fd);

Fd open_null();

// A close-on-exec pipe, both ends above 0-2; false, with errno set, when it cannot be made.
bool make_pipe(Fd& read_end, Fd& write_end);

// The file to execute for argv[0], searched in the folders of PATH (path_entries): the child's
// PATH when `env` replaces the environment.
Spawned<std::string> resolve_program(const std::string& name,
                                     const std::optional<std::vector<std::string>>& env);

// argv or envp for exec: pointers into `strings`, then a null.
std::vector<char*> c_strings(const std::vector<std::string>& strings);

// waitpid, again after an interruption.
pid_t wait_blocking(pid_t pid, int& status);

// Writes to a child's pipe without letting a child that stops reading raise SIGPIPE in our
// process.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size);

// The token of the CancelScope active on this thread; null when none is.
std::shared_ptr<ProcessCancel> current_process_cancel();

} // namespace vantor::util
