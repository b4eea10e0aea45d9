#include "cli/mcp_session.hpp"

#include "cli/mcp_supervision.hpp"
#include "cli/mcp_tools.hpp"
#include "util/json_strict.hpp"
#include "util/line_reader.hpp"
#include "util/unicode.hpp"

#include <fmt/format.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace vantor::cli {

namespace {

using nlohmann::json;

json success(const json& id, json result) {
  return json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

json failure(const json& id, int code, std::string message) {
  return json{{"error", json{{"code", code}, {"message", std::move(message)}}},
              {"id", id},
              {"jsonrpc", "2.0"}};
}

json pong(const json& id) { return success(id, json::object()); }

constexpr const char* kWriteFailure = "Failed to write an MCP response to standard output";

// A request read, or the answer to a line that holds none, waiting its turn.
struct Pending {
  std::variant<json, McpMessage> what;
  // What it counts against kMcpMaxPendingBytes.
  std::size_t bytes = 0;
};

// Standard output: one reply per line, whichever thread writes it.
class ReplyWriter {
public:
  explicit ReplyWriter(std::ostream& out) : out_(out) {}

  // False when it could not be written, or the session has ended.
  bool write(const json& reply) {
    const std::string line = mcp_reply_line(reply);
    const std::lock_guard lock(mutex_);
    if (closed_) {
      return false;
    }
    out_ << line;
    out_.flush();
    return static_cast<bool>(out_);
  }
  // After this nothing more is written: the stream may be gone.
  void close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }

private:
  std::mutex mutex_;
  std::ostream& out_;
  bool closed_ = false;
};

// Between the reader and the server: the lines waiting their turn, bounded, and the request
// being handled, which the reader may end.
class Inbox {
public:
  Inbox() : room_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (room_ < 0) {
      throw std::system_error(errno, std::system_category(), "Failed to start the MCP session");
    }
  }
  ~Inbox() { ::close(room_); }
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // The reader's side.

  // Queues `item` once there is room for it, watching `input_fd` (when not -1) for the client's
  // hang-up meanwhile. False once the session has ended.
  bool put(Pending item, int input_fd) {
    bool watch = input_fd >= 0;
    for (;;) {
      {
        const std::lock_guard lock(mutex_);
        if (closed_) {
          return false;
        }
        if (items_.empty() ||
            (items_.size() < kMcpMaxPendingLines && bytes_ + item.bytes <= kMcpMaxPendingBytes)) {
          bytes_ += item.bytes;
          items_.push_back(std::move(item));
          arrived_.notify_one();
          return true;
        }
      }
      pollfd fds[2] = {{room_, POLLIN, 0}, {watch ? input_fd : -1, POLLRDHUP, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno != EINTR) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        continue;
      }
      if ((fds[0].revents & POLLIN) != 0) {
        std::uint64_t taken = 0;
        [[maybe_unused]] const ssize_t n = ::read(room_, &taken, sizeof taken);
      }
      if ((fds[1].revents & POLLNVAL) != 0) {
        watch = false;
      } else if ((fds[1].revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0) {
        // What is still unread is read once there is room; the call being handled ends now.
        watch = false;
        hang_up();
      }
    }
  }

  // The client hung up: the call being handled, and every later one, is ended.
  void hang_up() {
    const std::lock_guard lock(mutex_);
    hung_up_ = true;
    if (current_) {
      current_->end(McpCall::End::HungUp);
    }
  }

  // The input has ended, or the reader has stopped: nothing more is put, and `in` is no longer
  // read.
  void finish() {
    hang_up();
    const std::lock_guard lock(mutex_);
    finished_ = true;
    arrived_.notify_all();
  }

  // A reply of the reader's could not be written: the client is gone.
  void writing_failed() {
    hang_up();
    const std::lock_guard lock(mutex_);
    write_failed_ = true;
    arrived_.notify_all();
  }

  // `notifications/cancelled`: ends the call being handled when it is the one named. Requests
  // still waiting are not touched.
  void cancel(const json& params) {
    if (!params.is_object()) {
      return;
    }
    const auto named = params.find("requestId");
    if (named == params.end()) {
      return;
    }
    const std::lock_guard lock(mutex_);
    if (current_ && current_->id() == *named) {
      current_->end(McpCall::End::Cancelled);
    }
  }

  bool handling() const {
    const std::lock_guard lock(mutex_);
    return current_ != nullptr;
  }

  // The server's side.

  // The next item in order; none once the input has ended and everything was taken. Throws when
  // a reply of the reader's could not be written.
  std::optional<Pending> take() {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [this] { return !items_.empty() || finished_ || write_failed_; });
    if (write_failed_) {
      throw std::runtime_error(kWriteFailure);
    }
    if (items_.empty()) {
      return std::nullopt;
    }
    Pending item = std::move(items_.front());
    items_.pop_front();
    bytes_ -= item.bytes;
    lock.unlock();
    make_room();
    return item;
  }

