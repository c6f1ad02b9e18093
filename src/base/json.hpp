#pragma once
// The one JSON rule set of the program, on nlohmann's ordered_json.
//
// A record describes its members once, in order, with a free function found
// by argument-dependent lookup:
//
//   void jsonFields(base::json::IO& io, Prefs& p) {
//     io.field("protect", p.Protect);
//     io.field("serverGeo", p.ServerGeo, base::json::kOmitEmpty);
//   }
//
// Writing keeps that order; reading matches member names without regard to
// letter case, ignores unknown members and keeps the present value of members
// that are missing. Times are RFC 3339 texts, maps are written in key order,
// and an empty list or map is written as null unless the member says kEmptyList.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/format.hpp"
#include "base/timeutil.hpp"

namespace base::json {

using J = nlohmann::ordered_json;

enum : unsigned {
  kOmitEmpty = 1,   // left out when false, 0, empty or absent
  kEmptyList = 2,   // an empty list or map is written as [] or {} instead of null
};

class IO;

template <class T>
concept Record = requires(IO& io, T& v) { jsonFields(io, v); };

// The member of obj named name, exact spelling first, then ignoring letter case.
const J* FindMember(const J& obj, std::string_view name);

std::string KindName(const J& j);

template <class T>
struct Codec;

class IO {
 public:
  explicit IO(J* out) : out_(out) {}
  IO(const J* in, std::string path) : in_(in), path_(std::move(path)) {}

  bool writing() const { return out_ != nullptr; }
  bool failed() const { return err_.has_value(); }
  const std::optional<Error>& error() const { return err_; }
  void fail(Error e) {
    if (!err_) err_ = std::move(e);
  }

  template <class T>
  void field(std::string_view name, T& v, unsigned opts = 0) {
    if (out_) {
      if ((opts & kOmitEmpty) && Codec<T>::empty(v)) return;
      (*out_)[std::string(name)] = Codec<T>::encode(v, opts);
      return;
    }
    // Like Go's decoder, a member of the wrong type is reported but the
    // other members are still read.
    const J* m = FindMember(*in_, name);
    if (!m) return;
    std::string p = path_.empty() ? std::string(name) : path_ + "." + std::string(name);
    if (auto r = Codec<T>::decode(*m, v, p); !r) fail(r.error());
  }

 private:
  J* out_ = nullptr;
  const J* in_ = nullptr;
  std::string path_;
  std::optional<Error> err_;
};

Error TypeError(const std::string& path, const char* want, const J& got);

template <class T>
J Encode(const T& v, unsigned opts = 0) {
  return Codec<T>::encode(v, opts);
}

// Decodes j over v (members that j lacks keep their values). On a type error
// the first error is returned and the members that could be read are set.
template <class T>
Result<void> Decode(const J& j, T& v) {
  return Codec<T>::decode(j, v, "");
}

Result<J> Parse(std::string_view text);

// Text form: indent < 0 gives the compact form. Like Go's encoder, <, > and &
// inside strings are escaped unless escapeHTML is false; invalid UTF-8 becomes
// U+FFFD.
std::string Dump(const J& j, int indent = -1, bool escapeHTML = true);

// Shorthands: Marshal is compact, MarshalIndent uses two blanks per level.
template <class T>
std::string Marshal(const T& v) {
  return Dump(Encode(v));
}
template <class T>
std::string MarshalIndent(const T& v) {
  return Dump(Encode(v), 2);
}
template <class T>
Result<void> Unmarshal(std::string_view text, T& v) {
  auto j = Parse(text);
  if (!j) return Unexpected(j.error());
  return Decode(*j, v);
}

// ---- codecs ----

template <>
struct Codec<bool> {
  static J encode(bool v, unsigned) { return v; }
  static bool empty(bool v) { return !v; }
  static Result<void> decode(const J& j, bool& v, const std::string& p) {
    if (j.is_null()) return {};
    if (!j.is_boolean()) return Unexpected(TypeError(p, "логическое значение", j));
    v = j.get<bool>();
    return {};
  }
};

template <class T>
  requires(std::integral<T> && !std::same_as<T, bool>)
struct Codec<T> {
  static J encode(T v, unsigned) { return v; }
  static bool empty(T v) { return v == 0; }
  static Result<void> decode(const J& j, T& v, const std::string& p) {
    if (j.is_null()) return {};
    if (j.is_number_unsigned()) {
      auto u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return Unexpected(TypeError(p, "целое число в допустимых пределах", j));
      v = static_cast<T>(u);
      return {};
    }
    if (j.is_number_integer()) {
      auto i = j.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0) return Unexpected(TypeError(p, "целое число без знака", j));
        if (static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
          return Unexpected(TypeError(p, "целое число в допустимых пределах", j));
      } else {
        if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<int64_t>(std::numeric_limits<T>::max()))
          return Unexpected(TypeError(p, "целое число в допустимых пределах", j));
      }
      v = static_cast<T>(i);
      return {};
    }
    return Unexpected(TypeError(p, "целое число", j));
  }
};

