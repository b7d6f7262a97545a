/*
 * Assembles one node from its router, overlay, client API and services, runs it and takes it down
 * again. Create builds the parts in dependency order without listening. Start binds the client
 * API, runs the router and the web server on their own threads and then blocks on closeit_, which
 * Close sets. start_mu_ orders Start against Close, while is_started_ sits under the router's
 * lock, where WaitStartup polls it. Closing is final: closed_ is never reset, so a later Start is
 * refused.
 */
#include "brova/overlay/server.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "brova/base/format.h"
#include "brova/cfgpath/cfgpath.h"
#include "brova/log/log.h"

namespace brova {

namespace {

// How often Start looks at the listeners and WaitStartup at the started flag, so a finished
// start-up may be noticed about 50 ms late.
constexpr auto kPollInterval = std::chrono::milliseconds(50);

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "2006-01-02 15:04:05" in local time.
std::string LocalTimeText(int64_t nanos) {
  const std::time_t seconds = static_cast<std::time_t>(nanos / 1000000000);
  std::tm local{};
  // localtime_r fills the caller's struct, where localtime would share one static buffer between
  // threads.
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// The process's live threads, as the kernel counts them.
int LiveTasks() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) {
      // Skips the 8 characters of "Threads:"; atoi passes over the blanks that follow, so
      // "Threads:  12" gives 12. Text without a number gives 0, which the max lifts to 1.
      const int n = std::atoi(line.c_str() + 8);
      return std::max(n, 1);
    }
  }
  return 1;
}

constexpr std::string_view OsName() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "unknown";
#endif
}

constexpr std::string_view ArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

std::string RuntimeVersion() {
#if defined(__clang__)
  return std::string("clang") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("gcc") + __VERSION__;
#else
  return "c++";
#endif
}

// The default service folder: PELLAN_SERVICE_PATH, else the "pellan" data folder.
std::string DefaultServiceFolder() {
  // getenv needs a zero-terminated string, which a string_view does not promise. A variable that
  // is set but empty counts as unset.
  const char* env = std::getenv(std::string(kServicePathEnv).c_str());
  if (env != nullptr && *env != '\0') return env;
  return cfgpath::GetDataPath("pellan");
}

Error MakeFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Errorf("creating the service folder %s: %v", folder, Error::New(ec.message()));
  // Applies to a folder that already existed too: 0750 gives the owner full access, the group read
  // and search, others nothing. Only a failed creation is reported, not a failure here.
  std::filesystem::permissions(folder, std::filesystem::perms(0750),
                               std::filesystem::perm_options::replace, ec);
  return {};
}

}  // namespace

// The overlay, the web socket and the service manager stay null until Create fills them in.
// started_ gets a value here so that GetStatus can compute an uptime before Start sets it anew.
Server::Server(std::shared_ptr<const ::brova::Suite> suite,
               std::unique_ptr<network::Router> router, std::shared_ptr<Scalar> private_key,
               bool is_full)
    : router_(std::move(router)),
      private_(std::move(private_key)),
      suite_(std::move(suite)),
      is_full_node_(is_full),
      started_(NowNanos()) {}

std::unique_ptr<Server> Server::NewServerTCPWithListenAddr(
    std::shared_ptr<const network::ServerIdentity> identity,
    std::shared_ptr<const ::brova::Suite> suite, std::string_view listen_address) {
  return NewServerTCPWithListenAddrWithFull(std::move(identity), std::move(suite),
                                            listen_address, false);
}

std::unique_ptr<Server> Server::NewServerTCPWithListenAddrWithFull(
    std::shared_ptr<const network::ServerIdentity> identity,
    std::shared_ptr<const ::brova::Suite> suite, std::string_view listen_address, bool is_full) {
  auto router = network::NewTCPRouterWithListenAddr(identity, suite, listen_address);
  if (!router) log::ErrFatal(router.error(), "Couldn't create the router:");
  auto server = Create(std::move(suite), "", std::move(*router), identity->GetPrivate(), is_full);
  if (!server) log::Fatalf("%s", server.error().Message());
  return std::move(*server);
}

