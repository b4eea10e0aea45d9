// Client options that send every AWS call to a FakeSso and record the waits between attempts
// instead of sleeping.
#pragma once

#include "fakes/fake_sso.hpp"
#include "providers/aws/service_client.hpp"

#include <chrono>
#include <memory>
#include <vector>

namespace vantor::providers::aws::testing {

using Waits = std::shared_ptr<std::vector<std::chrono::milliseconds>>;

inline boost::asio::awaitable<void> no_wait() { co_return; }

inline AwsClientOptions fake_options(const vantor::testing::FakeSso& fake, Waits waits) {
  AwsClientOptions options;
  options.region = "eu-west-1";
  options.env = [env = fake.endpoint_env()](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  options.random_wait = [](std::chrono::milliseconds ceiling) { return ceiling; };
  options.sleeper = [waits](std::chrono::milliseconds delay) {
    waits->push_back(delay);
    return no_wait();
  };
  return options;
}

} // namespace vantor::providers::aws::testing