  // The request with `id` is being handled from now on.
  std::shared_ptr<McpCall> begin(json id) {
    auto call = std::make_shared<McpCall>(std::move(id));
    const std::lock_guard lock(mutex_);
    if (hung_up_) {
      call->end(McpCall::End::HungUp);
    }
    current_ = call;
    return call;
  }

  void done() {
    const std::lock_guard lock(mutex_);
    current_.reset();
  }

  // The server has ended: the reader puts nothing more and stops.
  void close() {
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
    }
    make_room();
  }

  // Waits up to `limit` for the reader to have stopped.
  bool wait_finished(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [this] { return finished_; });
  }

private:
  void make_room() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(room_, &one, sizeof one);
  }

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Pending> items_;
  std::size_t bytes_ = 0;
  std::shared_ptr<McpCall> current_;
  bool hung_up_ = false;
  bool finished_ = false;
  bool write_failed_ = false;
  bool closed_ = false;
  // Written whenever an item is taken: the reader waits on it (with the input) for room.
  int room_ = -1;
};

struct Session {
  explicit Session(std::ostream& out) : writer(out) {}
  ReplyWriter writer;
  Inbox inbox;
};

void write_reply(Session& session, const json& reply) {
  if (!session.writer.write(reply)) {
    throw std::runtime_error(kWriteFailure);
  }
}

// The reader thread: reads every line, answers a `ping` itself while a request is handled, acts
// on `notifications/cancelled`, drops other notifications and queues the rest.
void read_messages(Session& session, std::istream& in, int input_fd) {
  for (;;) {
    util::LineRead read = util::read_bounded_line(in, kMcpMaxLineBytes);
    if (read.kind == util::LineRead::Kind::End) {
      return;
    }
    Pending item;
    if (read.kind == util::LineRead::Kind::TooLong) {
      item.what = mcp_too_long_reply();
    } else {
      std::string& line = read.line;
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      McpLine parsed = parse_mcp_line(line);
      if (std::holds_alternative<std::monostate>(parsed)) {
        continue;
      }
      if (auto* reply = std::get_if<json>(&parsed)) {
        item.what = std::move(*reply);
      } else {
        McpMessage& message = std::get<McpMessage>(parsed);
        if (!message.id) {
          if (message.method == "notifications/cancelled") {
            session.inbox.cancel(message.params);
          }
          continue;
        }
        if (message.method == "ping" && session.inbox.handling()) {
          if (!session.writer.write(pong(*message.id))) {
            session.inbox.writing_failed();
            return;
          }
          continue;
        }
        item.bytes = line.size();
        item.what = std::move(message);
      }
    }
    if (!session.inbox.put(std::move(item), input_fd)) {
      return;
    }
  }
}

// Runs read_messages for as long as the server serves. At its end the reader is joined once it
// has stopped (at once after the end of input, within a moment for a stream that never
// blocks), else left blocked on the input to the end of the process, holding the session.
class Reader {
public:
  Reader(std::shared_ptr<Session> session, std::istream& in, int input_fd)
      : session_(std::move(session)) {
    thread_ = std::thread([session = session_, &in, input_fd] {
      try {
        read_messages(*session, in, input_fd);
      } catch (const std::exception&) {
        // A failing input ends the session as its end does.
      }
      session->inbox.finish();
    });
  }
  ~Reader() {
    session_->writer.close();
    session_->inbox.close();
    if (session_->inbox.wait_finished(kReaderSettle)) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

private:
  static constexpr std::chrono::milliseconds kReaderSettle{200};
  std::shared_ptr<Session> session_;
  std::thread thread_;
};

} // namespace

