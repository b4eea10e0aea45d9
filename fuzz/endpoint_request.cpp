#include "targets.hpp"

#include "core/agent_allowlist.hpp"
#include "daemon_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor::fuzz {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSessionToken = "session-token";
constexpr std::string_view kAdmin = "111111111111/Admin";
constexpr std::string_view kDev = "222222222222/Dev";
constexpr std::string_view kOps = "333333333333/Ops";

// The context whose cached credentials a body is; none for any other body.
std::optional<std::string_view> served_context(std::string_view body) {
  if (body == R"({"k":1})") {
    return kAdmin;
  }
  if (body == R"({"k":2})") {
    return kDev;
  }
  return std::nullopt;
}

// What the allow-list holds: the file is only ever written here.
std::set<std::string>& allowed() {
  static std::set<std::string> ids;
  return ids;
}

void set_allowed(std::set<std::string> ids) {
  core::save_agent_allowlist(daemon_fixture().config_dir, ids);
  allowed() = std::move(ids);
}

// An agent's answer may only ever be for an approved context.
void check_agent_answer(unsigned status, std::optional<std::string_view> context) {
  if (status == 200 && (!context || !allowed().contains(std::string(*context)))) {
    __builtin_trap();
  }
}

// One request handed to the whole handling: the target up to the first line feed, the header
// after it. "agent-token" in the header stands for the agent's token.
void handle_one(std::string_view data) {
  DaemonFixture& fixture = daemon_fixture();
  core::EndpointRequest request;
  const std::size_t split = data.find('\n');
  request.target = std::string(data.substr(0, split));
  bool agent = false;
  if (split != std::string_view::npos) {
    std::string header(data.substr(split + 1));
    if (const auto at = header.find("agent-token"); at != std::string::npos) {
      header.replace(at, 11, fixture.agent_token);
      agent = true;
    }
    request.auth_header = std::move(header);
  }
  const core::Routed routed = core::route_request(*fixture.endpoint, request);
  const core::EndpointResponse response =
      fixture.run(core::handle_credential_request(fixture.state, fixture.endpoint, request));
  // Without a token nothing but a refusal; a refusal of the routing is the whole answer.
  const bool session =
      request.auth_header && request.auth_header->find(kSessionToken) != std::string::npos;
  if ((!session && !agent && response.status == 200) ||
      (routed.answer && *routed.answer != response)) {
    __builtin_trap();
  }
  if (agent && !session) {
    check_agent_answer(response.status, served_context(response.body));
  }
}

// ---------------------------------------------------------------------------------------------
// The serving loop's byte path

enum class Token { None, Session, BareSession, Agent, Wrong };

struct Sent {
  bool head = false;
  // The context the target names (the active one for the bare path); none for another path.
  std::optional<std::string_view> context;
};

struct Target {
  std::string_view path;
  std::optional<std::string_view> context;
};

constexpr std::array<Target, 8> kTargets{{
    {"/credentials", kAdmin},
    {"/credentials/", kAdmin},
    {"/credentials/111111111111/Admin", kAdmin},
    {"/credentials/222222222222/Dev", kDev},
    {"/credentials/111111111111%2FAdmin", kAdmin},
    {"/credentials/333333333333/Ops", kOps},
    {"/other", std::nullopt},
    {"/credentials/222222222222/Dev?x=1", kDev},
}};

// One answer read off the wire; `head` says whether it carries no body.
struct Answer {
  unsigned status = 0;
  std::string body;
};

// The first answer in `bytes`, which it removes; none while it is not all there. `head`: none
// when unknown (then a body is taken to follow unless another answer starts).
std::optional<Answer> take_answer(std::string& bytes, std::optional<bool> head) {
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string::npos || bytes.size() < 12 || !bytes.starts_with("HTTP/1.")) {
    return std::nullopt;
  }
  Answer answer;
  std::from_chars(bytes.data() + 9, bytes.data() + 12, answer.status);
  std::size_t length = 0;
  if (const auto at = bytes.find("Content-Length: "); at != std::string::npos && at < end) {
    std::from_chars(bytes.data() + at + 16, bytes.data() + end, length);
  }
  std::size_t taken = end + 4;
  const bool bodiless = head ? *head : std::string_view(bytes).substr(taken).starts_with("HTTP/1.");
  if (!bodiless) {
    if (bytes.size() < taken + length) {
      return std::nullopt;
    }
    answer.body = bytes.substr(taken, length);
    taken += length;
  }
  bytes.erase(0, taken);
  return answer;
}

