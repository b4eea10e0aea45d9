// The console sign-in addresses: the federation endpoint, the destination, the login address.
#include "providers/aws/console.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vantor::providers::aws {
namespace {

TEST(ConsoleSignin, FederationEndpointFixedOrOverridden) {
  EXPECT_EQ(federation_endpoint(std::nullopt), "https://signin.aws.amazon.com/federation");
  EXPECT_EQ(federation_endpoint("http://127.0.0.1:4567"), "http://127.0.0.1:4567/federation");
  EXPECT_THROW(federation_endpoint("not a url"), std::runtime_error);
}

TEST(ConsoleSignin, DestinationByRegion) {
  EXPECT_EQ(aws_console_destination("eu-west-1"),
            "https://eu-west-1.console.aws.amazon.com/console/home?region=eu-west-1");
  for (const std::string region : {"", "evil.example/x", "EU-WEST-1", "-a"}) {
    EXPECT_EQ(aws_console_destination(region), "https://console.aws.amazon.com/") << region;
  }
}

TEST(ConsoleSignin, LoginAddressFormEncodesEveryValue) {
  EXPECT_EQ(
      aws_console_login_url("https://signin.aws.amazon.com/federation", "tok+/=en", "us-east-2"),
      "https://signin.aws.amazon.com/federation?Action=login&Issuer=vorn-vantor"
      "&Destination=https%3A%2F%2Fus-east-2.console.aws.amazon.com%2Fconsole%2Fhome%3Fregion%"
      "3Dus-east-2&SigninToken=tok%2B%2F%3Den");
}

} // namespace
} // namespace vantor::providers::aws
