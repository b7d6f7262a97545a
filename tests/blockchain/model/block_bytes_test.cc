/*
 * Checks the byte form of blocks and rows: a 16-byte message type ID followed by a protobuf body.
 * Two builders supply the samples, one with a payload and signature and one with neither, and the
 * tests encode them. The body is checked from outside with protoc where it is installed, and from
 * inside by decoding it, comparing the result and encoding it again. Damaged or mistyped bytes
 * must be turned down by the block and row decoders alike.
 */
#include "blockchain/model/block_bytes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/model/records.h"
#include "brova/network/encoding.h"
#include "brova/base/record.h"
#include "testing/run_command.h"

namespace blockchain {
namespace {

std::string FakeDID(char c) { return std::string(256, c); }

common::Hash Filled(uint8_t b) {
  common::Hash h{};
  h.fill(b);
  return h;
}

// The payload is filled in before its hash is taken, and the header is built from the finished
// payload. A new payload field belongs above the hash line, or the stored hash would not be taken
// over it.
Block SampleActive() {
  auto p = std::make_shared<Payload>();
  p->Height = 2;
  Node row;
  row.ID = FakeDID('a');
  row.Hash = Filled(1);
  row.Address = "127.0.0.1:17939";
  row.IsFull = true;
  row.Connectors = std::vector<std::string>{"x|1"};
  row.Signature = {1, 2};
  p->Nodes = {row};
  p->Attrs = {Attr::REGISTRATION};
  TX tx;
  tx.From = FakeDID('a');
  tx.To = FakeDID('b');
  tx.Balance = 7;
  tx.Runs = {CellRun{FakeDID('c'), 1, 2}};
  tx.Att = {Attend{FakeDID('d'), 1, Filled(2), {3}}};
  tx.Signature = {4};
  p->TXs = {tx};
  ReplayRef r;
  r.Kind = kReplayTX;
  r.Pos = ReplayPos{1, 0, Filled(9)};
  p->Replay = {r};
  p->Hist[1] = Filled(9);
  p->Hash = *PayloadHash(*p);
  Block b;
  b.Header = std::make_shared<BlockHeader>(*ActiveHeader(3, *p, FakeDID('e'), 5, Filled(3)));
  b.Signature = Bytes(64, 0x42);
  b.Payload = p;
  return b;
}

// Payload and Signature stay unset, which the round-trip test relies on to check that absent parts
// come back absent.
Block SamplePassive() {
  Block b;
  b.Header = std::make_shared<BlockHeader>(PassiveHeader(4, 6, Filled(5), FakeDID('f')));
  return b;
}

// The top-level field numbers protoc --decode_raw finds in an envelope body, or nothing
// when protoc is missing.
std::optional<std::set<int>> DecodeRawFields(const Bytes& envelope) {
  if (std::system("command -v protoc >/dev/null 2>&1") != 0) return std::nullopt;
  char path[] = "/tmp/block_bytes_test_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  // The type ID is not protobuf, so protoc gets only what follows it. The envelope must hold at
  // least 16 bytes, since this unsigned subtraction would wrap below that.
  const size_t body = envelope.size() - 16;
  if (write(fd, envelope.data() + 16, body) != static_cast<ssize_t>(body)) return std::nullopt;
  close(fd);
  const std::string out = testutil::RunCommand(std::string("protoc --decode_raw < ") + path).out;
  std::remove(path);
  std::set<int> fields;
  std::istringstream lines(out);
  std::string line;
  // protoc indents nested fields, so anchoring at the line start keeps only the outer ones: "8 {"
  // and "1: 3" match, "  1: 3" does not. Repeated fields collapse into one entry of the set.
  static const std::regex kTop(R"(^(\d+)[: ])");
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, m, kTop)) fields.insert(std::stoi(m[1]));
  }
  return fields;
}

TEST(BlockBytes, ProtocSeesTheFields) {
  const Block passive = SamplePassive();
  const Bytes pb = BlockToBytes(&passive);
  ASSERT_GT(pb.size(), 16u);
  auto fields = DecodeRawFields(pb);
  if (!fields) GTEST_SKIP() << "protoc is not installed";
  // The sets are compared whole, so a field number that appears or vanishes fails the test; the
  // block with a payload adds 12.
  EXPECT_EQ(*fields, (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));

  const Block active = SampleActive();
  fields = DecodeRawFields(BlockToBytes(&active));
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(*fields, (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));

  // Row bytes: all thirteen fields, zero values included.
  const Node row = active.Payload->Nodes[0];
  fields = DecodeRawFields(NodeToBytes(&row));
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(fields->count(1), 1u);
  EXPECT_EQ(fields->count(13), 1u);
}

