// The console sign-in addresses: the federation endpoint, the destination, the login address.
#include "providers/aws/console.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vantor::providers::aws {
namespace {

// federation_endpoint picks the sign-in host from the partition of the SSO region. An override
// replaces that host and gets /federation appended, and it is accepted even when the partition has
// no endpoint of its own. An override that does not parse as a URL throws std::runtime_error.
TEST(ConsoleSignin, FederationEndpointOfThePartitionOrOverridden) {
  struct Case {
    const char* sso_region;
    const char* endpoint;
  };
  const Case cases[] = {
      {"eu-west-1", "https://signin.aws.amazon.com/federation"},
      {"us-gov-west-1", "https://signin.amazonaws-us-gov.com/federation"},
      {"cn-north-1", "https://signin.amazonaws.cn/federation"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(federation_endpoint(std::nullopt, c.sso_region), c.endpoint) << c.sso_region;
  }
  EXPECT_EQ(federation_endpoint("http://127.0.0.1:4567", "eusc-de-east-1"),
            "http://127.0.0.1:4567/federation");
  EXPECT_THROW(federation_endpoint("not a url", "eu-west-1"), std::runtime_error);
  // The try block is there to check the exact message, which names both the partition and the
  // region; ADD_FAILURE only runs if nothing was thrown.
  try {
    federation_endpoint(std::nullopt, "eusc-de-east-1");
    ADD_FAILURE() << "a partition without a federation endpoint";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "The AWS console sign-in is not available in the aws-eusc "
                               "partition (region eusc-de-east-1)");
  }
}

// The console host follows the partition of the SSO region, while the region query parameter comes
// from the first argument. For example, us-gov-east-1 under us-gov-west-1 keeps
// region=us-gov-east-1 on the us-gov host.
TEST(ConsoleSignin, DestinationByRegionAndPartition) {
  struct Case {
    std::string region;
    const char* sso_region;
    const char* destination;
  };
  // An empty region, or one with a dot or slash, uppercase letters or a leading hyphen, falls back
  // to the partition's bare console address. A partition without console sign-in yields an empty
  // destination.
  const Case cases[] = {
      {"eu-west-1", "eu-west-1",
       "https://eu-west-1.console.aws.amazon.com/console/home?region=eu-west-1"},
      {"cn-north-1", "cn-north-1", "https://console.amazonaws.cn/console/home?region=cn-north-1"},
      {"us-gov-east-1", "us-gov-west-1",
       "https://console.amazonaws-us-gov.com/console/home?region=us-gov-east-1"},
      {"", "us-east-1", "https://console.aws.amazon.com/"},
      {"evil.example/x", "us-east-1", "https://console.aws.amazon.com/"},
      {"EU-WEST-1", "us-east-1", "https://console.aws.amazon.com/"},
      {"-a", "us-east-1", "https://console.aws.amazon.com/"},
      {"", "cn-northwest-1", "https://console.amazonaws.cn/"},
      {"eusc-de-east-1", "eusc-de-east-1", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(aws_console_destination(c.region, c.sso_region), c.destination) << c.region;
  }
}

// The token's +, / and = become %2B, %2F and %3D. The destination's own :, /, ? and = are encoded
// too, so it travels as a single parameter.
TEST(ConsoleSignin, LoginAddressFormEncodesEveryValue) {
  EXPECT_EQ(aws_console_login_url("https://signin.aws.amazon.com/federation", "tok+/=en",
                                  aws_console_destination("us-east-2", "us-east-2")),
            "https://signin.aws.amazon.com/federation?Action=login&Issuer=vorn-vantor"
            "&Destination=https%3A%2F%2Fus-east-2.console.aws.amazon.com%2Fconsole%2Fhome%3Fregion%"
            "3Dus-east-2&SigninToken=tok%2B%2F%3Den");
}

} // namespace
} // namespace vantor::providers::aws
