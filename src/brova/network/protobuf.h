// Protobuf bodies of records, driven by the record's one field declaration (fields.h).
//
// Fields are numbered from 1 in declaration order; a private field takes a number and is
// never written; an embedded record's fields continue the enclosing record's count. Every
// field is written, zero values too, in increasing number. Numbers are fixed at compile time.
//
// Encoding measures first and writes once: the size pass records the length of every nested
// message (in pre-order) and every interface value's bytes, and the write pass replays them,
// so no level needs a buffer of its own. Decoding reads straight from the input span.
//
// Kinds the format has no rule for (int8/int16, single uint8, lists of small integers, lists
// of lists, ...) do not compile.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "brova/base/error.h"
#include "brova/base/fields.h"
#include "brova/base/kind_registry.h"
#include "brova/base/kinds.h"

namespace brova::network {

// Makes a fresh value to decode an interface field into.
using Constructor = std::function<std::shared_ptr<BinaryMarshaler>()>;
// Constructors by interface type (typeid(Point), typeid(Scalar), ...).
using Constructors = std::map<std::type_index, Constructor>;

// Decoding refuses messages nested deeper than this, so hostile input cannot exhaust the
// stack; encoding refuses it too, which also stops reference cycles.
inline constexpr int kMaxNesting = 64;

namespace pb {

// The low three bits of every field key, telling a reader how many bytes follow even when it does
// not know the field.
enum Wire : uint32_t { kVarint = 0, kFixed64 = 1, kLength = 2, kFixed32 = 5 };

// ---- Outside the templates (protobuf.cc) --------------------------------------------------

// "brova.Point" for brova::Point.
std::string TypeName(std::type_index type);
[[gnu::cold]] Error Malformed(const char* text);
// "%s (field %s)"
[[gnu::cold]] Error InField(const Error& cause, std::string_view field);
// "Error while decoding field %+v: %v"
[[gnu::cold]] Error DecodingField(std::string_view field, uint32_t number, const Error& cause);
[[gnu::cold]] Error NoConstructor(std::type_index type);
[[gnu::cold]] Error TooDeep();

// ---- Kinds ----------------------------------------------------------------------------------

enum class Cat {
  kBool,
  kSInt,
  // Written as a plain varint, without zigzag; needs at least two bytes, so uint16_t counts.
  kUInt,
  kFloat32,
  kFloat64,
  kDuration,
  // Written as eight little-endian bytes holding the tick count since the clock's epoch.
  kTime,
  kText,
  kBytes,
  // Carries a length prefix although the length is known; decoding demands exactly sizeof(T)
  // bytes.
  kFixed,
  kRecord,
  // The type supplies its own bytes through MarshalBinary and takes them back through
  // UnmarshalBinary; the codec adds just the length.
  kOwnForm,
  kInterface,
  kRecordRef,
  kOptRef,
  kList,
  kOptList,
  kMap,
  // A marker for CheckSupported, which turns it into a compile error with a readable message.
  kUnsupported,
};

template <class T>
struct UnderlyingOf {
  using type = T;
};
// Kept as a constrained specialization so that std::underlying_type_t is named for enums alone;
// integers pass through the primary template unchanged.
template <class T>
  requires std::is_enum_v<T>
struct UnderlyingOf<T> {
  using type = std::underlying_type_t<T>;
};
template <class T>
using Underlying = typename UnderlyingOf<T>::type;

// unsigned char is left out because it is normally uint8_t, which CategoryOf turns down by its
// size instead.
template <class T>
constexpr bool kIsCharType = std::is_same_v<T, char> || std::is_same_v<T, signed char> ||
                             std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
                             std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;

// The first matching test wins, so the order is part of the wire format. A type that satisfies
// both OwnBinaryForm and Record, for instance, is written in its own form and not field by field.
// Moving a test can change the bytes of existing records.
template <class T>
constexpr Cat CategoryOf() {
  if constexpr (std::is_same_v<T, bool>) {
    return Cat::kBool;
  } else if constexpr (kind::Integer<T>) {
    using I = Underlying<T>;
    // bool itself was caught above, so this refuses enums whose underlying type is bool or a
    // character type, along with the character types.
    if constexpr (kIsCharType<I> || std::is_same_v<I, bool>) {
      return Cat::kUnsupported;
    } else if constexpr (std::is_signed_v<I>) {
      return sizeof(I) >= 4 ? Cat::kSInt : Cat::kUnsupported;
    } else {
      return sizeof(I) >= 2 ? Cat::kUInt : Cat::kUnsupported;
    }
  } else if constexpr (std::is_same_v<T, float>) {
    return Cat::kFloat32;
  } else if constexpr (std::is_same_v<T, double>) {
    return Cat::kFloat64;
  } else if constexpr (kind::DurationKind<T>) {
    return Cat::kDuration;
  } else if constexpr (kind::TimeKind<T>) {
    return Cat::kTime;
  } else if constexpr (kind::Text<T>) {
    return Cat::kText;
  } else if constexpr (kind::ByteString<T>) {
    return Cat::kBytes;
  } else if constexpr (kind::FixedBytes<T>) {
    return Cat::kFixed;
  } else if constexpr (kind::Interface<T>) {
    return Cat::kInterface;
  } else if constexpr (kind::RecordRef<T>) {
    return Cat::kRecordRef;
  } else if constexpr (kind::OptionalList<T>) {
    return Cat::kOptList;
  } else if constexpr (kind::OptionalRef<T>) {
    return Cat::kOptRef;
  } else if constexpr (kind::List<T>) {
    return Cat::kList;
  } else if constexpr (kind::MapKind<T>) {
    return Cat::kMap;
  } else if constexpr (kind::OwnBinaryForm<T>) {
    return Cat::kOwnForm;
  } else if constexpr (Record<T>) {
    return Cat::kRecord;
  } else {
    return Cat::kUnsupported;
  }
}

// Depends on T so that a static_assert using it fires when the branch is instantiated, not when
// the template is merely parsed.
template <class T>
constexpr bool kDependentFalse = false;

// One value that a single key carries: not a reference, list or map.
template <class T>
constexpr bool IsSingle() {
  // Used to vet what std::optional may hold and what may serve as a map key.
  constexpr Cat c = CategoryOf<T>();
  return c != Cat::kInterface && c != Cat::kRecordRef && c != Cat::kOptRef && c != Cat::kList &&
         c != Cat::kOptList && c != Cat::kMap && c != Cat::kUnsupported;
}

// std::optional<Bytes>: a byte string that can be absent, written as length 0 when it is.
template <class T>
constexpr bool IsOptionalBytes() {
  // The if constexpr keeps T::value_type from being named for types that have none.
  if constexpr (kind::OptionalRef<T>) {
    return CategoryOf<typename T::value_type>() == Cat::kBytes;
  } else {
    return false;
  }
}

// Lists of these are one packed field.
template <class T>
constexpr bool IsPacked() {
  // The packed and the repeated sets do not overlap. A uint16_t is in neither, so it is fine as a
  // field of its own but a list of them does not compile.
  constexpr Cat c = CategoryOf<T>();
  if constexpr (c == Cat::kUInt) return sizeof(Underlying<T>) >= 4;
  return c == Cat::kBool || c == Cat::kSInt || c == Cat::kFloat32 || c == Cat::kFloat64 ||
         c == Cat::kDuration;
}

// Lists of these take one field per element.
template <class T>
constexpr bool IsRepeatedElement() {
  constexpr Cat c = CategoryOf<T>();
  // An optional inside a list is accepted when it holds a record, not when it holds a number or a
  // text.
  if constexpr (c == Cat::kOptRef) {
    return Record<typename kind::IsOptional<T>::Elem>;
  } else {
    return c == Cat::kText || c == Cat::kBytes || c == Cat::kFixed || c == Cat::kRecord ||
           c == Cat::kOwnForm || c == Cat::kInterface || c == Cat::kRecordRef;
  }
}

// The element type of a list or of an optional list.
template <class T>
struct ListOf : kind::IsVector<T> {};
// Looks through the optional, so kList and kOptList can share one check.
template <class T>
struct ListOf<std::optional<T>> : kind::IsVector<T> {};

// Runs wholly at compile time and recurses into elements, keys and values. FieldSize and
// DecodeField call it for each field type they meet; WriteField does not, because encoding has
// already instantiated FieldSize for the same types.
template <class T>
consteval void CheckSupported() {
  constexpr Cat c = CategoryOf<T>();
  if constexpr (c == Cat::kUnsupported) {
    if constexpr (kind::Integer<T>) {
      static_assert(kDependentFalse<T>,
                    "envelope codec: int8/int16, single uint8 and character fields have no "
                    "protobuf rule; use int32_t/int64_t/uint16_t/uint32_t/uint64_t");
    } else if constexpr (kind::IsSharedPtr<T>::value) {
      static_assert(kDependentFalse<T>,
                    "envelope codec: a shared_ptr field must point to a record or to an "
                    "interface derived from BinaryMarshaler");
    } else {
      static_assert(kDependentFalse<T>,
                    "envelope codec: unsupported field kind (see brova/base/kinds.h)");
    }
  } else if constexpr (c == Cat::kList || c == Cat::kOptList) {
    using E = typename ListOf<T>::Elem;
    static_assert(IsPacked<E>() || IsRepeatedElement<E>(),
                  "envelope codec: lists must hold bool, 32/64-bit integers, floats, "
                  "durations, texts, byte strings, fixed byte arrays, records, references to "
                  "records or interfaces; no lists of lists (but byte strings), of maps, of "
                  "times or of small integers");
    // Packed elements need no further check: being in the packed set already proves them
    // supported.
    if constexpr (IsRepeatedElement<E>()) CheckSupported<E>();
  } else if constexpr (c == Cat::kOptRef) {
    using E = typename kind::IsOptional<T>::Elem;
    static_assert(IsSingle<E>(),
                  "envelope codec: std::optional must hold a single value (a record, a text, a "
                  "number...), not a reference or a map");
    CheckSupported<E>();
  } else if constexpr (c == Cat::kMap) {
    using K = typename kind::IsMap<T>::Key;
    using V = typename kind::IsMap<T>::Value;
    // Beyond keeping keys simple, this means a key adds nothing to EncodeState's sizes or blobs,
    // which MapEntrySize relies on.
    static_assert(IsSingle<K>() && CategoryOf<K>() != Cat::kRecord &&
                      CategoryOf<K>() != Cat::kOwnForm,
                  "envelope codec: map keys must be numbers, texts or byte strings");
    static_assert(CategoryOf<V>() != Cat::kList && CategoryOf<V>() != Cat::kOptList &&
                      CategoryOf<V>() != Cat::kMap,
                  "envelope codec: map values that are lists must be byte strings");
    CheckSupported<K>();
    CheckSupported<V>();
  }
}

// ---- Field tables ---------------------------------------------------------------------------

template <Record R>
inline constexpr auto kFieldList = R::Fields();
// Counts declared fields, private ones included. It is an index range, not a range of field
// numbers: an embedded record is one field here but may take several numbers.
template <Record R>
inline constexpr size_t kNumFields = std::tuple_size_v<std::remove_cvref_t<decltype(R::Fields())>>;
template <Record R, size_t I>
using FieldAt = std::remove_cvref_t<decltype(std::get<I>(kFieldList<R>))>;
template <Record R, size_t I>
inline constexpr bool kIsPrivate = IsPrivateField<FieldAt<R, I>>::value;

// The primary template is reached when an embedded member is none of the three forms below, and
// then fails to compile with an explanation.
template <class M>
struct EmbeddedOf {
  static_assert(kDependentFalse<M>,
                "envelope codec: an embedded field must be a record, a shared_ptr to a record "
                "or an optional record");
};
template <Record M>
struct EmbeddedOf<M> {
  using type = M;
};
template <Record M>
struct EmbeddedOf<std::shared_ptr<M>> {
  using type = M;
};
template <Record M>
struct EmbeddedOf<std::optional<M>> {
  using type = M;
};

// Private fields are sorted out first, so Has is asked of the other descriptors alone.
template <Record R, size_t I>
constexpr bool IsEmbeddedAt() {
  if constexpr (kIsPrivate<R, I>) {
    return false;
  } else {
    return std::get<I>(kFieldList<R>).Has(kEmbedded);
  }
}

// Declared ahead because NumbersAt and NumbersUsed call each other, going down through embedded
// records. A record that embeds itself, even through a shared_ptr, would therefore have no finite
// count and cannot compile.
template <Record R>
constexpr uint32_t NumbersUsed();

// How many field numbers field I of R takes.
template <Record R, size_t I>
constexpr uint32_t NumbersAt() {
  if constexpr (IsEmbeddedAt<R, I>()) {
    return NumbersUsed<typename EmbeddedOf<typename FieldAt<R, I>::Member>::type>();
  } else {
    return 1;
  }
}

// For a plain field, a private field, an embedded record of three fields and another plain field,
// the sum is 1 + 1 + 3 + 1 = 6. The leading zero gives a record without fields the count 0.
template <Record R>
constexpr uint32_t NumbersUsed() {
  return []<size_t... I>(std::index_sequence<I...>) {
    return (uint32_t{0} + ... + NumbersAt<R, I>());
  }(std::make_index_sequence<kNumFields<R>>{});
}

// Numbers taken by the fields before field I.
template <Record R, size_t I>
constexpr uint32_t OffsetOf() {
  // In the six-number example of NumbersUsed, the last field has index 3 and an offset of 1 + 1 +
  // 3 = 5, so it gets number 6. Inserting or removing a field shifts the number of every field
  // after it, which changes the format.
  return []<size_t... J>(std::index_sequence<J...>) {
    return (uint32_t{0} + ... + NumbersAt<R, J>());
  }(std::make_index_sequence<I>{});
}

// A record with no fields at all is not counted here: it encodes to an empty body, while one whose
// fields are all private is refused by BodySize.
template <Record R>
constexpr bool HasOnlyPrivateFields() {
  return kNumFields<R> > 0 && []<size_t... I>(std::index_sequence<I...>) {
    return (kIsPrivate<R, I> && ...);
  }(std::make_index_sequence<kNumFields<R>>{});
}

// The embedded record inside member m, or null when the reference is absent.
template <class M>
const auto* EmbeddedPtr(const M& m) {
  if constexpr (Record<M>) {
    return &m;
  } else {
    // Dereferencing and taking the address again works alike for shared_ptr and optional.
    return m ? &*m : nullptr;
  }
}
// The embedded record inside member m, created when absent.
template <class M>
auto& EnsureEmbedded(M& m) {
  // An existing object is kept, because the embedded record's fields arrive under separate keys
  // and must all land in the same object.
  if constexpr (Record<M>) {
    return m;
  } else if constexpr (kind::IsSharedPtr<M>::value) {
    if (!m) m = std::make_shared<typename M::element_type>();
    return *m;
  } else {
    if (!m) m.emplace();
    return *m;
  }
}

// ---- Low-level writing ----------------------------------------------------------------------

constexpr size_t VarintSize(uint64_t v) { return v < 0x80 ? 1 : (std::bit_width(v) + 6) / 7; }
// Field 2 with a length-delimited value gives 2 << 3 | 2 = 18. Widening first keeps the shift from
// losing high bits of the number.
constexpr uint64_t KeyOf(uint32_t number, Wire wire) { return (uint64_t{number} << 3) | wire; }
// Folds the sign into the lowest bit so that small negative numbers stay short: 0, -1, 1, -2
// become 0, 1, 2, 3. The shift is done unsigned, while v >> 63 is all ones for a negative value.
constexpr uint64_t ZigZag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
// The inverse: 3 gives 1 ^ -1 = -2.
constexpr int64_t UnZigZag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

// Emits seven bits per byte, lowest first, with the high bit set on all but the last: 300 becomes
// AC 02. The number of bytes must equal VarintSize(v), since the output buffer is sized from that.
inline uint8_t* PutVarint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}
// memcpy puts no alignment demand on p, which can point anywhere inside the output.
template <class U>
inline uint8_t* PutLittleEndian(uint8_t* p, U v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
  return p + sizeof v;
}
inline uint8_t* PutRaw(uint8_t* p, const void* data, size_t n) {
  // An empty container or view may hand over a null pointer, which memcpy must not be given even
  // for zero bytes.
  if (n != 0) std::memcpy(p, data, n);
  return p + n;
}

// What the size pass learns and the write pass replays, in the same order.
struct EncodeState {
  std::vector<size_t> sizes;  // lengths of nested messages and packed lists
  std::vector<Bytes> blobs;   // interface and own-form values
  // Once set, sizes returned by the size pass mean nothing; callers test it and stop.
  Error err;
  // Counts open record bodies, not embedded records, which share the body of the record around
  // them.
  int depth = 0;
};
// Two cursors into the vectors of an EncodeState, which must outlive them and no longer grow.
// Nothing checks for the end: the write pass has to take exactly as many entries as the size pass
// stored.
struct WriteState {
  const size_t* size;
  const Bytes* blob;
};

// ---- Low-level reading ----------------------------------------------------------------------

class Reader {
 public:
  // Keeps pointers into the caller's bytes and copies nothing, so the input must stay alive while
  // the reader and the views taken from it are in use.
  explicit Reader(ByteView b) : p_(b.data()), end_(b.data() + b.size()) {}