McpLine parse_mcp_line(std::string_view line) {
  const std::string_view trimmed = util::trim_ascii(line);
  if (trimmed.empty()) {
    return std::monostate{};
  }
  // Bytes that are not UTF-8 are no JSON text.
  if (!util::is_valid_utf8(trimmed)) {
    return failure(nullptr, kMcpParseError, "Parse error");
  }
  auto object = util::parse_json_object(trimmed);
  if (!object) {
    // Batches are not served: an array, like any other value that is no object, is no request.
    return object.error().other_value ? failure(nullptr, kMcpInvalidRequest, "Invalid Request")
                                      : failure(nullptr, kMcpParseError, "Parse error");
  }
  json message = json(std::move(object).value());
  const auto id_it = message.find("id");
  const auto method_it = message.find("method");
  if (method_it == message.end()) {
    return failure(id_it != message.end() ? *id_it : json(nullptr), kMcpInvalidRequest,
                   "Invalid Request");
  }
  McpMessage parsed;
  if (id_it != message.end()) {
    parsed.id = std::move(*id_it);
  }
  parsed.method = method_it->is_string() ? method_it->get<std::string>() : "";
  const auto params_it = message.find("params");
  parsed.params = params_it != message.end() ? std::move(*params_it) : json::object();
  return parsed;
}

boost::asio::awaitable<json> handle_mcp_request(const McpMessage& request, const McpWorld& world) {
  const json id = request.id.value_or(nullptr);
  const std::string& method = request.method;
  const json& params = request.params;
  if (method == "initialize") {
    co_return success(id, json{{"capabilities", json{{"tools", json::object()}}},
                               {"protocolVersion", kMcpProtocolVersion},
                               {"serverInfo", json{{"name", "tvk"}, {"version", VANTOR_VERSION}}}});
  }
  if (method == "ping") {
    co_return pong(id);
  }
  if (method == "tools/list") {
    co_return success(id, json{{"tools", mcp_tool_descriptors()}});
  }
  if (method != "tools/call") {
    co_return failure(id, kMcpMethodNotFound, fmt::format("Method not found: {}", method));
  }
  const auto name_it = params.is_object() ? params.find("name") : params.end();
  const std::string name = params.is_object() && name_it != params.end() && name_it->is_string()
                               ? name_it->get<std::string>()
                               : "";
  json arguments = json::object();
  if (params.is_object()) {
    if (const auto found = params.find("arguments"); found != params.end() && found->is_object()) {
      arguments = *found;
    }
  }
  ToolOutcome outcome = co_await call_mcp_tool(name, arguments, world);
  if (!outcome) {
    co_return failure(id, outcome.error().code, outcome.error().message);
  }
  co_return success(id, std::move(outcome).value());
}

boost::asio::awaitable<std::optional<json>> handle_mcp_line(std::string line,
                                                            const McpWorld& world) {
  McpLine parsed = parse_mcp_line(line);
  if (auto* reply = std::get_if<json>(&parsed)) {
    co_return std::move(*reply);
  }
  const auto* message = std::get_if<McpMessage>(&parsed);
  // A notification: nothing is run and nothing is answered.
  if (message == nullptr || !message->id) {
    co_return std::nullopt;
  }
  co_return co_await handle_mcp_request(*message, world);
}

json mcp_too_long_reply() {
  return failure(
      nullptr, kMcpInvalidRequest,
      fmt::format("Invalid Request: the message is longer than {} bytes", kMcpMaxLineBytes));
}

std::string mcp_reply_line(const json& reply) {
  return reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

boost::asio::awaitable<void> run_mcp_server(std::istream& in, std::ostream& out, McpWorld world) {
  if (!world.stop) {
    world.stop = std::make_shared<util::ProcessCancel>();
  }
  const auto session = std::make_shared<Session>(out);
  const Reader reader(session, in, world.client_input_fd);
  while (auto item = session->inbox.take()) {
    if (stopping(world)) {
      co_return;
    }
    if (auto* ready = std::get_if<json>(&item->what)) {
      write_reply(*session, *ready);
      continue;
    }
    const McpMessage& request = std::get<McpMessage>(item->what);
    world.call = session->inbox.begin(*request.id);
    const json reply = co_await handle_mcp_request(request, world);
    const bool cancelled = world.call->cancelled();
    world.call.reset();
    session->inbox.done();
    if (stopping(world)) {
      co_return;
    }
    // The client has said it no longer wants the answer.
    if (!cancelled) {
      write_reply(*session, reply);
    }
  }
}

} // namespace vantor::cli
