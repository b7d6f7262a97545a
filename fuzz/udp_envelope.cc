// openEnvelope on raw bytes, every handler a no-op that only counts its calls.
//
// Whatever the bytes: the type read from the first bytes is exactly what stands between
// {"type":" and the next quote; opening the same bytes a second time reaches no handler but
// the duplicate note of clock blocks (a copy is dropped before decoding, or refused once
// decoded); and a third opening changes nothing either.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "brova/base/clock.h"
#include "harness.h"
#include "service/net/message_layer.h"
#include "service/net/net_test_util.h"

namespace {

using brova::Bytes;
using brova::ByteView;
using namespace service::net;
using vimo_fuzz::Hex;
using vimo_fuzz::Wrong;

// Grows over the whole process and is never reset, so a check compares its value before and after
// one opening, not with zero.
std::atomic<int> calls{0};
std::atomic<int> dupNotes{0};

// Builds a fresh set of handlers for one layer. The lambdas hold their own copy of `one`, which
// itself captures nothing, so they stay valid after this function returns.
EnvelopeHandlers Counting() {
  EnvelopeHandlers h;
  const auto one = [] { ++calls; };
  h.handleFinalized = [one](const FinalizedPayload&, std::string_view) {
    one();
    return true;
  };
  // The generic parameter takes whatever payload type the handler's signature passes, as the count
  // does not depend on it.
  h.orgReceive = [one](const auto&, std::string_view) { one(); };
  h.handleDDSig = [one](const OrganizerSig&, brova::Time) { one(); };
  h.handleDDHello = [one](ByteView) { one(); };
  h.handleCellBlock = [one](ByteView, std::string_view, std::string_view, const UDPMessage&) { one(); };
  h.handleTX = [one](const UDPMessage&) { one(); };
  h.handleRegisterMsg = [one](const UDPMessage&, std::string_view) { one(); };
  h.handleRegisterStaged = [one](const UDPMessage&, std::string_view) { one(); };
  h.handleUpdateStaged = [one](const UDPMessage&, std::string_view) { one(); };
  h.passDownCB = [one](const ClockBlockPtr&, std::string_view, std::string_view) { one(); };
  // An empty Error tests false, which callers read as success, so the layer sees a clock block
  // that was handled without failure.
  h.handleCB = [one](const ClockBlockPtr&, bool, std::string_view, std::string_view) {
    one();
    return brova::Error();
  };
  h.aubiFirst = [one](const ClockBlockPtr&, std::string_view, std::string_view,
                      const common::Hash&) { one(); };
  // The one handler that a repeated clock block may still reach. It counts apart from `calls`;
  // adding to `calls` here would make a rightly noted duplicate look like a copy that got through.
  h.aubiDup = [](std::string_view, std::string_view, const common::Hash&) { ++dupNotes; };
  h.takeOCCB = [one](ByteView, std::string_view, std::string_view) { one(); };
  h.takeOCHdr = [one](ByteView) { one(); };
  h.handleRefused = [one](ByteView, std::string_view, std::string_view) { one(); };
  h.noteLowerWQ = [one](const UDPMessage&) { one(); };
  h.signedN = [one](uint32_t, std::string_view, bool, const common::Hash&) { one(); };
  h.committedN = [one](uint32_t, std::string_view, bool, const common::Hash&) { one(); };
  h.lapOffer = [one](ByteView, const common::Hash&, std::shared_ptr<const FinalizedPayload>,
                     std::string_view, const UDPMessage&, std::string_view,
                     std::string_view) { one(); };
  return h;
}

// The surroundings that the layers of all inputs share: a tip at 50, so that the seeds' height 51
// is the next block, and a queue of three rows with this node in the last.
struct Setup {
  brova::TestClock clock;
  nettest::FakeNode node;
  Setup() {
    node.setTip(50);
    node.setQueue(nettest::Rows({{"a"}, {"b"}, {node.selfID()}}));
  }
};

// Built at the first call and kept until the process ends, so the clock and node outlive each
// input's layer.
Setup& Shared() {
  static Setup s;
  return s;
}

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  w.Write("ddhello", R"({"type":"DDHELLO","data":{"signer":"s"},"height":51})");
  w.Write("signed", R"({"type":"SIGNED","data":{"payload":{"height":51},"signer_node_id":"s"},"height":51})");
  w.Write("signed_no_payload", R"({"type":"SIGNED","data":{"payload":null,"signer_node_id":"s"},"height":51})");
  w.Write("organized", R"({"type":"ORGANIZED","data":{"height":52,"nodes":[],"attrs":[],"organizer":"o"},"height":52})");
  w.Write("ddsig", R"({"type":"DDSIG","data":{"height":50,"signer":"o","hc":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32],"sig":"AAE="},"height":50})");
  w.Write("clockblock", R"({"type":"CLOCKBLOCK","data":{"node_id":"n","height":51,"new_block":{"type":1,"height":51,"signature":null,"payload":null}},"height":51})");
  w.Write("clockblock_no_block", R"({"type":"CLOCKBLOCK","data":{"node_id":"n"},"height":51})");
  w.Write("tx", R"({"type":"TX","data":{"From":"alice","To":"bob","Balance":5},"height":0,"rf":3,"ro":1,"rh":"00"})");
  w.Write("register_staged", R"({"type":"REGISTER_STAGED","data":{"Node":{"id":"n"}},"height":0})");
  // The type is not the first key here, so any type read from these bytes would fail the head
  // check below.
  w.Write("key_before_type", R"({"height":51,"type":"DDHELLO","data":{}})");
  w.Write("white_space", "{\"type\":\"CELLBLOCK\",\"data\": { \"a\" : \"\\u003c\" } ,\"height\":51}");
  w.Write("unknown", R"({"type":"FOO","data":{},"height":1})");
  // Cut off inside the data: the head still names a type although the whole does not parse.
  w.Write("broken", R"({"type":"TX","data":{"From":)");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  // Builds the shared node now, so that the first input does not bear its cost.
  Shared();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView raw(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = sniffType(raw)) {
    // Rebuilds the head from the type read: TX gives {"type":"TX" with its closing quote, and the
    // raw bytes must begin with exactly that.
    const std::string head = "{\"type\":\"" + std::string(*t) + "\"";
    // The prefix alone is not enough: a type wrongly read as TX","a would also match bytes that
    // begin {"type":"TX","a", so a quote inside the type is refused too. The length must be 1 to
    // 32.
    if (!text.starts_with(head) || t->empty() || t->size() > 32 ||
        t->find('"') != std::string_view::npos) {
      Wrong("the type read is not what the head holds", Hex(raw, 64));
    }
  }
  // A layer per input: its memories start empty, as a fresh node's.
  Setup& s = Shared();
  MessageLayer layer(s.clock, s.node, Counting());
  // The first opening may reach any number of handlers, or none; its calls are not judged.
  layer.dispatch().openEnvelope(raw, "10.0.0.1", "");
  for (int copy = 0; copy < 2; ++copy) {
    // Taken after the first opening, so that only the copy's own calls show in the comparison.
    const int before = calls.load();
    // The copy comes from another address, so it has to be known by its bytes and not by its
    // sender. The clock is not advanced between the openings.
    layer.dispatch().openEnvelope(raw, "10.0.0.2", "");
    if (calls.load() != before) Wrong("a copy reached a handler", Hex(raw, 128));
  }
  return 0;
}
