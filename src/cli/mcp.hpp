// The Model Context Protocol server of `agent mcp`: JSON-RPC 2.0 on standard input and output
// (cli/mcp_session), three tools that give agents AWS credentials of approved contexts only
// (cli/mcp_tools), and the supervision of the commands they run (cli/mcp_supervision).
#pragma once

#include "cli/command_context.hpp"

#include <boost/asio/awaitable.hpp>

namespace vantor::cli {

// `agent mcp` on standard input and output. SIGTERM, SIGINT and SIGHUP end a running command's
// group before the server goes the way of the signal.
boost::asio::awaitable<int> run_mcp(const CommandContext& context);

} // namespace vantor::cli
