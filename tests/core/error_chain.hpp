// The messages of a nested exception, outermost first, as the error report prints them.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace vantor::core::test {

inline std::vector<std::string> chain(const std::exception& e) {
  std::vector<std::string> out{e.what()};
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    auto rest = chain(inner);
    out.insert(out.end(), rest.begin(), rest.end());
  }
  return out;
}

// The chain of what `f` throws; empty when it returns.
inline std::vector<std::string> error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return chain(e);
  }
  return {};
}

} // namespace vantor::core::test
