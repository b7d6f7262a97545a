#include "brova/log/log.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

#include "brova/log/caller.h"
#include "brova/log/console.h"
#include "brova/log/line.h"

namespace brova::log {

namespace {

// Holds a T that is never destroyed, so that tasks still logging while the process exits
// (or static destructors that log) never meet a destroyed registry.
template <class T>
class NoDestructor {
 public:
  NoDestructor() { std::construct_at(reinterpret_cast<T*>(storage_)); }
  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

// The registry and every setting. One read-write lock guards all of it; `max_level` mirrors
// the highest DebugLvl so that invisible lines can be dropped without the lock.
struct State {
  State();

  std::shared_mutex mu;
  LoggerInfo std_info;                              // guarded by mu
  std::map<int, std::shared_ptr<Logger>> loggers;  // guarded by mu
  int next_key = 0;                                 // guarded by mu
  int name_padding = 40;                            // guarded by mu
  std::atomic<int> max_level{1};                    // written under mu, read without it
};

State& Instance() {
  static NoDestructor<State> state;
  return state.get();
}

// Needs `s.mu` held exclusively.
void UpdateMaxLevel(State& s) {
  int max = std::numeric_limits<int>::min();
  for (auto& [key, logger] : s.loggers) max = std::max(max, logger->GetLoggerInfo().DebugLvl);
  s.max_level.store(max, std::memory_order_relaxed);
}

// The standard logger: the console. Its settings are the registry's `std_info`.
class StdLogger : public Logger {
 public:
  explicit StdLogger(State& state) : state_(state), info_(state.std_info) {}

  void Close() override {}
  LoggerInfo& GetLoggerInfo() override { return info_; }

  void Log(int level, std::string_view text) override {
    int debug_lvl;
    bool colors;
    {
      std::shared_lock<std::shared_mutex> hold(state_.mu);
      debug_lvl = info_.DebugLvl;
      colors = info_.UseColors;
    }
    if (debug_lvl <= 0) {
      Print(level, text, debug_lvl);
      return;
    }
    WriteLine(level, text, colors);
  }

  // The bare form: at DebugLvl -1 the user levels get their bracket mark; never colours.
  static void Print(int level, std::string_view text, int debug_lvl) {
    std::string_view mark = debug_lvl == -1 ? BareMark(level) : std::string_view();
    if (mark.empty()) {
      WriteLine(level, text, false);
      return;
    }
    std::string line(mark);
    line.push_back(' ');
    line.append(text);
    WriteLine(level, line, false);
  }

