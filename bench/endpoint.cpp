// Load figures for the loopback credential endpoint on its cached path, each beside nginx's.
//
// The endpoint runs in this process on a free 127.0.0.1 port, on --threads serving threads (as in
// the daemon), with a fake plug-in whose credentials are fetched once (the warm-up) and then
// served from the cache. In the same run, nginx with as many worker processes serves the same
// bytes twice: from a file, and from a `return 200`. wrk drives each in turn with persistent
// connections and with "Connection: close", at 64 and 256 connections, in interleaved rounds;
// each round starts with the next server, so that none always runs first or last.
// Prints every run, then the medians beside nginx's with their ratios, resident memory and the
// goals; the figures never make it fail.

#include "core/credential_server.hpp"
#include "core/daemon.hpp"
#include "core/endpoint_threads.hpp"
#include "fakes/fake_plugin.hpp"
#include "median.hpp"
#include "temp_dir.hpp"
#include "util/http_client.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/runtime.hpp"

#include <CLI/CLI.hpp>
#include <arpa/inet.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace vantor;
using namespace std::chrono_literals;
using bench::median;

// Both the endpoint's fake plug-in and nginx get this token and context id. wrk and get_once send
// the token, and every URL ends in the context id.
constexpr std::string_view kToken = "bench-session-token-0123456789abcdef";
constexpr std::string_view kContextId = "123456789012/BenchRole";

// threads and wrk_threads at 0 mean "not given"; main replaces them with shares of the processors.
struct Options {
  unsigned threads = 0;
  unsigned wrk_threads = 0;
  // Each count makes one load per connection mode, so the defaults give four loads.
  std::vector<unsigned> connections = {64, 256};
  unsigned duration_s = 5;
  unsigned rounds = 5;
};

// ---------------------------------------------------------------------------------------------
// Small helpers

// A credential document of the size AWS hands out (the session token is most of it).
std::string make_payload() {
  // Stepping the index by 37, modulo 64, visits every alphabet character before any repeats,
  // because 37 and 64 share no factor. The result is a fixed, varied 1000-character token,
  // identical on every run. For example, i = 0 gives index 11, 'L', and i = 1 gives 48, 'w'.
  std::string token;
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < 1000; ++i) {
    token.push_back(alphabet[(i * 37 + 11) % alphabet.size()]);
  }
  // The doubled braces are fmt escapes for literal JSON braces. Neither the template nor the
  // generated strings hold a single quote, backslash or dollar, which the Nginx constructor
  // rejects.
  return fmt::format(
      R"({{"AccessKeyId":"ASIABENCHMARK0000001","Expiration":"2099-01-01T00:00:00Z",)"
      R"("SecretAccessKey":"{}","Token":"{}"}})",
      std::string(40, 'S'), token);
}

// The PATH directories are tried in order, then /usr/sbin and /sbin, and the first executable
// match wins. An empty PATH entry becomes an empty path, which the check below skips.
std::optional<fs::path> find_program(std::string_view name) {
  std::vector<fs::path> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      dirs.emplace_back(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
  }
  // nginx lives in sbin, which a user's PATH often lacks.
  dirs.emplace_back("/usr/sbin");
  dirs.emplace_back("/sbin");
  for (const auto& dir : dirs) {
    const fs::path candidate = dir / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// Resident set size in MiB; none when the process is gone.
std::optional<double> rss_mib(pid_t pid) {
  // The VmRSS line is in kB, e.g. "VmRSS:    20480 kB" gives 20480 / 1024 = 20.0 MiB. strtod skips
  // the leading blanks and stops at " kB".
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
  }
  return std::nullopt;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  // Scans every numeric /proc entry and keeps those whose parent is `parent`. Only direct children
  // are found, not grandchildren.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{}) {
      continue;
    }
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    // The state field comes right after the closing parenthesis, and the parent pid after it.
    if (rest >> state >> ppid && ppid == parent) {
      children.push_back(pid);
    }
  }
  return children;
}

