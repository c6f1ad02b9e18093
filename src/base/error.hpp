#pragma once
// Errors as values: a Russian sentence for the user, an optional wrapped cause
// and a kind tag that callers test with Is.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace base {

struct Error {
  std::string msg;                         // the whole text, causes included
  std::string kind;                        // tag tested by Is; empty for plain errors
  std::shared_ptr<const Error> cause;      // the error wrapped with %w, if any
  std::shared_ptr<const void> detail;      // kind-specific data (for example a fingerprint)

  Error() = default;
  explicit Error(std::string m, std::string k = {}) : msg(std::move(m)), kind(std::move(k)) {}

  const std::string& message() const { return msg; }
  // True when this error or any error it wraps carries the kind.
  bool Is(std::string_view k) const;
  // The first error in the chain with the kind, or nullptr.
  const Error* Find(std::string_view k) const;
  // Kind-specific data of the first error in the chain with the kind.
  template <class T>
  const T* Detail(std::string_view k) const {
    const Error* e = Find(k);
    return e && e->detail ? static_cast<const T*>(e->detail.get()) : nullptr;
  }
  // The same error with another kind tag (keeps text and cause).
  Error WithKind(std::string k) const {
    Error e = *this;
    e.kind = std::move(k);
    return e;
  }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Unexpected(Error e) { return std::unexpected<Error>(std::move(e)); }

// Result<void> success value.
inline Result<void> Ok() { return {}; }

}  // namespace base
