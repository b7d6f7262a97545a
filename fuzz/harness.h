// What the harnesses share: the verdict on a wrong result and the seed writer.
//
// A harness that finds a wrong result (a round trip that does not hold) aborts, so that
// libFuzzer keeps the input and reports it as it reports a crash.
//
// Seeds come from the same records and values the harness knows: run a harness with
// VIMO_WRITE_SEEDS=<folder> in its environment and it writes its seeds there and exits,
// instead of fuzzing (scripts/fuzz --seeds does this for every harness).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace vimo_fuzz {

inline std::string Hex(std::span<const uint8_t> b, size_t max = 512) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < b.size() && i < max; ++i) {
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 15];
  }
  if (b.size() > max) out += "...";
  return out;
}

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Writes what a non-blocking descriptor takes and returns how much that was (a socket pair's
// buffer bounds what one input can feed).
inline size_t WriteSome(int fd, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return done;
}

[[noreturn]] inline void Wrong(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "==vimo-fuzz== wrong result: %.*s\n", static_cast<int>(what.size()),
               what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

// Writes seeds into the folder that VIMO_WRITE_SEEDS names.
class SeedWriter {
 public:
  explicit SeedWriter(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
  }
  void Write(const std::string& name, std::span<const uint8_t> data) {
    std::ofstream f(dir_ / name, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!f) {
      std::fprintf(stderr, "cannot write seed %s\n", (dir_ / name).c_str());
      std::exit(1);
    }
  }
  void Write(const std::string& name, std::string_view text) { Write(name, AsBytes(text)); }

 private:
  std::filesystem::path dir_;
};

// Call from LLVMFuzzerInitialize: when seeds are asked for, writes them and exits.
template <class Fn>
void MaybeWriteSeeds(Fn&& write) {
  const char* dir = std::getenv("VIMO_WRITE_SEEDS");
  if (dir == nullptr || *dir == '\0') return;
  SeedWriter w(dir);
  write(w);
  std::exit(0);
}

// A folder of this process for files every input writes: in memory where the machine has it
// (on a disk, creating, syncing and removing them was most of an input's time), else the
// temporary folder; removed as the process ends. One per tag.
inline const std::filesystem::path& ScratchDir(const std::string& tag) {
  struct Dir {
    std::filesystem::path path;
    explicit Dir(const std::string& tag) {
      std::error_code ec;
      std::filesystem::path base = "/dev/shm";
      if (!std::filesystem::is_directory(base, ec) || ::access(base.c_str(), W_OK) != 0) {
        base = std::filesystem::temp_directory_path();
      }
      path = base / ("vimo-fuzz-" + tag + "-" + std::to_string(::getpid()));
      std::filesystem::create_directories(path);
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static std::mutex mu;
  static std::map<std::string, Dir> dirs;  // guarded by mu; a Dir's path never changes
  std::lock_guard lock(mu);
  return dirs.try_emplace(tag, tag).first->second.path;
}

// A task kept for the harness's life that runs one job of an input at a time beside the
// harness's thread (a thread made per input costs more than a short exchange: its stack and
// the sanitizers' shadow of it). Start and Join are called by the harness's one thread.
class JobTask {
 public:
  JobTask() : thread_([this] { Loop(); }) {}
  ~JobTask() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  JobTask(const JobTask&) = delete;
  JobTask& operator=(const JobTask&) = delete;

  // Runs `job` on the task; what it refers to outlives the Join that follows.
  void Start(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (job_) Wrong("a job started while another runs");
    job_ = std::move(job);
    cv_.notify_all();
  }
  // Waits until the started job has returned.
  void Join() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !job_; });
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || job_; });
      if (!job_) return;
      std::function<void()> job = job_;
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      job_ = nullptr;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;  // guarded by mu_: the one running, if any
  bool stop_ = false;          // guarded by mu_
  std::thread thread_;         // last: starts once the rest is set
};

}  // namespace vimo_fuzz
