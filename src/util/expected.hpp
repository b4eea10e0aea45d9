// A value or an error, for failures that callers branch on.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace vantor::util {

template <class T, class E> class Expected {
public:
  // An error made by E's default constructor: co_spawn and the awaitable operators need
  // default-constructible results.
  Expected() requires std::is_default_constructible_v<E> : state_(std::in_place_index<1>) {}
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Expected(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

  // The value, or what `throw_error(error())` throws; E's namespace declares throw_error.
  T value_or_throw() && {
    if (!ok()) {
      throw_error(error());
    }
    return std::get<0>(std::move(state_));
  }

private:
  std::variant<T, E> state_;
};

} // namespace vantor::util
