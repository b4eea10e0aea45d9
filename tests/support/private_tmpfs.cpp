/*
 * Sets up a tmpfs that only a holder child can see. The child runs unshare into a private mount
 * namespace, mounts the tmpfs, prints "ready" and sleeps. create waits for that line on a pipe.
 * The test then reaches the mount through /proc/<pid>/root, fills or frees it with a ballast file,
 * and remounts it by entering the holder's namespace with nsenter. Killing the holder in the
 * destructor ends the namespace, and the mount goes with it.
 */
#include "support/private_tmpfs.hpp"

#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace vantor::testing {

namespace fs = std::filesystem;

namespace {

// The holder's first line: "ready" once the tmpfs is mounted, else what failed.
std::string first_line(int fd) {
  std::string text;
  char c = 0;
  pollfd waiting{fd, POLLIN, 0};
  // Each byte waits at most 10 s. Reading stops at a newline, end of stream, an error or 10 s of
  // silence, so a stuck holder cannot hang create.
  while (::poll(&waiting, 1, 10'000) > 0 && ::read(fd, &c, 1) == 1 && c != '\n') {
    text += c;
  }
  return text;
}

} // namespace

std::unique_ptr<PrivateTmpfs> PrivateTmpfs::create(const fs::path& mountpoint, std::size_t bytes,
                                                   std::string& why) {
  fs::create_directories(mountpoint);
  int out[2];
  // O_CLOEXEC shuts the write end on exec, but dup2 gives stdout and stderr copies without the
  // flag, so only those reach the script.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Mode 0700: a directory that others can write is refused as a configuration directory.
  const std::string size = "size=" + std::to_string(bytes) + ",mode=0700";
  // A failure's message is the first line the test reads.
  const std::string script =
      "mount -t tmpfs -o \"$1\" tmpfs \"$2\" || exit 1; echo ready; exec sleep 600";
  // The options and the mountpoint reach the script as $1 and $2 ("sh" fills $0), so the shell
  // never parses their contents.
  std::vector<std::string> args{"unshare", "-m", "--propagation",    "private", "sh", "-c", script,
                                "sh",      size, mountpoint.string()};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    // Standard input comes from /dev/null, so the holder never reads the test's own input.
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    std::vector<char*> argv;
    for (auto& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent's write end must be closed first; otherwise a holder that dies without printing
  // would leave first_line waiting the full 10 s.
  const std::string line = first_line(out[0]);
  ::close(out[0]);
  if (line != "ready") {
    // An empty line means the holder printed nothing before exiting or going silent, as when
    // execvp fails and the child exits with 127.
    why = "no private tmpfs here: " + (line.empty() ? std::string("unshare failed") : line);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return nullptr;
  }
  return std::unique_ptr<PrivateTmpfs>(new PrivateTmpfs(pid, mountpoint));
}

PrivateTmpfs::~PrivateTmpfs() {
  ::kill(holder_, SIGKILL);
  ::waitpid(holder_, nullptr, 0);
}

fs::path PrivateTmpfs::path() const {
  // The mount exists only in the holder's namespace, and /proc/<pid>/root resolves paths there.
  // Example: holder 4242 and mountpoint /tmp/t give /proc/4242/root/tmp/t.
  return fs::path("/proc") / std::to_string(holder_) / "root" / mountpoint_.relative_path();
}

void PrivateTmpfs::fill() const {
  const fs::path ballast = path() / "ballast";
  const int fd = ::open(ballast.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::runtime_error("cannot create " + ballast.string());
  }
  // Big pieces, then single bytes for the last page.
  const std::string block(4096, 'x');
  // The block loop stops at the first short or failed write; single bytes then take the space left
  // over until a write fails.
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, "x", 1) == 1) {
  }
  ::close(fd);
}

void PrivateTmpfs::free_space() const { fs::remove(path() / "ballast"); }

void PrivateTmpfs::set_read_only(bool read_only) const {
  util::ProcessSpec spec;
  // nsenter -m runs mount inside the holder's namespace, where mountpoint_ names the tmpfs; from
  // this process the same path is the plain directory.
  spec.argv = {"nsenter",
               "-t",
               std::to_string(holder_),
               "-m",
               "mount",
               "-o",
               read_only ? "remount,ro" : "remount,rw",
               mountpoint_.string()};
  spec.timeout = std::chrono::seconds(10);
  const util::RunResult run = util::run_process(spec);
  // Both a mount that cannot be started and one that exits unsuccessfully throw, with the start
  // error or mount's stderr in the message.
  if (!run || !run->succeeded()) {
    throw std::runtime_error("cannot remount " + mountpoint_.string() + ": " +
                             (run ? run->err : run.error().message()));
  }
}

} // namespace vantor::testing
