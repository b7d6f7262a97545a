// A stand-in node for tests of what talks to a node's client API: the framework's client API
// server on 127.0.0.x, whose "MorvekService" answers each request path with a recorded reply
// (or a recorded refusal) and records every request it got.
//
//   testutil::FixtureNode node("127.0.0.2");
//   node.Answer<api::BlockByIndexRequest>(block);
//   api::Client client;
//   auto got = client.GetBlockByIndex(*node.Roster(), 3);
//   api::BlockByIndexRequest sent = node.Last<api::BlockByIndexRequest>();
//
// The node's identity has the address tcp://<host>:<port>; the client API listens on
// port + 1, as a real node's does. Answers may be changed while requests arrive.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "brova/base/ed25519.h"
#include "brova/base/error.h"
#include "brova/base/format.h"
#include "brova/network/encoding.h"
#include "brova/network/server_identity.h"
#include "brova/overlay/processor.h"
#include "brova/overlay/roster.h"
#include "brova/overlay/service_registry.h"
#include "brova/overlay/websocket.h"

namespace testutil {

class FixtureNode {
 public:
  // One request as the node got it.
  struct Request {
    std::string path;    // the request record's name
    brova::Bytes body;   // its encoded body
    std::string remote;  // "ip:port" of the caller
  };

  explicit FixtureNode(std::string host = "127.0.0.1") : host_(std::move(host)) {
    service_ = std::make_shared<Service>();
    for (int attempt = 0; attempt < 20; ++attempt) {
      port_ = FreeNodePort(host_);
      auto ed = brova::Ed25519Suite();
      identity_ = std::make_shared<brova::network::ServerIdentity>(brova::network::NewServerIdentity(
          ed->BasePoint()->Mul(*ed->RandomScalar()),
          brova::network::Address("tcp://" + host_ + ":" + std::to_string(port_))));
      brova::WebSocket::Options options;
      options.listen_host = host_;
      auto ws = brova::WebSocket::Create(*identity_, options);
      if (!ws) continue;
      if ((*ws)->RegisterService("MorvekService", service_)) continue;
      if ((*ws)->Listen()) continue;  // the port was taken in between: another pair
      ws_ = std::move(*ws);
      serve_ = std::thread([this] { ws_->Serve(); });
      return;
    }
    throw std::runtime_error("fixture node: no free port pair on " + host_);
  }
  ~FixtureNode() { Stop(); }
  FixtureNode(const FixtureNode&) = delete;
  FixtureNode& operator=(const FixtureNode&) = delete;

  const std::string& Host() const { return host_; }
  // The node's port; the client API is on the next one.
  int Port() const { return port_; }
  const std::shared_ptr<brova::network::ServerIdentity>& Identity() const { return identity_; }
  // A roster of this node alone.
  std::shared_ptr<brova::Roster> Roster() const { return brova::NewRoster({identity_}); }
  // "ws://host:port+1/MorvekService/<path>".
  std::string URL(std::string_view path) const {
    return "ws://" + host_ + ":" + std::to_string(port_ + 1) + "/MorvekService/" +
           std::string(path);
  }

  // Answers Req's path with reply.
  template <brova::Record Req, brova::Record Rep>
  void Answer(const Rep& reply) {
    auto body = brova::network::EncodeBody(reply);
    if (!body) throw std::runtime_error("fixture node: " + body.error().Message());
    AnswerBytes(PathOf<Req>(), std::move(*body));
  }
  // Answers a path with these bytes as they stand.
  void AnswerBytes(const std::string& path, brova::Bytes reply) {
    service_->Set(path, Recorded{std::move(reply), ""});
  }
  // Fails Req's path with this text (the client sees a protocol error carrying it).
  template <brova::Record Req>
  void Refuse(std::string why) {
    service_->Set(PathOf<Req>(), Recorded{{}, std::move(why)});
  }

  std::vector<Request> Received() const { return service_->Received(); }
  // The last request that came to Req's path, decoded; throws when there is none.
  template <brova::Record Req>
  Req Last() const {
    const std::vector<Request> all = Received();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->path != PathOf<Req>()) continue;
      auto r = brova::network::DecodeBody<Req>(it->body);
      if (!r) throw std::runtime_error("fixture node: " + r.error().Message());
      return *r;
    }
    throw std::runtime_error("fixture node: no " + PathOf<Req>() + " came");
  }

  // Stops the client API; calls then find no node listening.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    ws_->Stop();
    serve_.join();
  }

  template <brova::Record R>
  static std::string PathOf() {
    return brova::ServiceProcessor::PathOf<R>();
  }

 private:
  struct Recorded {
    brova::Bytes reply;
    std::string refusal;  // not empty: the request fails with it
  };

  class Service : public brova::Service {
   public:
    void Set(const std::string& path, Recorded a) {
      std::lock_guard hold(mu_);
      answers_[path] = std::move(a);
    }
    std::vector<Request> Received() const {
      std::lock_guard hold(mu_);
      return received_;
    }

    brova::Result<std::shared_ptr<brova::ProtocolInstance>> NewProtocol(
        const std::shared_ptr<brova::TreeNodeInstance>&, const brova::GenericConfig*) override {
      return std::shared_ptr<brova::ProtocolInstance>();
    }
    void Process(const brova::network::Envelope&) override {}
    brova::Result<brova::ClientReply> ProcessClientRequest(const brova::ClientRequest& request,
                                                           std::string_view path,
                                                           brova::ByteView body) override {
      std::lock_guard hold(mu_);
      received_.push_back(
          Request{std::string(path), brova::Bytes(body.begin(), body.end()), request.RemoteAddr});
      auto it = answers_.find(std::string(path));
      if (it == answers_.end()) {
        return brova::Fail(brova::Errorf("no answer recorded for %s", path));
      }
      if (!it->second.refusal.empty()) return brova::Fail(brova::Error::New(it->second.refusal));
      return brova::ClientReply{it->second.reply, nullptr};
    }

   private:
    mutable std::mutex mu_;
    std::map<std::string, Recorded> answers_;  // guarded by mu_
    std::vector<Request> received_;           // guarded by mu_
  };

  // A node port on host whose next port was free a moment ago.
  static int FreeNodePort(const std::string& host) {
    for (;;) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
      socklen_t len = sizeof a;
      const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
      ::close(fd);
      if (!ok) throw std::runtime_error("fixture node: cannot bind " + host);
      const int port = ntohs(a.sin_port);
      if (port > 1024) return port - 1;
    }
  }

  std::string host_;
  int port_ = 0;
  std::shared_ptr<brova::network::ServerIdentity> identity_;
  std::shared_ptr<Service> service_;
  std::unique_ptr<brova::WebSocket> ws_;
  std::thread serve_;
  bool stopped_ = false;
};

}  // namespace testutil
