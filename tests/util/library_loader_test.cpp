// The built program loads its crypto libraries when a command first needs them, and works
// through them then.
#include "fakes/tls_server.hpp"
#include "support/exec_world.hpp"
#include "support/run_binary.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace vantor::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The dynamic loader's account of the libraries it loads, on standard error.
void trace_loading(CredentialWorld& w) { w.env.set("LD_DEBUG", "files"); }

bool loaded(const BinaryRun& run, const std::string& library) {
  return run.err.find("file=" + library) != std::string::npos;
}

TEST(CryptoLoading, NotForACommandThatDoesNotNeedThem) {
  CredentialWorld w;
  trace_loading(w);
  const BinaryRun run = run_binary(w.env, {"--version"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "vorn-vantor 0.16.2\n");
  EXPECT_FALSE(loaded(run, "libcrypto.so.3")) << run.err;
  EXPECT_FALSE(loaded(run, "libssl.so.3")) << run.err;
  EXPECT_FALSE(loaded(run, "libnettle.so.8")) << run.err;
}

TEST(CryptoLoading, TheVaultDecryptsThroughTheLoadedLibrary) {
  CredentialWorld w;
  // As after the first run, which makes it from OpenSSL's random bytes.
  w.env.write_file(w.env.config_dir() / "session-token", "6f1d2c8e-4b7a-4c3e-9a51-2d8f0e7b6a94");
  trace_loading(w);
  const BinaryRun run = run_binary(w.env, {"credential-process", "--context", "Admin"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with(R"({"AccessKeyId":"ASIAFAKEKEY",)")) << run.out;
  EXPECT_TRUE(loaded(run, "libnettle.so.8")) << run.err;
  // Plain HTTP to the loopback service: no TLS, and nothing else of OpenSSL.
  EXPECT_FALSE(loaded(run, "libcrypto.so.3")) << run.err;
  EXPECT_FALSE(loaded(run, "libssl.so.3")) << run.err;
}

TEST(CryptoLoading, TlsThroughTheLoadedLibraryChecksTheCertificate) {
  CredentialWorld w;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  SelfSignedServer server;
  asio::co_spawn(io, server.serve_one(acceptor), asio::detached);
  std::thread serving([&io] { io.run_for(30s); });
  w.env.set("AWS_ENDPOINT_URL_SSO",
            "https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
  const BinaryRun run = run_binary(w.env, {"credential-process", "--context", "Admin"});
  io.stop();
  serving.join();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("self-signed certificate"), std::string::npos) << run.err;
}

} // namespace
} // namespace vantor::testing
