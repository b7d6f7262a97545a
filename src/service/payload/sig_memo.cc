/*
 * Shares one run of a slow check among askers of the same key. memoDo looks the key up under the
 * mutex: a miss inserts an unfinished entry and runs the check after unlocking, while a hit just
 * waits on the stored future. Verdicts travel as text and are rebuilt into an error for each
 * caller.
 */
#include "service/payload/sig_memo.h"

#include <chrono>

#include "blockchain/model/hash_rules.h"
#include "service/base/helpers.h"

namespace service {

common::Hash memoKey(std::span<const brova::ByteView> parts) {
  blockchain::HashStream s;
  for (const brova::ByteView& p : parts) {
    // The length prefix keeps part boundaries in the key: "ab", "c" and "a", "bc" join to the same
    // bytes but hash different input.
    s.PutUint32BE(static_cast<uint32_t>(p.size()));
    s.PutRaw(p);
  }
  return s.Sum();
}

namespace {

std::string verdictText(const brova::Error& err) {
  if (!err) return "";
  std::string text = err.Message();
  // Empty text means a pass, so a failure without text must get one here.
  return text.empty() ? "invalid" : text;
}

brova::Error fromText(const std::string& text) {
  return text.empty() ? brova::Error() : brova::Error::New(text);
}

bool finished(const std::shared_future<std::string>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace

brova::Error SigMemo::memoDo(uint32_t h, uint32_t tip, const std::function<brova::Error()>& check,
                             const common::Hash& key) {
  if (farAbove(h, tip)) return fromText(verdictText(check()));

  std::promise<std::string> mine;
  std::shared_future<std::string> done;
  bool runs = false;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      done = it->second.done;
    } else {
      // A check still running is never evicted: its waiters hold its entry's verdict.
      std::erase_if(entries_, [h](const auto& e) {
        // With h = 10, finished entries up to height 5 go and 6 stays.
        return e.second.h + 4 < h && finished(e.second.done);
      });
      done = mine.get_future().share();
      entries_.emplace(key, Entry{h, done});
      runs = true;
    }
  }
  if (runs) {
    std::string text;
    try {
      text = verdictText(check());
    } catch (...) {
      // Waiters must never hang on a check that threw.
      mine.set_value("invalid");
      throw;
    }
    mine.set_value(std::move(text));
  }
  return fromText(done.get());
}

size_t SigMemo::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace service