 private:
  State& state_;
  LoggerInfo& info_;  // guarded by state_.mu
};

int Register(State& s, std::shared_ptr<Logger> logger) {
  if (!logger) return -1;
  std::unique_lock<std::shared_mutex> hold(s.mu);
  const int key = s.next_key++;
  s.loggers.emplace(key, std::move(logger));
  UpdateMaxLevel(s);
  return key;
}

// Writes `message` at `level` to every logger that shows it; true when the standard logger
// was one of them. The lines are built under the lock and written after it is released, so a
// slow console never holds up the setters, and a logger's Log may itself log.
struct Pending {
  std::shared_ptr<Logger> logger;
  std::string line;
};

// The line as each logger that shows `level` writes it; s.mu held. True when the standard
// logger is among them.
bool FormatFor(State& s, int level, const std::source_location& where, std::string_view message,
               std::vector<Pending>& pending) {
  bool std_shown = false;
  {
    std::string time;
    bool have_time = false;
    for (auto& [key, logger] : s.loggers) {
      const LoggerInfo& info = logger->GetLoggerInfo();
      if (info.DebugLvl < level) continue;
      if (key == 0) std_shown = true;
      if (info.RawMessage) {
        pending.push_back({logger, std::string(message)});
        continue;
      }
      const std::string caller = CallerText(where, info.AbsoluteFilePath);
      const int length = static_cast<int>(CodePoints(caller));
      if (info.UseColors && s.name_padding > 0 && length > s.name_padding) {
        s.name_padding = length;
      }
      if (info.ShowTime && !have_time) {
        time = TimeStamp(std::chrono::system_clock::now());
        have_time = true;
      }
      pending.push_back(
          {logger, FormatLine(level, info.ShowTime ? std::string_view(time) : std::string_view(),
                              caller, info.Padding ? s.name_padding : 0, message)});
    }
  }
  return std_shown;
}

bool WriteOn(State& s, int level, const std::source_location& where, std::string_view message) {
  std::vector<Pending> pending;
  bool std_shown = false;
  {
    std::unique_lock<std::shared_mutex> hold(s.mu);
    std_shown = FormatFor(s, level, where, message, pending);
  }
  for (Pending& p : pending) p.logger->Log(level, p.line);
  return std_shown;
}

template <class... A>
void LineOn(State& s, int level, const std::source_location& where, const A&... a) {
  if (level > s.max_level.load(std::memory_order_relaxed)) return;
  WriteOn(s, level, where, detail::Spaced(a...));
}

template <class F>
void ChangeStd(State& s, F change) {
  std::unique_lock<std::shared_mutex> hold(s.mu);
  change(s.std_info);
  UpdateMaxLevel(s);
}

void SetDebugVisibleOn(State& s, int level) {
  ChangeStd(s, [level](LoggerInfo& info) {
    info.DebugLvl = level;
    info.RawMessage = level <= 0;
  });
}

// Decimal integer: an optional sign and at least one digit, nothing else.
std::pair<int, ::brova::Error> ParseInt(const std::string& text) {
  std::string_view number = text;
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  std::string_view digits = number;
  if (number.size() == text.size() && !digits.empty() && digits.front() == '-') {
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {0, ::brova::Error::New("parsing \"" + text + "\": invalid syntax")};
  }
  int value = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc()) {
    return {0, ::brova::Error::New("parsing \"" + text + "\": value out of range")};
  }
  return {value, ::brova::Error()};
}

std::pair<bool, ::brova::Error> ParseBool(const std::string& text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return {true, ::brova::Error()};
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return {false, ::brova::Error()};
  }
  return {false, ::brova::Error::New("parsing \"" + text + "\": invalid syntax")};
}

// One boolean variable: the level-3 line, the change, and the Error line when it does not
// parse.
template <class F>
void ParseFlag(State& s, const char* variable, std::string_view setting, F set,
               const std::source_location& where) {
  const char* raw = std::getenv(variable);
  if (raw == nullptr || *raw == '\0') return;
  const std::string text(raw);
  auto [value, err] = ParseBool(text);
  LineOn(s, 3, where, "Setting " + std::string(setting) + " to", text, value, err);
  ChangeStd(s, [&set, value](LoggerInfo& info) { set(info, value); });
  if (err) LineOn(s, kLevelError, where, "Couldn't convert", text, "to boolean");
}

void ParseEnv(State& s, const std::source_location& where = std::source_location::current()) {
  if (const char* raw = std::getenv("DEBUG_LVL"); raw != nullptr && *raw != '\0') {
    const std::string text(raw);
    auto [value, err] = ParseInt(text);
    LineOn(s, 3, where, "Setting level to", text, value, err);
    SetDebugVisibleOn(s, value);
    if (err) LineOn(s, kLevelError, where, "Couldn't convert", text, "to debug-level");
  }
  ParseFlag(s, "DEBUG_TIME", "showTime", [](LoggerInfo& i, bool v) { i.ShowTime = v; }, where);
  ParseFlag(
      s, "DEBUG_FILEPATH", "absoluteFilePath",
      [](LoggerInfo& i, bool v) { i.AbsoluteFilePath = v; }, where);
  ParseFlag(s, "DEBUG_COLOR", "useColor", [](LoggerInfo& i, bool v) { i.UseColors = v; }, where);
  ParseFlag(s, "DEBUG_PADDING", "padding", [](LoggerInfo& i, bool v) { i.Padding = v; }, where);
}

State::State() {
  if (Register(*this, std::make_shared<StdLogger>(*this)) != 0) {
    WriteLine(kLevelFatal, "Cannot add a logger before the standard logger", false);
    std::abort();
  }
  ParseEnv(*this);
}

}  // namespace