  bool empty() const { return p_ == end_; }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }

  bool Varint(uint64_t& v) {
    // Values below 128, which include the keys of fields 1 to 15, take this inline path; an empty
    // input falls through to VarintSlow, which reports it.
    if (p_ != end_ && *p_ < 0x80) {
      v = *p_++;
      return true;
    }
    return VarintSlow(v);
  }
  template <class U>
  bool LittleEndian(U& v) {
    // Checked before anything is copied, so a failed read leaves both v and the position as they
    // were.
    if (remaining() < sizeof v) return false;
    std::memcpy(&v, p_, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    p_ += sizeof v;
    return true;
  }
  // A length prefix and that many bytes; refused before anything is allocated when the
  // prefix claims more than is left.
  bool Length(ByteView& out) {
    uint64_t n;
    // Comparing with what is left, rather than forming p_ + n first, avoids overflow for huge n
    // and makes the narrowing cast below lossless.
    if (!Varint(n) || n > remaining()) return false;
    out = ByteView(p_, static_cast<size_t>(n));
    p_ += n;
    return true;
  }
  // Reads and drops one value of the given wire type.
  Error Skip(uint32_t wire);

 private:
  bool VarintSlow(uint64_t& v);
  const uint8_t* p_;
  const uint8_t* end_;
};

struct DecodeState {
  // Borrowed from the caller of DecodeInto and dereferenced without a null check.
  const Constructors* constructors;
  int depth = 0;
};

// Counts one nesting level for as long as it lives, so each return path, and an exception too,
// restores the depth. It does not stop anything by itself: the caller must test TooDeep right
// after creating it. Copying is disabled because each copy would lower the count once more.
class DepthGuard {
 public:
  explicit DepthGuard(int& depth) : depth_(++depth) {}
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  // The guard has already counted its own level, so level 64 passes and level 65 is refused.
  bool TooDeep() const { return depth_ > kMaxNesting; }

