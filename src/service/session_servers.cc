#include "service/session_servers.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "blockchain/model/column_entry.h"
#include "blockchain/registry/registry.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/log/log.h"
#include "brova/network/address.h"
#include "service/base/timing.h"
#include "service/net/session_messages.h"
#include "service/service.h"
#include "service/unicast.h"
#include "utils/short_form.h"

namespace service {

namespace {

std::string_view Text(brova::ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}


// Registers the session as the peer's centre session (replacing an older one).
void RegisterCentre(Service& s, const SessionPtr& sess, bool& registered) {
  if (registered) return;
  registered = true;
  std::lock_guard lock(s.centerSessMu);
  s.centerSess[sess->RemoteID] = sess;
}

// The session's registrations are gone once it ends, however it ends.
class SessionEnd {
 public:
  SessionEnd(Service& s, const SessionPtr& sess) : s_(s), sess_(sess) {}
  ~SessionEnd() {
    sess_->Close();
    s_.seams.forgetRun(s_, sess_);
    if (!centre) return;
    std::lock_guard lock(s_.centerSessMu);
    auto it = s_.centerSess.find(sess_->RemoteID);
    if (it != s_.centerSess.end() && it->second == sess_) s_.centerSess.erase(it);
  }
  SessionEnd(const SessionEnd&) = delete;
  SessionEnd& operator=(const SessionEnd&) = delete;

  bool centre = false;

 private:
  Service& s_;
  const SessionPtr& sess_;
};

// One message of the loop; false ends the session.
bool Serve(Service& s, net::Role role, const SessionPtr& sess, const SessionMsg& msg,
           const std::string& remote, bool& centre) {
  const std::string& t = msg.type;
  const brova::ByteView frame = msg.frame;
  if (t == "DDSIG" || t == "SIGNED" || t == "ORGANIZED") {
    brova::log::Lvlf5("session: %q not served on the %s port (from %s)", t, net::RoleName(role),
                      remote);
    return true;
  }
  if (t == "run") {
    s.seams.takeRun(s, sess, frame);
  } else if (t == "cnip") {
    s.seams.takeCNCard(s, sess, frame);
  } else if (t == "colq") {
    if (brova::Error err = s.seams.serveColq(s, sess, frame)) {
      brova::log::Lvlf5("SyncServer: colq reply: %v", err);
      return false;
    }
  } else if (t == "ping") {
    RegisterCentre(s, sess, centre);
  } else if (t == "alarm") {
    brova::Result<net::alarmMsg> a = brova::json::Decode<net::alarmMsg>(Text(frame));
    if (a && !a->CB) a = brova::Fail(brova::Error::New("no clock block"));
    if (!a) {
      brova::log::Lvlf5("SyncServer: bad alarm: %v", a.error());
      return true;
    }
    s.Go([&s, cb = std::move(a->CB), from = sess->RemoteID] {
      s.seams.handleDirectAlarm(s, *cb, from);
    });
  } else if (t == "finger") {
    if (brova::Error err = s.seams.serveFinger(s, sess, frame)) {
      brova::log::Lvlf5("SyncServer: finger reply: %v", err);
      return false;
    }
  } else if (t == "whoami") {
    RegisterCentre(s, sess, centre);
    if (brova::Error err = s.seams.answerWhoami(s, sess, frame)) {
      brova::log::Lvlf5("SyncServer: whoami reply: %v", err);
      return false;
    }
  } else if (t == "getdata") {
    return !s.seams.serveGetdata(s, sess, frame);
  } else if (t == "qrc_get" || t == "qrc_put") {
    if (brova::Error err = s.seams.handleQRC(s, sess, frame)) {
      brova::log::Lvlf5("SyncServer: qrc reply: %v", err);
      return false;
    }
  } else if (t == net::kEnvelopeMsg) {
    RegisterCentre(s, sess, centre);
    if (brova::Error err = s.seams.relayFromSession(s, sess, frame)) {
      brova::log::Lvlf5("SyncServer: envelope from %x: %v", sess->RemoteID, err);
    }
  } else if (t == "mail_put") {
    if (s.seams.handleMail(s, sess, frame)) return false;
  } else if (t == "getblocks") {
    return !s.seams.serveGetblocks(s, sess, frame);
  } else if (t == "alive_resp") {
    s.seams.takeAliveResp(s, frame);
  } else if (t == "finger_resp") {
    s.seams.deliverFingerResp(s, frame);
  } else {
    brova::log::Lvlf5("SyncServer: unknown message type %q from %s", t, remote);
  }
  return true;
}

}  // namespace

// ---- Servers ----

void SessionServers::Add(std::unique_ptr<net::SessionServer> server) {
  std::lock_guard lock(mu_);
  servers_.push_back(std::move(server));
}

std::vector<std::string> SessionServers::addresses() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& server : servers_) out.push_back(server->address());
  return out;
}

