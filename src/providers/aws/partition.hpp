// Which AWS partition a region belongs to, and the addresses that differ between partitions:
// the DNS suffix of the regional service hosts, the federation sign-in endpoint and the console.
#pragma once

#include <string>
#include <string_view>

namespace vantor::providers::aws {

struct Partition {
  std::string_view name;
  // The suffix of "oidc.{region}.{suffix}" and "portal.sso.{region}.{suffix}".
  std::string_view dns_suffix;
  // The federation sign-in endpoint (its path "/federation"); empty where the partition has no
  // public one.
  std::string_view federation_url;
  // The console's address ("{region}" stands for the region); empty where it has none.
  std::string_view console_url;
};

// The partition of `region` by its prefix; a region of no known partition (or not a region
// name) belongs to "aws", as in the SDKs.
const Partition& partition_of(std::string_view region);

// The console home of `region` in `partition`, its global console for an empty region; empty
// when the partition has no console.
std::string partition_console_home(const Partition& partition, std::string_view region);

} // namespace vantor::providers::aws