// A server's master process and its workers together.
std::optional<double> tree_rss_mib(pid_t pid) {
  // None when the master itself is gone. A child that exits between the scan and the read counts
  // as 0.
  auto total = rss_mib(pid);
  if (!total) {
    return std::nullopt;
  }
  for (const pid_t child : children_of(pid)) {
    *total += rss_mib(child).value_or(0.0);
  }
  return total;
}

// User and system CPU time a process has used, in seconds; none when it is gone.
std::optional<double> cpu_seconds(pid_t pid) {
  // /proc/<pid>/stat counts the time of all of the process's threads, so for this process it
  // covers the endpoint's serving threads.
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  // After the command come the state (field 3) and, from field 14 on, utime and stime.
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  // Reads and drops fields 3 to 13, eleven words, so the next two reads are fields 14 and 15.
  for (int i = 3; i <= 13 && rest >> field; ++i) {
  }
  double utime = 0;
  double stime = 0;
  if (!(rest >> utime >> stime)) {
    return std::nullopt;
  }
  // The fields count clock ticks, e.g. 250 ticks at 100 ticks per second is 2.5 s.
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Processes that are gone count as 0 seconds, so a missing server reads as no CPU used.
double tree_cpu_seconds(pid_t pid) {
  double total = cpu_seconds(pid).value_or(0.0);
  for (const pid_t child : children_of(pid)) {
    total += cpu_seconds(child).value_or(0.0);
  }
  return total;
}

// Binding to port 0 lets the kernel pick a free loopback port, and getsockname reads it back. The
// socket is closed before returning, so the port is only free as of that moment.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// A connect that succeeds means something is listening on the port; the Nginx constructor polls
// this until both of its ports answer.
bool port_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok =
      fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) {
    ::close(fd);
  }
  return ok;
}

// A file that cannot be opened gives an empty string; the nginx error log is read this way when
// start-up fails.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the missing parent directories, replaces any old content, and throws if the bytes cannot
// be flushed.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

// ---------------------------------------------------------------------------------------------
// wrk

struct Figures {
  // p50_us and p99_us are -1 when wrk's value could not be parsed; fmt_ms prints those as "?".
  double requests_per_s = 0;
  double p50_us = 0;
  double p99_us = 0;
  long requests = 0;
  long non_2xx = 0;
  long socket_errors = 0;
  // Server CPU time (user and system) per answered request, in microseconds.
  double cpu_us_per_request = 0;
};

// "68.00us", "1.23ms", "2.00s", "1.00m" in microseconds.
std::optional<double> parse_latency(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{}) {
    return std::nullopt;
  }
  const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  static const std::map<std::string_view, double> scale = {
      {"us", 1.0}, {"ms", 1e3}, {"s", 1e6}, {"m", 60e6}, {"h", 3600e6}};
  const auto found = scale.find(unit);
  if (found == scale.end()) {
    return std::nullopt;
  }
  return value * found->second;
}

// The figures of `wrk --latency`; none when the summary line is missing.
std::optional<Figures> parse_wrk(const std::string& out) {
  Figures figures;
  bool have_rate = false;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "Requests/sec:") {
      have_rate = static_cast<bool>(words >> figures.requests_per_s);
    } else if (first == "50%" || first == "99%") {
      std::string value;
      words >> value;
      (first == "50%" ? figures.p50_us : figures.p99_us) = parse_latency(value).value_or(-1);
    } else if (line.find("requests in") != std::string::npos) {
      figures.requests = std::strtol(first.c_str(), nullptr, 10);
    } else if (first == "Non-2xx") {
      // The count is the number after the line's last blank.
      figures.non_2xx = std::strtol(line.c_str() + line.rfind(' '), nullptr, 10);
    } else if (first == "Socket") {
      // "Socket errors: connect 0, read 0, write 0, timeout 0"
      std::string word;
      // Adds up every word that starts with a digit, e.g. "connect 0, read 3, write 0, timeout 2"
      // gives 5; strtol stops at each comma.
      while (words >> word) {
        if (!word.empty() && std::isdigit(static_cast<unsigned char>(word[0]))) {
          figures.socket_errors += std::strtol(word.c_str(), nullptr, 10);
        }
      }
    }
  }
  if (!have_rate) {
    return std::nullopt;
  }
  return figures;
}

