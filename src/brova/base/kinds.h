// The kinds of field values that records may hold, as the codecs, the formatter, deep copy
// and equality tell them apart. Anything else in a record is a compile-time error.
//
//   bool, int32_t, int64_t, uint16_t, uint32_t, uint64_t, float, double, enums (by their
//   underlying integer), Duration, Time
//   std::string and types derived from it (named texts such as an address)
//   Bytes (std::vector<uint8_t>) and types derived from it
//   std::array<uint8_t, N> and types derived from it with no further members (Hash, IDs)
//   records (by value), std::shared_ptr<Record> and std::optional<T> (references)
//   std::shared_ptr<I> where I derives from BinaryMarshaler (interface fields: points,
//   scalars); a non-abstract value type derived from BinaryMarshaler writes its own form
//   std::vector<T>, std::optional<std::vector<T>> (a list that can be absent as well as
//   empty), std::map<K, V>
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "brova/base/error.h"
#include "brova/base/fields.h"

namespace brova {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using Duration = std::chrono::nanoseconds;
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// A value with its own binary form: group points and scalars. Interface fields hold
// std::shared_ptr<I> for an abstract I derived from this; the envelope writes them as their
// 8-byte kind tag followed by MarshalBinary().
class BinaryMarshaler {
 public:
  virtual ~BinaryMarshaler() = default;
  virtual Bytes MarshalBinary() const = 0;
  virtual Error UnmarshalBinary(ByteView data) = 0;
  // The 8-byte kind tag, e.g. "ed.point" or "mod.int ".
  virtual std::string_view MarshalID() const = 0;
  // The value's default text.
  virtual std::string String() const = 0;
  // A fresh copy (deep).
  virtual std::shared_ptr<BinaryMarshaler> CloneValue() const = 0;
};

namespace kind {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {
  using Elem = T;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Elem = T;
};

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {
  using Elem = T;
};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {
  using Key = K;
  using Value = V;
};

template <class T>
concept Text = std::is_base_of_v<std::string, T>;

template <class T>
concept ByteString = std::is_base_of_v<Bytes, T>;

template <class T>
struct FixedSizeOf : std::integral_constant<size_t, 0> {};
template <size_t N>
struct FixedSizeOf<std::array<uint8_t, N>> : std::integral_constant<size_t, N> {};

// std::array<uint8_t, N> or a type derived from it that adds no members.
template <class T>
concept FixedBytes = std::is_class_v<T> && sizeof(T) > 0 &&
                     std::is_base_of_v<std::array<uint8_t, sizeof(T)>, T>;

template <FixedBytes T>
constexpr size_t FixedSize() {
  return sizeof(T);
}

template <class T>
concept Integer = (std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_enum_v<T>;

template <class T>
concept Interface = IsSharedPtr<T>::value && std::is_base_of_v<BinaryMarshaler, typename IsSharedPtr<T>::Elem>;

template <class T>
concept RecordRef = IsSharedPtr<T>::value && Record<typename IsSharedPtr<T>::Elem>;

template <class T>
concept OwnBinaryForm = std::is_base_of_v<BinaryMarshaler, T> && !std::is_abstract_v<T>;

template <class T>
concept List = IsVector<T>::value && !ByteString<T>;

template <class T>
concept OptionalList = IsOptional<T>::value && List<typename IsOptional<T>::Elem>;

// std::optional<T> of anything but a list: a reference that can be absent.
template <class T>
concept OptionalRef = IsOptional<T>::value && !List<typename IsOptional<T>::Elem>;

template <class T>
concept MapKind = IsMap<T>::value;

template <class T>
concept DurationKind = std::is_same_v<T, Duration>;

template <class T>
concept TimeKind = std::is_same_v<T, Time>;

}  // namespace kind
}  // namespace brova
