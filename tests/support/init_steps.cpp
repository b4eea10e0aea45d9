/*
 * Drives the shared init terminal steps. It waits for each screen text before sending the next key
 * and stops at the first text that does not appear.
 */
#include "support/init_steps.hpp"

#include <string_view>

namespace vantor::testing {

namespace {

::testing::AssertionResult shows(PtyRun& run, std::string_view needle) {
  if (run.expect(needle)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "\"" << needle << "\" did not appear:\n" << run.screen();
}

} // namespace

::testing::AssertionResult approve_first_context_and_default(PtyRun& run) {
  if (auto shown = shows(run, " tvk agent allow "); !shown) {
    return shown;
  }
  // The space ticks the highlighted first context, and the Enter that follows saves the picker.
  run.send(" ");
  run.send("\r");
  if (auto shown = shows(run, "Saved: 1 context(s) approved for agent access"); !shown) {
    return shown;
  }
  if (auto shown = shows(run, " vorn-vantor "); !shown) {
    return shown;
  }
  run.send("\r");
  if (auto shown = shows(run, "✓ Default context: [aws] "); !shown) {
    return shown;
  }
  return shows(run, "tvk init — configure MCP");
}

} // namespace vantor::testing
