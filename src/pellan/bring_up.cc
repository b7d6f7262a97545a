#include "pellan/bring_up.h"

#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "api/identity.h"
#include "api/unicode_space.h"
#include "brova/app/config.h"
#include "brova/base/atomic_file.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "brova/network/server_identity.h"
#include "brova/overlay/server.h"
#include "brova/overlay/websocket.h"
#include "pellan/enc_key_file.h"
#include "pellan/key_check.h"
#include "pellan/key_folder.h"
#include "pellan/key_store.h"
#include "pellan/key_tidy.h"
#include "pellan/persona.h"
#include "service/base/signal_watch.h"
#include "service/service.h"
#include "service/peers/valid_domain.h"
#include "utils/data_paths.h"

namespace pellan {
namespace {

namespace bapp = brova::app;
using brova::Error;
using brova::Result;

// What a stat of the plain key file found.
enum class Presence { kAbsent, kPresent };

// Absent only for "no such file": a file that cannot be examined is neither, and the start
// cannot go on without knowing (nobody could supply a key in its place).
Presence PlainKeyPresence(const std::string& config) {
  struct stat st;
  if (::stat(config.c_str(), &st) == 0) return Presence::kPresent;
  const int err = errno;
  if (err == ENOENT) return Presence::kAbsent;
  brova::log::Fatal("[-] " + config + ":", std::string(::strerror(err)));
  std::abort();  // not reached: Fatal ends the process
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Starts a task that serves the web UI with `keys` and notes its end; with `slot`, the
// end also tells a start that waits for a key that none will come.
void StartTouch(const WebUI& ui, int port, std::shared_ptr<KeyStore> keys, OpenedSlot* slot) {
  std::thread([touch = ui.touch, port, keys = std::move(keys), slot] {
    Error err = touch ? touch(port, keys) : Error::New("no web UI in this program");
    brova::log::Lvlf5("_TOUCH_ %v", err);
    if (slot != nullptr) {
      slot->Close(brova::Errorf("the web UI stopped (%v): nothing can supply the key", err));
    }
  }).detach();
}

// The profiler's web server: the run-time profiler's pages only, on the loopback address.
class Profiler {
 public:
  Profiler() {
    brova::network::ServerIdentity where;
    where.URL = "http://" + std::string(kProfilerAddress);
    brova::WebSocket::Options options;
    options.listen_host = "127.0.0.1";
    Result<std::unique_ptr<brova::WebSocket>> web = brova::WebSocket::Create(where, options);
    if (!web) {
      Ended(web.error());
      return;
    }
    web_ = std::shared_ptr<brova::WebSocket>(std::move(*web));
    task_ = std::thread([web = web_] {
      Error err = web->Listen();
      if (!err) {
        web->Serve();
        err = Error::New("the profiler's server stopped");
      }
      Ended(err);
    });
  }
  ~Profiler() {
    if (web_) web_->Stop();
    if (task_.joinable()) task_.join();
  }
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;

 private:
  static void Ended(const Error& err) { brova::log::Lvlf5("_HEAP_ 127.0.0.1:6060: %v", err); }

  std::shared_ptr<brova::WebSocket> web_;
  std::thread task_;
};

// The profiler runs only when asked for: its pages hand heap data and a CPU-profile
// trigger to whoever reaches the port.
bool ProfilerAllowed() {
  const char* v = std::getenv("BROVA_ALLOW_PPROF");
  return v != nullptr && *v != '\0';
}

// While the start waits behind LOCKED, a stop signal removes the marker first, so that it
// never outlives the wait; the process then ends by the signal as it would have.
std::unique_ptr<service::SignalWatch> RemoveOnSignal(std::string locked) {
  return std::make_unique<service::SignalWatch>(
      std::initializer_list<int>{SIGTERM, SIGINT}, [locked = std::move(locked)](int sig) {
        ::unlink(locked.c_str());
        ::signal(sig, SIG_DFL);
        ::raise(sig);
      });
}

// Waits behind the LOCKED marker until the web UI hands over a key, or can no longer.
bapp::KestrumConfig AwaitWebKey(const std::string& root, KeyStore& store) {
  const std::string locked = utils::JoinPath(std::array<std::string_view, 2>{root, kLockedFile});
  Result<bapp::KestrumConfig> conf;
  {
    std::unique_ptr<service::SignalWatch> watch = RemoveOnSignal(locked);
    // The marker is a hint for other programs; a failed write changes nothing here.
    (void)brova::WriteFileAtomic(locked, kLockedText, 0644);
    conf = store.Opened().Receive();
    ::unlink(locked.c_str());
  }
  if (!conf) brova::log::Fatal("[-] " + conf.error().Message());
  return std::move(*conf);
}

}  // namespace

BringUp DefaultBringUp() {
  BringUp b;
  b.web_ui = DefaultWebUI();
#ifdef __linux__
  b.raise_fd_limit = [] {
    if (Error err = RaiseFdLimit()) brova::log::Lvlf5("open-files limit: %v", err);
  };
#endif
  return b;
}

Error RaiseFdLimit() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return brova::Errorf("getrlimit: %s", std::string(::strerror(errno)));
  }
  if (lim.rlim_cur >= lim.rlim_max) return {};
  const rlim_t was = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return brova::Errorf("setrlimit: %s", std::string(::strerror(errno)));
  }
  brova::log::Lvlf5("open-files limit raised from %d to %d", static_cast<uint64_t>(was),
                    static_cast<uint64_t>(lim.rlim_cur));
  return {};
}

