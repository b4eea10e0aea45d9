// One daemon state for the daemon-side targets, made on first use and kept for the process: a
// fake plug-in "aws" with two contexts, one of them active with fresh credentials, in a private
// configuration directory that is removed at exit. Re-authentication notifies nobody and stores
// nothing.
#pragma once

#include "core/credential_server.hpp"
#include "core/daemon.hpp"
#include "core/rpc_server.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>

namespace vantor::fuzz {

struct DaemonFixture {
  boost::asio::io_context io;
  std::shared_ptr<core::DaemonState> state;
  std::shared_ptr<const core::CredentialEndpoint> endpoint;
  std::shared_ptr<const core::RpcOptions> rpc;

  // Runs `task` on `io` until it has answered.
  template <class T> T run(boost::asio::awaitable<T> task);
};

DaemonFixture& daemon_fixture();

} // namespace vantor::fuzz
