// Catches what the code under test logs, for tests that check the lines themselves.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brova/log/log.h"

namespace testutil {

// Keeps the bare text of every line at or below its level.
class CaptureLogger : public brova::log::Logger {
 public:
  explicit CaptureLogger(int level) { info_.DebugLvl = level, info_.RawMessage = true; }
  void Close() override {}
  brova::log::LoggerInfo& GetLoggerInfo() override { return info_; }
  void Log(int level, std::string_view text) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(level, std::string(text));
  }
  std::vector<std::pair<int, std::string>> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  brova::log::LoggerInfo info_;
  std::mutex mu_;
  std::vector<std::pair<int, std::string>> lines_;  // guarded by mu_
};

// Registers a CaptureLogger for its lifetime.
class Capture {
 public:
  explicit Capture(int level) : level_(level), logger_(std::make_shared<CaptureLogger>(level)) {
    key_ = brova::log::RegisterLogger(logger_);
  }
  ~Capture() { brova::log::UnregisterLogger(key_); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The lines at exactly the level given, without those more important.
  std::vector<std::string> At() {
    std::vector<std::string> out;
    for (auto& [level, text] : logger_->Lines()) {
      if (level == level_) out.push_back(text);
    }
    return out;
  }
  // Every line kept, with its level.
  std::vector<std::pair<int, std::string>> Lines() { return logger_->Lines(); }

 private:
  int level_;
  std::shared_ptr<CaptureLogger> logger_;
  int key_;
};

}  // namespace testutil
