// The own-row cache on a real service: the registry is read again only after the chain
// reports a change of this node's row; a failed read keeps the old row for the comparison;
// connectors that left the column lose their session; the self-row state lines; the join's
// population constants; the rotation time line. A connector's server listens on the session
// port 28633, which a full server of another test holds on every address.
// ctest-resource-lock: vimo_ports
#include "service/peers/row_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/model/block_bytes.h"
#include "brova/base/json.h"
#include "service/row_test_util.h"
#include "service/peers/col_sessions.h"
#include "service/peers/columns.h"
#include "service/net/net_test_util.h"
#include "service/net/session.h"
#include "service/net/session_test_util.h"
#include "service/rows/node_signed.h"
#include "service/service_test_util.h"

namespace {

using blockchain::Node;
using service::Service;
using namespace std::chrono_literals;

// What the own-row cache asks of the rotation and the churn checks: the rotation time the
// test sets, and each connector whose failure count is cleared. While held, the service's
// per-height cleaning (which reads the own row too) waits at its topology step, so that every
// registry read and line counted is one of the test's own; the test's end releases it.
class Rotation : public service::NoTopology {
 public:
  explicit Rotation(servicetest::Recorder& rec) : rec_(rec) {}
  int64_t rotationAt(const Node&) override { return at.load(); }
  void clearColFail(const std::string& id) override { rec_.Note("clear " + id); }
  void clearLastCol() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !held_; });
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  std::atomic<int64_t> at{0};

 private:
  servicetest::Recorder& rec_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;  // guarded by mu_
};

class RowCacheTest : public testing::Test {
 protected:
  // No rounds: their cleaning would empty what the test reads.
  std::shared_ptr<Service> Start(bool full, std::shared_ptr<service::RemoteQueries> remote = nullptr) {
    service::Service::Options o = servicetest::Options(keys_, full);
    o.rounds = false;
    o.topology = rotation_;
    o.remote = std::move(remote);
    s_ = servicetest::Build(std::move(o));
    return s_;
  }
  // The same with the service's own reads of the row held back.
  std::shared_ptr<Service> Alone() {
    rotation_->Hold();
    return Start(true);
  }
  void TearDown() override { rotation_->Release(); }
  Node Own(std::vector<std::string> column, bool full = true) {
    utils::BlsSign me(keys_.service);
    Node n;
    n.ID = me.DID();
    n.IsFull = full;
    if (full) n.Address = "127.0.0.1:17939";
    n.Connectors = std::move(column);
    n.Hash = service::hashData(n);
    n.Signature = *me.Sign(brova::ByteView(n.Hash.data(), n.Hash.size()));
    return n;
  }
  std::vector<std::string> Column(size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(rowtest::Key{}.id() + "|1");
    return out;
  }
  uint64_t Reads() const { return s_->ownRowCache.reads.load(); }

  servicetest::Home home_;
  servicetest::Keys keys_;
  servicetest::Recorder rec_;
  std::shared_ptr<Rotation> rotation_ = std::make_shared<Rotation>(rec_);
  std::shared_ptr<Service> s_;
};

// A client's registry reads through its connectors: its row as `row` holds it, or a failure.
class ConnectorRows : public service::NoRemoteQueries {
 public:
  brova::Result<std::string> callRemote(std::string_view fn, std::string_view) override {
    std::lock_guard lock(mu);
    if (fn != "GetPKById" || fail) return brova::Fail(brova::Error::New("connector unreachable"));
    return brova::json::Encode(blockchain::NodeToBytes(&row));
  }
  std::mutex mu;
  bool fail = false;  // guarded by mu
  Node row;           // guarded by mu
};

