/*
 * Tests format_error_report, which writes "Error: " and the outermost message, then a "Caused by:"
 * block when there are nested causes. A single cause is indented four spaces, while several are
 * numbered from 0 with each continuation line aligned under its text. Provider errors show their
 * display text, and a thrown value that is not a std::exception is reported as "unknown error".
 */
#include "util/error_report.hpp"

#include "plugin/mod.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vantor::util {
namespace {

// Throws `messages[0]` wrapping `messages[1]` wrapping ... as nested exceptions.
std::exception_ptr chain(const std::vector<std::string>& messages, std::size_t at = 0) {
  // The deepest message is thrown first, by recursion; each outer level rethrows it and wraps it
  // with throw_with_nested, and the outer catch hands the whole chain back as an exception_ptr.
  try {
    if (at + 1 == messages.size()) {
      throw std::runtime_error(messages[at]);
    }
    try {
      std::rethrow_exception(chain(messages, at + 1));
    } catch (...) {
      std::throw_with_nested(std::runtime_error(messages[at]));
    }
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

struct ReportCase {
  std::vector<std::string> messages;
  std::string report;
};

// Gives gtest a short label for each parameter instead of a byte dump.
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.messages.size() << " messages"; }

class ErrorReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ErrorReport, Layout) {
  EXPECT_EQ(format_error_report(chain(GetParam().messages)), GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, ErrorReport,
    ::testing::Values(ReportCase{{"no session"}, "Error: no session\n"},
                      ReportCase{{"Failed to read config from /x/config.toml", "Permission denied"},
                                 "Error: Failed to read config from /x/config.toml\n"
                                 "\n"
                                 "Caused by:\n"
                                 "    Permission denied\n"},
                      ReportCase{{"top", "first\nsecond line"},
                                 "Error: top\n\nCaused by:\n    first\n    second line\n"},
                      ReportCase{{"top", "a", "b\nb2\nb3", "c"},
                                 "Error: top\n"
                                 "\n"
                                 "Caused by:\n"
                                 "    0: a\n"
                                 "    1: b\n"
                                 "       b2\n"
                                 "       b3\n"
                                 "    2: c\n"}));

// With eleven causes the indices run from 0 to 10; "    9:" and "   10:" show the number
// right-aligned so that it ends in the fifth column.
TEST(ErrorReportCauses, IndexIsRightAlignedInFiveColumns) {
  std::vector<std::string> messages{"top"};
  for (int i = 0; i < 11; ++i) {
    messages.push_back("m" + std::to_string(i));
  }
  std::string report = format_error_report(chain(messages));
  EXPECT_NE(report.find("\n    9: m9\n   10: m10\n"), std::string::npos) << report;
}

// A ProviderException nested as a cause, and one thrown alone as the top error, are both written
// with their display text.
TEST(ErrorReportCauses, ProviderErrorShowsItsDisplayText) {
  std::exception_ptr error;
  try {
    try {
      throw plugin::ProviderException(plugin::ProviderError::context_not_found("prod"));
    } catch (...) {
      std::throw_with_nested(std::runtime_error("Failed to switch context"));
    }
  } catch (...) {
    error = std::current_exception();
  }
  EXPECT_EQ(format_error_report(error),
            "Error: Failed to switch context\n\nCaused by:\n    context not found: prod\n");
  EXPECT_EQ(format_error_report(std::make_exception_ptr(
                plugin::ProviderException(plugin::ProviderError::refresh_token_expired()))),
            "Error: refresh token expired — re-authentication required\n");
}

TEST(ErrorReportCauses, ForeignExceptionIsStillReported) {
  // An int is not a std::exception, so it has no message to show.
  EXPECT_EQ(format_error_report(std::make_exception_ptr(42)), "Error: unknown error\n");
}

} // namespace
} // namespace vantor::util
