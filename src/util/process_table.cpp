/*
 * Describes processes from /proc/<pid>/stat, status, cmdline, environ and the cwd link, without
 * running any program. The parsers take text, so they work without a live process.
 * read_process_info combines stat and status. find_processes scans the numeric entries of /proc,
 * matching each command line first and then the effective uid. Unreadable entries give none, since
 * read_quietly turns a FileReadError into none.
 */
#include "util/process_table.hpp"

#include "util/fs.hpp"

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <memory>

namespace vantor::util {

namespace fs = std::filesystem;

namespace {

fs::path proc_entry(pid_t pid, std::string_view name) {
  return fs::path("/proc") / std::to_string(pid) / name;
}

std::optional<std::string> read_quietly(const fs::path& path) {
  try {
    return read_file_if_exists(path);
  } catch (const FileReadError&) {
    return std::nullopt;
  }
}

// Accepts only text that is wholly a number: "12" parses, while "12a", "" and "-" do not.
template <class T> std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// The next field separated by spaces or tabs; empty at the end.
std::string_view next_field(std::string_view& rest) {
  constexpr std::string_view kBlanks = " \t";
  const auto start = rest.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  const auto end = std::min(rest.find_first_of(kBlanks), rest.size());
  const std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end);
  return field;
}

// What follows "<key>:" on the line of the status text that starts with it; none without one.
std::optional<std::string_view> status_line(std::string_view status, std::string_view key) {
  std::size_t at = 0;
  while (at < status.size()) {
    const auto end = std::min(status.find('\n', at), status.size());
    const std::string_view line = status.substr(at, end - at);
    // The size check guards line[key.size()], and the colon test rejects longer keys: "Uid" does
    // not match a "Uids:" line. The text returned keeps its leading blanks.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      return line.substr(key.size() + 1);
    }
    at = end + 1;
  }
  return std::nullopt;
}

} // namespace

std::optional<ProcessInfo> parse_proc_stat(std::string_view text) {
  // The first '(' and the last ')' bound the name, so "12 (a) b) S ..." gives the name "a) b".
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  ProcessInfo info;
  info.name = std::string(text.substr(open + 1, close - open - 1));
  std::string_view rest = text.substr(close + 1);
  const std::string_view state = next_field(rest);
  if (state.size() != 1) {
    return std::nullopt;
  }
  info.state = state.front();
  // The flags are the 9th field of the line, the 6th after the state; the start time is the
  // 22nd, the 19th after the state.
  std::string_view field;
  // A line that runs out of fields leaves field empty, and the start time then fails to parse,
  // rejecting the line. Flags that cannot be parsed stay 0.
  for (int i = 0; i < 19; ++i) {
    field = next_field(rest);
    if (i == 5) {
      if (const auto flags = parse_number<std::uint32_t>(field)) {
        info.flags = *flags;
      }
    }
  }
  // The last line of the file ends in a line feed.
  if (!field.empty() && field.back() == '\n') {
    field.remove_suffix(1);
  }
  const auto start_time = parse_number<std::uint64_t>(field);
  if (!start_time) {
    return std::nullopt;
  }
  info.start_time = *start_time;
  return info;
}

bool ProcessInfo::exiting() const {
  constexpr std::uint32_t kExiting = 0x4;    // PF_EXITING
  constexpr std::uint32_t kDumpCore = 0x200; // PF_DUMPCORE
  // The bit for SIGKILL in the pending mask, which keeps signal n at bit n - 1.
  constexpr std::uint64_t kKill = std::uint64_t{1} << (SIGKILL - 1);
  return ended() || (flags & (kExiting | kDumpCore)) != 0 || (shared_pending & kKill) != 0;
}

std::optional<uid_t> parse_effective_uid(std::string_view status) {
  auto line = status_line(status, "Uid");
  if (!line) {
    return std::nullopt;
  }
  // Real, effective, saved and file-system ids.
  next_field(*line);
  return parse_number<uid_t>(next_field(*line));
}

void parse_status_extras(std::string_view status, ProcessInfo& info) {
  if (auto line = status_line(status, "Threads")) {
    if (const auto threads = parse_number<std::uint32_t>(next_field(*line))) {
      info.threads = *threads;
    }
  }
  if (auto line = status_line(status, "ShdPnd")) {
    const std::string_view hex = next_field(*line);
    std::uint64_t mask = 0;
    // The mask is written in hexadecimal without a prefix.
    const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), mask, 16);
    if (error == std::errc() && end == hex.data() + hex.size() && !hex.empty()) {
      info.shared_pending = mask;
    }
  }
}

std::optional<ProcessInfo> read_process_info(pid_t pid) {
  if (pid <= 0) {
    return std::nullopt;
  }
  const auto stat = read_quietly(proc_entry(pid, "stat"));
  const auto status = read_quietly(proc_entry(pid, "status"));
  // Both files are needed; a process that ends between the two reads gives none.
  if (!stat || !status) {
    return std::nullopt;
  }
  auto info = parse_proc_stat(*stat);
  const auto uid = parse_effective_uid(*status);
  if (!info || !uid) {
    return std::nullopt;
  }
  info->effective_uid = *uid;
  parse_status_extras(*status, *info);
  return info;
}

std::optional<std::string> process_command_line(pid_t pid) {
  auto cmdline = read_quietly(proc_entry(pid, "cmdline"));
  if (!cmdline || cmdline->empty()) {
    return std::nullopt;
  }
  // Arguments end in NUL bytes; joined by spaces they read as a shell would show them.
  if (cmdline->back() == '\0') {
    cmdline->pop_back();
  }
  std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
  return cmdline;
}

std::vector<pid_t> find_processes(std::string_view pattern, uid_t uid) {
  std::vector<pid_t> found;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) {
    return found;
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    // Only numeric names count; other entries in /proc fail to parse and are skipped.
    const auto pid = parse_number<pid_t>(entry->d_name);
    if (!pid || *pid <= 0) {
      continue;
    }
    const auto cmdline = process_command_line(*pid);
    if (!cmdline || cmdline->find(pattern) == std::string::npos) {
      continue;
    }
    // The process may have ended after its command line was read; then status is missing and the
    // process is skipped.
    const auto status = read_quietly(proc_entry(*pid, "status"));
    if (status && parse_effective_uid(*status) == uid) {
      found.push_back(*pid);
    }
  }
  // readdir gives no order, so the ids are sorted.
  std::sort(found.begin(), found.end());
  return found;
}

std::optional<std::vector<std::string>> process_environment(pid_t pid) {
  const auto text = read_quietly(proc_entry(pid, "environ"));
  if (!text) {
    return std::nullopt;
  }
  std::vector<std::string> entries;
  std::string_view rest = *text;
  while (!rest.empty()) {
    // Empty pieces are skipped, so a trailing NUL adds no empty entry.
    const auto end = std::min(rest.find('\0'), rest.size());
    if (end > 0) {
      entries.emplace_back(rest.substr(0, end));
    }
    // The min covers a last entry that has no NUL after it.
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return entries;
}

std::optional<fs::path> process_cwd(pid_t pid) {
  std::error_code ec;
  // Fails when the process is gone or its link may not be read, which gives none.
  fs::path cwd = fs::read_symlink(proc_entry(pid, "cwd"), ec);
  if (ec) {
    return std::nullopt;
  }
  return cwd;
}

} // namespace vantor::util
