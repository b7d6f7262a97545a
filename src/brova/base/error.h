// The project's one error type and its result type.
//
// An Error is either absent ("no error", the default) or carries a message and an optional
// wrapped cause. The message of a wrapping error already contains its cause's text (as
// Errorf("decoding: %w", err) makes it); Cause() keeps the cause reachable so that Is() can
// find a sentinel through any number of wraps. Sentinels compare by identity, not by text.
#pragma once

#include <expected>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace brova {

// Marked nodiscard: an error nobody looks at is a fault that went unreported. A call whose
// error may be dropped says so with a (void) cast and a comment saying why.
class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;

  // A new error with the given message; the caller's source location is recorded for the
  // detailed text.
  static Error New(std::string message,
                   std::source_location where = std::source_location::current());

  // A new error whose message is `message` and whose cause is `cause` (kept reachable).
  // The message should already include the cause's text where the caller wants it shown.
  static Error Wrap(std::string message, Error cause,
                    std::source_location where = std::source_location::current());

  // True when this is an error.
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The error's text ("" when absent).
  const std::string& Message() const;
  // The message followed by the source locations where the error was made and wrapped.
  std::string Detail() const;
  // The wrapped cause (absent when there is none).
  Error Cause() const;

  // True when this error is `target` or wraps it, compared by identity.
  bool Is(const Error& target) const;
  // The same error value (identity) as `other`.
  bool Same(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
    std::source_location where;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// Is(err, target): true when err is target or wraps it.
inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// A value or an error. A class rather than an alias only so that it can be nodiscard; it is
// a std::expected in every other respect.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace brova
