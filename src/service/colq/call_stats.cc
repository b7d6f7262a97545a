#include "service/colq/call_stats.h"

#include <chrono>

#include "brova/base/format.h"
#include "brova/log/log.h"

namespace service {

void CallStats::height(uint32_t h) {
  uint32_t prev = 0;
  {
    std::lock_guard lock(mu_);
    prev = at_;
    at_ = h;
  }
  if (h == prev) return;
  close(brova::Sprintf("(tip H_%d)", prev));
  open(brova::Sprintf("tip H_%d", h));
}

void CallStats::call(std::string_view fn, std::string_view in, uint32_t h, int failed,
                     brova::Duration wait) {
  std::lock_guard lock(mu_);
  if (label_.empty()) label_ = brova::Sprintf("tip H_%d", h);
  ++calls_;
  std::string key(fn);
  key += '|';
  key += in;
  ++distinct_[key];
  ++perFn_[std::string(fn)];
  failed_ += failed;
  waited_ += wait;
}

void CallStats::open(std::string what) {
  std::lock_guard lock(mu_);
  label_ = std::move(what);
  calls_ = 0;
  failed_ = 0;
  waited_ = {};
  distinct_.clear();
  perFn_.clear();
}

void CallStats::close(std::string_view end) {
  std::lock_guard lock(mu_);
  if (calls_ > 0) {
    int repeats = 0;
    for (const auto& [key, n] : distinct_) repeats += n - 1;
    std::string fns;
    for (const auto& [fn, n] : perFn_) {
      if (!fns.empty()) fns += ' ';
      fns += brova::Sprintf("%s:%d", fn, n);
    }
    const double secs = std::chrono::duration<double>(waited_).count();
    brova::log::Lvlf5(
        "_CALLSTAT_ %s %s: calls %d (failed %d), distinct %d, repeats %d, waited %.1f s | %s",
        label_, end, calls_, failed_, distinct_.size(), repeats, secs, fns);
  }
  label_.clear();
  calls_ = 0;
  failed_ = 0;
  waited_ = {};
  distinct_.clear();
  perFn_.clear();
}

}  // namespace service