enum class Connection { KeepAlive, Close };

std::string_view name_of(Connection mode) {
  return mode == Connection::KeepAlive ? "keep-alive" : "close";
}

// wrk gets no more threads than connections, e.g. 12 wrk threads at 8 connections run as 8. The 30
// s added to the timeout gives wrk time to start and report. A failed start, a failed exit or a
// missing summary throws.
Figures run_wrk(const fs::path& wrk, const Options& options, const std::string& url,
                Connection mode, unsigned connections) {
  util::ProcessSpec spec;
  spec.argv = {wrk.string(),
               "-t",
               std::to_string(std::min(options.wrk_threads, connections)),
               "-c",
               std::to_string(connections),
               "-d",
               std::to_string(options.duration_s) + "s",
               "--latency",
               "-H",
               fmt::format("Authorization: Bearer {}", kToken)};
  if (mode == Connection::Close) {
    spec.argv.insert(spec.argv.end(), {"-H", "Connection: close"});
  }
  spec.argv.push_back(url);
  spec.timeout = std::chrono::seconds(options.duration_s + 30);
  auto run = util::run_process(spec);
  if (!run) {
    throw std::runtime_error("cannot run wrk: " + run.error().message());
  }
  auto figures = parse_wrk(run->out);
  if (!run->succeeded() || !figures) {
    throw std::runtime_error("wrk failed:\n" + run->out + run->err);
  }
  return *figures;
}

// ---------------------------------------------------------------------------------------------
// The endpoint, in process

asio::awaitable<int> get_once(std::string url, std::string* body) {
  util::HttpRequest request;
  request.url = std::move(url);
  request.headers.push_back({"Authorization", fmt::format("Bearer {}", kToken)});
  util::HttpLimits limits;
  limits.connect_timeout = 5s;
  limits.total_timeout = 10s;
  auto call = util::http_request(std::move(request), limits);
  auto result = co_await std::move(call);
  if (!result) {
    *body = result.error().message;
    co_return -1;
  }
  *body = std::move(result.value().body);
  co_return static_cast<int>(result.value().status);
}

// plugin is kept so its fetch count can be read after the runs. state and threads keep the server
// running for as long as the Endpoint lives.
struct Endpoint {
  std::shared_ptr<testing::FakePlugin> plugin;
  std::shared_ptr<core::DaemonState> state;
  std::unique_ptr<core::EndpointThreads> threads;
  std::uint16_t port = 0;
};

// The endpoint as the daemon runs it: its own serving threads, the shared calls on `runtime`.
Endpoint start_endpoint(util::Runtime& runtime, unsigned threads, const fs::path& config_dir,
                        const std::string& payload) {
  // The fake has one set of credentials pushed to it, and the provider's cache starts empty, so
  // the first request has to fetch through the plug-in.
  const plugin::Timestamp now = plugin::now_utc();
  testing::FakePluginOptions plugin_options;
  plugin_options.endpoint.auth = plugin::BearerToken{std::string(kToken)};
  auto fake = std::make_shared<testing::FakePlugin>(plugin_options);
  fake->push_credentials(
      testing::fake_credentials(std::string(kContextId), payload, now + std::chrono::hours(12)));

  // A context list of a size users have, the benchmarked one among them.
  std::vector<plugin::Context> contexts;
  // Forty extra contexts, e.g. i = 7 gives "100000000007/Role1", with the benchmarked one added
  // last.
  for (int i = 0; i < 40; ++i) {
    contexts.push_back(testing::fake_context(fmt::format("1000000000{:02}/Role{}", i, i % 3)));
  }
  contexts.push_back(testing::fake_context(std::string(kContextId)));

  core::ProviderState provider;
  provider.contexts = std::make_shared<const std::vector<plugin::Context>>(std::move(contexts));
  // The tokens expire 8 hours and 90 days from now, well past any run.
  provider.tokens = testing::fake_tokens("access", now + std::chrono::hours(8),
                                         now + std::chrono::hours(24 * 90));
  provider.status = core::SessionStatus::active();

  plugin::PluginRegistry registry;
  registry.register_provider(fake);
  std::map<std::string, core::ProviderState> states;
  // The provider state is keyed by the fake's id, the same id the CredentialEndpoint below is
  // built with.
  states.emplace(std::string(fake->id()), std::move(provider));
  fs::create_directories(config_dir);

  auto state = core::DaemonState::create(
      runtime.io().get_executor(),
      core::DaemonStateInit{core::Config{}, std::move(registry), std::move(states), config_dir,
                            core::DaemonLimits{}, core::UtcClock{}});
  auto serving = std::make_unique<core::EndpointThreads>(threads);
  // Port 0 lets the system pick the port, and listeners.port() reports the one chosen for the
  // URLs.
  auto listeners = core::bind_credential_listeners(0, serving->size());
  const std::uint16_t port = listeners.port();
  const plugin::EndpointSpec spec = fake->endpoint_spec();
  auto endpoint = std::make_shared<const core::CredentialEndpoint>(
      core::CredentialEndpoint{std::string(fake->id()), spec.path, spec.auth});
  // The connection budget is sized for a limit of 1 << 16 = 65536 descriptors.
  serving->serve(std::move(listeners), endpoint, state,
                 std::make_shared<core::ConnectionBudget>(
                     core::ConnectionBudget::for_descriptor_limit(1 << 16)));
  return Endpoint{fake, state, std::move(serving), port};
}

