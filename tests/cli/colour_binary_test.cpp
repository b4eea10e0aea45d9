// Colour in what `contexts` and `status` print, from the built program: escapes only on a
// terminal and without NO_COLOR; the prompt segments keep theirs, the prompt being a terminal's.
#include "support/colour_cases.hpp"
#include "support/exec_world.hpp"
#include "support/pty_run.hpp"
#include "support/run_binary.hpp"
#include "util/style.hpp"

#include <gtest/gtest.h>

namespace vantor::testing {
namespace {

// What the command wrote to standard output (on a terminal, everything the terminal showed).
std::string output_of(CredentialWorld& w, const ColourCase& c,
                      const std::vector<std::string>& args) {
  apply_no_color(w.env, c);
  if (!c.terminal) {
    const BinaryRun run = run_binary(w.env, args);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  }
  PtyRun run(w.env, args);
  EXPECT_EQ(run.wait(), 0) << run.screen();
  return run.screen();
}

TEST(Colour, ContextsOnlyOnATerminalWithoutNoColor) {
  for (const ColourCase& c : kColourCases) {
    SCOPED_TRACE(c.name);
    CredentialWorld w;
    w.cache_roles_with_default("Admin");
    const std::string out = output_of(w, c, {"contexts", "aws"});
    // The default's marker is the same either way; only its green comes and goes.
    EXPECT_NE(util::styled(out, util::log::Color::Off).find("● prod"), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b[32m● \x1b[0m") != std::string::npos, c.colour) << out;
    EXPECT_EQ(out.find('\x1b') != std::string::npos, c.colour) << out;
  }
}

TEST(Colour, StatusHasNoneAndItsPromptSegmentsKeepTheirs) {
  for (const ColourCase& c : kColourCases) {
    SCOPED_TRACE(c.name);
    CredentialWorld w;
    core::write_default_context(w.env.config_dir(), CredentialWorld::aws_context("Admin"));
    const std::string out = output_of(w, c, {"status"});
    EXPECT_NE(out.find("Default context: prod / Admin (eu-west-1)"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    const std::string prompt = output_of(w, c, {"status", "--prompt"});
    EXPECT_NE(prompt.find("\x1b[32m[aws:prod/Admin]\x1b[0m"), std::string::npos) << prompt;
  }
}

} // namespace
} // namespace vantor::testing