Result<std::unique_ptr<Server>> Server::Create(std::shared_ptr<const ::brova::Suite> suite,
                                               std::string db_folder,
                                               std::unique_ptr<network::Router> router,
                                               std::shared_ptr<Scalar> private_key, bool is_full,
                                               WebSocket::Options web_options) {
  // Taken before the default is filled in: in a folder the caller named, the database file is
  // deleted on Close; in the default folder it is kept.
  const bool del_db = !db_folder.empty();
  if (db_folder.empty()) {
    db_folder = DefaultServiceFolder();
    if (Error e = MakeFolder(db_folder)) return Fail(e);
  }
  auto server = std::make_unique<Server>(std::move(suite), std::move(router),
                                         std::move(private_key), is_full);
  // The order matters: ServiceManager::Create is given the overlay and registers each service with
  // the web socket, so both must exist first. While it runs, service_manager_ is still null, so
  // Service(name) returns null to a service constructor that asks for another service.
  server->overlay_ = std::make_unique<Overlay>(server.get());
  auto web = WebSocket::Create(*server->router_->Identity(), web_options);
  // Returning here destroys the half-built server, whose destructor runs Close; that is why Close
  // tests these parts for null.
  if (!web) return Fail(Errorf("client API address: %v", web.error()));
  server->web_socket_ = std::move(*web);
  auto manager =
      ServiceManager::Create(server.get(), server->overlay_.get(), db_folder, del_db);
  if (!manager) return Fail(manager.error());
  server->service_manager_ = std::move(*manager);
  server->status_reporters_.RegisterStatusReporter("Generic", server.get());
  return server;
}

Server::~Server() { (void)Close(); }  // nobody is left to tell

network::Address Server::Address() const { return router_->Identity()->Address; }

void Server::SetQuiet(bool on) {
  quiet_ = on;
  router_->SetQuiet(on);
}

bool Server::IsStarted() const {
  router_->Lock();
  const bool started = is_started_;
  router_->Unlock();
  return started;
}

Error Server::Start() {
  started_ = NowNanos();
  if (!quiet_) {
    log::Lvlf1("Starting server at %s on address %s", LocalTimeText(started_.load()),
               Address().String());
  }
  {
    // Held from the checks until both threads exist, so a concurrent Close either comes first and
    // is seen in closed_, or finds both threads to join.
    std::lock_guard hold(start_mu_);
    if (closed_) return Error::New("the server is closed");
    if (router_task_.joinable()) return Error::New("the server was started before");
    // The client API binds here, so a taken port fails the start-up where it can be seen.
    if (Error e = web_socket_->Listen()) {
      log::Error("Starting server:", e);
      start_failed_ = true;
      start_error_ = e;
      return e;
    }
    router_task_ = std::thread([this] { router_->Start(); });
    web_task_ = std::thread([this] { web_socket_->Serve(); });
  }
  while (!(router_->Listening() && web_socket_->Listening())) {
    // Doubles as the pause between polls; true means Close was called, which counts as a normal
    // end.
    if (closeit_.WaitFor(kPollInterval)) return {};
    if (router_->Closed()) {
      Error e = Error::New("the router stopped before it listened");
      std::lock_guard hold(start_mu_);
      start_failed_ = true;
      start_error_ = e;
      return e;
    }
  }
  router_->Lock();
  is_started_ = true;
  router_->Unlock();
  closeit_.Wait();
  return {};
}

Error Server::StartInBackground() {
  {
    // Released before WaitStartup, which takes start_mu_ itself, as does Start on the new thread;
    // keeping it would deadlock. Start's result can be dropped because WaitStartup reads the
    // stored error.
    std::lock_guard hold(start_mu_);
    if (background_.joinable()) return Error::New("the server was started before");
    background_ = std::thread([this] { (void)Start(); });
  }
  return WaitStartup();
}

