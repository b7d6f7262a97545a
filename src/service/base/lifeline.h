// Lifeline: the tie between an owner and the callbacks it leaves with timers and executors.
// A callback holds the line (a shared_ptr, so the line outlives the owner) and enters it
// before it touches its owner; the owner closes the line before it goes. Close refuses every
// later entry and waits for the entries under way, so no callback runs into a gone owner.
//
// Thread safety: every member may be called from any task. Close may run inside an entry of
// the same line on the same thread (an owner closed from its own callback): that entry is
// not waited for, and the owner must not go before that callback returns.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace service {

class Lifeline {
 public:
  // One entry: true while it holds the open line. It leaves when destroyed, on the thread
  // that entered.
  class Entry {
   public:
    Entry() = default;
    ~Entry();
    Entry(Entry&& other) noexcept : line_(other.line_) { other.line_ = nullptr; }
    Entry& operator=(Entry&&) = delete;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    explicit operator bool() const { return line_ != nullptr; }

   private:
    friend class Lifeline;
    explicit Entry(Lifeline* line) : line_(line) {}
    Lifeline* line_ = nullptr;
  };

  Lifeline() = default;
  Lifeline(const Lifeline&) = delete;
  Lifeline& operator=(const Lifeline&) = delete;

  // An entry, or an empty one once the line is closed.
  Entry Enter();
  // Refuses new entries and waits until the entries of other threads have left.
  void Close();
  bool Closed() const;

 private:
  void Leave();

  mutable std::mutex mu_;
  std::condition_variable left_;
  bool closed_ = false;              // guarded by mu_
  std::vector<std::thread::id> in_;  // guarded by mu_: one per entry under way
};

}  // namespace service
