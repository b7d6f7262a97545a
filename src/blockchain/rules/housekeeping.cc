/*
 * Sets the files of an earlier chain aside in a dated folder under the home, and registers
 * notification callbacks. otherUniverseAside makes the folder first, then renames into it the
 * chain folder from the home and the state files from stateFilesDir, which may be a different
 * place.
 */
#include "blockchain/rules/housekeeping.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "brova/log/log.h"
#include "utils/data_paths.h"
#include "utils/process_env.h"

namespace blockchain {

namespace {

std::string ProgramDir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return "";
  return exe.parent_path().string();
}

// The current UTC minute as 12 digits.
std::string MinuteStamp() {
  const time_t now = ::time(nullptr);
  struct tm t{};
  ::gmtime_r(&now, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d", (t.tm_year + 1900) % 10000, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min);
  return buf;
}

void MoveInto(const std::filesystem::path& from_dir, std::string_view name,
              const std::filesystem::path& to_dir) {
  const std::filesystem::path from = from_dir / name;
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone still counts and is moved
  // itself.
  if (!std::filesystem::exists(std::filesystem::symlink_status(from, ec))) return;
  // A rename cannot cross file systems; such a failure leaves the file in place and the next name
  // is still tried.
  std::filesystem::rename(from, to_dir / name, ec);
  if (ec) brova::log::Lvlf5("_UNIVERSE_ %s stays where it was: %s", from.string(), ec.message());
}

}  // namespace

std::string stateFilesDir() {
  // Through the process's table: a persona switch changes the data folder while tasks run.
  if (std::string p = utils::Env().Get(utils::kDataPathVar); !p.empty()) return p;
  if (std::string dir = ProgramDir(); !dir.empty()) return dir;
  std::error_code ec;
  return std::filesystem::current_path(ec).string();
}

std::string otherUniverseAside() {
  const std::filesystem::path home = utils::RequireHome(utils::GetPWD());
  const std::filesystem::path target = home / (".pre-universe-" + MinuteStamp());
  std::error_code ec;
  std::filesystem::create_directories(target, ec);
  ::chmod(target.c_str(), 0700);
  MoveInto(home, kChainDataFolder, target);
  const std::filesystem::path state = stateFilesDir();
  for (std::string_view name : kStateFiles) MoveInto(state, name, target);
  brova::log::Lvlf5("_UNIVERSE_ an older universe's chain moved to %s", target.string());
  return target.string();
}

void Subscribe(BlockChain& bc, NotificationCallback callback) {
  // Held exclusively, because push_back changes the list that other holders of the lock may be
  // reading.
  std::unique_lock lock(bc.notificationsLock);
  bc.notifications.push_back(std::move(callback));
}

}  // namespace blockchain
