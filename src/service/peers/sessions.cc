/*
 * Gives the peer code its session plumbing: the list of running servers, what a handshake needs
 * from the node, framed messages and dial addresses. The gate, keys and hooks are built from
 * PeersLayer, and their lambdas keep a reference to it, so it must outlive them. Messages go out
 * through sendFrame and come in through recvMsg, which reads the type first so that a caller can
 * choose what to decode. The address helpers all reduce their input to a host with addrHost before
 * they put a port on it.
 */
#include "service/peers/sessions.h"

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
#include "service/peers/peers_layer.h"
#include "utils/short_form.h"

namespace service {

namespace {

std::string_view Trim(std::string_view s) {
  // The cast matters: isspace is undefined for negative values, which bytes above 127 become where
  // char is signed.
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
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
    // The list is taken out under the lock but stopped without it: a session task that calls
    // addresses() while Stop waits for it would otherwise block for good. A second Stop finds an
    // empty list.
    std::lock_guard lock(mu_);
    servers.swap(servers_);
  }
  for (auto& server : servers) server->Stop();
}

std::set<std::string, std::less<>> parseSanctionWhite(std::string_view text) {
  std::set<std::string, std::less<>> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl));
    // The last line may lack a line feed; npos + 1 would wrap to 0 and read the same text forever.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    std::string did(line);
    std::transform(did.begin(), did.end(), did.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    out.insert(std::move(did));
  }
  return out;
}

net::RegionGate regionGate(PeersLayer& s) {
  // The text is parsed once, here, and copies of the gate share the set. A later change of the
  // text reaches only gates made after it.
  auto white = std::make_shared<const std::set<std::string, std::less<>>>(
      parseSanctionWhite(s.sanctionWhiteText()));
  net::RegionGate gate;
  // Without a usable region list nobody counts as inside: a network whose list was never
  // fetched must still let its servers in.
  gate.remoteCN = [&s](std::string_view ip) {
    return s.cnip.cnUsable() && s.cnip.inCN(ip);
  };
  // Entries are stored in lower case and did is compared as it comes, so it must be lower case to
  // match.
  gate.whitelisted = [white](std::string_view did) { return white->contains(did); };
  return gate;
}

net::SessionKeys sessionKeys(PeersLayer& s) {
  return net::SessionKeys{.sign = s.sanctionSign, .verify = s.sanctionVerify};
}

net::SessionHooks sessionHooks(PeersLayer& s) {
  net::SessionHooks h;
  h.noteNet = [&s](bool out, brova::ByteView frame, uint64_t wire) {
    s.traffic->noteNet(out, frame, wire);
  };
  h.qfull = [&s] { s.uni.Add(UniStats::kQFull); };
  return h;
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
  return SessionMsg{std::move(*type), std::move(*frame), true};
}

// ---- Addresses ----

std::string addrHost(std::string_view address) {
  if (brova::Result<brova::network::HostPort> hp = brova::network::SplitHostPort(address)) {
    return hp->host;
  }
  // Reached when the address does not split into host and port: "[2001:db8::1]" becomes
  // "2001:db8::1", and other text is returned unchanged.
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

bool colEntryAddr(PeersLayer& s, std::string_view entry, std::string& id, std::string& addr) {
  // id is filled in even when the result is false for want of an address.
  id = blockchain::ColEntryID(entry);
  addr = id.empty() || !s.chain ? "" : blockchain::AddrOf(*s.chain, id);
  return !id.empty() && !addr.empty();
}

std::vector<AddrEntry> getIPsForNode(PeersLayer& s, const std::string& node, uint32_t) {
  // Without a chain the default result ends in the same empty answer as a missing row.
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
    // Duplicates are judged by address alone: when two DIDs share one, the first added keeps it,
    // and the node itself comes before its connectors.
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
