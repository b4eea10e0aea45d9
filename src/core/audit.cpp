/*
 * Turns audit events into log lines and appends them to audit.log in the configuration directory.
 * format_audit_line builds one tab-separated line: a UTC time stamp, the event name from
 * audit_event_name, then the escaped subject and detail. try_append_audit makes sure the directory
 * exists, opens the file for appending and writes the line in a single call. append_audit wraps it
 * for callers that carry on whatever happens.
 */
#include "core/audit.hpp"

#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vantor::core {

namespace fs = std::filesystem;

namespace {

// Escapes only characters that could split a field or a line, and doubles the backslash so that
// the result can be read back. A literal backslash-t in the input becomes three characters (\\t),
// while a real tab becomes the two characters \t.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\\':
      out += "\\\\";
      break;
    default:
      out += c;
    }
  }
}

std::string system_message(int error) { return std::generic_category().message(error); }

} // namespace

std::string_view audit_event_name(AuditEvent event) {
  switch (event) {
  case AuditEvent::Login:
    return "LOGIN";
  case AuditEvent::Logout:
    return "LOGOUT";
  case AuditEvent::Switch:
    return "SWITCH";
  case AuditEvent::CredFetch:
    return "CRED_FETCH";
  case AuditEvent::Refresh:
    return "REFRESH";
  case AuditEvent::DaemonStart:
    return "DAEMON_START";
  case AuditEvent::DaemonStop:
    return "DAEMON_STOP";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer.
  // Because the switch has no default, a compiler can flag an enumerator that is left out.
  return "UNKNOWN";
}

std::string format_audit_line(std::chrono::system_clock::time_point when, AuditEvent event,
                              std::string_view subject, std::string_view detail) {
  std::string line =
      util::format_rfc3339_fixed(std::chrono::time_point_cast<std::chrono::nanoseconds>(when), 0);
  line += '\t';
  line += audit_event_name(event);
  line += '\t';
  append_escaped(line, subject);
  line += '\t';
  append_escaped(line, detail);
  line += '\n';
  return line;
}

util::Expected<std::monostate, std::string> try_append_audit(const fs::path& config_dir,
                                                             AuditEvent event,
                                                             std::string_view subject,
                                                             std::string_view detail) {
  // config_dir / "audit.log" has config_dir as its parent, so dir is empty only when config_dir is
  // empty. In that case no directory is created and audit.log is opened relative to the current
  // directory.
  const fs::path path = config_dir / "audit.log";
  const fs::path dir = path.parent_path();
  if (!dir.empty()) {
    try {
      util::create_private_directories(dir);
    } catch (const fs::filesystem_error&) {
      return fmt::format("Failed to create audit log directory: {}", dir.string());
    }
  }
  const std::string line =
      format_audit_line(std::chrono::system_clock::now(), event, subject, detail);
  // O_APPEND places each write at the end of the file, even with several processes appending. The
  // 0600 mode applies only when the file is created, so the fchmod below also sets an existing
  // file to 0600.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fmt::format("Failed to open audit log: {}", path.string());
  }
  ::fchmod(fd, 0600);
  // One write, so that concurrent writers' lines never interleave.
  const ssize_t written = ::write(fd, line.data(), line.size());
  // errno is saved before close, which may overwrite it.
  const int write_error = errno;
  ::close(fd);
  if (written < 0) {
    return system_message(write_error);
  }
  // A partial write leaves a truncated line in the file; it is reported as an error and not
  // retried.
  if (static_cast<std::size_t>(written) != line.size()) {
    return "short write to " + path.string();
  }
  return std::monostate{};
}

void append_audit(const fs::path& config_dir, AuditEvent event, std::string_view subject,
                  std::string_view detail) {
  if (auto appended = try_append_audit(config_dir, event, subject, detail); !appended) {
    util::log::debug("vantor::core::audit", "Failed to write audit log: {}", appended.error());
  }
}

} // namespace vantor::core