// ---------------------------------------------------------------------------------------------
// nginx, as a child with its own prefix

class Nginx {
public:
  // Both ports are chosen before nginx starts, and the config is written with them.
  Nginx(const fs::path& program, const fs::path& prefix, unsigned workers,
        const std::string& payload)
      : prefix_(prefix), port_(free_port()), return_port_(free_port()) {
    // The payload is written between single quotes in `return 200 '...'`, where a quote, a
    // backslash or a dollar would end the string, escape a character or start a variable.
    if (payload.find_first_of("'\\$") != std::string::npos) {
      throw std::runtime_error("the payload cannot be written into nginx.conf as it is");
    }
    // With root set to www, the URL /credentials/<context id> maps to this file. The context id
    // holds a '/', so it becomes a subdirectory, which write_text creates.
    write_text(prefix_ / "www" / "credentials" / kContextId, payload);
    fs::create_directories(prefix_ / "tmp");
    std::string user_line;
    // Taken only when running as root.
    if (::geteuid() == 0) {
      // Workers would otherwise switch to an unprivileged account that cannot read the prefix.
      const passwd* user = ::getpwuid(::geteuid());
      const group* primary = ::getgrgid(::getegid());
      if (user && primary) {
        user_line = fmt::format("user {} {};", user->pw_name, primary->gr_name);
      }
    }
    const std::string p = prefix_.string();
    // "daemon off" keeps nginx in the foreground, so run_process waits on it and the future ends
    // when it exits. Temporary paths, pid file and log all sit under the prefix. The large
    // keepalive_requests keeps nginx from closing keep-alive connections during a run, and the
    // empty types block makes every answer application/json.
    write_text(prefix_ / "nginx.conf",
               fmt::format(R"(daemon off;
master_process on;
worker_processes {workers};
pid {p}/nginx.pid;
error_log {p}/error.log warn;
{user}
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 65;
  keepalive_requests 1000000;
  open_file_cache max=64;
  types {{ }}
  default_type application/json;
  client_body_temp_path {p}/tmp/body;
  proxy_temp_path {p}/tmp/proxy;
  fastcgi_temp_path {p}/tmp/fastcgi;
  uwsgi_temp_path {p}/tmp/uwsgi;
  scgi_temp_path {p}/tmp/scgi;
  server {{
    listen 127.0.0.1:{port};
    root {p}/www;
  }}
  server {{
    listen 127.0.0.1:{return_port};
    location / {{ return 200 '{payload}'; }}
  }}
}}
)",
                           fmt::arg("workers", workers), fmt::arg("p", p),
                           fmt::arg("user", user_line), fmt::arg("port", port_),
                           fmt::arg("return_port", return_port_), fmt::arg("payload", payload)));

    util::ProcessSpec spec;
    spec.argv = {program.string(), "-p", p, "-c", p + "/nginx.conf", "-e", p + "/error.log"};
    spec.stdout_mode = util::Output::Null;
    // A backstop only: stop() ends it long before.
    spec.timeout = std::chrono::hours(2);
    // run_process blocks until nginx exits, so it runs on its own thread, and run_ becomes ready
    // once nginx is gone.
    run_ = std::async(std::launch::async, [spec] { return util::run_process(spec); });

    // Polls both ports every 20 ms for up to 10 s. An early exit or the deadline stops nginx and
    // throws with its error log.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!port_accepts(port_) || !port_accepts(return_port_)) {
      if (run_.wait_for(0s) == std::future_status::ready ||
          std::chrono::steady_clock::now() > deadline) {
        stop();
        throw std::runtime_error("nginx did not start:\n" + read_text(prefix_ / "error.log"));
      }
      std::this_thread::sleep_for(20ms);
    }
    // The master writes this pid file once it is running. stop() and the RSS and CPU figures use
    // the pid.
    const std::string pid_text = read_text(prefix_ / "nginx.pid");
    pid_ = static_cast<pid_t>(std::strtol(pid_text.c_str(), nullptr, 10));
  }
  ~Nginx() { stop(); }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // Serving the document from a file.
  std::uint16_t port() const { return port_; }
  // Answering the same bytes with `return 200`.
  std::uint16_t return_port() const { return return_port_; }
  pid_t pid() const { return pid_; }

  // Does nothing once stopped, so the destructor after an explicit stop() is harmless. It sends
  // SIGTERM, waits up to 10 s, then SIGKILL, and with no pid it only waits for run_ to finish.
  void stop() {
    if (!run_.valid()) {
      return;
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (run_.wait_for(10s) != std::future_status::ready) {
        ::kill(pid_, SIGKILL);
      }
    }
    run_.wait();
    run_ = {};
    pid_ = 0;
  }

