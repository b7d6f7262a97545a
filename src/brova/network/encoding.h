// Envelopes: every record that travels between nodes, or is stored in encoded form, is
// written as its 16-byte type ID followed by its protobuf body (see protobuf.h).
//
// Record types register once at start (RegisterMessage<T>()); the registry then maps an ID
// back to a factory and a decoder, so that Unmarshal can hand out a record whose type the
// caller did not name. Registered records are handed out type-erased, as a Message.
//
// The registry of types is package-level state (registries.h): safe for concurrent access from
// multiple threads without any external synchronization, a read-write lock in encoding.cc
// guards it; encoding and decoding run outside the lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include "brova/base/error.h"
#include "brova/base/fields.h"
#include "brova/base/format.h"
#include "brova/base/kinds.h"
#include "brova/base/suite.h"
#include "brova/network/protobuf.h"

namespace brova::network {

// The URL from which the framework derives its name-based IDs; identical on every node of a
// network, since IDs made with another base do not match.
inline constexpr std::string_view kNamespaceBase = "https://zorvane.org/";

// A record type's ID: a UUID.
class MessageTypeID {
 public:
  static constexpr size_t kSize = 16;

  constexpr MessageTypeID() = default;
  explicit constexpr MessageTypeID(const std::array<uint8_t, kSize>& bytes) : bytes_(bytes) {}

  const std::array<uint8_t, kSize>& bytes() const { return bytes_; }

  // "PTID(<qualified name>:<32 hex digits>)" when registered, else the canonical UUID text.
  std::string String() const;
  bool Equal(const MessageTypeID& other) const { return bytes_ == other.bytes_; }
  bool IsNil() const;

  friend bool operator==(const MessageTypeID&, const MessageTypeID&) = default;
  friend auto operator<=>(const MessageTypeID&, const MessageTypeID&) = default;

 private:
  std::array<uint8_t, kSize> bytes_{};
};

// Returned wherever an operation fails or a type is not registered.
inline constexpr MessageTypeID ErrorType{};

// UUID v5, URL namespace, of kNamespaceBase + "/protocolType/" + qualified name.
MessageTypeID ComputeMessageType(std::string_view qualified_name);

// A registered record of any type, held by reference.
class Message {
 public:
  Message() = default;
  Message(MessageTypeID id, std::shared_ptr<void> value, std::type_index type)
      : id_(id), value_(std::move(value)), type_(type) {}
  template <Record T>
  static Message Of(MessageTypeID id, std::shared_ptr<T> value) {
    return Message(id, std::move(value), typeid(T));
  }

  const MessageTypeID& TypeID() const { return id_; }
  std::type_index Type() const { return type_; }
  const std::shared_ptr<void>& Value() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }

  // The record, or null when it is of another type.
  template <class T>
  std::shared_ptr<T> As() const {
    if (type_ != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(value_);
  }

 private:
  MessageTypeID id_;
  std::shared_ptr<void> value_;
  std::type_index type_ = typeid(void);
};

// What the registry keeps per record type; made by RegisterMessage<T>().
struct MessageCodec {
  std::string_view name;  // qualified name
  std::type_index type = typeid(void);
  std::shared_ptr<void> (*make)() = nullptr;
  // Writes `prefix` followed by the body of *record.
  Result<Bytes> (*encode)(const void* record, ByteView prefix) = nullptr;
  Error (*decode)(void* record, ByteView body, const Constructors& constructors) = nullptr;
};

namespace detail {

MessageTypeID RegisterCodec(const MessageTypeID& id, const MessageCodec& codec);
MessageTypeID LookupType(std::type_index type);
Result<Bytes> MarshalRecord(std::type_index type, std::string_view name, const void* record);

template <Record T>
const MessageTypeID& TypeIDOf() {
  static const MessageTypeID id = ComputeMessageType(T::kRecordName);
  return id;
}

template <Record T>
MessageCodec CodecOf() {
  MessageCodec c;
  c.name = T::kRecordName;
  c.type = typeid(T);
  c.make = [] { return std::static_pointer_cast<void>(std::make_shared<T>()); };
  c.encode = [](const void* r, ByteView prefix) {
    return pb::EncodeWithPrefix(*static_cast<const T*>(r), prefix);
  };
  c.decode = [](void* r, ByteView body, const Constructors& cons) {
    return pb::DecodeInto(*static_cast<T*>(r), body, cons);
  };
  return c;
}

}  // namespace detail

// Registers T under its ID (replacing an earlier entry with that ID) and returns the ID.
template <Record T>
MessageTypeID RegisterMessage() {
  return detail::RegisterCodec(detail::TypeIDOf<T>(), detail::CodecOf<T>());
}

// T's ID when T is the type registered under it, else ErrorType.
template <Record T>
MessageTypeID MessageType() {
  return detail::LookupType(typeid(T));
}
template <Record T>
MessageTypeID MessageType(const T&) {
  return MessageType<T>();
}

// The envelope of a registered record.
template <Record T>
Result<Bytes> Marshal(const T& record) {
  return detail::MarshalRecord(typeid(T), T::kRecordName, &record);
}
Result<Bytes> Marshal(const Message& message);

// Decodes an envelope into a new record of the registered type. On failure nothing is
// handed out.
Result<Message> Unmarshal(ByteView data, const Suite* suite);

// Decoding constructors for interface fields: Point makes suite->NewPoint(), Scalar
// suite->NewScalar(); empty without a suite. The suite must outlive the table.
Constructors DefaultConstructors(const Suite* suite);

}  // namespace brova::network