class Client {
public:
  explicit Client(Token token) : token_(token) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(daemon_fixture().port);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      std::abort();
    }
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Token token() const { return token_; }
  // Takes no more requests: one asked to close, or the connection was ended here.
  bool ending() const { return ending_; }

  void request(std::uint8_t shape, std::uint8_t which) {
    if (ending_) {
      return;
    }
    static constexpr std::array<std::string_view, 4> kMethods{"GET", "HEAD", "POST", "GET"};
    const std::string_view method = kMethods[shape & 3];
    const bool old = (shape & 4) != 0;
    const unsigned connection = (shape >> 3) % 3; // as the version has it, close, keep-alive
    const Target& target = kTargets[which % kTargets.size()];
    pending_ += std::string(method) + " " + std::string(target.path) +
                (old ? " HTTP/1.0\r\n" : " HTTP/1.1\r\nHost: x\r\n");
    switch (token_) {
    case Token::None:
      break;
    case Token::Session:
      pending_ += "Authorization: Bearer " + std::string(kSessionToken) + "\r\n";
      break;
    case Token::BareSession:
      pending_ += "authorization: " + std::string(kSessionToken) + "\r\n";
      break;
    case Token::Agent:
      pending_ += "Authorization: Bearer " + daemon_fixture().agent_token + "\r\n";
      break;
    case Token::Wrong:
      pending_ += "Authorization: Bearer " + daemon_fixture().agent_token + "x\r\n";
      break;
    }
    if (connection == 1) {
      pending_ += "Connection: close\r\n";
    } else if (connection == 2) {
      pending_ += "Connection: keep-alive\r\n";
    }
    pending_ += method == "POST" ? "Content-Length: 3\r\n\r\nx=1" : "\r\n";
    sent_.push_back(Sent{method == "HEAD", target.context});
    ending_ = connection == 1 || (old && connection != 2);
  }

  // Bytes that may break the framing: from here on only what the bytes show is checked.
  void garbage(std::string_view bytes) {
    // Without "-", no run of garbage and requests spells the session token.
    for (const char c : bytes) {
      if (c != '-') {
        pending_ += c;
      }
    }
    tainted_ = true;
  }

  // Sends what is pending: a request may arrive in pieces.
  void cut() {
    while (!pending_.empty()) {
      const ssize_t n = ::send(fd_, pending_.data(), pending_.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        pending_.clear();
        return;
      }
      pending_.erase(0, static_cast<std::size_t>(n));
    }
  }

  // Everything sent so far has its answer (or the connection ended), and every answer is checked
  // against the allow-list as it is now. A connection whose framing is lost ends here.
  void settle() {
    cut();
    if (tainted_ || ending_) {
      ::shutdown(fd_, SHUT_WR);
      read_until([] { return false; });
      ending_ = true;
    } else {
      read_until([this] { return answers_ready() >= sent_.size(); });
    }
    check();
  }

private:
  // Reads until `done` or the end of the stream; a server that goes quiet is a finding.
  template <class Done> void read_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      pollfd p{fd_, POLLIN, 0};
      if (std::chrono::steady_clock::now() > deadline) {
        __builtin_trap();
      }
      if (::poll(&p, 1, 100) <= 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        return;
      }
      received_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  std::size_t answers_ready() const {
    std::string copy = received_;
    std::size_t count = 0;
    while (count < sent_.size() && take_answer(copy, sent_[count].head)) {
      ++count;
    }
    return count;
  }

  void check() {
    std::size_t index = 0;
    while (true) {
      std::optional<bool> head;
      if (!tainted_ && index < sent_.size()) {
        head = sent_[index].head;
      }
      const auto answer = take_answer(received_, head);
      if (!answer) {
        break;
      }
      // With the framing intact, each answer belongs to the request in its place.
      const Sent* request = !tainted_ && index < sent_.size() ? &sent_[index] : nullptr;
      const auto context = request != nullptr ? request->context : served_context(answer->body);
      if (!tainted_ && request == nullptr) {
        __builtin_trap(); // an answer nobody asked for
      }
      if (answer->status == 200) {
        const bool session = token_ == Token::Session || token_ == Token::BareSession;
        if (token_ != Token::Agent && !session) {
          __builtin_trap();
        }
        // The body is that of the context asked for: no answer went to another request.
        if (request != nullptr && !request->head && served_context(answer->body) != context) {
          __builtin_trap();
        }
      }
      // An answer without a body whose request is not known cannot be told apart.
      if (token_ == Token::Agent && (request != nullptr || !answer->body.empty())) {
        check_agent_answer(answer->status, context);
      }
      ++index;
    }
    sent_.clear();
    received_.clear();
  }

  int fd_ = -1;
  Token token_;
  bool tainted_ = false;
  bool ending_ = false;
  std::string pending_;
  std::vector<Sent> sent_;
  std::string received_;
};

// Operations, one byte each and the bytes they take: a request (shape, target), a cut, garbage
// (a length, then that many bytes), a change of the allow-list (which of the three contexts), a
// new connection (its token).
void serve_bytes(std::string_view data) {
  std::optional<Client> client;
  std::size_t at = 0;
  auto next = [&]() -> std::uint8_t {
    return at < data.size() ? static_cast<std::uint8_t>(data[at++]) : 0;
  };
  auto connection = [&]() -> Client& {
    if (!client || client->ending()) {
      if (client) {
        client->settle();
      }
      client.emplace(client ? client->token() : Token::Agent);
    }
    return *client;
  };
  set_allowed({std::string(kAdmin)});
  while (at < data.size()) {
    switch (next() % 6) {
    case 0:
    case 1: {
      const std::uint8_t shape = next();
      connection().request(shape, next());
      break;
    }
    case 2:
      connection().cut();
      break;
    case 3: {
      const std::size_t length = next() % 32;
      connection().garbage(data.substr(at, length));
      at = std::min(data.size(), at + length);
      break;
    }
    case 4: {
      const std::uint8_t mask = next();
      if (client) {
        client->settle();
      }
      std::set<std::string> ids;
      static constexpr std::array<std::pair<unsigned, std::string_view>, 3> kBits{
          {{1, kAdmin}, {2, kDev}, {4, kOps}}};
      for (const auto& [bit, id] : kBits) {
        if ((mask & bit) != 0) {
          ids.emplace(id);
        }
      }
      set_allowed(std::move(ids));
      break;
    }
    default:
      if (client) {
        client->settle();
      }
      client.emplace(static_cast<Token>(next() % 5));
      break;
    }
  }
  if (client) {
    client->settle();
  }
}

} // namespace

void endpoint_request(std::string_view data) {
  // A leading 0x01 selects the serving loop; anything else is one request to the handling.
  if (data.starts_with('\x01')) {
    serve_bytes(data.substr(1));
  } else {
    handle_one(data);
  }
}

} // namespace vantor::fuzz
