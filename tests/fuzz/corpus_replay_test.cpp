// The fuzz targets over their seed corpora (fuzz/<target>/corpus), which also keep every input
// a fuzzer once found a fault with: a crash, a sanitizer report or a broken promise of the
// target ends the test.
#include "targets.hpp"

#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace vantor::fuzz {

// Found by the test framework beside the type.
void PrintTo(const NamedTarget& target, std::ostream* os) { *os << target.name; }

namespace {

namespace fs = std::filesystem;

class CorpusReplay : public ::testing::TestWithParam<NamedTarget> {};

TEST_P(CorpusReplay, EveryInputIsHandled) {
  const fs::path dir = fs::path(VANTOR_FUZZ_DIR) / GetParam().name / "corpus";
  std::vector<fs::path> inputs;
  for (const auto& entry : fs::directory_iterator(dir)) {
    inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  ASSERT_FALSE(inputs.empty()) << dir;
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.filename().string());
    GetParam().run(vantor::testing::read_file(input));
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplay,
                         ::testing::ValuesIn(all_targets().begin(), all_targets().end()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
} // namespace vantor::fuzz
