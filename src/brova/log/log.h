// The framework's logger: debug lines at levels 1 to 5, user lines (Info, Warn, Error, Fatal,
// Panic), a registry of loggers of which key 0 is the standard (console) logger.
//
// Every operation records its caller's source location without a macro:
//
//   brova::log::Lvl3("joined", peer, "at", height);   // operands joined by blanks
//   brova::log::Lvlf2("round %d of %s", n, name);      // formatted only when visible
//   brova::log::Error("store:", err);                  // an Error last prints its Detail()
//   brova::log::ErrFatal(err, "opening", path);        // no-op for an absent error
//
// The operand forms (Lvl1..Lvl5, Info, Warn, Error, Fatal, Panic, Lvl) are class templates
// whose constructor does the work, so that the location can be a defaulted parameter after
// the operand pack. One catch of that form: a statement whose only operand is a bare
// variable name, `Lvl1(x);`, is a declaration in C++; it does not compile, write `Lvl1{x};`.
//
// A line above every logger's level costs one atomic load: no lock, no formatting.
//
// Every function here is safe for concurrent access from multiple threads without any
// external synchronization: one read-write lock in log.cc guards the registry of loggers and
// every setting (registries.h), lines are written after it is released, and a Logger's Log
// may be called from several tasks at once.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "brova/base/error.h"
#include "brova/base/format.h"

namespace brova::log {

// The user levels. Debug levels are 1 to 5; a line at level L is visible to a logger whose
// DebugLvl is at least L.
inline constexpr int kLevelInfo = -16;
inline constexpr int kLevelPanic = -17;
inline constexpr int kLevelFatal = -18;
inline constexpr int kLevelError = -19;
inline constexpr int kLevelWarn = -20;

// The settings of one logger.
struct LoggerInfo {
  int DebugLvl = 1;               // the visibility threshold
  bool ShowTime = false;          // prefix a local time stamp
  bool AbsoluteFilePath = false;  // full source path of the caller instead of its base name
  bool UseColors = false;         // colour the console text
  bool Padding = true;            // pad the caller column to NamePadding()
  bool RawMessage = false;        // the bare message: no mark, time or caller
};

// A destination of log lines. Log receives finished lines; it is called without the
// registry's lock held, possibly from several tasks at once.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Close() = 0;
  // The logger's settings. The registry reads and (for key 0) changes them under its lock:
  // change them only through the setters below, which also keep the fast visibility check
  // up to date.
  virtual LoggerInfo& GetLoggerInfo() = 0;
  virtual void Log(int level, std::string_view text) = 0;
};

// Offered by a logger (besides Logger) that wants to know which protocol run it is serving.
class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual void TraceID(const std::array<uint8_t, 16>& id) = 0;
};

// Stores the logger under the next key (0 is the standard logger) and returns the key.
int RegisterLogger(std::shared_ptr<Logger> logger);
// Removes and closes the logger under `key`; key 0 and unknown keys are ignored.
void UnregisterLogger(int key);
// Hands `id` to every registered logger that offers Tracer.
void TraceID(const std::array<uint8_t, 16>& id);

// Setters of the standard logger (key 0).
// DebugLvl = level; RawMessage = (level <= 0).
void SetDebugVisible(int level);
void SetShowTime(bool on);
void SetAbsoluteFilePath(bool on);
void SetUseColors(bool on);
void SetPadding(bool on);
// The standard logger's DebugLvl.
int DebugVisible();

// The width of the caller column: 40 at start; grows (never shrinks) when colours are on and
// a caller text is longer.
int NamePadding();
void SetNamePadding(int width);

// Applies DEBUG_LVL, DEBUG_TIME, DEBUG_FILEPATH, DEBUG_COLOR and DEBUG_PADDING (in that order;
// unset or empty ones change nothing). Runs once when the logger starts; may be called again.
void ParseEnv();

// The calling task's call stack as text, one frame per line, innermost first.
std::string Stack();

// Raised by Panic; what() is the operands joined by Go's Sprint rule.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A format text that records where it was written: constructed implicitly from the format
// at the call site, so the formatted operations need no location parameter.
struct LocatedFormat {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  LocatedFormat(const S& format, std::source_location where = std::source_location::current())
      : text(format), where(where) {}
  std::string_view text;
  std::source_location where;
};

