// The counts of a client's remote calls per tip height: when the tip has moved on, one
// "_CALLSTAT_" line sums up the height just ended (calls, failed answers, repeats of an
// earlier call, time waited, calls per function).
//
// Thread safety: every member may be called from any task; one mutex guards the window and
// is never held while logging waits on anything but the logger. height() releases it
// between taking the new height and closing the window, so a call that ends in that gap is
// counted in the window being closed.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "brova/base/kinds.h"

namespace service {

class CallStats {
 public:
  // The tip height of an exact call; a new height closes the window and opens the next.
  void height(uint32_t h);
  // One finished remote call.
  void call(std::string_view fn, std::string_view in, uint32_t h, int failed,
            brova::Duration wait);
  void open(std::string what);
  // Logs the window unless it is empty, and resets it.
  void close(std::string_view end);

 private:
  std::mutex mu_;
  std::string label_;                     // guarded by mu_
  int calls_ = 0;                         // guarded by mu_
  std::map<std::string, int> distinct_;   // guarded by mu_
  int failed_ = 0;                        // guarded by mu_
  brova::Duration waited_{};              // guarded by mu_
  std::map<std::string, int> perFn_;      // guarded by mu_
  uint32_t at_ = 0;                       // guarded by mu_
};

}  // namespace service