TEST(BlockBytes, EnvelopeTypes) {
  const Block active = SampleActive();
  const Bytes bytes = BlockToBytes(&active);
  const auto id = brova::network::MessageType<Block>().bytes();
  ASSERT_GE(bytes.size(), 16u);
  EXPECT_EQ(std::memcmp(bytes.data(), id.data(), 16), 0);
  const Bytes row = NodeToBytes(&active.Payload->Nodes[0]);
  const auto row_id = brova::network::MessageType<Node>().bytes();
  EXPECT_EQ(std::memcmp(row.data(), row_id.data(), 16), 0);
}

TEST(BlockBytes, RoundTripsAreEqualAndShareNothing) {
  const std::vector<Block> blocks = {SampleActive(), SamplePassive(), *GetGenesisBlock()};
  for (const Block& b : blocks) {
    const Bytes bytes = BlockToBytes(&b);
    auto first = BlockFromBytes(ByteView(bytes));
    auto second = BlockFromBytes(ByteView(bytes));
    ASSERT_NE(first, nullptr) << b.Head().Height;
    EXPECT_TRUE(brova::Equal(*first, b)) << b.Head().Height;
    EXPECT_EQ(BlockHash(*first), BlockHash(b));
    EXPECT_EQ(BlockToBytes(first.get()), bytes);
    // Both results come from the same bytes, so distinct pointers show that decoding builds new
    // objects each time.
    EXPECT_NE(first->Header.get(), second->Header.get());
    if (b.Payload) {
      EXPECT_NE(first->Payload.get(), second->Payload.get());
      // This spoils `first`, so it has to follow the comparisons with `b`. It also needs each
      // block with a payload to have a first row whose Connectors is set.
      first->Payload->Nodes[0].Connectors->push_back("changed");
      EXPECT_TRUE(brova::Equal(*second, b));
    } else {
      // A missing payload must decode to null, not to an empty payload, and a missing signature to
      // no value.
      EXPECT_EQ(first->Payload, nullptr);
      EXPECT_FALSE(first->Signature.has_value());
    }
  }

  const Node row = SampleActive().Payload->Nodes[0];
  auto back = NodeFromBytes(ByteView(NodeToBytes(&row)));
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(brova::Equal(*back, row));
}

TEST(BlockBytes, BadInputGivesNothing) {
  EXPECT_TRUE(BlockToBytes(nullptr).empty());
  EXPECT_TRUE(NodeToBytes(nullptr).empty());

  const Block active = SampleActive();
  const Bytes block = BlockToBytes(&active);
  const Bytes row = NodeToBytes(&active.Payload->Nodes[0]);
  ClockBlock cb;
  cb.NewBlock = std::make_shared<Block>(active);
  RegisterChainMessages();
  const Bytes clock = *brova::network::Marshal(cb);

  Bytes flipped_id = block;
  // Byte 3 lies within the type ID, so the body is still a good block and the ID alone causes the
  // refusal.
  flipped_id[3] ^= 1;
  Bytes cut = block;
  cut.pop_back();
  Bytes bad_wire = block;
  // Index 16 is the first tag of the body. A tag is the field number shifted left by 3 plus the
  // wire type, so 1 * 8 + 7 = 0x0f, and protobuf defines no wire type 7.
  bad_wire[16] = 0x0f;  // field 1 with wire type 7
  // At 18 bytes this is longer than an ID, so it is not just another case of input that is too
  // short.
  const Bytes garbage = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  struct Case {
    const char* what;
    Bytes bytes;
    bool block_decodes;
    bool row_decodes;
  };
  // Sound bytes of one type must still be refused by the decoder of another: a row is no block,
  // and a clock block is neither, though it carries a block inside.
  const Case cases[] = {
      {"block", block, true, false},
      {"row", row, false, true},
      {"clock block", clock, false, false},
      {"empty", {}, false, false},
      {"short of an ID", Bytes(block.begin(), block.begin() + 10), false, false},
      {"unknown ID", flipped_id, false, false},
      {"cut short", cut, false, false},
      {"bad wire type", bad_wire, false, false},
      {"garbage", garbage, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BlockFromBytes(ByteView(c.bytes)) != nullptr, c.block_decodes) << c.what;
    EXPECT_EQ(NodeFromBytes(ByteView(c.bytes)) != nullptr, c.row_decodes) << c.what;
    // Must accept exactly what BlockFromBytes accepts, but reports a refusal as an error with a
    // fixed prefix where the other returns null.
    auto d = deserializeBlockRow(ByteView(c.bytes));
    EXPECT_EQ(d.has_value(), c.block_decodes) << c.what;
    if (!d) {
      EXPECT_TRUE(d.error().Message().starts_with("error while unmarshal a message: "))
          << c.what << ": " << d.error().Message();
    }
  }
}

}  // namespace
}  // namespace blockchain