template <std::floating_point T>
struct Codec<T> {
  static J encode(T v, unsigned) { return v; }
  static bool empty(T v) { return v == 0; }
  static Result<void> decode(const J& j, T& v, const std::string& p) {
    if (j.is_null()) return {};
    if (!j.is_number()) return Unexpected(TypeError(p, "число", j));
    v = j.get<T>();
    return {};
  }
};

template <>
struct Codec<std::string> {
  static J encode(const std::string& v, unsigned) { return v; }
  static bool empty(const std::string& v) { return v.empty(); }
  static Result<void> decode(const J& j, std::string& v, const std::string& p) {
    if (j.is_null()) return {};
    if (!j.is_string()) return Unexpected(TypeError(p, "строка", j));
    v = j.get<std::string>();
    return {};
  }
};

template <>
struct Codec<Time> {
  static J encode(const Time& v, unsigned) { return v.RFC3339Nano(); }
  static bool empty(const Time&) { return false; }
  static Result<void> decode(const J& j, Time& v, const std::string& p) {
    if (j.is_null()) return {};
    if (!j.is_string()) return Unexpected(TypeError(p, "время", j));
    auto t = ParseRFC3339(j.get<std::string>());
    if (!t) return Unexpected(Errorf("поле %q: %w", p, t.error()));
    v = *t;
    return {};
  }
};

// Durations travel as whole nanoseconds.
template <>
struct Codec<std::chrono::nanoseconds> {
  static J encode(std::chrono::nanoseconds v, unsigned) { return static_cast<int64_t>(v.count()); }
  static bool empty(std::chrono::nanoseconds v) { return v.count() == 0; }
  static Result<void> decode(const J& j, std::chrono::nanoseconds& v, const std::string& p) {
    int64_t n = v.count();
    auto r = Codec<int64_t>::decode(j, n, p);
    if (r) v = std::chrono::nanoseconds(n);
    return r;
  }
};

template <>
struct Codec<J> {
  static J encode(const J& v, unsigned) { return v; }
  static bool empty(const J& v) { return v.is_null() || (v.is_structured() && v.empty()); }
  static Result<void> decode(const J& j, J& v, const std::string&) {
    v = j;
    return {};
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static J encode(const std::optional<T>& v, unsigned opts) {
    return v ? Codec<T>::encode(*v, opts) : J(nullptr);
  }
  static bool empty(const std::optional<T>& v) { return !v.has_value(); }
  static Result<void> decode(const J& j, std::optional<T>& v, const std::string& p) {
    if (j.is_null()) {
      v.reset();
      return {};
    }
    if (!v) v.emplace();
    return Codec<T>::decode(j, *v, p);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static J encode(const std::vector<T>& v, unsigned opts) {
    if (v.empty() && !(opts & kEmptyList)) return J(nullptr);
    J a = J::array();
    for (const auto& e : v) a.push_back(Codec<T>::encode(e, 0));
    return a;
  }
  static bool empty(const std::vector<T>& v) { return v.empty(); }
  static Result<void> decode(const J& j, std::vector<T>& v, const std::string& p) {
    if (j.is_null()) {
      v.clear();
      return {};
    }
    if (!j.is_array()) return Unexpected(TypeError(p, "список", j));
    std::vector<T> out;
    out.reserve(j.size());
    for (size_t i = 0; i < j.size(); i++) {
      T e{};
      if (auto r = Codec<T>::decode(j[i], e, p + "[" + std::to_string(i) + "]"); !r) return r;
      out.push_back(std::move(e));
    }
    v = std::move(out);
    return {};
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static J encode(const std::map<std::string, T>& m, unsigned opts) {
    if (m.empty() && !(opts & kEmptyList)) return J(nullptr);  // a map never filled
    J o = J::object();  // std::map iterates in key order
    for (const auto& [k, e] : m) o[k] = Codec<T>::encode(e, 0);
    return o;
  }
  static bool empty(const std::map<std::string, T>& m) { return m.empty(); }
  static Result<void> decode(const J& j, std::map<std::string, T>& m, const std::string& p) {
    if (j.is_null()) {
      m.clear();
      return {};
    }
    if (!j.is_object()) return Unexpected(TypeError(p, "объект", j));
    for (const auto& [k, e] : j.items()) {
      T val{};
      if (auto r = Codec<T>::decode(e, val, p + "." + k); !r) return r;
      m[k] = std::move(val);
    }
    return {};
  }
};

template <Record T>
struct Codec<T> {
  static J encode(const T& v, unsigned) {
    J o = J::object();
    IO io(&o);
    jsonFields(io, const_cast<T&>(v));
    return o;
  }
  static bool empty(const T&) { return false; }
  static Result<void> decode(const J& j, T& v, const std::string& p) {
    if (j.is_null()) return {};
    if (!j.is_object()) return Unexpected(TypeError(p, "объект", j));
    IO io(&j, p);
    jsonFields(io, v);
    if (io.error()) return Unexpected(*io.error());
    return {};
  }
};

}  // namespace base::json