TEST_F(RowCacheTest, ReadsTheRegistryOnlyAfterItsOwnRowChanged) {
  servicetest::LogLines logs;
  ASSERT_TRUE(Alone());
  service::markOwnRowDirty(*s_);
  const uint64_t before = Reads();
  EXPECT_EQ(service::ownRow(*s_), nullptr);
  EXPECT_EQ(service::ownRow(*s_), nullptr);
  EXPECT_EQ(Reads(), before + 1);
  EXPECT_EQ(logs.With("[SELFROW] own row missing — a newly heard cb.NodeID triggers REGISTRATION "
                      "(noteSeenCB); disk read only when the row changes")
                .size(),
            1u)
      << logs.All();

  // Another node's row changes: the cache stays clean.
  rowtest::Write(*s_, {{rowtest::Signed(rowtest::Key{}, true, "127.0.0.9:17939"),
                        blockchain::Attr::REGISTRATION}});
  EXPECT_FALSE(service::ownRowDirty(*s_));
  EXPECT_EQ(service::ownRow(*s_), nullptr);
  EXPECT_EQ(Reads(), before + 1);

  // Its own row lands: one read (the appended block's evidence settle may be the first to
  // use the row), the join's constants once, and the state line.
  rowtest::Write(*s_, {{Own(Column(1)), blockchain::Attr::REGISTRATION}});
  const std::shared_ptr<Node> row = service::ownRow(*s_);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->ID, s_->NodeID());
  // Once one read is stored, no call reads again.
  const std::shared_ptr<Node> cached = service::ownRow(*s_);
  const uint64_t after = Reads();
  EXPECT_EQ(after, before + 2);
  EXPECT_EQ(service::ownRow(*s_), cached);  // the same object
  EXPECT_EQ(cached->ID, row->ID);
  EXPECT_EQ(Reads(), after);
  const uint32_t limit = service::fullColumnLimit(*s_, s_->tipH() + 1);
  EXPECT_EQ(logs.With("joined:").size(), 1u) << logs.All();
  EXPECT_TRUE(logs.Has("[SELFROW] ReachableVia 1/" + std::to_string(limit) +
                       " — a newly heard cb.NodeID grows it by REGISTRATION; disk read only when "
                       "the row changes"));
  EXPECT_TRUE(service::selfCheckDue(*s_));  // the column is short

  // A later change reads once more but joins no more.
  rowtest::Write(*s_, {{Own(Column(2)), blockchain::Attr::UPDATE}});
  EXPECT_EQ(service::columnOf(*service::ownRow(*s_)).size(), 2u);
  EXPECT_EQ(logs.With("joined:").size(), 1u);
  // The same state twice is one line; a different one in between logs again.
  service::logSelfRow(*s_, "a");
  service::logSelfRow(*s_, "a");
  service::logSelfRow(*s_, "b");
  service::logSelfRow(*s_, "a");
  EXPECT_EQ(logs.With("[SELFROW] a").size(), 2u);
  EXPECT_EQ(logs.With("[SELFROW] b").size(), 1u);
}

TEST_F(RowCacheTest, AFullColumnLogsEachNewRotationTimeOnce) {
  ASSERT_TRUE(Alone());
  servicetest::LogLines logs;
  const uint32_t limit = service::fullColumnLimit(*s_, s_->tipH() + 2);
  rotation_->at = 1'767'225'600;  // 2026-01-01 00:00:00
  rowtest::Write(*s_, {{Own(Column(limit - 1)), blockchain::Attr::REGISTRATION}});
  ASSERT_TRUE(service::ownRow(*s_)) << logs.All();
  EXPECT_FALSE(logs.Has("[ROTATE] column full"));
  rowtest::Write(*s_, {{Own(Column(limit)), blockchain::Attr::UPDATE}});
  ASSERT_TRUE(service::ownRow(*s_));
  service::markOwnRowDirty(*s_);
  ASSERT_TRUE(service::ownRow(*s_));
  EXPECT_EQ(logs.With("[ROTATE] column full — next rotation at 2026-01-01 00:00:00 UTC").size(), 1u)
      << logs.All();
  EXPECT_EQ(logs.With("[SELFROW] ReachableVia full — handleClock idle until the rotation "
                      "(servers, every 24–72 h), or until the row changes")
                .size(),
            1u);
  // The time is past on the network clock: the check is due. A new time logs again.
  EXPECT_TRUE(service::selfCheckDue(*s_));
  rotation_->at = 1'767'229'205;
  service::markOwnRowDirty(*s_);
  ASSERT_TRUE(service::ownRow(*s_));
  EXPECT_TRUE(logs.Has("[ROTATE] column full — next rotation at 2026-01-01 01:00:05 UTC"));
  // No rotation time: nothing is due until the row changes.
  rotation_->at = 0;
  service::markOwnRowDirty(*s_);
  ASSERT_TRUE(service::ownRow(*s_));
  EXPECT_FALSE(service::selfCheckDue(*s_));
  EXPECT_EQ(logs.With("[ROTATE] column full").size(), 2u);
}