Error RunNode(const app::CliContext&) { return RunServer(false, "", DefaultBringUp()); }

Error RunFullNode(const app::CliContext& ctx) {
#ifdef _WIN32
  brova::log::Fatal(
      "[-] Vimo full servers run on Linux boxes only; this windows Vimo is a client: start it "
      "without \"server\"");
#endif
  return RunServer(true, ctx.String("dn"), DefaultBringUp());
}

Error RunServer(bool is_full, std::string_view dn_option, const BringUp& hooks) {
  // 1. The persona.
  const std::string root = utils::RequireHome(utils::GetPWD());
  std::string dir = root;
  if (const std::string name = CurrentPersona(root); !name.empty()) {
    Result<std::string> folder = UsePersona(root, name);
    if (!folder) brova::log::Fatal(folder.error().Message());
    dir = std::move(*folder);
  }
  // 2.
  const std::string config = KeyFile(dir, kPrivateFile);
  // 3.
  if (hooks.raise_fd_limit) hooks.raise_fd_limit();
  // 4. A full server never starts the web UI here.
  const bool touch = !is_full && TouchOn();

  // 5.
  const bool plain = PlainKeyPresence(config) == Presence::kPresent;
  std::optional<bapp::KestrumConfig> term_conf;
  if (!plain && !touch) {
    if (KeyExists(KeyDir(dir))) {
      Result<bapp::KestrumConfig> opened = TermUnlock(dir, root);
      if (!opened) brova::log::Fatal("[-] " + opened.error().Message());
      term_conf = std::move(*opened);
    } else {
      brova::log::Fatal(
          "[-] Configuration file does not exist:", config,
          "\nTo setup your digital asset's Public/Private key pair, execute $PWD/vimo keypair",
          "\nOr to resume your DID from a backup, execute $PWD/vimo restore "
          "vimo-did-backup.txt");
    }
  }

  // 6.
  service::Full.store(is_full);
  if (!is_full && hooks.desk_restart) service::ClientRestart.Set(hooks.desk_restart);

  // 7. The domain.
  const std::string dn = AsciiLower(api::TrimSpace(dn_option));
  if (is_full && !dn.empty()) {
    if (!service::ValidDomain(dn)) brova::log::Fatalf("[-] -dn %q is not a domain name", dn);
    service::OwnDomain.Store(dn);
  }

  // 8. The web UI.
  std::shared_ptr<KeyStore> keys;
  if (touch) {
    keys = KeyStore::ForFolder(dir, root);
    const int asked = hooks.web_ui.touch_port ? hooks.web_ui.touch_port() : 0;
    StartTouch(hooks.web_ui, asked != 0 ? asked : kTouchDefaultPort, keys, &keys->Opened());
  }

  // 9. The framework server, from the first key at hand.
  Result<std::unique_ptr<brova::Server>> server = brova::Fail(Error::New("no key"));
  if (plain) {
    if (Error err = PlainMatch(dir)) brova::log::Fatal("[-] " + config + ":", err.Message());
    Result<bapp::KestrumConfig> conf = bapp::LoadKestrum(config);
    if (conf) {
      TidyKey(dir, *conf, "");
      server = api::NewServer(*conf);
    } else {
      server = brova::Fail(conf.error());
    }
  } else if (term_conf) {
    server = ServerFromConf(*term_conf);
  } else if (keys) {
    server = ServerFromConf(AwaitWebKey(root, *keys));
  }
  if (!server) brova::log::Fatal("Couldn't parse config:", server.error().Message());

  // 10. A full server's web page sits behind a reverse proxy: its store is the narrow one.
  const int page_port = hooks.web_ui.touch_port ? hooks.web_ui.touch_port() : 0;
  if (is_full && page_port > 0) {
    std::shared_ptr<KeyStore> web = KeyStore::ForServerPage(dir, root);
    TouchServer.store(true);
    StartTouch(hooks.web_ui, page_port, std::move(web), nullptr);
  }

  // 11.
  std::optional<Profiler> profiler;
  if (is_full && ProfilerAllowed()) profiler.emplace();

  // 12. Runs until the server closes; SIGTERM and SIGINT stop the service's tasks, then
  // close it.
  brova::Server& running = **server;
  auto close = [&running] { (void)running.Close(); };
  std::unique_ptr<service::SignalWatch> watch;
  if (auto node =
          std::dynamic_pointer_cast<service::Service>(running.Service(api::kNodeService))) {
    watch = node->StopOnSignals(close);
  } else {
    watch = std::make_unique<service::SignalWatch>(std::initializer_list<int>{SIGTERM, SIGINT},
                                                   [close](int) { close(); });
  }
  Error err = running.Start();
  // The watch's action may still be closing the server: wait for it before the server goes.
  watch.reset();
  return err;
}

}  // namespace pellan