namespace detail {

// True when some registered logger would show `level`.
bool Visible(int level);
// Writes `message` at `level` to every logger that shows it.
void Write(int level, const std::source_location& where, std::string_view message);
// Writes `message` at the Fatal level (to standard error even when no logger shows it) and
// ends the process with `status`.
[[noreturn]] void WriteFatal(int status, const std::source_location& where,
                             std::string_view message);
// Writes `message` at `level` as the log's last line and ends the process with `status`: no
// line of another task begun after it is written.
[[noreturn]] void WriteLast(int status, int level, const std::source_location& where,
                            std::string_view message);
// Writes `message` at the Panic level, then throws a PanicError carrying `failure`.
[[noreturn]] void WritePanic(const std::source_location& where, std::string_view message,
                             std::string failure);

// Character arrays (string literals) are handed to the formatter as texts.
template <class T>
decltype(auto) Operand(const T& v) {
  if constexpr (std::is_array_v<T> &&
                std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
    return std::string_view(v);
  } else {
    return (v);
  }
}

// The operands' default texts joined by single blanks.
template <class... A>
std::string Spaced(const A&... a) {
  return SprintSpaced(Operand(a)...);
}

// Go's Sprint rule: a blank only between two operands of which neither is a text.
template <class... A>
std::string Joined(const A&... a) {
  return Sprint(Operand(a)...);
}

template <class... A>
void Line(int level, const std::source_location& where, const A&... a) {
  if (!Visible(level)) return;
  Write(level, where, Spaced(a...));
}

template <class... A>
void Linef(int level, const LocatedFormat& f, const A&... a) {
  if (!Visible(level)) return;
  Write(level, f.where, Sprintf(f.text, Operand(a)...));
}

template <class T>
inline constexpr bool kIsError = std::is_base_of_v<::brova::Error, std::remove_cvref_t<T>>;

// Error's message: a last operand that is an error prints its detailed text.
template <class... A>
std::string ErrorMessage(const A&... a) {
  constexpr size_t n = sizeof...(A);
  if constexpr (n > 0) {
    using Last = std::tuple_element_t<n - 1, std::tuple<A...>>;
    if constexpr (kIsError<Last>) {
      auto all = std::forward_as_tuple(a...);
      return [&]<size_t... I>(std::index_sequence<I...>) {
        return Spaced(std::get<I>(all)..., std::get<n - 1>(all).Detail());
      }(std::make_index_sequence<n - 1>());
    }
  }
  return Spaced(a...);
}

}  // namespace detail

// Debug lines: the operands joined by single blanks, at levels 1 to 5.
template <class... A>
struct Lvl1 {
  Lvl1(const A&... a, std::source_location where = std::source_location::current())
    requires(sizeof...(A) > 0)
  {
    detail::Line(1, where, a...);
  }
};
template <class... A>
  requires(sizeof...(A) > 0)
Lvl1(const A&...) -> Lvl1<A...>;

template <class... A>
struct Lvl2 {
  Lvl2(const A&... a, std::source_location where = std::source_location::current())
    requires(sizeof...(A) > 0)
  {
    detail::Line(2, where, a...);
  }
};
template <class... A>
  requires(sizeof...(A) > 0)
Lvl2(const A&...) -> Lvl2<A...>;

template <class... A>
struct Lvl3 {
  Lvl3(const A&... a, std::source_location where = std::source_location::current())
    requires(sizeof...(A) > 0)
  {
    detail::Line(3, where, a...);
  }
};
template <class... A>
  requires(sizeof...(A) > 0)
Lvl3(const A&...) -> Lvl3<A...>;

template <class... A>
struct Lvl4 {
  Lvl4(const A&... a, std::source_location where = std::source_location::current())
    requires(sizeof...(A) > 0)
  {
    detail::Line(4, where, a...);
  }
};
template <class... A>
  requires(sizeof...(A) > 0)
Lvl4(const A&...) -> Lvl4<A...>;

template <class... A>
struct Lvl5 {
  Lvl5(const A&... a, std::source_location where = std::source_location::current())
    requires(sizeof...(A) > 0)
  {
    detail::Line(5, where, a...);
  }
};
template <class... A>
  requires(sizeof...(A) > 0)
Lvl5(const A&...) -> Lvl5<A...>;

// A line at any level, e.g. a negative debug level (marked "2!" for -2).
template <class... A>
struct Lvl {
  Lvl(int level, const A&... a, std::source_location where = std::source_location::current()) {
    detail::Line(level, where, a...);
  }
};
template <class... A>
Lvl(int, const A&...) -> Lvl<A...>;