void SessionServers::Stop() {
  std::vector<std::unique_ptr<net::SessionServer>> servers;
  {
    std::lock_guard lock(mu_);
    servers.swap(servers_);
  }
  for (auto& server : servers) server->Stop();
}

// No device is whitelisted in this build: the deployment adds its rows here.
const std::string_view sanctionWhiteText =
    "# DIDs of the devices that may open sessions from inside the region, one per line,\n"
    "# as 256 lower-case hexadecimal characters. Lines starting with # are comments.\n";

std::set<std::string, std::less<>> parseSanctionWhite(std::string_view text) {
  std::set<std::string, std::less<>> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    std::string did(line);
    std::transform(did.begin(), did.end(), did.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    out.insert(std::move(did));
  }
  return out;
}

net::RegionGate regionGate(Service& s) {
  auto white = std::make_shared<const std::set<std::string, std::less<>>>(
      parseSanctionWhite(s.seams.sanctionWhiteText(s)));
  net::RegionGate gate;
  // Without a usable region list nobody counts as inside: a network whose list was never
  // fetched must still let its servers in.
  gate.remoteCN = [&s](std::string_view ip) {
    return s.seams.cnUsable(s) && s.seams.inCN(s, ip);
  };
  gate.whitelisted = [white](std::string_view did) { return white->contains(did); };
  return gate;
}

net::SessionKeys sessionKeys(Service& s) {
  return net::SessionKeys{.sign = s.sanctionSign, .verify = s.sanctionVerify};
}

net::SessionHooks sessionHooks(Service& s) {
  net::SessionHooks h;
  h.noteNet = [&s](bool out, brova::ByteView frame, uint64_t wire) {
    s.seams.noteNet(s, out, frame, wire);
  };
  h.qfull = [&s] { s.uni.Add(UniStats::kQFull); };
  return h;
}

brova::Error StartTCPServers(Service& s) {
  const std::string local = s.NodeID();
  for (const net::Role role : {net::Role::kSync, net::Role::kHello}) {
    const std::string_view port = role == net::Role::kSync ? net::kSyncPort : net::kHelloPort;
    net::SessionServer::Options o;
    o.localID = local;
    o.keys = sessionKeys(s);
    o.hooks = sessionHooks(s);
    o.gate = regionGate(s);
    o.onHTTP = [&s](tcp_socket conn) { s.seams.serveRelHTTP(s, std::move(conn)); };
    o.onRelay = [&s](tcp_socket conn) { s.seams.serveCloudRelay(s, std::move(conn)); };
    brova::Result<std::unique_ptr<net::SessionServer>> server = net::SessionServer::Listen(
        s.seams.sessionListen(s, port), std::move(o),
        [&s, role](const SessionPtr& sess) { handleSession(s, role, sess); });
    if (!server) {
      return brova::Errorf("%s listen on :%s: %w", net::RoleName(role), port, server.error());
    }
    brova::log::Lvlf5("StartTCPServers: %s listening on %v", net::RoleName(role),
                      (*server)->address());
    s.tcp.Add(std::move(*server));
  }
  return {};
}

