// One daemon state for the daemon-side targets, made on first use and kept for the process: a
// fake plug-in "aws" with three contexts, the first active, the first two with fresh credentials
// ({"k":1} and {"k":2}), in a private configuration directory that is removed at exit, with an
// agent token. Targets run their tasks on the calling thread (`run`); the credential endpoint is
// also served on a loopback port by the real serving loop, on a state alike and a thread of its
// own. Re-authentication notifies nobody and stores nothing.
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
  // The serving loop's: its slow path and shared calls run on loop_io's thread.
  boost::asio::io_context loop_io;
  std::shared_ptr<core::DaemonState> loop_state;
  std::filesystem::path config_dir;
  std::string agent_token;
  // Where the serving loop listens.
  std::uint16_t port = 0;

  // Runs `task` on `io` until it has answered.
  template <class T> T run(boost::asio::awaitable<T> task);
};

DaemonFixture& daemon_fixture();

} // namespace vantor::fuzz