 private:
  int& depth_;
};

inline Error ReadLength(Reader& in, ByteView& out) {
  if (!in.Length(out)) return Malformed("bad protobuf length-delimited value");
  return {};
}

// ---- Encoding -------------------------------------------------------------------------------

template <Record R>
size_t BodySize(const R& r, EncodeState& st);
template <Record R>
uint8_t* WriteBody(const R& r, uint8_t* p, WriteState& ws);

// References, lists and maps also end in kLength. For an optional number that is not the wire type
// finally written, so FieldSize and WriteField unwrap the optional first and ask again for the
// inner type.
template <class T>
constexpr Wire WireOf() {
  constexpr Cat c = CategoryOf<T>();
  if constexpr (c == Cat::kBool || c == Cat::kSInt || c == Cat::kUInt || c == Cat::kDuration) {
    return kVarint;
  } else if constexpr (c == Cat::kFloat32) {
    return kFixed32;
  } else if constexpr (c == Cat::kFloat64 || c == Cat::kTime) {
    return kFixed64;
  } else {
    return kLength;
  }
}

// The varint of a bool, integer or duration value.
template <class T>
constexpr uint64_t VarintOf(const T& v) {
  constexpr Cat c = CategoryOf<T>();
  // DecodeNumber must undo exactly what is done here: zigzag for durations and signed integers,
  // the bare value for bool and unsigned ones.
  if constexpr (c == Cat::kBool) {
    return v ? 1 : 0;
  } else if constexpr (c == Cat::kDuration) {
    return ZigZag(v.count());
  } else if constexpr (c == Cat::kSInt) {
    // The inner cast turns an enum into its integer, the outer one widens with the sign kept, so
    // an int32_t of -1 becomes 1 and takes one byte.
    return ZigZag(static_cast<int64_t>(static_cast<Underlying<T>>(v)));
  } else {
    return static_cast<uint64_t>(static_cast<Underlying<T>>(v));
  }
}

inline ByteView AsView(const std::string& s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The bytes written for an interface value: its kind tag, then its binary form.
inline Bytes InterfaceBlob(const BinaryMarshaler& v) {
  // DecodeInterface looks up the first 8 bytes as the tag, so a value is recognised by its kind
  // when MarshalID gives exactly that many and the kind is registered.
  const std::string_view tag = v.MarshalID();
  Bytes body = v.MarshalBinary();
  Bytes out;
  out.reserve(tag.size() + body.size());
  out.insert(out.end(), tag.begin(), tag.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Marshalling happens once, here in the size pass; the bytes are kept so that WriteBlob can copy
// them without calling the value again. The result counts the length prefix too.
inline size_t StashBlob(Bytes blob, EncodeState& st) {
  const size_t n = blob.size();
  st.blobs.push_back(std::move(blob));
  return VarintSize(n) + n;
}
// Takes the next stored blob, so calls must come in the order in which StashBlob was called.
inline uint8_t* WriteBlob(uint8_t* p, WriteState& ws) {
  const Bytes& b = *ws.blob++;
  p = PutVarint(p, b.size());
  return PutRaw(p, b.data(), b.size());
}

// Size after the key of one single value (a length-delimited one with its length prefix).
template <class T>
size_t PayloadSize(const T& v, EncodeState& st) {
  // The key is not counted; FieldSize adds it.
  constexpr Cat c = CategoryOf<T>();
  if constexpr (WireOf<T>() == kVarint) {
    return VarintSize(VarintOf(v));
  } else if constexpr (c == Cat::kFloat32) {
    return 4;
  } else if constexpr (c == Cat::kFloat64 || c == Cat::kTime) {
    return 8;
  } else if constexpr (c == Cat::kText || c == Cat::kBytes) {
    return VarintSize(v.size()) + v.size();
  } else if constexpr (c == Cat::kFixed) {
    return VarintSize(sizeof(T)) + sizeof(T);
  } else if constexpr (c == Cat::kOwnForm) {
    return StashBlob(v.MarshalBinary(), st);
  } else if constexpr (c == Cat::kInterface) {
    return StashBlob(InterfaceBlob(*v), st);
  } else {
    static_assert(c == Cat::kRecord);
    // The slot is reserved before the children are measured, because the write pass needs the
    // outer length first. If A's body is nothing but a record B of 5 bytes under a one-byte key, A
    // has 1 + 1 + 5 = 7 bytes and sizes reads 7, 5. An index is kept, not a reference, since
    // nested calls may make the vector reallocate.
    const size_t slot = st.sizes.size();
    st.sizes.push_back(0);
    const size_t n = BodySize(v, st);
    st.sizes[slot] = n;
    return VarintSize(n) + n;
  }
}

// The counterpart of PayloadSize: each branch must write exactly the bytes that one counted,
// because p is not checked against the end of the buffer.
template <class T>
uint8_t* WritePayload(const T& v, uint8_t* p, WriteState& ws) {
  constexpr Cat c = CategoryOf<T>();
  if constexpr (WireOf<T>() == kVarint) {
    return PutVarint(p, VarintOf(v));
  } else if constexpr (c == Cat::kFloat32) {
    return PutLittleEndian(p, std::bit_cast<uint32_t>(v));
  } else if constexpr (c == Cat::kFloat64) {
    return PutLittleEndian(p, std::bit_cast<uint64_t>(v));
  } else if constexpr (c == Cat::kTime) {
    // A time before the epoch wraps to its two's complement form, which DecodeNumber casts back.
    return PutLittleEndian(p, static_cast<uint64_t>(v.time_since_epoch().count()));
  } else if constexpr (c == Cat::kText || c == Cat::kBytes) {
    p = PutVarint(p, v.size());
    return PutRaw(p, v.data(), v.size());
  } else if constexpr (c == Cat::kFixed) {
    p = PutVarint(p, sizeof(T));
    return PutRaw(p, v.data(), sizeof(T));
  } else if constexpr (c == Cat::kOwnForm || c == Cat::kInterface) {
    return WriteBlob(p, ws);
  } else {
    // Advanced before WriteBody, which then takes the lengths of the children that follow in the
    // vector.
    const size_t n = *ws.size++;
    p = PutVarint(p, n);
    return WriteBody(v, p, ws);
  }
}

// The length without key or prefix. The signed values 1, -1 and 300 become 2, 1 and 600 by zigzag
// and need 1 + 1 + 2 = 4 bytes.
template <class E>
size_t PackedPayload(const std::vector<E>& list) {
  constexpr Cat c = CategoryOf<E>();
  if constexpr (c == Cat::kFloat32) {
    return 4 * list.size();
  } else if constexpr (c == Cat::kFloat64) {
    return 8 * list.size();
  } else {
    size_t n = 0;
    for (const E& e : list) n += VarintSize(VarintOf(e));
    return n;
  }
}

template <uint32_t Num, class M>
size_t FieldSize(const M& v, uint32_t flags, EncodeState& st);
template <uint32_t Num, class M>
uint8_t* WriteField(const M& v, uint8_t* p, WriteState& ws);

// Each map entry is a small nested message of its own, with the key as field 1 and the value as
// field 2, and repeats the map's field number.
template <uint32_t Num, class K, class V>
size_t MapEntrySize(const K& key, const V& value, EncodeState& st) {
  constexpr Cat cv = CategoryOf<V>();
  if constexpr (cv == Cat::kInterface || cv == Cat::kRecordRef || cv == Cat::kOptRef) {
    // A null value would otherwise leave an entry holding a key alone, so it is an error instead
    // of being dropped.
    if (!value) {
      st.err = Malformed("proto: map has nil element");
      return 0;
    }
  }
  const size_t slot = st.sizes.size();
  st.sizes.push_back(0);
  // The compiler may evaluate the two operands in either order. That does not disturb the replay,
  // because a key, by CheckSupported, stores neither a size nor a blob.
  const size_t n = FieldSize<1>(key, kNoFlags, st) + FieldSize<2>(value, kNoFlags, st);
  st.sizes[slot] = n;
  return VarintSize(KeyOf(Num, kLength)) + VarintSize(n) + n;
}

// Returns the full size of a field, keys included, and stores in st whatever the write pass will
// need. An optional or reference is unwrapped by calling itself with the same number. Any change
// to a branch here needs the same change in WriteField, or the buffer size and the cursors no
// longer agree.
template <uint32_t Num, class M>
size_t FieldSize(const M& v, uint32_t flags, EncodeState& st) {
  CheckSupported<M>();
  constexpr Cat c = CategoryOf<M>();
  // Right for a value that carries its own key; the branches for references, lists and maps work
  // out their keys themselves.
  constexpr size_t kKeySize = VarintSize(KeyOf(Num, WireOf<M>()));
  if constexpr (c == Cat::kInterface) {
    return v ? kKeySize + PayloadSize(v, st) : 0;
  } else if constexpr (IsOptionalBytes<M>()) {
    // An absent byte string is written as length 0, like an empty one.
    return v ? FieldSize<Num>(*v, flags, st) : FieldSize<Num>(typename M::value_type{}, flags, st);
  } else if constexpr (c == Cat::kRecordRef || c == Cat::kOptRef) {
    if (!v) {
      // Without kReq an absent reference takes no bytes, and on decoding it stays absent.
      if (flags & kReq) st.err = Malformed("required field is nil");
      return 0;
    }
    return FieldSize<Num>(*v, flags, st);
  } else if constexpr (c == Cat::kOptList) {
    // An absent list is measured as an empty one. For packed elements that still yields a key and
    // a zero length, so it decodes as present but empty; for repeated elements nothing is written
    // and it stays absent.
    if (!v) return FieldSize<Num>(typename M::value_type{}, flags, st);
    return FieldSize<Num>(*v, flags, st);
  } else if constexpr (c == Cat::kList) {
    using E = typename M::value_type;
    if constexpr (IsPacked<E>()) {
      const size_t n = PackedPayload(v);
      // Stored so that the write pass need not add up the varints again. An empty list stores 0
      // here, and the entry must still be consumed.
      st.sizes.push_back(n);
      return VarintSize(KeyOf(Num, kLength)) + VarintSize(n) + n;
    } else {
      size_t n = 0;
      for (const E& e : v) {
        // Every element gets a key of its own with the same number. The field's flags describe the
        // list, so they are not passed on.
        n += FieldSize<Num>(e, kNoFlags, st);
        // Leaves at once, so that a later element cannot replace the first error.
        if (st.err) [[unlikely]] return 0;
      }
      return n;
    }
  } else if constexpr (c == Cat::kMap) {
    size_t n = 0;
    for (const auto& [key, value] : v) {
      n += MapEntrySize<Num>(key, value, st);
      if (st.err) [[unlikely]] return 0;
    }
    return n;
  } else {
    return kKeySize + PayloadSize(v, st);
  }
}

// Repeats the decisions of FieldSize branch by branch, including which absent values take no
// bytes. It has no error path, since EncodeWithPrefix does not start it after a failed size pass.
template <uint32_t Num, class M>
uint8_t* WriteField(const M& v, uint8_t* p, WriteState& ws) {
  constexpr Cat c = CategoryOf<M>();
  if constexpr (c == Cat::kInterface) {
    if (!v) return p;
    p = PutVarint(p, KeyOf(Num, kLength));
    return WritePayload(v, p, ws);
  } else if constexpr (IsOptionalBytes<M>()) {
    return v ? WriteField<Num>(*v, p, ws) : WriteField<Num>(typename M::value_type{}, p, ws);
  } else if constexpr (c == Cat::kRecordRef || c == Cat::kOptRef) {
    return v ? WriteField<Num>(*v, p, ws) : p;
  } else if constexpr (c == Cat::kOptList) {
    if (!v) return WriteField<Num>(typename M::value_type{}, p, ws);
    return WriteField<Num>(*v, p, ws);
  } else if constexpr (c == Cat::kList) {
    using E = typename M::value_type;
    if constexpr (IsPacked<E>()) {
      p = PutVarint(p, KeyOf(Num, kLength));
      p = PutVarint(p, *ws.size++);
      for (const E& e : v) {
        // Floats are fixed width and go out as raw bits; the other packed kinds have a varint
        // form.
        if constexpr (CategoryOf<E>() == Cat::kFloat32 || CategoryOf<E>() == Cat::kFloat64) {
          p = WritePayload(e, p, ws);
        } else {
          p = PutVarint(p, VarintOf(e));
        }
      }
      return p;
    } else {
      for (const E& e : v) p = WriteField<Num>(e, p, ws);
      return p;
    }
  } else if constexpr (c == Cat::kMap) {
    // Both passes walk the same unchanged map, so the lengths match their entries. With std::map
    // the entries come out sorted by key, which gives equal maps equal bytes.
    for (const auto& [key, value] : v) {
      p = PutVarint(p, KeyOf(Num, kLength));
      // The entry's length, reserved by MapEntrySize ahead of anything its value stored.
      p = PutVarint(p, *ws.size++);
      p = WriteField<1>(key, p, ws);
      p = WriteField<2>(value, p, ws);
    }
    return p;
  } else {
    p = PutVarint(p, KeyOf(Num, WireOf<M>()));
    return WritePayload(v, p, ws);
  }
}

// The fields of R, numbered from Base + 1.
template <Record R, uint32_t Base>
size_t FieldsSize(const R& r, EncodeState& st) {
  size_t total = 0;
  [&]<size_t... I>(std::index_sequence<I...>) {
    // Stops at the first field that fails.
    static_cast<void>((([&] {
       if constexpr (!kIsPrivate<R, I>) {
         constexpr auto f = std::get<I>(kFieldList<R>);
         constexpr uint32_t kBase = Base + OffsetOf<R, I>();
         if constexpr (IsEmbeddedAt<R, I>()) {
           using E = typename EmbeddedOf<typename FieldAt<R, I>::Member>::type;
           // An embedded record gets no key, length or depth level: its fields go straight into
           // the enclosing body. When it is absent nothing is written, yet its numbers stay
           // reserved, so later fields keep theirs.
           if (const E* e = EmbeddedPtr(f.Get(r))) total += FieldsSize<E, kBase>(*e, st);
         } else {
           total += FieldSize<kBase + 1>(f.Get(r), f.flags, st);
           // Each record level adds its field name on the way out, innermost first. The embedded
           // branch adds none, because the inner FieldsSize has already named the failing field.
           if (st.err) [[unlikely]] st.err = InField(st.err, f.name);
         }
       }
       return !st.err;
     }()) &&
     ...));
  }(std::make_index_sequence<kNumFields<R>>{});
  return total;
}

template <Record R, uint32_t Base>
uint8_t* WriteFields(const R& r, uint8_t* p, WriteState& ws) {
  // The comma fold runs the fields left to right, the order in which FieldsSize stored sizes and
  // blobs.
  [&]<size_t... I>(std::index_sequence<I...>) {
    ([&] {
      if constexpr (!kIsPrivate<R, I>) {
        constexpr auto f = std::get<I>(kFieldList<R>);
        constexpr uint32_t kBase = Base + OffsetOf<R, I>();
        if constexpr (IsEmbeddedAt<R, I>()) {
          using E = typename EmbeddedOf<typename FieldAt<R, I>::Member>::type;
          if (const E* e = EmbeddedPtr(f.Get(r))) p = WriteFields<E, kBase>(*e, p, ws);
        } else {
          p = WriteField<kBase + 1>(f.Get(r), p, ws);
        }
      }
    }(), ...);
  }(std::make_index_sequence<kNumFields<R>>{});
  return p;
}

template <Record R>
size_t BodySize(const R& r, EncodeState& st) {
  // Decided at compile time, so for such a record the walk over its fields is not even
  // instantiated.
  if constexpr (HasOnlyPrivateFields<R>()) {
    st.err = Malformed("struct has no serializable fields");
    return 0;
  } else {
    // The outermost record is level 1, so 64 levels pass. A cycle of references ends here, before
    // the write pass, which has no such check. The depth is not lowered on this path because the
    // error abandons the whole encoding.
    if (++st.depth > kMaxNesting) [[unlikely]] {
      st.err = TooDeep();
      return 0;
    }
    const size_t n = FieldsSize<R, 0>(r, st);
    --st.depth;
    return n;
  }
}

template <Record R>
uint8_t* WriteBody(const R& r, uint8_t* p, WriteState& ws) {
  return WriteFields<R, 0>(r, p, ws);
}

// `prefix` followed by the body of r.
template <Record R>
Result<Bytes> EncodeWithPrefix(const R& r, ByteView prefix) {
  EncodeState st;
  // Gives the exact body size, so a single allocation holds prefix and body. The record must not
  // change between this call and WriteBody.
  const size_t n = BodySize(r, st);
  if (st.err) return Fail(st.err);
  Bytes out(prefix.size() + n);
  PutRaw(out.data(), prefix.data(), prefix.size());
  // The cursors are taken only now, when the vectors have stopped growing; earlier pointers could
  // dangle.
  WriteState ws{st.sizes.data(), st.blobs.data()};
  WriteBody(r, out.data() + prefix.size(), ws);
  return out;
}

// ---- Decoding -------------------------------------------------------------------------------

template <Record R>
Error DecodeRecord(R& r, ByteView body, DecodeState& ds);
template <class M>
Error DecodeField(M& m, uint32_t wire, Reader& in, DecodeState& ds);

// Reads a bool, integer, duration or time value in any of the wire types its kind accepts.
template <class T>
Error DecodeNumber(T& v, uint32_t wire, Reader& in) {
  constexpr Cat c = CategoryOf<T>();
  // Both readings of the same bits are prepared, and the kind picks one at the end. The varint 3
  // gives raw 3 and sraw -2.
  uint64_t raw = 0;
  int64_t sraw = 0;
  switch (wire) {
    case kVarint:
      if (!in.Varint(raw)) return Malformed("bad protobuf varint value");
      sraw = UnZigZag(raw);
      break;
    case kFixed64:
      if constexpr (c == Cat::kBool) return Malformed("bad wiretype for bool");
      if (!in.LittleEndian(raw)) return Malformed("bad protobuf 64-bit value");
      // Fixed-width signed values are plain two's complement, without zigzag, unlike those sent as
      // varints.
      sraw = static_cast<int64_t>(raw);
      break;
    case kFixed32: {
      if constexpr (c == Cat::kBool) return Malformed("bad wiretype for bool");
      uint32_t r32;
      if (!in.LittleEndian(r32)) return Malformed("bad protobuf 32-bit value");
      raw = r32;
      // Going through int32_t extends the sign: FF FF FF FF gives -1 here, while raw stays
      // 4294967295.
      sraw = static_cast<int32_t>(r32);
      break;
    }
    default:
      if constexpr (c == Cat::kBool) {
        return Malformed("bad wiretype for bool");
      } else if constexpr (c == Cat::kUInt) {
        return Malformed("bad wiretype for uint");
      } else {
        return Malformed("bad wiretype for sint");
      }
  }
  if constexpr (c == Cat::kBool) {
    // Larger varints are refused rather than taken as true.
    if (raw > 1) return Malformed("invalid bool value");
    v = raw != 0;
  } else if constexpr (c == Cat::kDuration) {
    v = Duration(sraw);
  } else if constexpr (c == Cat::kTime) {
    v = Time(Duration(sraw));
  } else if constexpr (c == Cat::kSInt) {
    v = static_cast<T>(static_cast<Underlying<T>>(sraw));
  } else {
    v = static_cast<T>(static_cast<Underlying<T>>(raw));
  }
  return {};
}

// Finds the concrete type in two steps: first by the kind tag at the front of b, then by the
// constructor registered for I. The value is decoded into a fresh object, and m changes only after
// that has succeeded.
template <class I>
Error DecodeInterface(std::shared_ptr<I>& m, ByteView b, DecodeState& ds) {
  std::shared_ptr<BinaryMarshaler> fresh;
  ByteView form = b;
  // Eight bytes or fewer leave no room for a tag and a form, so they go straight to the
  // constructor.
  if (b.size() > 8) {
    fresh = NewKindValue(std::string_view(reinterpret_cast<const char*>(b.data()), 8));
    // The tag is cut off only when its kind is known; otherwise those bytes belong to the value
    // and the constructor's object gets all of b.
    if (fresh) form = b.subspan(8);
  }
  if (!fresh) {
    auto it = ds.constructors->find(std::type_index(typeid(I)));
    // An entry may hold an empty std::function, which would throw if called.
    if (it != ds.constructors->end() && it->second) fresh = it->second();
  }
  if (!fresh) return NoConstructor(typeid(I));
  // A field may hold shared_ptr<const I>; the fresh value is ours to fill first.
  std::shared_ptr<std::remove_const_t<I>> typed =
      std::dynamic_pointer_cast<std::remove_const_t<I>>(fresh);
  // The tag comes from the input and may name a kind that does not implement I; the dynamic cast
  // then gives null.
  if (!typed) return Malformed("Failed to decode the field");
  if (Error e = typed->UnmarshalBinary(form)) return e;
  m = std::move(typed);
  return {};
}

template <class T>
Error DecodeValue(T& v, uint32_t wire, Reader& in, DecodeState& ds) {
  constexpr Cat c = CategoryOf<T>();
  if constexpr (c == Cat::kBool || c == Cat::kSInt || c == Cat::kUInt || c == Cat::kDuration ||
                c == Cat::kTime) {
    return DecodeNumber(v, wire, in);
  } else if constexpr (c == Cat::kFloat32) {
    if (wire != kFixed32) return Malformed("bad wiretype for float32");
    uint32_t raw;
    if (!in.LittleEndian(raw)) return Malformed("bad protobuf 32-bit value");
    v = std::bit_cast<float>(raw);
    return {};
  } else if constexpr (c == Cat::kFloat64) {
    if (wire != kFixed64) return Malformed("bad wiretype for float64");
    uint64_t raw;
    if (!in.LittleEndian(raw)) return Malformed("bad protobuf 64-bit value");
    v = std::bit_cast<double>(raw);
    return {};
  } else {
    // The remaining kinds are all length-delimited; the compile-time tests below just choose the
    // message.
    if (wire != kLength) {
      if constexpr (c == Cat::kText) return Malformed("bad wiretype for string");
      if constexpr (c == Cat::kRecord) return Malformed("bad wiretype for embedded message");
      return Malformed("bad wiretype for bytes");
    }
    ByteView b;
    if (Error e = ReadLength(in, b)) return e;
    if constexpr (c == Cat::kText) {
      // The cast reaches the std::string inside a type derived from it. assign replaces the
      // content, so when a key is repeated the last text wins.
      static_cast<std::string&>(v).assign(reinterpret_cast<const char*>(b.data()), b.size());
    } else if constexpr (c == Cat::kBytes) {
      static_cast<Bytes&>(v).assign(b.begin(), b.end());
    } else if constexpr (c == Cat::kFixed) {
      // Neither padded nor cut: a wrong length would leave stale bytes in v or run past one of the
      // buffers.
      if (b.size() != sizeof(T)) return Malformed("array length and buffer length differ");
      std::memcpy(v.data(), b.data(), sizeof(T));
    } else if constexpr (c == Cat::kOwnForm) {
      return v.UnmarshalBinary(b);
    } else if constexpr (c == Cat::kInterface) {
      return DecodeInterface(v, b, ds);
    } else {
      static_assert(c == Cat::kRecord);
      return DecodeRecord(v, b, ds);
    }
    return {};
  }
}

// Appends the values of one packed field.
template <class E>
Error DecodePacked(std::vector<E>& out, ByteView b) {
  constexpr Cat c = CategoryOf<E>();
  if constexpr (c == Cat::kFloat32 || c == Cat::kFloat64) {
    constexpr size_t kWidth = c == Cat::kFloat32 ? 4 : 8;
    // Tested first so that the loop below, which ends at the first failed read, cannot silently
    // drop a partial value at the end.
    if (b.size() % kWidth != 0) {
      return Malformed(kWidth == 4 ? "bad protobuf 32-bit value" : "bad protobuf 64-bit value");
    }
    using Raw = std::conditional_t<kWidth == 4, uint32_t, uint64_t>;
    out.reserve(out.size() + b.size() / kWidth);
    Reader in(b);
    Raw raw;
    while (in.LittleEndian(raw)) out.push_back(std::bit_cast<E>(raw));
  } else {
    // Every varint ends in one byte below 0x80, so this bounds the count by the input.
    size_t count = 0;
    // For AC 02 05 the bytes 02 and 05 are below 0x80, which makes two values, 300 and 5 before
    // any zigzag.
    for (uint8_t byte : b) count += byte < 0x80;
    out.reserve(out.size() + count);
    Reader in(b);
    while (!in.empty()) {
      E v{};
      if (Error e = DecodeNumber(v, kVarint, in)) return e;
      out.push_back(v);
    }
  }
  return {};
}

// Decodes one entry; DecodeField calls it once for each occurrence of the map's key, so m grows
// entry by entry.
template <class K, class V>
Error DecodeMapEntry(std::map<K, V>& m, uint32_t wire, Reader& in, DecodeState& ds) {
  if (wire != kLength) return Malformed("bad wiretype for embedded message");
  ByteView b;
  if (Error e = ReadLength(in, b)) return e;
  DepthGuard guard(ds.depth);
  if (guard.TooDeep()) return TooDeep();
  K key{};
  V value{};
  bool first = true;
  Reader entry(b);
  while (!entry.empty()) {
    uint64_t k;
    if (!entry.Varint(k)) return Malformed("bad protobuf field key");
    const uint32_t w = static_cast<uint32_t>(k & 7);
    // Position decides, not the number in the key: the first field is read as the map key and any
    // later one as the value. With no fields, both keep their zero values.
    Error e = first ? DecodeField(key, w, entry, ds) : DecodeField(value, w, entry, ds);
    if (e) return e;
    first = false;
  }
  // When a key occurs twice, the later entry replaces the earlier one.
  m.insert_or_assign(std::move(key), std::move(value));
  return {};
}

// Handles a single occurrence of a field's key. Lists and maps add to what m already holds, so
// several occurrences build up one container; other kinds are overwritten.
template <class M>
Error DecodeField(M& m, uint32_t wire, Reader& in, DecodeState& ds) {
  CheckSupported<M>();
  constexpr Cat c = CategoryOf<M>();
  if constexpr (c == Cat::kRecordRef) {
    using E = typename M::element_type;
    if constexpr (std::is_const_v<E>) {
      // A record reached through a const pointer cannot be filled in place, so a new one is
      // decoded and then put in, which leaves m alone on failure.
      auto fresh = std::make_shared<std::remove_const_t<E>>();
      if (Error e = DecodeValue(*fresh, wire, in, ds)) return e;
      m = std::move(fresh);
      return {};
    } else {
      if (!m) m = std::make_shared<E>();
      return DecodeValue(*m, wire, in, ds);
    }
  } else if constexpr (c == Cat::kOptRef || c == Cat::kOptList) {
    // Meeting the key makes the optional present, even if the value turns out to be empty or zero.
    if (!m) m.emplace();
    return DecodeField(*m, wire, in, ds);
  } else if constexpr (c == Cat::kList) {
    using E = typename M::value_type;
    if constexpr (IsPacked<E>()) {
      if (wire != kLength) return Malformed("bad wiretype for repeated field");
      ByteView b;
      if (Error e = ReadLength(in, b)) return e;
      return DecodePacked(m, b);
    } else {
      // Added first and then decoded in place, so after an error the list ends in an unfinished
      // element.
      m.emplace_back();
      return DecodeField(m.back(), wire, in, ds);
    }
  } else if constexpr (c == Cat::kMap) {
    return DecodeMapEntry(m, wire, in, ds);
  } else {
    return DecodeValue(m, wire, in, ds);
  }
}

// Decodes a value for field number n into r when one of R's fields (numbered from Base + 1)
// has that number; false when none does (a private field's number included).
template <Record R, uint32_t Base>
bool DispatchKey(R& r, uint64_t n, uint32_t wire, Reader& in, DecodeState& ds, Error& err) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    // The fold over || stops at the first field that claims the number. A result of false means
    // nothing was read from in, so the caller still has to skip the value.
    return ([&] {
      if constexpr (kIsPrivate<R, I>) {
        return false;
      } else {
        constexpr auto f = std::get<I>(kFieldList<R>);
        constexpr uint32_t kBase = Base + OffsetOf<R, I>();
        if constexpr (IsEmbeddedAt<R, I>()) {
          using E = typename EmbeddedOf<typename FieldAt<R, I>::Member>::type;
          // With kBase 2 and an embedded record that takes three numbers, 3, 4 and 5 go inside.
          if (n <= kBase || n > kBase + NumbersUsed<E>()) return false;
          // The embedded record is created only when a number in its range turns up, so an absent
          // one stays absent.
          return DispatchKey<E, kBase>(EnsureEmbedded(f.Get(r)), n, wire, in, ds, err);
        } else {
          if (n != kBase + 1) return false;
          if (Error e = DecodeField(f.Get(r), wire, in, ds)) [[unlikely]] {
            // Still returns true, since the number was matched; the caller must look at err before
            // it goes on.
            err = DecodingField(f.name, kBase + 1, e);
          }
          return true;
        }
      }
    }() || ...);
  }(std::make_index_sequence<kNumFields<R>>{});
}

// Zero values for every field but interfaces and private ones.
template <Record R>
void ResetFields(R& r) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    ([&] {
      if constexpr (!kIsPrivate<R, I>) {
        using M = typename FieldAt<R, I>::Member;
        // An interface field missing from the input thus keeps the value r held before.
        if constexpr (CategoryOf<M>() != Cat::kInterface) {
          std::get<I>(kFieldList<R>).Get(r) = M{};
        }
      }
    }(), ...);
  }(std::make_index_sequence<kNumFields<R>>{});
}

