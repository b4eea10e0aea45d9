// The steps of `tvk init` on a terminal that more than one end-to-end test walks through.
#pragma once

#include "support/pty_run.hpp"

#include <gtest/gtest.h>

namespace vantor::testing {

// On the terminal of an `init` that is past its sign-in: ticks the first context in the allow
// picker and saves, takes the first context of the context picker as the default and waits for
// the agent tool selection. A failure names the text that did not appear, with the screen.
::testing::AssertionResult approve_first_context_and_default(PtyRun& run);

} // namespace vantor::testing
