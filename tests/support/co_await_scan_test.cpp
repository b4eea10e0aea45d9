/*
 * Runs find_co_await_temporaries over a table of small sources and compares each result with the
 * temporaries expected, by line and written type. A mismatch is reported with the case's name, so
 * one failing row is easy to find.
 */
#include "support/co_await_scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantor::test {
namespace {

struct ScanCase {
  const char* name;
  std::string source;
  std::vector<CoAwaitTemporary> expected;
};

TEST(CoAwaitScan, FindsBracedTemporariesOnlyInsideCoAwaitExpressions) {
  // Line numbers count the source's own newlines. In the qualified case the brace of
  // util::Limits<int>{1} comes after one \n, so the expected line is 2. Cases with an empty list
  // must find nothing.
  const std::vector<ScanCase> cases = {
      {"argument", "co_await run_login(LoginArgs{std::move(p)}, ctx);", {{1, "LoginArgs"}}},
      {"empty braces after co_return",
       "co_return co_await run(args, ctx, ConsoleWorld{});",
       {{1, "ConsoleWorld"}}},
      {"qualified and templated",
       "auto r = co_await get(url,\n  util::Limits<int>{1});",
       {{2, "util::Limits<int>"}}},
      {"nested call", "co_await f(g(Args{}));", {{1, "Args"}}},
      {"named first", "LoginArgs args{p};\nco_await run_login(args, ctx);", {}},
      {"after the statement", "co_await f(a); Args b{};", {}},
      {"inside an argument list ends at its comma", "h(co_await f(a), Args{});", {}},
      {"lambda body", "co_await f([&] { return 1; }, [x]() mutable { x(); });", {}},
      {"comment and literal",
       "co_await f(a); // co_await g(Args{})\nauto s = \"co_await h(B{})\";\n"
       "auto r = R\"(co_await k(C{}))\";",
       {}},
      {"word containing the keyword", "my_co_await(Args{});", {}},
      {"digit separator before a temporary", "co_await f(1'000, Args{});", {{1, "Args"}}},
  };
  for (const ScanCase& c : cases) {
    EXPECT_EQ(find_co_await_temporaries(c.source), c.expected) << c.name;
  }
}

} // namespace
} // namespace vantor::test
