// Finds temporaries made inside a `co_await` expression (`co_await run(Args{...})`). g++ 12
// mishandles the lifetime of such a temporary across the suspension when the awaited coroutine
// takes it by reference (a bad free), so the code names it on the line before instead.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::test {

struct CoAwaitTemporary {
  std::size_t line = 0; // 1-based line of the temporary's opening brace
  std::string type;     // the name written before the brace, as written
  bool operator==(const CoAwaitTemporary&) const = default;
};

// The braced temporaries (`Type{...}`, `ns::Type<T>{...}`) inside the `co_await` expressions of
// one C++ source text. Comments and literals are ignored; a lambda's body is not a temporary.
std::vector<CoAwaitTemporary> find_co_await_temporaries(std::string_view source);

} // namespace vantor::test