// ---- The session loop ----

void handleSession(Service& s, net::Role role, const SessionPtr& sess) {
  const std::string remote = sess->RemoteAddr();
  brova::log::Lvlf5("%sServer: session from %s (peer ID %x)", net::RoleName(role), remote,
                    sess->RemoteID.substr(0, 2));
  s.tcp.lastInboundSync.store(s.clock.UnixNano());
  SessionEnd end(s, sess);
  const brova::Duration idle = s.seams.sessionIdle(s);
  for (;;) {
    brova::Result<SessionMsg> msg = recvMsg(*sess, idle);
    if (!msg) {
      brova::log::Lvlf5("SyncServer: recv error from %s: %v (timeout=%v)", remote, msg.error(),
                        net::isTimeout(msg.error()));
      return;
    }
    if (!Serve(s, role, sess, *msg, remote, end.centre)) return;
  }
}

void readColSession(Service& s, const std::string& connector, const SessionPtr& sess) {
  s.seams.readSession(s, connector, sess,
                      [&s, connector, sess] { s.seams.dropColSession(s, connector, sess); });
}

// ---- Messages ----

brova::Error sendFrame(Session& sess, std::string_view typeName, const std::string& json) {
  const brova::ByteView data(reinterpret_cast<const uint8_t*>(json.data()), json.size());
  if (brova::Error err = sess.Send(data, timing::Of(timing::kSessionSend))) {
    return brova::Errorf("send %s: %w", typeName, err);
  }
  return {};
}

brova::Result<SessionMsg> recvMsg(Session& sess, brova::Duration timeout) {
  brova::Result<brova::Bytes> frame = sess.Recv(timeout);
  if (!frame) return brova::Fail(frame.error());
  brova::Result<std::string> type = net::sessionMsgType(*frame);
  if (!type) return brova::Fail(type.error());
  return SessionMsg{std::move(*type), std::move(*frame)};
}

// ---- Addresses ----

std::string addrHost(std::string_view address) {
  if (brova::Result<brova::network::HostPort> hp = brova::network::SplitHostPort(address)) {
    return hp->host;
  }
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    return std::string(address.substr(1, address.size() - 2));
  }
  return std::string(address);
}

std::string syncAddr(std::string_view address) {
  return brova::network::JoinHostPort(addrHost(address), net::kSyncPort);
}

std::string ocAddr(std::string_view address) { return syncAddr(address); }

std::string helloAddr(std::string_view address) {
  return brova::network::JoinHostPort(addrHost(address), net::kHelloPort);
}

bool colEntryAddr(Service& s, std::string_view entry, std::string& id, std::string& addr) {
  id = blockchain::ColEntryID(entry);
  addr = id.empty() || !s.chain ? "" : blockchain::AddrOf(*s.chain, id);
  return !id.empty() && !addr.empty();
}

std::vector<AddrEntry> getIPsForNode(Service& s, const std::string& node, uint32_t) {
  brova::Result<blockchain::NodePtr> row =
      s.chain ? blockchain::GetPKById(*s.chain, node) : brova::Result<blockchain::NodePtr>();
  if (!row || !*row) {
    brova::log::Lvlf5("getIPsForNode: %s not found in PKDB — no fallback addresses",
                      utils::Short(node));
    return {};
  }
  std::vector<AddrEntry> out;
  const auto add = [&](const std::string& id, const std::string& addr) {
    if (addr.empty()) return;
    for (const AddrEntry& e : out) {
      if (e.IP_Port == addr) return;
    }
    out.push_back({id, addr});
  };
  add(node, blockchain::AddrOf(*s.chain, node));
  for (const std::string& entry : (*row)->Connectors.value_or(std::vector<std::string>{})) {
    std::string id, addr;
    if (colEntryAddr(s, entry, id, addr)) add(id, addr);
  }
  return out;
}

}  // namespace service
