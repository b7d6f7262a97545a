#include "service/base/task_group.h"

#include <boost/asio/post.hpp>

namespace service {

TaskGroup::TaskGroup(unsigned pool_threads) : pool_(pool_threads) {}

TaskGroup::~TaskGroup() { Stop(); }

void TaskGroup::ReapLocked() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

bool TaskGroup::Go(Task task) {
  std::lock_guard lock(mu_);
  // Checked under mu_, which Stop takes after setting the event: no thread starts after
  // Stop has collected the ones it waits for.
  if (stop_.IsSet()) return false;
  ReapLocked();
  auto t = std::make_shared<Thread>();
  // The thread holds its own record: a task detached by Stop may outlive the list.
  t->thread = std::thread([this, self = t, task = std::move(task)] {
    task(stop_);
    self->done.store(true);
  });
  threads_.push_back(std::move(t));
  return true;
}

size_t TaskGroup::threads() {
  std::lock_guard lock(mu_);
  ReapLocked();
  return threads_.size();
}

bool TaskGroup::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (stop_.IsSet()) return false;
    jobs_.Add();
  }
  boost::asio::post(pool_.context(), [this, fn = std::move(fn)] {
    if (!stop_.IsSet()) {
      running_.fetch_add(1);
      fn();
      running_.fetch_sub(1);
    }
    jobs_.Done();
  });
  return true;
}

void TaskGroup::Cancel() {
  // Under mu_, as in Stop: Go and Post see the event before they start anything.
  std::lock_guard lock(mu_);
  stop_.Set();
}

void TaskGroup::Stop() {
  std::list<std::shared_ptr<Thread>> running;
  {
    std::lock_guard lock(mu_);
    stop_.Set();
    running.swap(threads_);
  }
  const std::thread::id me = std::this_thread::get_id();
  for (auto& t : running) {
    if (t->thread.get_id() == me) {
      t->thread.detach();
    } else {
      t->thread.join();
    }
  }
  jobs_.Wait();
}

}  // namespace service