// Clears r, then reads key after key until the body is used up, handing each value to DispatchKey
// or skipping it. On an error r may be partly filled.
template <Record R>
Error DecodeRecord(R& r, ByteView body, DecodeState& ds) {
  DepthGuard guard(ds.depth);
  if (guard.TooDeep()) return TooDeep();
  ResetFields(r);
  Reader in(body);
  // Fields are visited in increasing number and never again once passed.
  uint64_t low = 0;
  while (!in.empty()) {
    uint64_t key;
    if (!in.Varint(key)) return Malformed("bad protobuf field key");
    const uint64_t n = key >> 3;
    const uint32_t wire = static_cast<uint32_t>(key & 7);
    // An equal number passes, since lists and maps repeat theirs. For the numbers 1, 3, 3, 2 both
    // values of 3 are decoded and 2 is skipped.
    if (n >= low) {
      low = n;
      Error err;
      // Number 0 and numbers past the last field fail the range test without a walk over the
      // fields.
      if (n >= 1 && n <= NumbersUsed<R>() && DispatchKey<R, 0>(r, n, wire, in, ds, err)) {
        if (err) return err;
        continue;
      }
    }
    // Unknown, private and out-of-order fields end up here; their values must still be well
    // formed, or the position of the next key would be lost.
    if (Error e = in.Skip(wire)) return e;
  }
  return {};
}

// Decodes into r; bad input and failures of values' own decoders give an error, and an
// exception thrown by one becomes "Failed to decode the field".
template <Record R>
Error DecodeInto(R& r, ByteView body, const Constructors& constructors) {
  DecodeState ds{&constructors};
  // Values' own UnmarshalBinary and constructors may throw. Other standard exceptions, such as a
  // failed allocation, are turned into the same error.
  try {
    return DecodeRecord(r, body, ds);
  } catch (const std::exception&) {
    return Malformed("Failed to decode the field");
  }
}

}  // namespace pb

// The body of a record without the type ID.
template <Record T>
Result<Bytes> EncodeBody(const T& record) {
  return pb::EncodeWithPrefix(record, ByteView());
}

// A new record decoded from a body; nothing partly decoded is handed out.
template <Record T>
Result<T> DecodeBody(ByteView body, const Constructors& constructors = {}) {
  // Decoding works on a local record, which is dropped on an error together with whatever had been
  // filled in.
  T record{};
  if (Error e = pb::DecodeInto(record, body, constructors)) return Fail(e);
  return record;
}

}  // namespace brova::network
