// The MCP server's JSON-RPC session: the framing of a line and its reply, the methods, and the
// server loop over streams, bad input included.
#include "cli/mcp_session.hpp"

#include "cli/mcp_fixture.hpp"
#include "support/run_async.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace vantor::cli {
namespace {

using mcp_test::json;
using mcp_test::McpTest;

// Lines are handled one at a time. Blank lines and notifications (no id) get no reply. Unparsable
// text, including two objects on one line, gets -32700 with a null id. A non-string method is
// reported with an empty name, and the object id is echoed with its keys sorted.
TEST_F(McpTest, Framing) {
  struct Case {
    std::string line;
    std::optional<std::string> reply;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"   \t ", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
      {"{not json",
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":1} {"id":2})",
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":null,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"Method not found: resources/list"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":{"b":1,"a":2},"method":5})",
       R"({"error":{"code":-32601,"message":"Method not found: "},"id":{"a":2,"b":1},"jsonrpc":"2.0"})"},
      {R"(  {"method":"ping","id":"p-1"}  )", R"({"id":"p-1","jsonrpc":"2.0","result":{}})"},
      {R"({"id":3,"method":"tools/call","params":{"arguments":{}}})",
       R"({"error":{"code":-32602,"message":"Unknown tool: "},"id":3,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    const auto reply = line(c.line);
    // Compared first so that dereferencing the reply below is only done when one is expected.
    ASSERT_EQ(reply.has_value(), c.reply.has_value()) << c.line;
    if (reply) {
      // mcp_reply_line serialises with sorted keys and ends the line with exactly one newline.
      EXPECT_EQ(mcp_reply_line(*reply), *c.reply + "\n") << c.line;
    }
  }
}

TEST_F(McpTest, InitializeAndToolList) {
  EXPECT_EQ(mcp_reply_line(*line(R"({"id":1,"method":"initialize","params":{}})")),
            R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},)"
            R"("protocolVersion":"2024-11-05","serverInfo":{"name":"tvk","version":"0.16.2"}}})"
            "\n");
  // The three tools come in a fixed order; run_with_credentials requires only command, and its env
  // must map names to strings.
  const json tools = (*line(R"({"id":2,"method":"tools/list"})"))["result"]["tools"];
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0]["name"], "run_with_credentials");
  EXPECT_EQ(tools[0]["inputSchema"]["required"], json::array({"command"}));
  EXPECT_EQ(tools[0]["inputSchema"]["properties"]["env"]["additionalProperties"],
            (json{{"type", "string"}}));
  EXPECT_EQ(tools[1]["name"], "check_session");
  EXPECT_EQ(tools[2]["name"], "list_contexts");
  EXPECT_EQ(tools[2]["inputSchema"], (json{{"properties", json::object()}, {"type", "object"}}));
}

// The stream holds a CRLF line, a blank line, a notification with no id and an unknown method.
// Only the first and last produce replies, in input order. The server returns once input ends.
TEST_F(McpTest, ServerLoopAnswersInOrderAndStopsAtEndOfInput) {
  std::istringstream in("{\"id\":1,\"method\":\"ping\"}\r\n\n{\"method\":\"x\"}\n"
                        "{\"id\":2,\"method\":\"nope\"}\n");
  std::ostringstream out;
  testing::run_async([&]() -> boost::asio::awaitable<int> {
    co_await run_mcp_server(in, out, world);
    co_return 0;
  }());
  EXPECT_EQ(out.str(), "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
                       "{\"error\":{\"code\":-32601,\"message\":\"Method not found: nope\"},"
                       "\"id\":2,\"jsonrpc\":\"2.0\"}\n");
}

// Bad input of every kind is answered, with the error JSON-RPC gives it, and the server goes on:
// the ping after it is answered too.
TEST_F(McpTest, EveryBadLineIsAnsweredAndTheServerGoesOn) {
  // Input that parses but is not a request object gets -32600 with a null id. A known id is echoed
  // instead, as with id 5 when the method is missing.
  const std::string parse_error =
      R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  const std::string invalid =
      R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})";
  struct Case {
    std::string name;
    std::string line;
    std::string reply;
  };
  // The long case wraps kMcpMaxLineBytes letters in an object, so it exceeds the limit. It is
  // refused before parsing, and its id 1 is never read, so the reply's id is null.
  const Case cases[] = {
      {"not UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":17,\"method\":\"\xff\"}", parse_error},
      {"a lone continuation byte", "\x80", parse_error},
      {"not JSON", "{not json", parse_error},
      {"a number", "42", invalid},
      {"null", "null", invalid},
      {"a string", R"("x")", invalid},
      {"a batch", R"([{"id":1,"method":"ping"}])", invalid},
      {"no method", R"({"jsonrpc":"2.0","id":5})",
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":5,"jsonrpc":"2.0"})"},
      {"no method and no id", R"({"jsonrpc":"2.0"})", invalid},
      {"past the limit", "{\"id\":1,\"method\":\"" + std::string(kMcpMaxLineBytes, 'a') + "\"}",
       R"({"error":{"code":-32600,"message":"Invalid Request: the message is longer than 4194304 bytes"},"id":null,"jsonrpc":"2.0"})"},
  };
  const std::string pong = R"({"id":"after","jsonrpc":"2.0","result":{}})";
  for (const auto& c : cases) {
    // Each bad line is followed by a ping, so the expected output proves the loop kept reading
    // after the error.
    std::istringstream in(c.line + "\n{\"id\":\"after\",\"method\":\"ping\"}\n");
    std::ostringstream out;
    testing::run_async([&]() -> boost::asio::awaitable<int> {
      co_await run_mcp_server(in, out, world);
      co_return 0;
    }());
    EXPECT_EQ(out.str(), c.reply + "\n" + pong + "\n") << c.name;
  }
}

} // namespace
} // namespace vantor::cli
