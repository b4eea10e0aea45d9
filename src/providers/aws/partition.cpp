/*
 * Maps a region name to its partition by testing fixed prefixes in table order, and builds console
 * home addresses from a partition's console template. partition_of returns a reference into static
 * tables, so the reference stays valid after the call.
 */
#include "providers/aws/partition.hpp"

#include "util/strings.hpp"

#include <array>

namespace vantor::providers::aws {

namespace {

// More specific prefixes first: "us-gov-" and "us-iso-" before "us-".
struct PartitionRule {
  std::string_view prefix;
  Partition partition;
};

constexpr Partition kCommercial{"aws", "amazonaws.com", "https://signin.aws.amazon.com/federation",
                                "https://{region}.console.aws.amazon.com/"};

constexpr std::array<PartitionRule, 16> kRules = {{
    {"us-gov-",
     {"aws-us-gov", "amazonaws.com", "https://signin.amazonaws-us-gov.com/federation",
      "https://console.amazonaws-us-gov.com/"}},
    {"us-isob-", {"aws-iso-b", "sc2s.sgov.gov", "", ""}},
    {"us-isof-", {"aws-iso-f", "csp.hci.ic.gov", "", ""}},
    {"us-iso-", {"aws-iso", "c2s.ic.gov", "", ""}},
    {"eu-isoe-", {"aws-iso-e", "cloud.adc-e.uk", "", ""}},
    {"eusc-de-", {"aws-eusc", "amazonaws.eu", "", ""}},
    {"cn-",
     {"aws-cn", "amazonaws.com.cn", "https://signin.amazonaws.cn/federation",
      "https://console.amazonaws.cn/"}},
    {"us-", kCommercial},
    {"eu-", kCommercial},
    {"ap-", kCommercial},
    {"sa-", kCommercial},
    {"ca-", kCommercial},
    {"me-", kCommercial},
    {"af-", kCommercial},
    {"il-", kCommercial},
    {"mx-", kCommercial},
}};

} // namespace

// The first matching prefix wins, so table order decides: "us-gov-west-1" matches "us-gov-" before
// "us-". A region matching no prefix, the empty string included, falls back to kCommercial.
const Partition& partition_of(std::string_view region) {
  for (const auto& rule : kRules) {
    if (region.starts_with(rule.prefix)) {
      return rule.partition;
    }
  }
  return kCommercial;
}

std::string partition_console_home(const Partition& partition, std::string_view region) {
  if (partition.console_url.empty()) {
    return {};
  }
  std::string home(partition.console_url);
  if (region.empty()) {
    util::replace_all(home, "{region}.", "");
    return home;
  }
  util::replace_all(home, "{region}", region);
  return home + "console/home?region=" + std::string(region);
}

} // namespace vantor::providers::aws
