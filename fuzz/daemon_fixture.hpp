// One daemon state for the daemon-side targets, made on first use and kept for the process: a
// fake plug-in "aws" with three contexts, the first active, the first two with fresh credentials
// ({"k":1} and {"k":2}), in a private configuration directory that is removed at exit, with an
// agent token. The credential endpoint is served on a loopback port by the real serving loop.
// Everything runs on one thread of the fixture's own. Re-authentication notifies nobody and
// stores nothing.
#pragma once

#include "core/credential_server.hpp"
#include "core/daemon.hpp"
#include "core/rpc_server.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace vantor::fuzz {

struct DaemonFixture {
  boost::asio::io_context io;
  std::shared_ptr<core::DaemonState> state;
  std::shared_ptr<const core::CredentialEndpoint> endpoint;
  std::shared_ptr<const core::RpcOptions> rpc;
  std::filesystem::path config_dir;
  std::string agent_token;
  // Where the serving loop listens.
  std::uint16_t port = 0;

  // Runs `task` on the fixture's thread until it has answered.
  template <class T> T run(boost::asio::awaitable<T> task);
};

DaemonFixture& daemon_fixture();

} // namespace vantor::fuzz
