/*
 * Pairs each of the five fuzz targets with its name in one static array, so the returned span
 * never dangles.
 */
#include "targets.hpp"

#include <array>

namespace vantor::fuzz {

std::span<const NamedTarget> all_targets() {
  static constexpr std::array<NamedTarget, 5> kTargets{{
      {"config_file", config_file},
      {"state_files", state_files},
      {"aws_replies", aws_replies},
      {"rpc_line", rpc_line},
      {"endpoint_request", endpoint_request},
  }};
  return kTargets;
}

} // namespace vantor::fuzz