TEST_F(RowCacheTest, AClientKeepsItsRowOverAFailedReadAndClosesARetiredSession) {
  // The connector whose session the client holds.
  servicetest::Keys kc;
  auto signer = std::make_shared<const utils::BlsSign>(kc.service);
  std::atomic<int> open{0};
  auto server = service::net::SessionServer::Listen(
      "127.0.0.135:28633", sesstest::ServerOptions(signer), [&](const service::SessionPtr& sess) {
        ++open;
        while (sess->Recv(10s)) {
        }
        --open;
      });
  ASSERT_TRUE(server);
  const std::string x = signer->DID(), y = rowtest::Key{}.id();

  auto connectors = std::make_shared<ConnectorRows>();
  connectors->row = Own({x + "|1", y + "|1"}, false);
  ASSERT_TRUE(Start(false, connectors));
  servicetest::LogLines logs;
  service::markOwnRowDirty(*s_);
  ASSERT_TRUE(service::ownRow(*s_));
  // No notifications reach a node without a chain database: its short row is asked for once
  // per new tip.
  const uint64_t read = Reads();
  ASSERT_TRUE(service::ownRow(*s_));
  EXPECT_EQ(Reads(), read);
  ASSERT_TRUE(s_->writeBlockToDisk(servicetest::NextBlock(*s_)));
  ASSERT_TRUE(service::ownRow(*s_));
  ASSERT_TRUE(service::ownRow(*s_));
  EXPECT_EQ(Reads(), read + 1);
  // A refresh at a new tip that fails keeps the row, and is not tried again at that tip.
  {
    std::lock_guard lock(connectors->mu);
    connectors->fail = true;
  }
  ASSERT_TRUE(s_->writeBlockToDisk(servicetest::NextBlock(*s_)));
  EXPECT_TRUE(service::ownRow(*s_));
  EXPECT_TRUE(service::ownRow(*s_));
  EXPECT_EQ(Reads(), read + 2);
  {
    std::lock_guard lock(connectors->mu);
    connectors->fail = false;
  }
  auto sess = service::getOrDialColSession(*s_, x, "127.0.0.135");
  ASSERT_TRUE(sess) << sess.error().Message();
  ASSERT_TRUE(nettest::Eventually([&] { return open.load() == 1; }));

  // A failed read answers none and stays dirty.
  {
    std::lock_guard lock(connectors->mu);
    connectors->fail = true;
    std::vector<std::string> next = Column(4);
    next.insert(next.begin(), y + "|1");
    connectors->row = Own(next, false);
  }
  service::markOwnRowDirty(*s_);
  EXPECT_EQ(service::ownRow(*s_), nullptr);
  EXPECT_TRUE(service::ownRowDirty(*s_));
  {
    std::lock_guard lock(connectors->mu);
    connectors->fail = false;
  }
  // The next read compares against the row before the failure: X left, Y stayed.
  ASSERT_TRUE(service::ownRow(*s_));
  EXPECT_TRUE(logs.Has("[ROTATE] " + x + " left the column — its session closed")) << logs.All();
  EXPECT_FALSE(logs.Has("[ROTATE] " + y));
  EXPECT_EQ(rec_.Calls(), (std::vector<std::string>{"clear " + x}));
  EXPECT_TRUE((*sess)->Closed());
  {
    std::lock_guard lock(s_->colSessMu);
    EXPECT_FALSE(s_->colSess.contains(x));
  }
  // A client's full column has no rotation time: nothing due.
  EXPECT_FALSE(service::selfCheckDue(*s_));
}

}  // namespace