Error Server::WaitStartup() {
  for (;;) {
    if (IsStarted()) return {};
    {
      std::lock_guard hold(start_mu_);
      // Tested before closed_, so the real cause is still reported when a failed start has since
      // been closed.
      if (start_failed_) return start_error_;
      if (closed_) return Error::New("the server is closed");
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

Error Server::Close() {
  // The handles are moved out under the lock and joined after its release: a Start that fails
  // while polling takes start_mu_ to store its error, so joining under the lock could deadlock. A
  // second Close returns at once, without waiting for the first.
  std::thread router_task, web_task, background;
  {
    std::lock_guard hold(start_mu_);
    if (closed_) return {};
    closed_ = true;
    router_task = std::move(router_task_);
    web_task = std::move(web_task_);
    background = std::move(background_);
  }
  router_->Lock();
  is_started_ = false;
  router_->Unlock();
  // Ends a Start that waits, and one that is still waiting for its listeners.
  closeit_.Set();

  // The stops come before the joins, since the threads end only when the router's Start and the
  // web socket's Serve return. A router failure is logged and the shutdown goes on.
  if (Error e = router_->Stop()) log::Error("While stopping router:", e);
  if (web_socket_ != nullptr) web_socket_->Stop();
  if (overlay_ != nullptr) overlay_->Close();
  Error db;
  if (service_manager_ != nullptr) {
    if (Error e = service_manager_->CloseDatabase()) {
      db = Errorf("closing db: %v", e);
      log::Lvl3("Error closing database: " + db.Message());
    }
  }
  log::Lvl3("Host Close", Address().String(), "listening?", router_->Listening());

  for (std::thread* t : {&router_task, &web_task, &background}) {
    if (!t->joinable()) continue;
    // When Close runs on one of these threads itself, join would throw a std::system_error, so
    // that thread is detached instead.
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
    } else {
      t->join();
    }
  }
  return db;
}

std::shared_ptr<::brova::Service> Server::Service(std::string_view name) const {
  return service_manager_ != nullptr ? service_manager_->ServiceByName(name) : nullptr;
}

std::shared_ptr<::brova::Service> Server::GetService(std::string_view name) const {
  log::Warn("This method is deprecated - use `Server.Service` instead");
  return Service(name);
}

Status Server::GetStatus() const {
  Status status;
  std::vector<std::string> names =
      service_manager_ != nullptr ? service_manager_->AvailableServices() : std::vector<std::string>{};
  std::sort(names.begin(), names.end());
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined += ",";
    joined += names[i];
  }
  const network::Address address = Address();
  auto& f = status.Field;
  f["Available_Services"] = joined;
  f["TX_bytes"] = std::to_string(router_->Tx());
  f["RX_bytes"] = std::to_string(router_->Rx());
  f["Uptime"] = Sprintf("%v", Duration(NowNanos() - started_.load()));
  f["System"] = Sprintf("%s/%s/%s", OsName(), ArchName(), RuntimeVersion());
  f["Host"] = address.Host();
  f["Port"] = address.Port();
  f["Description"] = router_->Identity()->Description;
  f["ConnType"] = address.ConnType();
  // There is no build record to read in this program, so its two entries never appear.
  f["Threads"] = std::to_string(LiveTasks());
  return status;
}

void Server::CallTestClose() {
  if (service_manager_ == nullptr) return;
  std::vector<std::thread> tasks;
  for (auto& [id, service] : service_manager_->Services()) {
    // A cross-cast: TestCloser is no base of Service, so the object's dynamic type decides, and
    // services without it are skipped. The raw pointer stays valid because the manager's map still
    // owns the service.
    if (auto* closer = dynamic_cast<TestCloser*>(service.get())) {
      tasks.emplace_back([closer] { closer->TestClose(); });
    }
  }
  for (std::thread& t : tasks) t.join();
}

Result<ProtocolID> Server::ProtocolRegister(std::string_view name, NewProtocolFunc constructor) {
  auto id = protocols_.Register(name, std::move(constructor));
  if (!id) return Fail(Errorf("registering protocol: %v", id.error()));
  return id;
}

Result<std::shared_ptr<ProtocolInstance>> Server::ProtocolInstantiate(
    const ProtocolID& id, std::shared_ptr<TreeNodeInstance> instance) {
  // The lookup takes two steps, ID to name and name to constructor, and a miss shows as an empty
  // function.
  NewProtocolFunc constructor = protocols_.Constructor(protocols_.ProtocolIDToName(id));
  if (!constructor) return Fail(Error::New("No protocol constructor with this ID"));
  auto made = constructor(std::move(instance));
  if (!made) return Fail(Errorf("creating protocol: %v", made.error()));
  return made;
}

}  // namespace brova
