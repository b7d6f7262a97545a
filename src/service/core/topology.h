// Topology: what the node service asks of the network topology features this program does not
// carry yet: the churn checks and rotation of columns, the duplicate-run guard, the observed
// address, reachability and the TURN relay. The features call it through
// ServiceCore::topology.
//
// Until they land, the default object (NoTopology) answers as a node without them: nothing
// happens, no list is usable, no address is known, and a session message of theirs is taken
// and the session goes on. An operation whose quiet success would be wrong answers NotBuilt.
//
// Thread safety: members are called from any task, several at once (UDP workers, session
// readers, the column-session pass, the start-up); an implementation guards its own state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "service/core/forward.h"

namespace service {

// The TURN relay of a full server: offered every datagram first.
class TurnRelay {
 public:
  virtual ~TurnRelay() = default;
  // True when it took the datagram (channel data, a STUN message other than a Binding
  // request); requests are answered through the manager's socket (UDPManager::writeTo).
  virtual bool handle(brova::ByteView datagram, const boost::asio::ip::udp::endpoint& from,
                      UDPManager& manager) = 0;
  // Ends its tasks and relay sockets; called once the manager is closed and before it goes.
  virtual void Close() = 0;
};

class Topology {
 public:
  using tcp_socket = boost::asio::ip::tcp::socket;
  using udp_endpoint = boost::asio::ip::udp::endpoint;
  virtual ~Topology() = default;

  // ---- Start-up and periodic passes ----

  // The TURN relay of a full server; none: the service's own.
  virtual std::shared_ptr<TurnRelay> newTurn() = 0;

  // ---- Rows and columns ----

  virtual void noteRowChanged(const std::string& id) = 0;
  // Clears a connector's failure count when it leaves the own column; the rotation time of a
  // full own column in Unix seconds (0 for none), and whether it is due.
  virtual void clearColFail(const std::string& id) = 0;
  virtual int64_t rotationAt(const blockchain::Node& row) = 0;
  virtual bool rotationDue(const blockchain::Node& row) = 0;
  // Submits a changed copy of the own row when `mutate` changes it; `tag` names the check
  // ("churn", "addr", "domain").
  virtual void submitSelfUpdate(std::string_view tag,
                                const std::function<bool(blockchain::Node&)>& mutate) = 0;
  // The centres this node serves; the web fetches' last connector per target, cleared.
  virtual DIDs centersOfMe() = 0;
  virtual void clearLastCol() = 0;

  // ---- Going online and the observed address ----

  virtual brova::Result<std::string> observedAddr() = 0;
  virtual std::string goOnline() = 0;
  // A rejoin's sync from the own column toward target; true when it ran.
  virtual bool syncFromColumn(uint32_t target) = 0;
  // Re-seeds the clock-block mesh after a successful sync.
  virtual void meshSeed() = 0;

  // ---- Column and seed sessions ----

  // What the maintenance pass and the session reader call of the churn checks, the
  // duplicate-run guard and the address probes.
  virtual void noteConnectorDial(const std::string& id, bool ok) = 0;
  virtual void afterColSessionPass(const blockchain::Node& self) = 0;
  virtual void sendRun(const SessionPtr& s) = 0;
  virtual void takeDup(const SessionPtr& s, brova::ByteView frame) = 0;
  virtual void answerAlive(const SessionPtr& s, brova::ByteView frame) = 0;
  virtual void deliverWhoami(brova::ByteView frame, const std::string& from) = 0;
  // What a server's session loop hands over: the duplicate-run guard's messages and its
  // record of a session that ended, an observed-address probe, an alive answer.
  virtual void takeRun(const SessionPtr& s, brova::ByteView frame) = 0;
  virtual void forgetRun(const SessionPtr& s) = 0;
  virtual brova::Error answerWhoami(const SessionPtr& s, brova::ByteView frame) = 0;
  virtual void takeAliveResp(brova::ByteView frame) = 0;
};

// The default object: a node without these features. Tests derive from it to watch a
// few members.
class NoTopology : public Topology {
 public:
  std::shared_ptr<TurnRelay> newTurn() override { return nullptr; }
  void noteRowChanged(const std::string&) override {}
  void clearColFail(const std::string&) override {}
  int64_t rotationAt(const blockchain::Node&) override { return 0; }
  bool rotationDue(const blockchain::Node&) override { return false; }
  void submitSelfUpdate(std::string_view, const std::function<bool(blockchain::Node&)>&) override {}
  DIDs centersOfMe() override { return {}; }
  void clearLastCol() override {}
  brova::Result<std::string> observedAddr() override;
  std::string goOnline() override { return ""; }
  bool syncFromColumn(uint32_t) override { return false; }
  void meshSeed() override {}
  void noteConnectorDial(const std::string&, bool) override {}
  void afterColSessionPass(const blockchain::Node&) override {}
  void sendRun(const SessionPtr&) override {}
  void takeDup(const SessionPtr&, brova::ByteView) override {}
  void answerAlive(const SessionPtr&, brova::ByteView) override {}
  void deliverWhoami(brova::ByteView, const std::string&) override {}
  void takeRun(const SessionPtr&, brova::ByteView) override {}
  void forgetRun(const SessionPtr&) override {}
  brova::Error answerWhoami(const SessionPtr&, brova::ByteView) override { return {}; }
  void takeAliveResp(brova::ByteView) override {}
};

}  // namespace service
