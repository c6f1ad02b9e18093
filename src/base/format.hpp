#pragma once
// Printf-style formatting with Go's verb semantics: %s %d %v %q %w %x %X %c %t
// %f %g, flags - 0 + blank #, widths and precisions, %%. Durations print in
// duration notation (1.234s, 250ms, 5m0s), booleans as true/false, errors as
// their message.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"

namespace base {

using Duration = std::chrono::nanoseconds;

// Go's Duration.String: "1h2m3.5s", "250ms", "1.5µs", "0s".
std::string FormatDuration(Duration d);

template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

// One formatting argument. Holds a copy of the value.
struct Arg {
  enum class Kind { Str, Int, Uint, Float, Bool, Err, Dur, StrList, Nil };
  Kind kind = Kind::Nil;
  std::string s;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  Error err;
  std::vector<std::string> list;

  Arg() = default;
  Arg(const char* v) : kind(v ? Kind::Str : Kind::Nil), s(v ? v : "") {}
  Arg(std::string_view v) : kind(Kind::Str), s(v) {}
  Arg(const std::string& v) : kind(Kind::Str), s(v) {}
  Arg(bool v) : kind(Kind::Bool), b(v) {}
  Arg(char v) : kind(Kind::Int), i(static_cast<unsigned char>(v)) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Arg(T v) : kind(Kind::Int), i(v) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Arg(T v) : kind(Kind::Uint), u(v) {}
  Arg(double v) : kind(Kind::Float), f(v) {}
  Arg(float v) : kind(Kind::Float), f(v) {}
  Arg(const Error& e) : kind(Kind::Err), err(e) {}
  template <class R, class P>
  Arg(std::chrono::duration<R, P> d)
      : kind(Kind::Dur), i(std::chrono::duration_cast<Duration>(d).count()) {}
  Arg(const std::vector<std::string>& v) : kind(Kind::StrList), list(v) {}
  template <HasString T>
  Arg(const T& v) : kind(Kind::Str), s(v.String()) {}
};

std::string VFormat(std::string_view format, std::span<const Arg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return VFormat(format, {});
  } else {
    const Arg a[] = {Arg(args)...};
    return VFormat(format, std::span<const Arg>(a, sizeof...(A)));
  }
}

// Errorf formats the message; the first error argument consumed by %w becomes
// the cause, so Is sees through it.
Error VErrorf(std::string kind, std::string_view format, std::span<const Arg> args);

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return VErrorf({}, format, {});
  } else {
    const Arg a[] = {Arg(args)...};
    return VErrorf({}, format, std::span<const Arg>(a, sizeof...(A)));
  }
}

// Errorf with a kind tag on the new error.
template <class... A>
Error KindErrorf(std::string kind, std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return VErrorf(std::move(kind), format, {});
  } else {
    const Arg a[] = {Arg(args)...};
    return VErrorf(std::move(kind), format, std::span<const Arg>(a, sizeof...(A)));
  }
}

// Shorthand for returning a formatted error from a Result function.
template <class... A>
std::unexpected<Error> Fail(std::string_view format, const A&... args) {
  return std::unexpected<Error>(Errorf(format, args...));
}

// Go's strconv.Quote.
std::string Quote(std::string_view s);

}  // namespace base
