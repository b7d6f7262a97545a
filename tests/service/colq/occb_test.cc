// Connector-signed clock blocks on real services: the connector's datagram for a centre with
// its per-height memo of signatures (a counting signer), and the centre opening the inner
// envelope through the real dispatcher before it judges the signature against the copy its
// evidence holds (a recording evidence).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/handle_test_util.h"
#include "blockchain/ledger/paycheck.h"
#include "blockchain/model/hash_rules.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "service/colq/occb.h"
#include "service/net/dispatch.h"
#include "service/net/envelope.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "utils/bls.h"

namespace {

using servicetest::Home;
using servicetest::Keys;
using servicetest::Recorder;
using service::Service;

brova::ByteView View(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The seams the clock-block intake reaches: first-seen envelopes (with their sender),
// co-signatures, signed marks; held copies answered from `held`.
class Watched : public service::NoEvidence {
 public:
  explicit Watched(Recorder& rec) : rec_(rec) {}
  void aubiFirst(const blockchain::ClockBlock& cb, std::string_view ip, const std::string& did,
                 const common::Hash&) override {
    rec_.Note(brova::Sprintf("first %d %s %s", cb.NewBlock->Head().Height, ip, did.substr(0, 8)));
  }
  std::optional<service::AubiHeld> aubiHeld(const common::Hash& envelope) override {
    std::lock_guard lock(mu);
    if (auto it = held.find(envelope); it != held.end()) return it->second;
    return std::nullopt;
  }
  bool noteOCSig(uint32_t h, const common::Hash& hash, const std::string& oc,
                 brova::ByteView) override {
    rec_.Note(brova::Sprintf("ocsig %d %s %s", h, oc.substr(0, 8), hash.String().substr(0, 8)));
    return true;
  }
  void noteSigned(uint32_t h, const std::string& centre) override {
    rec_.Note(brova::Sprintf("signed %d %s", h, centre.substr(0, 8)));
  }
  std::mutex mu;
  std::map<common::Hash, service::AubiHeld> held;  // guarded by mu

 private:
  Recorder& rec_;
};

// The node's signer, counting the signatures it makes.
class Counting : public service::CellSigner {
 public:
  explicit Counting(std::shared_ptr<const utils::BlsSign> key) : key_(std::move(key)) {}
  brova::Result<brova::Bytes> signCell(const common::Hash& msg) override {
    ++made;
    return key_->Sign(msg);
  }
  std::atomic<int> made{0};

 private:
  std::shared_ptr<const utils::BlsSign> key_;
};

class OCCBTest : public ::testing::Test {
 protected:
  void Start(bool full) {
    Service::Options o = servicetest::Options(keys, full);
    o.rounds = false;
    o.evidence = watched;
    o.remote = std::make_shared<service::NoRemoteQueries>();
    s = servicetest::Build(std::move(o));
    ASSERT_TRUE(s);
    self = s->NodeID();
    signer = std::make_shared<Counting>(s->sign);
    cbs = std::make_unique<service::ConnectorCBs>(*s, signer);
  }
  void TearDown() override {
    if (s) s->Stop();
  }
  // A clock block by the genesis node for the block after the tip, told apart by salt.
  std::shared_ptr<blockchain::ClockBlock> CB(uint32_t salt) {
    auto cb = std::make_shared<blockchain::ClockBlock>();
    cb->NewBlock = blockchain::handletest::Passive(*s->Latest(), salt);
    cb->Header->NodeID = blockchain::handletest::DID(40);
    cb->Header->Height = cb->NewBlock->Header->Height;
    cb->Header->NewBlockHash = blockchain::BlockHash(*cb->NewBlock);
    cb->Signature = brova::Bytes(64, 1);
    return cb;
  }
  static std::string Text(const brova::Bytes& b) { return std::string(b.begin(), b.end()); }

  Home home;
  Keys keys;
  Recorder rec;
  std::shared_ptr<Watched> watched = std::make_shared<Watched>(rec);
  std::shared_ptr<Service> s;
  std::string self;
  std::shared_ptr<Counting> signer;
  std::unique_ptr<service::ConnectorCBs> cbs;
};

TEST_F(OCCBTest, AConnectorSignsEachBlockOfAHeightOncePerCentre) {
  Start(/*full=*/true);
  const std::string centre = blockchain::handletest::DID(50);
  auto one = CB(1), two = CB(2);
  const brova::Bytes rawOne = service::net::cbRaw(*one), rawTwo = service::net::cbRaw(*two);

  std::optional<brova::Bytes> got = cbs->occbRaw(*one, rawOne, centre);
  ASSERT_TRUE(got);
  auto m = service::net::decodeEnvelope(*got);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, "OCCB");
  const uint32_t h = one->NewBlock->Head().Height;
  EXPECT_EQ(m->Height, h);
  auto data = brova::json::Decode<service::OCCB>(m->Data.text());
  ASSERT_TRUE(data);
  EXPECT_EQ(data->Env, rawOne);
  EXPECT_EQ(data->H, h);
  EXPECT_EQ(data->Hash, one->Header->NewBlockHash);
  EXPECT_EQ(data->OC, self);
  EXPECT_FALSE(utils::VerifyStrofPublic(
      self, blockchain::CellMsg(h, centre, self, one->Header->NewBlockHash), data->Sig));

  // The same clock block again signs nothing; another block of the height signs once more.
  ASSERT_TRUE(cbs->occbRaw(*one, rawOne, centre));
  ASSERT_TRUE(cbs->occbRaw(*two, rawTwo, centre));
  EXPECT_EQ(signer->made.load(), 2);
  EXPECT_EQ(rec.Count(brova::Sprintf("signed %d %s", h, centre.substr(0, 8))), 2u);

  // Nothing without a new block.
  auto bare = CB(3);
  bare->NewBlock = nullptr;
  EXPECT_FALSE(cbs->occbRaw(*bare, rawOne, centre));
  EXPECT_EQ(signer->made.load(), 2);
}

// The OCCB data of a clock block's envelope `env` as a connector sends it.
std::string Data(const brova::Bytes& env, uint32_t h, const common::Hash& hash,
                 const std::string& oc = blockchain::handletest::DID(60), size_t sig = 64) {
  return brova::json::Encode(service::OCCB{env, h, hash, oc, brova::Bytes(sig, 5)});
}

TEST_F(OCCBTest, ACentreOpensTheEnvelopeAndKeepsOnlyAMatchingSignature) {
  Start(/*full=*/true);
  auto cb = CB(1);
  const brova::Bytes raw = service::net::cbRaw(*cb);
  const uint32_t h = cb->NewBlock->Head().Height;
  const common::Hash blk = cb->Header->NewBlockHash;
  {
    std::lock_guard lock(watched->mu);
    watched->held[service::net::envelopeID(raw)] = {h, blk};
  }
  const std::string sender = blockchain::handletest::DID(61);
  const std::string first = brova::Sprintf("first %d 127.0.0.9 %s", h, sender.substr(0, 8));

  // Another hash than the held copy's: the clock block arrives, no evidence is kept.
  common::Hash other = blk;
  other[0] ^= 1;
  cbs->takeOCCB(View(Data(raw, h, other)), "127.0.0.9", sender);
  EXPECT_EQ(rec.Count(first), 1u) << testing::PrintToString(rec.Calls());
  EXPECT_TRUE(rec.Calls().size() == 1u) << testing::PrintToString(rec.Calls());

  // The held height and hash: one co-signature.
  cbs->takeOCCB(View(Data(raw, h, blk)), "127.0.0.9", sender);
  const std::string oc = blockchain::handletest::DID(60);
  EXPECT_EQ(rec.Count(brova::Sprintf("ocsig %d %s %s", h, oc.substr(0, 8),
                                     blk.String().substr(0, 8))),
            1u);
  EXPECT_EQ(rec.Count(first), 1u);
}

TEST_F(OCCBTest, BoundsOfTheData) {
  Start(/*full=*/true);
  // An envelope that is no clock block still reaches the dispatcher; the seams show whether
  // the data was taken: the held copy answers for the bounded envelopes.
  struct Case {
    const char* name;
    size_t env, oc, sig;
    size_t pad;  // extra bytes of an unknown key
    bool taken;
  };
  const std::vector<Case> cases = {
      {"an env of 524,288 bytes", 524288, 256, 64, 0, true},
      {"an env of 524,289 bytes", 524289, 256, 64, 0, false},
      {"data above 1 MiB", 1000, 256, 64, 1 << 20, false},
      {"a 256-byte signature", 1000, 256, 256, 0, true},
      {"a 257-byte signature", 1000, 256, 257, 0, false},
      {"no connector", 1000, 0, 64, 0, false},
      {"no signature", 1000, 256, 0, 0, false},
      {"no envelope", 0, 256, 64, 0, false},
  };
  uint32_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // A body the dispatcher drops as of no known type, sized as asked.
    brova::Bytes env(c.env, 'x');
    if (!env.empty()) env[0] = static_cast<uint8_t>('0' + n % 10);
    common::Hash hash{};
    hash[0] = static_cast<uint8_t>(n);
    {
      std::lock_guard lock(watched->mu);
      watched->held[service::net::envelopeID(env)] = {n, hash};
    }
    std::string data = Data(env, n, hash, std::string(c.oc, 'a'), c.sig);
    if (c.pad > 0) data = data.substr(0, data.size() - 1) + R"(,"pad":")" +
                          std::string(c.pad, 'p') + "\"}";
    rec.Clear();
    cbs->takeOCCB(View(data), "127.0.0.9", "");
    EXPECT_EQ(rec.Calls().size(), c.taken ? 1u : 0u) << testing::PrintToString(rec.Calls());
  }
  rec.Clear();
  cbs->takeOCCB(View("{\"env\":"), "127.0.0.9", "");
  EXPECT_TRUE(rec.Calls().empty());
}

TEST_F(OCCBTest, AClientIgnoresOCCB) {
  Start(/*full=*/false);
  auto cb = CB(1);
  const brova::Bytes raw = service::net::cbRaw(*cb);
  {
    std::lock_guard lock(watched->mu);
    watched->held[service::net::envelopeID(raw)] = {cb->NewBlock->Head().Height,
                                                     cb->Header->NewBlockHash};
  }
  cbs->takeOCCB(View(Data(raw, cb->NewBlock->Head().Height, cb->Header->NewBlockHash)),
                "127.0.0.9", "");
  EXPECT_TRUE(rec.Calls().empty()) << testing::PrintToString(rec.Calls());
}

}  // namespace
