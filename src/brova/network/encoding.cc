/*
 * Turns records into envelopes and back through a process-wide registry that maps IDs to codecs
 * and C++ types to IDs. Encoding starts from the record's type, finds its ID and codec, and lets
 * the codec write the ID followed by the body. Decoding reads the ID first, has the codec make an
 * empty record and fills it from the remaining bytes. Types must therefore be registered before
 * either direction works.
 */
#include "brova/network/encoding.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "brova/base/format.h"
#include "brova/base/uuid.h"
#include "brova/log/log.h"

namespace brova::network {
namespace {

struct TypeRegistry {
  std::shared_mutex mu;
  // guarded by mu
  std::map<MessageTypeID, MessageCodec> by_id;
  // Reverse index into by_id: each ID stored here also has an entry there, because RegisterCodec
  // writes both under one lock and by_id entries are replaced but not erased.
  std::unordered_map<std::type_index, MessageTypeID> by_type;
};

TypeRegistry& Types() {
  // A function-local static is built on first use, and thread-safely, so registration also works
  // during the static initialization of other source files.
  static TypeRegistry registry;
  return registry;
}

bool FindCodec(const MessageTypeID& id, MessageCodec& out) {
  TypeRegistry& r = Types();
  std::shared_lock lock(r.mu);
  auto it = r.by_id.find(id);
  if (it == r.by_id.end()) return false;
  // Copied out so that the caller can run the codec after the lock is gone.
  out = it->second;
  return true;
}

bool FindCodec(std::type_index type, MessageTypeID& id, MessageCodec& out) {
  TypeRegistry& r = Types();
  std::shared_lock lock(r.mu);
  auto t = r.by_type.find(type);
  if (t == r.by_type.end()) return false;
  id = t->second;
  // at() cannot miss here, as both maps are read under the same lock.
  out = r.by_id.at(id);
  return true;
}

Result<Bytes> EncodeEnvelope(const MessageTypeID& id, const MessageCodec& codec,
                             const void* record) {
  Result<Bytes> out = codec.encode(record, ByteView(id.bytes()));
  if (out) return out;
  // The record's type only: its content may carry secrets and never reaches a log line.
  log::Errorf("Error for protobuf encoding: %s %+v", codec.name, out.error());
  if (log::DebugVisible() > 0) log::Error{log::Stack()};
  return Fail(Errorf("encoding: %w", out.error()));
}

}  // namespace

std::string MessageTypeID::String() const {
  MessageCodec codec;
  // FindCodec takes the registry lock, so String() must not be called while holding it.
  if (!IsNil() && FindCodec(*this, codec)) return Sprintf("PTID(%s:%x)", codec.name, bytes_);
  return UUID(bytes_).String();
}

bool MessageTypeID::IsNil() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b == 0; });
}

MessageTypeID ComputeMessageType(std::string_view qualified_name) {
  std::string name(kNamespaceBase);
  // kNamespaceBase already ends in a slash, so the hashed name has two in a row. Collapsing them
  // would change every computed ID, and nodes would no longer recognize each other's messages.
  name += "/protocolType/";
  name += qualified_name;
  return MessageTypeID(UUID::NewV5(kNamespaceURL, name).bytes());
}

namespace detail {

MessageTypeID RegisterCodec(const MessageTypeID& id, const MessageCodec& codec) {
  TypeRegistry& r = Types();
  std::lock_guard lock(r.mu);
  auto old = r.by_id.find(id);
  // The type previously held by this ID loses its reverse entry first; otherwise it would still
  // resolve to the ID and be encoded with the new type's codec. Registering the same type again
  // just removes and restores its entry.
  if (old != r.by_id.end()) r.by_type.erase(old->second.type);
  r.by_id.insert_or_assign(id, codec);
  r.by_type.insert_or_assign(codec.type, id);
  return id;
}

MessageTypeID LookupType(std::type_index type) {
  TypeRegistry& r = Types();
  std::shared_lock lock(r.mu);
  auto t = r.by_type.find(type);
  return t == r.by_type.end() ? ErrorType : t->second;
}

Result<Bytes> MarshalRecord(std::type_index type, std::string_view name, const void* record) {
  MessageTypeID id;
  MessageCodec codec;
  if (!FindCodec(type, id, codec)) {
    return Fail(Errorf("type of message %s not registered to the network library", name));
  }
  return EncodeEnvelope(id, codec, record);
}

}  // namespace detail

Result<Bytes> Marshal(const Message& message) {
  MessageTypeID id;
  MessageCodec codec;
  // The lookup goes by C++ type, and the ID written is the registry's, not message.TypeID(). The
  // null test comes first, so an empty message fails here.
  if (!message || !FindCodec(message.Type(), id, codec)) {
    return Fail(Errorf("type of message %s not registered to the network library",
                       message ? pb::TypeName(message.Type())
                               : std::string("<nil>")));
  }
  return EncodeEnvelope(id, codec, message.Value().get());
}

Result<Message> Unmarshal(ByteView data, const Suite* suite) {
  // Must precede the fixed 16-byte copy below. Empty input reports "EOF", 1 to 15 bytes
  // "unexpected EOF"; exactly 16 bytes pass and give the decoder an empty body.
  if (data.size() < MessageTypeID::kSize) {
    const Error cause = Error::New(data.empty() ? "EOF" : "unexpected EOF");
    return Fail(Errorf("buffer read: %w", cause));
  }
  std::array<uint8_t, MessageTypeID::kSize> raw;
  std::copy_n(data.begin(), raw.size(), raw.begin());
  const MessageTypeID id(raw);
  MessageCodec codec;
  if (!FindCodec(id, codec)) return Fail(Errorf("type %s not registered", id.String()));
  // Owned locally until decoding succeeds, so a partly filled record is freed on failure.
  std::shared_ptr<void> record = codec.make();
  if (Error e = codec.decode(record.get(), data.subspan(MessageTypeID::kSize),
                             DefaultConstructors(suite))) {
    return Fail(Errorf("decoding: %w", e));
  }
  return Message(id, std::move(record), codec.type);
}

Constructors DefaultConstructors(const Suite* suite) {
  Constructors out;
  if (suite == nullptr) return out;
  out.emplace(typeid(Point), [suite] { return suite->NewPoint(); });
  out.emplace(typeid(Scalar), [suite] { return suite->NewScalar(); });
  return out;
}

}  // namespace brova::network