// Formatted debug lines: formatted only when some logger shows the level.
template <class... A>
void Lvlf1(LocatedFormat format, const A&... a) {
  detail::Linef(1, format, a...);
}
template <class... A>
void Lvlf2(LocatedFormat format, const A&... a) {
  detail::Linef(2, format, a...);
}
template <class... A>
void Lvlf3(LocatedFormat format, const A&... a) {
  detail::Linef(3, format, a...);
}
template <class... A>
void Lvlf4(LocatedFormat format, const A&... a) {
  detail::Linef(4, format, a...);
}
template <class... A>
void Lvlf5(LocatedFormat format, const A&... a) {
  detail::Linef(5, format, a...);
}
template <class... A>
void Lvlf(int level, LocatedFormat format, const A&... a) {
  detail::Linef(level, format, a...);
}
// The line at level 5 as the log's last, then exit with `status` (no clean-up runs).
template <class... A>
[[noreturn]] void Lastf5(int status, LocatedFormat format, const A&... a) {
  detail::WriteLast(status, 5, format.where, Sprintf(format.text, detail::Operand(a)...));
}

// User lines.
template <class... A>
struct Info {
  Info(const A&... a, std::source_location where = std::source_location::current())
    requires(sizeof...(A) > 0)
  {
    detail::Line(kLevelInfo, where, a...);
  }
};
template <class... A>
  requires(sizeof...(A) > 0)
Info(const A&...) -> Info<A...>;

template <class... A>
struct Warn {
  Warn(const A&... a, std::source_location where = std::source_location::current())
    requires(sizeof...(A) > 0)
  {
    detail::Line(kLevelWarn, where, a...);
  }
};
template <class... A>
  requires(sizeof...(A) > 0)
Warn(const A&...) -> Warn<A...>;

// When the last operand is a brova::Error, its detailed text (message and the locations
// where it was made and wrapped) takes its place.
template <class... A>
struct Error {
  Error(const A&... a, std::source_location where = std::source_location::current())
    requires(sizeof...(A) > 0)
  {
    if (!detail::Visible(kLevelError)) return;
    detail::Write(kLevelError, where, detail::ErrorMessage(a...));
  }
};
template <class... A>
  requires(sizeof...(A) > 0)
Error(const A&...) -> Error<A...>;

template <class... A>
void Infof(LocatedFormat format, const A&... a) {
  detail::Linef(kLevelInfo, format, a...);
}
template <class... A>
void Warnf(LocatedFormat format, const A&... a) {
  detail::Linef(kLevelWarn, format, a...);
}
template <class... A>
void Errorf(LocatedFormat format, const A&... a) {
  detail::Linef(kLevelError, format, a...);
}

// The line at the Fatal level, then exit status 1. The line reaches standard error even
// when no logger shows the level.
template <class... A>
struct Fatal {
  [[noreturn]] Fatal(const A&... a,
                     std::source_location where = std::source_location::current())
    requires(sizeof...(A) > 0)
  {
    detail::WriteFatal(1, where, detail::Spaced(a...));
  }
};
template <class... A>
  requires(sizeof...(A) > 0)
Fatal(const A&...) -> Fatal<A...>;

// The formatted line at the Fatal level, then exit status -1 (255).
template <class... A>
[[noreturn]] void Fatalf(LocatedFormat format, const A&... a) {
  detail::WriteFatal(-1, format.where, Sprintf(format.text, detail::Operand(a)...));
}

// An error operand that records where it was passed, for ErrFatal and ErrFatalf.
struct LocatedError {
  LocatedError(const ::brova::Error& err,
               std::source_location where = std::source_location::current())
      : err(err), where(where) {}
  const ::brova::Error& err;
  std::source_location where;
};

// Nothing for an absent error; otherwise the operands (Go's Sprint rule), one blank and the
// error's message at the Fatal level, then exit status 1.
template <class... A>
void ErrFatal(LocatedError err, const A&... a) {
  if (!err.err) return;
  detail::WriteFatal(1, err.where, detail::Joined(a...) + " " + err.err.Message());
}

// Nothing for an absent error; otherwise the format followed by one blank, then the error's
// message, at the Fatal level; then exit status 1.
template <class... A>
void ErrFatalf(LocatedError err, std::string_view format, const A&... a) {
  if (!err.err) return;
  std::string with_blank(format);
  with_blank += ' ';
  detail::WriteFatal(1, err.where, Sprintf(with_blank, detail::Operand(a)...) + err.err.Message());
}

// The line at the Panic level, then a PanicError carrying the operands (Go's Sprint rule).
template <class... A>
struct Panic {
  [[noreturn]] Panic(const A&... a,
                     std::source_location where = std::source_location::current())
    requires(sizeof...(A) > 0)
  {
    detail::WritePanic(where, detail::Spaced(a...), detail::Joined(a...));
  }
};
template <class... A>
  requires(sizeof...(A) > 0)
Panic(const A&...) -> Panic<A...>;

}  // namespace brova::log
