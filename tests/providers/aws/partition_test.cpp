// The partition table: a region's partition by its prefix, the more specific prefix first. The
// console addresses it gives are tested with the console's sign-in (console_test).
#include "providers/aws/partition.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace vantor::providers::aws {
namespace {

TEST(Partition, OfARegionByItsMostSpecificPrefix) {
  struct Case {
    std::string_view region;
    std::string_view name;
    std::string_view dns_suffix;
  };
  const Case cases[] = {
      {"eu-west-1", "aws", "amazonaws.com"},
      {"us-east-1", "aws", "amazonaws.com"},
      {"mx-central-1", "aws", "amazonaws.com"},
      // Each before the shorter prefix that also matches it.
      {"us-gov-west-1", "aws-us-gov", "amazonaws.com"},
      {"us-iso-east-1", "aws-iso", "c2s.ic.gov"},
      {"us-isob-east-1", "aws-iso-b", "sc2s.sgov.gov"},
      {"us-isof-south-1", "aws-iso-f", "csp.hci.ic.gov"},
      {"eu-isoe-west-1", "aws-iso-e", "cloud.adc-e.uk"},
      {"cn-northwest-1", "aws-cn", "amazonaws.com.cn"},
      {"eusc-de-east-1", "aws-eusc", "amazonaws.eu"},
      // No known prefix, or no region at all: the commercial partition, as in the SDKs.
      {"xx-east-1", "aws", "amazonaws.com"},
      {"useast1", "aws", "amazonaws.com"},
      {"", "aws", "amazonaws.com"},
  };
  for (const auto& c : cases) {
    const Partition& partition = partition_of(c.region);
    EXPECT_EQ(partition.name, c.name) << c.region;
    EXPECT_EQ(partition.dns_suffix, c.dns_suffix) << c.region;
  }
}

} // namespace
} // namespace vantor::providers::aws