private:
  fs::path prefix_;
  std::uint16_t port_;
  std::uint16_t return_port_;
  pid_t pid_ = 0;
  std::future<util::RunResult> run_;
};

// ---------------------------------------------------------------------------------------------
// The run

enum class Server { Endpoint, Nginx, NginxReturn };
// The order in which round 1 visits the servers; later rounds rotate it.
constexpr Server kServers[] = {Server::Endpoint, Server::Nginx, Server::NginxReturn};

std::string_view name_of(Server server) {
  switch (server) {
  case Server::Endpoint:
    return "endpoint";
  case Server::Nginx:
    return "nginx";
  case Server::NginxReturn:
    return "nginx-ret";
  }
  return "?";
}

struct Load {
  Connection mode;
  unsigned connections;
  std::string label() const { return fmt::format("{} {}", name_of(mode), connections); }
};

struct Row {
  unsigned round;
  Server server;
  Load load;
  Figures figures;
};

// A negative value stands for a latency wrk's output could not give.
std::string fmt_ms(double us) { return us < 0 ? "?" : fmt::format("{:.3f} ms", us / 1000.0); }

std::string fmt_mib(const std::optional<double>& mib) {
  return mib ? fmt::format("{:.1f} MiB", *mib) : "?";
}

// The median of one figure over the rounds of one server under one load.
double median_of(const std::vector<Row>& rows, Server server, const Load& load,
                 double Figures::*figure) {
  std::vector<double> values;
  for (const auto& row : rows) {
    if (row.server == server && row.load.mode == load.mode &&
        row.load.connections == load.connections) {
      values.push_back(row.figures.*figure);
    }
  }
  return median(std::move(values));
}

// A counterpart of 0 gives a ratio of 0, which shows as a missed rate goal rather than a division
// by zero.
double ratio(double ours, double theirs) { return theirs > 0 ? ours / theirs : 0; }

std::string_view verdict(bool met) { return met ? "met" : "missed"; }

