// Record declarations: every record lists its fields once, in declaration order, and every
// codec (envelope, JSON), deep copy, equality and printing walks that one list.
//
//   struct Attend {
//     int64_t Height = 0;
//     Bytes Sig;
//     BROVA_RECORD(Attend, "blockchain.Attend",
//                  BROVA_FIELD(Height, "h"),
//                  BROVA_FIELD(Sig, "sig", brova::kOmitEmpty));
//   };
//
// A field's JSON key is the one given, or its name when the key is empty. Flags:
//   kOmitEmpty  JSON drops false, 0, "", absent values and empty lists and maps
//   kEmbedded   an embedded record (by value or by shared_ptr): its fields continue the
//               enclosing record's numbering and, in JSON, its keys appear in the enclosing
//               object
//   kOpt/kReq   envelope field options; a required absent reference fails encoding
//   kNoJSON     never written or read as JSON
// BROVA_PRIVATE(name) declares a non-exported field: it takes a field number and nothing else.
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace brova {

enum FieldFlag : uint32_t {
  kNoFlags = 0,
  kOmitEmpty = 1u << 0,
  kEmbedded = 1u << 1,
  kOpt = 1u << 2,
  kReq = 1u << 3,
  kNoJSON = 1u << 4,
};

constexpr FieldFlag operator|(FieldFlag a, FieldFlag b) {
  return static_cast<FieldFlag>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

// One declared field of record C with member type M.
template <class C, class M>
struct Field {
  using Class = C;
  using Member = M;
  std::string_view name;
  M C::*member;
  std::string_view json;
  uint32_t flags = kNoFlags;

  constexpr std::string_view JsonKey() const { return json.empty() ? name : json; }
  constexpr bool Has(FieldFlag f) const { return (flags & f) != 0; }
  constexpr const M& Get(const C& c) const { return c.*member; }
  constexpr M& Get(C& c) const { return c.*member; }
};

// A non-exported field: it takes a number and is never written or read.
struct PrivateField {
  std::string_view name;
};

template <class C, class M>
constexpr Field<C, M> MakeField(std::string_view name, M C::*member, std::string_view json = {},
                                uint32_t flags = kNoFlags) {
  return Field<C, M>{name, member, json, flags};
}

template <class T>
struct IsPrivateField : std::false_type {};
template <>
struct IsPrivateField<PrivateField> : std::true_type {};

// A record: a type with a field list and a qualified name ("package.Type").
template <class T>
concept Record = requires {
  T::Fields();
  { T::kRecordName } -> std::convertible_to<std::string_view>;
};

// Calls fn(field) for each declared field of R, in order (PrivateField entries included).
template <Record R, class Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, R::Fields());
}

}  // namespace brova

#define BROVA_RECORD(Type, QualifiedName, ...)                     \
  static constexpr std::string_view kRecordName = QualifiedName;   \
  static constexpr auto Fields() {                                 \
    using Self [[maybe_unused]] = Type;                            \
    return std::make_tuple(__VA_ARGS__);                           \
  }

// BROVA_FIELD(Member) or BROVA_FIELD(Member, "json") or BROVA_FIELD(Member, "json", flags)
#define BROVA_FIELD(member, ...) \
  ::brova::MakeField(#member, &Self::member __VA_OPT__(, ) __VA_ARGS__)

#define BROVA_PRIVATE(member) ::brova::PrivateField{#member}
