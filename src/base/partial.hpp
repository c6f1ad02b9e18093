#pragma once
// A result that carries its value even when it failed: the output of a command
// that exited with an error, the programs a filter set could not identify, the
// settings read with defaults after a damaged file. err is empty on success,
// in every use.
#include <optional>
#include <utility>

#include "base/error.hpp"

namespace base {

template <class T>
struct Partial {
  T value{};
  std::optional<Error> err;

  Partial() = default;
  Partial(T v) : value(std::move(v)) {}  // NOLINT: plain success
  Partial(T v, Error e) : value(std::move(v)), err(std::move(e)) {}
  Partial(T v, std::optional<Error> e) : value(std::move(v)), err(std::move(e)) {}
  Partial(T v, std::unexpected<Error> e) : value(std::move(v)), err(std::move(e.error())) {}
  // The value with the outcome of a step that returned a Result.
  static Partial With(T v, const Result<void>& r) {
    return r ? Partial(std::move(v)) : Partial(std::move(v), r.error());
  }
  // A failure with nothing worth keeping.
  static Partial Fail(Error e) { return Partial(T{}, std::move(e)); }

  bool ok() const { return !err.has_value(); }
  // The outcome without the value, for callers that pass it on as a Result.
  Result<void> status() const {
    if (err) return Unexpected(*err);
    return Ok();
  }

 private:
  // Not taken apart with a structured binding: "auto [v, err]" read like the
  // older pairs whose second half meant success when set.
  struct Whole {};
  [[no_unique_address]] Whole whole_;
};

}  // namespace base
