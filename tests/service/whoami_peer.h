// A connector played by a session server on loopback under its own key: it counts the
// "whoami" frames it reads and answers them as the test says (as a connector does, with
// another nonce, with a fixed observed address, not at all, or all but the first).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "brova/base/json.h"
#include "service/net/session.h"
#include "service/net/session_messages.h"
#include "service/net/session_test_util.h"
#include "service/peers/observed_addr.h"
#include "utils/bls.h"

namespace whoamitest {

enum class Answer { kTrue, kOtherNonce, kSilent, kFixed, kAfterFirst };

class Connector {
 public:
  Connector(const std::string& address, std::shared_ptr<const utils::BlsSign> key,
            Answer answer = Answer::kTrue, std::string fixed = "")
      : key_(std::move(key)), answer_(answer), fixed_(std::move(fixed)) {
    auto server = service::net::SessionServer::Listen(
        address, sesstest::ServerOptions(key_), [this](const service::SessionPtr& s) { Serve(s); });
    EXPECT_TRUE(server) << (server ? "" : server.error().Message());
    if (server) server_ = std::move(*server);
  }
  ~Connector() { Stop(); }
  void Stop() {
    if (server_) server_->Stop();
  }
  const std::string& did() const { return key_->DID(); }
  size_t whoamis() const { return whoamis_.load(); }
  size_t frames() const { return frames_.load(); }
  // The last asker's address as this side saw it.
  std::string lastSeen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Serve(const service::SessionPtr& s) {
    while (auto frame = s->Recv(std::chrono::seconds(10))) {
      ++frames_;
      auto type = service::net::sessionMsgType(*frame);
      if (!type || *type != "whoami") continue;
      const size_t nth = ++whoamis_;
      {
        std::lock_guard lock(mu_);
        seen_ = s->RemoteAddr();
      }
      auto msg = brova::json::Decode<service::whoamiMsg>(
          std::string(frame->begin(), frame->end()));
      if (!msg || answer_ == Answer::kSilent) continue;
      if (answer_ == Answer::kAfterFirst && nth == 1) continue;
      msg->Observed = answer_ == Answer::kFixed ? fixed_ : s->RemoteAddr();
      msg->ConnectorEnd = s->LocalAddr();
      if (answer_ == Answer::kOtherNonce) msg->Nonce = std::string(32, '0');
      const std::string text = brova::json::Encode(*msg);
      (void)s->Send(brova::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                    std::chrono::seconds(5));
    }
  }

  std::shared_ptr<const utils::BlsSign> key_;
  const Answer answer_;
  const std::string fixed_;
  std::unique_ptr<service::net::SessionServer> server_;
  std::atomic<size_t> whoamis_{0};
  std::atomic<size_t> frames_{0};
  mutable std::mutex mu_;
  std::string seen_;  // guarded by mu_
};

}  // namespace whoamitest