int run(const Options& options) {
  const auto wrk = find_program("wrk");
  const auto nginx_program = find_program("nginx");
  if (!wrk || !nginx_program) {
    std::cerr << "The benchmark needs wrk and nginx (Debian packages wrk and nginx; "
                 "`make bench` installs them).\n";
    return 1;
  }

  // The daemon's own logging, so that the cost of its filter checks is part of the figures.
  util::log::init(util::log::Filter::defaults(), util::log::Color::Off);

  bench::TempDir temp;
  const std::string payload = make_payload();
  // The daemon's runtime, which runs the plug-in calls; the serving threads are the endpoint's.
  util::Runtime runtime(1);
  Endpoint endpoint = start_endpoint(runtime, options.threads, temp.path / "config", payload);
  const std::string daemon_url =
      fmt::format("http://127.0.0.1:{}/credentials/{}", endpoint.port, kContextId);

  // Warm-up: the first request fetches through the plug-in, the second must come from the cache.
  for (int i = 0; i < 2; ++i) {
    std::string body;
    const int status = runtime.block_on(get_once(daemon_url, &body));
    if (status != 200 || body != payload) {
      std::cerr << "Warm-up request answered " << status << ": " << body << "\n";
      return 1;
    }
  }
  // Compared with the count after the runs: equal counts mean every timed request came from the
  // cache.
  const int fetches_after_warmup = endpoint.plugin->calls(testing::FakePlugin::Op::GetCredentials);
  std::this_thread::sleep_for(200ms);
  // Measured after a 200 ms pause, before nginx starts and before any load.
  const auto idle_rss = rss_mib(::getpid());

  // nginx is started after the endpoint's warm-up, with as many workers as the endpoint has
  // serving threads.
  Nginx nginx(*nginx_program, temp.path / "nginx", options.threads, payload);
  auto url_of = [&](Server server) {
    switch (server) {
    case Server::Endpoint:
      return daemon_url;
    case Server::Nginx:
      return fmt::format("http://127.0.0.1:{}/credentials/{}", nginx.port(), kContextId);
    case Server::NginxReturn:
      return fmt::format("http://127.0.0.1:{}/credentials/{}", nginx.return_port(), kContextId);
    }
    return std::string();
  };
  const auto nginx_idle_rss = tree_rss_mib(nginx.pid());

  // All keep-alive loads first, then all close loads; the defaults give keep-alive 64, keep-alive
  // 256, close 64 and close 256.
  std::vector<Load> loads;
  for (const Connection mode : {Connection::KeepAlive, Connection::Close}) {
    for (const unsigned connections : options.connections) {
      loads.push_back(Load{mode, connections});
    }
  }

  fmt::print("Credential endpoint (cached path) beside nginx serving the same {} bytes from a file "
             "(nginx) and with `return 200` (nginx-ret), loopback\n",
             payload.size());
  fmt::print("server threads: {} (endpoint threads = nginx worker_processes); wrk: {} threads, "
             "{} s per run; {} rounds, interleaved\n\n",
             options.threads, options.wrk_threads, options.duration_s, options.rounds);
  fmt::print("{:>5}  {:<9}  {:<15}  {:>11}  {:>10}  {:>10}  {:>10}  {:>8}  {:>7}  {:>10}\n",
             "round", "server", "load", "req/s", "p50", "p99", "requests", "non-2xx", "errors",
             "cpu us/req");
  // Flushing after each line makes progress show during runs that can take minutes, even when the
  // output is piped.
  std::fflush(stdout);

  std::vector<Row> rows;
  std::vector<std::optional<double>> daemon_rss;
  for (unsigned round = 1; round <= options.rounds; ++round) {
    for (const Load& load : loads) {
      for (std::size_t turn = 0; turn < std::size(kServers); ++turn) {
        // Rotating the start makes round 1 begin with the endpoint, round 2 with nginx, round 3
        // with nginx-ret, and round 4 with the endpoint again; e.g. round 2, turn 0 gives index (0
        // + 1) % 3 = 1, nginx.
        const Server server = kServers[(turn + round - 1) % std::size(kServers)];
        const bool is_nginx = server != Server::Endpoint;
        // For the endpoint the whole of this process is measured, including the threads serving
        // it. For nginx, the master and its workers are.
        const pid_t server_pid = is_nginx ? nginx.pid() : ::getpid();
        const double cpu_before = tree_cpu_seconds(server_pid);
        Figures figures = run_wrk(*wrk, options, url_of(server), load.mode, load.connections);
        const double cpu_used = tree_cpu_seconds(server_pid) - cpu_before;
        // E.g. 2.5 s of CPU over 500000 requests gives 5.0 µs per request; a run with no requests
        // gives 0.
        figures.cpu_us_per_request =
            figures.requests > 0 ? cpu_used * 1e6 / static_cast<double>(figures.requests) : 0;
        rows.push_back(Row{round, server, load, figures});
        fmt::print(
            "{:>5}  {:<9}  {:<15}  {:>11.1f}  {:>10}  {:>10}  {:>10}  {:>8}  {:>7}  {:>10.1f}\n",
            round, name_of(server), load.label(), figures.requests_per_s, fmt_ms(figures.p50_us),
            fmt_ms(figures.p99_us), figures.requests, figures.non_2xx, figures.socket_errors,
            figures.cpu_us_per_request);
        std::fflush(stdout);
      }
    }
    // This process's RSS is recorded after each round, so growth can be judged from round to
    // round.
    daemon_rss.push_back(rss_mib(::getpid()));
  }
  // Read before stop(), while the nginx processes still exist.
  const auto nginx_rss = tree_rss_mib(nginx.pid());
  nginx.stop();
  const int fetches_after_runs = endpoint.plugin->calls(testing::FakePlugin::Op::GetCredentials);

  fmt::print("\nMedians over the rounds; ratio = endpoint / nginx (req/s: higher is better; "
             "p99 and cpu: lower is better)\n");
  fmt::print("{:<15}  {:>10} {:>10} {:>6}  {:>10} {:>6}  {:>10} {:>10} {:>6}  {:>7} {:>7} {:>6}\n",
             "load", "req/s", "nginx", "ratio", "nginx-ret", "ratio", "p99", "nginx", "ratio",
             "cpu us", "nginx", "ratio");
  // The rate trackers start high and keep each load's lowest ratio; the p99 tracker starts at 0
  // and keeps the highest. The goals below then judge the worst load.
  double worst_rate = 1e9;
  double worst_return = 1e9;
  double worst_p99 = 0;
  for (const Load& load : loads) {
    const double rate = median_of(rows, Server::Endpoint, load, &Figures::requests_per_s);
    const double nginx_rate = median_of(rows, Server::Nginx, load, &Figures::requests_per_s);
    const double return_rate = median_of(rows, Server::NginxReturn, load, &Figures::requests_per_s);
    const double p99 = median_of(rows, Server::Endpoint, load, &Figures::p99_us);
    const double nginx_p99 = median_of(rows, Server::Nginx, load, &Figures::p99_us);
    const double cpu = median_of(rows, Server::Endpoint, load, &Figures::cpu_us_per_request);
    const double nginx_cpu = median_of(rows, Server::Nginx, load, &Figures::cpu_us_per_request);
    worst_rate = std::min(worst_rate, ratio(rate, nginx_rate));
    worst_return = std::min(worst_return, ratio(rate, return_rate));
    worst_p99 = std::max(worst_p99, ratio(p99, nginx_p99));
    fmt::print("{:<15}  {:>10.0f} {:>10.0f} {:>6.2f}  {:>10.0f} {:>6.2f}  {:>10} {:>10} {:>6.2f}  "
               "{:>7.1f} {:>7.1f} {:>6.2f}\n",
               load.label(), rate, nginx_rate, ratio(rate, nginx_rate), return_rate,
               ratio(rate, return_rate), fmt_ms(p99), fmt_ms(nginx_p99), ratio(p99, nginx_p99), cpu,
               nginx_cpu, ratio(cpu, nginx_cpu));
  }
  long endpoint_errors = 0;
  long nginx_errors = 0;
  long endpoint_non_2xx = 0;
  for (const auto& row : rows) {
    (row.server == Server::Endpoint ? endpoint_errors : nginx_errors) += row.figures.socket_errors;
    if (row.server == Server::Endpoint) {
      endpoint_non_2xx += row.figures.non_2xx;
    }
  }

  fmt::print("\nResident memory       idle        ");
  for (unsigned round = 1; round <= options.rounds; ++round) {
    fmt::print("after {:<2}    ", round);
  }
  fmt::print("\n  endpoint process    {:<10}  ", fmt_mib(idle_rss));
  for (const auto& rss : daemon_rss) {
    fmt::print("{:<10}  ", fmt_mib(rss));
  }
  fmt::print("\n  nginx (all procs)   {:<10}  after the runs {}\n", fmt_mib(nginx_idle_rss),
             fmt_mib(nginx_rss));
  fmt::print("\nSocket errors: endpoint {}, nginx {}; endpoint non-2xx answers: {}\n",
             endpoint_errors, nginx_errors, endpoint_non_2xx);
  fmt::print("Plug-in fetches: {} at warm-up, {} after the runs (the runs used the cache only "
             "when equal)\n",
             fetches_after_warmup, fetches_after_runs);

  // Falls back to the idle figure when there were no rounds.
  const std::optional<double> last_rss = daemon_rss.empty() ? idle_rss : daemon_rss.back();
  // The change from the first round's RSS to the last, e.g. 9.8 to 10.1 MiB gives +0.3, which
  // meets the 0.5 MiB goal. With fewer than two rounds, or a missing reading, it is 0.
  const double growth = (daemon_rss.size() >= 2 && daemon_rss.front() && daemon_rss.back())
                            ? *daemon_rss.back() - *daemon_rss.front()
                            : 0.0;

  fmt::print("\nGoals (figures only; nothing here fails a build):\n");
  fmt::print("  req/s at least 1.00x nginx, every load      worst {:.2f}x ({})\n", worst_rate,
             verdict(worst_rate >= 1.0));
  fmt::print("  req/s at least 0.90x nginx return 200       worst {:.2f}x ({})\n", worst_return,
             verdict(worst_return >= 0.9));
  fmt::print("  p99 at most 1.25x nginx, every load         worst {:.2f}x ({})\n", worst_p99,
             verdict(worst_p99 <= 1.25));
  fmt::print("  RSS under 16 MiB                            after the last round {} ({})\n",
             fmt_mib(last_rss), verdict(last_rss && *last_rss < 16.0));
  fmt::print("  no growth across rounds                     round 1 to round {}: {:+.1f} MiB "
             "({})\n",
             options.rounds, growth, verdict(growth < 0.5));
  // This goal also fails on non-2xx answers from the endpoint, not only on socket errors.
  fmt::print("  no socket errors                            {} ({})\n", endpoint_errors,
             verdict(endpoint_errors == 0 && endpoint_non_2xx == 0));
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  Options options;
  // hardware_concurrency may report 0, hence the floor of 1.
  const unsigned processors = std::max(1U, std::thread::hardware_concurrency());
  CLI::App app{"Load figures for the credential endpoint's cached path, next to nginx."};
  app.add_option("--threads", options.threads,
                 "Endpoint serving threads and nginx worker processes (default: a quarter of "
                 "the processors)");
  app.add_option("--wrk-threads", options.wrk_threads,
                 "wrk threads (default: the other processors)");
  app.add_option("--connections", options.connections, "Open connections, one load each")
      ->check(CLI::PositiveNumber);
  app.add_option("--duration", options.duration_s, "Seconds per run")->check(CLI::PositiveNumber);
  app.add_option("--rounds", options.rounds, "Repetitions of the whole set")
      ->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);
  // wrk needs more processors than the server it drives: opening and closing connections costs
  // the client side more than answering them (the loopback's handshake and TIME_WAIT work runs
  // in wrk's context). With half the processors each, wrk is the limit under "Connection: close"
  // and the figures measure it rather than the servers; a quarter leaves the servers the limit.
  if (options.threads == 0) {
    // E.g. 16 processors give the servers 4 threads and wrk 12. With 2 processors the servers get
    // max(1, 0) = 1.
    options.threads = std::max(1U, processors / 4);
  }
  if (options.wrk_threads == 0) {
    // When the servers take every processor or more, wrk still gets one thread.
    options.wrk_threads =
        std::max(1U, processors > options.threads ? processors - options.threads : 1U);
  }
  try {
    return run(options);
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}
