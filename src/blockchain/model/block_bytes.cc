/*
 * Turns blocks and node rows into framework messages and back, registering the record kinds before
 * each call so that callers need no set-up of their own. Decoding accepts any registered kind
 * first, and the wanted type is checked afterwards.
 */
#include "blockchain/model/block_bytes.h"

#include "brova/base/bn256_suite.h"
#include "brova/base/format.h"
#include "brova/network/encoding.h"

namespace blockchain {

namespace {

brova::Result<brova::network::Message> Decode(ByteView bytes) {
  // Both registrations run on every decode, so they must bear being repeated.
  RegisterChainMessages();
  brova::RegisterBn256Kinds();
  return brova::network::Unmarshal(bytes, brova::Bn256().get());
}

}  // namespace

Bytes BlockToBytes(const Block* b) {
  if (b == nullptr) return {};
  RegisterChainMessages();
  // An absent signature goes out as an empty byte string, so a passive block's bytes still
  // carry field 11.
  auto bytes = brova::network::Marshal(*b);
  if (!bytes) return {};
  return std::move(*bytes);
}

brova::Result<std::shared_ptr<Block>> deserializeBlockRow(ByteView bytes) {
  auto msg = Decode(bytes);
  if (!msg) return brova::Fail(brova::Errorf("error while unmarshal a message: %w", msg.error()));
  std::shared_ptr<Block> b = msg->As<Block>();
  if (!b) {
    return brova::Fail(brova::Errorf("error while unmarshal a message: %w",
                                     brova::Error::New("not a block")));
  }
  return std::make_shared<Block>(Copy(*b));
}

std::shared_ptr<Block> BlockFromBytes(ByteView bytes) {
  if (bytes.empty()) return nullptr;
  auto b = deserializeBlockRow(bytes);
  // The reason for a failure is dropped here; deserializeBlockRow keeps it.
  return b ? *b : nullptr;
}

Bytes NodeToBytes(const Node* n) {
  if (n == nullptr) return {};
  RegisterChainMessages();
  auto bytes = brova::network::Marshal(*n);
  if (!bytes) return {};
  return std::move(*bytes);
}

std::shared_ptr<Node> NodeFromBytes(ByteView bytes) {
  if (bytes.empty()) return nullptr;
  auto msg = Decode(bytes);
  if (!msg) return nullptr;
  // The row is handed out as the message holds it, without the copy that blocks get.
  return msg->As<Node>();
}

}  // namespace blockchain