int RegisterLogger(std::shared_ptr<Logger> logger) {
  return Register(Instance(), std::move(logger));
}

void UnregisterLogger(int key) {
  if (key == 0) return;
  State& s = Instance();
  std::shared_ptr<Logger> gone;
  {
    std::unique_lock<std::shared_mutex> hold(s.mu);
    auto it = s.loggers.find(key);
    if (it == s.loggers.end()) return;
    gone = std::move(it->second);
    s.loggers.erase(it);
    UpdateMaxLevel(s);
  }
  gone->Close();
}

void TraceID(const std::array<uint8_t, 16>& id) {
  State& s = Instance();
  std::vector<std::shared_ptr<Logger>> tracers;
  {
    std::shared_lock<std::shared_mutex> hold(s.mu);
    for (auto& [key, logger] : s.loggers) {
      if (dynamic_cast<Tracer*>(logger.get()) != nullptr) tracers.push_back(logger);
    }
  }
  for (auto& t : tracers) dynamic_cast<Tracer&>(*t).TraceID(id);
}

void SetDebugVisible(int level) { SetDebugVisibleOn(Instance(), level); }

void SetShowTime(bool on) {
  ChangeStd(Instance(), [on](LoggerInfo& info) { info.ShowTime = on; });
}

void SetAbsoluteFilePath(bool on) {
  ChangeStd(Instance(), [on](LoggerInfo& info) { info.AbsoluteFilePath = on; });
}

void SetUseColors(bool on) {
  ChangeStd(Instance(), [on](LoggerInfo& info) { info.UseColors = on; });
}

void SetPadding(bool on) {
  ChangeStd(Instance(), [on](LoggerInfo& info) { info.Padding = on; });
}

int DebugVisible() {
  State& s = Instance();
  std::shared_lock<std::shared_mutex> hold(s.mu);
  return s.std_info.DebugLvl;
}

int NamePadding() {
  State& s = Instance();
  std::shared_lock<std::shared_mutex> hold(s.mu);
  return s.name_padding;
}

void SetNamePadding(int width) {
  State& s = Instance();
  std::unique_lock<std::shared_mutex> hold(s.mu);
  s.name_padding = width;
}

void ParseEnv() { ParseEnv(Instance()); }

namespace detail {

bool Visible(int level) {
  return level <= Instance().max_level.load(std::memory_order_relaxed);
}

void Write(int level, const std::source_location& where, std::string_view message) {
  WriteOn(Instance(), level, where, message);
}

void WriteFatal(int status, const std::source_location& where, std::string_view message) {
  // The process never dies silently: without the console among the loggers that showed the
  // line, standard error still gets its bare form.
  if (!WriteOn(Instance(), kLevelFatal, where, message)) {
    WriteLine(kLevelFatal, message, false);
  }
  // _Exit, not exit: other tasks may still be running, and static destructors would pull
  // their state away under them.
  std::fflush(nullptr);
  std::_Exit(status);
}

void WriteLast(int status, int level, const std::source_location& where,
               std::string_view message) {
  State& s = Instance();
  std::vector<Pending> pending;
  {
    std::unique_lock<std::shared_mutex> hold(s.mu);
    FormatFor(s, level, where, message, pending);
    // No line of another task begun from now on passes the level check, so this one ends
    // the log (one already past it may still be on its way out).
    s.max_level.store(std::numeric_limits<int>::min(), std::memory_order_relaxed);
  }
  for (Pending& p : pending) p.logger->Log(level, p.line);
  std::fflush(nullptr);
  std::_Exit(status);
}

void WritePanic(const std::source_location& where, std::string_view message,
                std::string failure) {
  if (Visible(kLevelPanic)) WriteOn(Instance(), kLevelPanic, where, message);
  throw PanicError(failure);
}

}  // namespace detail

}  // namespace brova::log
