// The JSON codec of records, driven by their one field declaration (brova/base/fields.h):
//
//   std::string text = json::Encode(attend);
//   Result<Attend> a = json::Decode<Attend>(text);
//
// What peers and stored files rely on:
// - keys in declaration order; an embedded record (kEmbedded) puts its keys in the
//   enclosing object; kNoJSON and private fields are never written or read;
// - byte strings are standard base64, fixed byte arrays are arrays of numbers, a type with
//   MarshalText/UnmarshalText is a string of its text, an interface value (and a value with
//   its own binary form) is base64 of MarshalBinary();
// - kOmitEmpty drops false, 0, "", absent references and empty lists, byte strings and maps
//   (never times, fixed arrays or records);
// - an absent std::optional list is null, an empty std::vector is [];
// - map keys are sorted by their bytes; integer keys are written as strings;
// - Time is RFC 3339 in UTC with nanoseconds, Duration an integer of nanoseconds;
// - 64-bit integers are exact; a number that does not fit its field is an error;
// - readers ignore unknown keys, match keys exactly first and then without regard to ASCII
//   case, take null as "leave as it is" for plain values and as absent or empty otherwise;
// - RawJSON fields keep the bytes of their value verbatim.
#pragma once

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "brova/base/error.h"
#include "brova/base/fields.h"
#include "brova/base/json_reader.h"
#include "brova/base/json_writer.h"
#include "brova/base/kinds.h"

namespace brova::json {

// The bytes of one embedded JSON value (an envelope carried inside an envelope), copied
// verbatim both ways. It is a byte string, so the envelope codec, equality and deep copy
// treat it as one. Empty is written as null.
struct RawJSON : Bytes {
  RawJSON() = default;
  explicit RawJSON(std::string_view text) : Bytes(text.begin(), text.end()) {}
  std::string_view text() const { return {reinterpret_cast<const char*>(data()), size()}; }
};

// Fresh values for interface fields, by the interface's type (typeid(Point), ...); the same
// shape as the envelope codec's table.
using Constructors = std::map<std::type_index, std::function<std::shared_ptr<BinaryMarshaler>()>>;

// The deepest nesting any decode allows, whatever its options ask: decoding recurses once
// per level.
inline constexpr int kDepthCap = 1000;

struct DecodeOptions {
  Constructors constructors;
  // Nested arrays and objects allowed (at most kDepthCap).
  int max_depth = kMaxDepth;
  // The text has passed Validate at max_depth already (a frame whose type was read first):
  // the pass is not run again. Set only for text that did.
  bool validated = false;
};

// A type with its own text form (UUIDs, identity IDs): written as a JSON string.
template <class T>
concept TextForm = requires(const T& c, T& m, std::string_view s) {
  { c.MarshalText() } -> std::convertible_to<std::string>;
  { m.UnmarshalText(s) } -> std::same_as<Error>;
};

template <class T>
concept RawKind = std::is_base_of_v<RawJSON, T>;

namespace detail {

template <class>
inline constexpr bool kUnsupported = false;

// "brova::Point" for typeid(brova::Point).
std::string Demangle(const std::type_info& type);

// Go-like type names for error texts ("int64", "[]uint8", "[32]uint8", "*test.Rec"). Built by
// appending: GCC 12 at -O3 takes a literal put before a string for an overlap (-Wrestrict) in
// every file that inlines this.
template <class T>
std::string TypeName() {
  if constexpr (RawKind<T>) {
    return "json.RawJSON";
  } else if constexpr (Record<T>) {
    return std::string(T::kRecordName);
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_enum_v<T>) {
    return TypeName<std::underlying_type_t<T>>();
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint").append(std::to_string(sizeof(T) * 8));
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (kind::DurationKind<T>) {
    return "time.Duration";
  } else if constexpr (kind::TimeKind<T>) {
    return "time.Time";
  } else if constexpr (kind::Text<T>) {
    return "string";
  } else if constexpr (kind::ByteString<T>) {
    return "[]uint8";
  } else if constexpr (kind::FixedBytes<T>) {
    return std::string("[").append(std::to_string(sizeof(T))).append("]uint8");
  } else if constexpr (kind::Interface<T>) {
    return Demangle(typeid(typename kind::IsSharedPtr<T>::Elem));
  } else if constexpr (kind::IsSharedPtr<T>::value) {
    return std::string("*").append(
        TypeName<std::remove_const_t<typename kind::IsSharedPtr<T>::Elem>>());
  } else if constexpr (kind::OptionalList<T>) {
    return TypeName<typename kind::IsOptional<T>::Elem>();
  } else if constexpr (kind::IsOptional<T>::value) {
    return std::string("*").append(TypeName<typename kind::IsOptional<T>::Elem>());
  } else if constexpr (kind::IsVector<T>::value) {
    return std::string("[]").append(TypeName<typename kind::IsVector<T>::Elem>());
  } else if constexpr (kind::MapKind<T>) {
    return std::string("map[")
        .append(TypeName<typename kind::IsMap<T>::Key>())
        .append("]")
        .append(TypeName<typename kind::IsMap<T>::Value>());
  } else {
    return Demangle(typeid(T));
  }
}

// True for a field that is an embedded record (its keys continue the enclosing object).
template <class M>
constexpr bool EmbeddableKind() {
  return Record<M> || kind::RecordRef<M>;
}

// Exact match, or ASCII case-insensitive when fold.
bool KeyMatch(std::string_view declared, std::string_view key, bool fold);

// Number literals into floats: false when the value does not fit (an overflow; an
// underflow reads as zero).
bool ParseFloat(std::string_view literal, double& out);
bool ParseFloat(std::string_view literal, float& out);

// ---- Encoding ----

template <class T>
void WriteValue(Writer& w, const T& v);

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (kind::DurationKind<T>) {
    return v.count() == 0;
  } else if constexpr (kind::Text<T> || kind::ByteString<T> || kind::List<T> ||
                       kind::MapKind<T>) {
    return v.empty();
  } else if constexpr (kind::IsSharedPtr<T>::value) {
    return v == nullptr;
  } else if constexpr (kind::IsOptional<T>::value) {
    return !v.has_value();
  } else {
    return false;  // times, fixed arrays, records, values with their own form
  }
}

template <Record R>
void WriteFields(Writer& w, const R& r, bool& first) {
  ForEachField<R>([&](const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    if constexpr (!IsPrivateField<F>::value) {
      using M = typename F::Member;
      if (f.Has(kNoJSON)) return;
      const M& v = f.Get(r);
      if constexpr (EmbeddableKind<M>()) {
        if (f.Has(kEmbedded)) {
          if constexpr (Record<M>) {
            WriteFields(w, v, first);
          } else if (v != nullptr) {
            WriteFields(w, *v, first);
          }
          return;
        }
      }
      if (f.Has(kOmitEmpty) && IsEmpty(v)) return;
      if (!first) w.Char(',');
      first = false;
      w.String(f.JsonKey());
      w.Char(':');
      WriteValue(w, v);
    }
  });
}

template <class K>
std::string KeyText(const K& k) {
  if constexpr (TextForm<K>) {
    return k.MarshalText();
  } else if constexpr (kind::Text<K>) {
    return k;
  } else if constexpr (std::is_enum_v<K>) {
    return std::to_string(static_cast<std::underlying_type_t<K>>(k));
  } else if constexpr (kind::Integer<K>) {
    return std::to_string(k);
  } else {
    static_assert(kUnsupported<K>, "brova::json: map keys are texts, integers or TextForm types");
  }
}

template <class T>
void WriteValue(Writer& w, const T& v) {
  if constexpr (RawKind<T>) {
    if (v.empty()) {
      w.Null();
    } else {
      w.Raw(v.text());
    }
  } else if constexpr (TextForm<T>) {
    w.String(v.MarshalText());
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_enum_v<T>) {
    WriteValue(w, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.Double(v);
  } else if constexpr (kind::DurationKind<T>) {
    w.Int(v.count());
  } else if constexpr (kind::TimeKind<T>) {
    w.TimeText(v);
  } else if constexpr (kind::Text<T>) {
    w.String(v);
  } else if constexpr (kind::ByteString<T>) {
    w.Base64(ByteView(v.data(), v.size()));
  } else if constexpr (kind::FixedBytes<T>) {
    w.ByteNumbers(ByteView(v.data(), v.size()));
  } else if constexpr (kind::OwnBinaryForm<T>) {
    const Bytes b = v.MarshalBinary();
    w.Base64(b);
  } else if constexpr (Record<T>) {
    w.Char('{');
    bool first = true;
    WriteFields(w, v, first);
    w.Char('}');
  } else if constexpr (kind::Interface<T>) {
    if (v == nullptr) {
      w.Null();
    } else {
      const Bytes b = v->MarshalBinary();
      w.Base64(b);
    }
  } else if constexpr (kind::RecordRef<T>) {
    if (v == nullptr) {
      w.Null();
    } else {
      WriteValue(w, *v);
    }
  } else if constexpr (kind::IsOptional<T>::value) {
    if (!v.has_value()) {
      w.Null();
    } else {
      WriteValue(w, *v);
    }
  } else if constexpr (kind::List<T>) {
    using E = typename kind::IsVector<T>::Elem;
    w.Char('[');
    bool first = true;
    for (const E& e : v) {
      if (!first) w.Char(',');
      first = false;
      WriteValue(w, e);
    }
    w.Char(']');
  } else if constexpr (kind::MapKind<T>) {
    using V = typename kind::IsMap<T>::Value;
    std::vector<std::pair<std::string, const V*>> items;
    items.reserve(v.size());
    for (const auto& [key, val] : v) items.emplace_back(KeyText(key), &val);
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    w.Char('{');
    bool first = true;
    for (const auto& [key, val] : items) {
      if (!first) w.Char(',');
      first = false;
      w.String(key);
      w.Char(':');
      WriteValue(w, *val);
    }
    w.Char('}');
  } else {
    static_assert(kUnsupported<T>, "brova::json: this type is not a record field kind");
  }
}

// ---- Decoding ----

// What one decoding run shares: the reader, the options and where it is, for error texts.
class DecodeState {
 public:
  DecodeState(std::string_view text, const DecodeOptions& options)
      : reader_(text), options_(options) {}

  Reader& reader() { return reader_; }
  const DecodeOptions& options() const { return options_; }
  std::string& scratch() { return scratch_; }
  std::string& key_scratch() { return key_scratch_; }

  void PushKey(std::string_view key) { path_.push_back(key); }
  void PopKey() { path_.pop_back(); }
  // Sets the record whose fields are being read; returns the one before.
  std::string_view EnterRecord(std::string_view name) { return std::exchange(record_, name); }
  void LeaveRecord(std::string_view previous) { record_ = previous; }

  // "json: cannot unmarshal <found> into field rec.a.b of type <type>".
  Error Mismatch(std::string_view found, const std::string& type) const;
  Error Mismatch(Kind found, const std::string& type) const {
    return Mismatch(KindName(found), type);
  }
  // "json: decoding field rec.a.b: <cause>", wrapping cause.
  Error Failed(const Error& cause) const;

 private:
  std::string Where() const;

  Reader reader_;
  const DecodeOptions& options_;
  std::string scratch_, key_scratch_;
  std::vector<std::string_view> path_;
  std::string_view record_;
};

template <class T>
Error DecodeValue(DecodeState& st, T& v);

template <Record R>
bool HasKey(std::string_view key, bool fold) {
  bool found = false;
  ForEachField<R>([&](const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    if constexpr (!IsPrivateField<F>::value) {
      using M = typename F::Member;
      if (found || f.Has(kNoJSON)) return;
      if constexpr (EmbeddableKind<M>()) {
        if (f.Has(kEmbedded)) {
          if constexpr (Record<M>) {
            found = HasKey<M>(key, fold);
          } else {
            found = HasKey<std::remove_const_t<typename kind::IsSharedPtr<M>::Elem>>(key, fold);
          }
          return;
        }
      }
      found = KeyMatch(f.JsonKey(), key, fold);
    }
  });
  return found;
}

// Decodes the value of key into the field of r it names, if any (found tells). Fields of
// the record itself come before those of its embedded records.
template <Record R>
Error DecodeField(DecodeState& st, R& r, std::string_view key, bool fold, bool& found) {
  Error err;
  ForEachField<R>([&](const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    if constexpr (!IsPrivateField<F>::value) {
      using M = typename F::Member;
      if (found || f.Has(kNoJSON)) return;
      if constexpr (EmbeddableKind<M>()) {
        if (f.Has(kEmbedded)) return;
      }
      if (!KeyMatch(f.JsonKey(), key, fold)) return;
      found = true;
      st.PushKey(f.JsonKey());
      err = DecodeValue(st, f.Get(r));
      st.PopKey();
    }
  });
  if (found) return err;
  ForEachField<R>([&](const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    if constexpr (!IsPrivateField<F>::value) {
      using M = typename F::Member;
      if constexpr (EmbeddableKind<M>()) {
        if (found || f.Has(kNoJSON) || !f.Has(kEmbedded)) return;
        M& m = f.Get(r);
        if constexpr (Record<M>) {
          err = DecodeField(st, m, key, fold, found);
        } else {
          using E = typename kind::IsSharedPtr<M>::Elem;
          static_assert(!std::is_const_v<E>, "brova::json: embedded references must be mutable");
          if (!HasKey<E>(key, fold)) return;
          // Made when the first of its keys arrives, as Go's embedded pointers are.
          if (m == nullptr) m = std::make_shared<E>();
          err = DecodeField(st, *m, key, fold, found);
        }
      }
    }
  });
  return err;
}

// Embedded references are decoded in place, key by key; a shared target is first copied so
// that decoding never changes a value someone else holds.
template <Record R>
void UnshareEmbedded(R& r) {
  ForEachField<R>([&](const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    if constexpr (!IsPrivateField<F>::value) {
      using M = typename F::Member;
      if constexpr (kind::RecordRef<M>) {
        M& m = f.Get(r);
        if (f.Has(kEmbedded) && m != nullptr) {
          m = std::make_shared<typename kind::IsSharedPtr<M>::Elem>(*m);
        }
      } else if constexpr (Record<M>) {
        if (f.Has(kEmbedded)) UnshareEmbedded(f.Get(r));
      }
    }
  });
}

template <Record R>
Error DecodeRecord(DecodeState& st, R& r) {
  Reader& rd = st.reader();
  const Kind k = rd.Peek();
  if (k == Kind::kNull) {
    rd.SkipValue();
    return {};
  }
  if (k != Kind::kObject) return st.Mismatch(k, TypeName<R>());
  UnshareEmbedded(r);
  const std::string_view outer = st.EnterRecord(R::kRecordName);
  rd.BeginObject();
  std::string_view key;
  while (rd.NextKey(st.key_scratch(), key)) {
    bool found = false;
    Error err = DecodeField(st, r, key, false, found);
    if (!found && !err) err = DecodeField(st, r, key, true, found);
    if (err) return err;
    if (!found) rd.SkipValue();
  }
  st.LeaveRecord(outer);
  return {};
}

// Named: the type the error text names (Duration for its count).
template <class T, class Named = T>
Error DecodeInteger(DecodeState& st, T& v) {
  Reader& rd = st.reader();
  using U = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>,
                                        std::type_identity<T>>::type;
  const std::string_view lit = rd.Number();
  U out{};
  const auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  if (ec != std::errc{} || p != lit.data() + lit.size()) {
    return st.Mismatch("number " + std::string(lit), TypeName<Named>());
  }
  v = static_cast<T>(out);
  return {};
}

template <class K>
Error DecodeKey(DecodeState& st, std::string_view text, K& k) {
  if constexpr (TextForm<K>) {
    if (Error e = k.UnmarshalText(text)) return st.Failed(e);
  } else if constexpr (kind::Text<K>) {
    static_cast<std::string&>(k).assign(text);
  } else if constexpr (kind::Integer<K>) {
    using U = typename std::conditional_t<std::is_enum_v<K>, std::underlying_type<K>,
                                          std::type_identity<K>>::type;
    U out{};
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc{} || p != text.data() + text.size() || text.empty()) {
      return st.Mismatch("number " + std::string(text), TypeName<K>());
    }
    k = static_cast<K>(out);
  } else {
    static_assert(kUnsupported<K>, "brova::json: map keys are texts, integers or TextForm types");
  }
  return {};
}

template <class T>
Error DecodeList(DecodeState& st, T& v) {
  using E = typename kind::IsVector<T>::Elem;
  Reader& rd = st.reader();
  rd.BeginArray();
  v.clear();
  while (rd.NextElement()) {
    E e{};
    if (Error err = DecodeValue(st, e)) return err;
    v.push_back(std::move(e));
  }
  return {};
}

template <class T>
Error DecodeMap(DecodeState& st, T& v) {
  using K = typename kind::IsMap<T>::Key;
  using V = typename kind::IsMap<T>::Value;
  Reader& rd = st.reader();
  rd.BeginObject();
  v.clear();
  std::string_view text;
  while (rd.NextKey(st.key_scratch(), text)) {
    K key{};
    if (Error err = DecodeKey(st, text, key)) return err;
    V val{};
    if (Error err = DecodeValue(st, val)) return err;
    v.insert_or_assign(std::move(key), std::move(val));
  }
  return {};
}

template <class T>
Error DecodeFixed(DecodeState& st, T& v) {
  Reader& rd = st.reader();
  rd.BeginArray();
  T out{};
  size_t n = 0;
  while (rd.NextElement()) {
    const Kind k = rd.Peek();
    if (k != Kind::kNumber) return st.Mismatch(k, "uint8");
    uint8_t b = 0;
    if (Error err = DecodeInteger(st, b)) return err;
    if (n < out.size()) out[n] = b;
    ++n;
  }
  if (n != out.size()) {
    return st.Mismatch("array of length " + std::to_string(n), TypeName<T>());
  }
  v = out;
  return {};
}

// A fresh value of interface I: from the options' constructor for I, else from the value
// the field already holds.
template <class I>
Result<std::shared_ptr<I>> MakeInterface(DecodeState& st, const std::shared_ptr<I>& current) {
  using Mutable = std::remove_const_t<I>;
  std::shared_ptr<BinaryMarshaler> made;
  const Constructors& cons = st.options().constructors;
  if (auto it = cons.find(std::type_index(typeid(Mutable))); it != cons.end() && it->second) {
    made = it->second();
  } else if (current != nullptr) {
    made = current->CloneValue();
  }
  if (made == nullptr) {
    return Fail(st.Failed(Error::New("no constructor for interface " + TypeName<std::shared_ptr<I>>())));
  }
  std::shared_ptr<Mutable> typed = std::dynamic_pointer_cast<Mutable>(made);
  if (typed == nullptr) {
    return Fail(st.Failed(Error::New("the constructor for interface " +
                                     TypeName<std::shared_ptr<I>>() + " made another type")));
  }
  return typed;
}

template <class T>
Error DecodeValue(DecodeState& st, T& v) {
  Reader& rd = st.reader();
  const Kind k = rd.Peek();
  const auto mismatch = [&] {
    rd.SkipValue();
    return st.Mismatch(k, TypeName<T>());
  };
  if constexpr (RawKind<T>) {
    const std::string_view raw = rd.RawValue();
    static_cast<Bytes&>(v).assign(raw.begin(), raw.end());
    return {};
  } else if constexpr (TextForm<T>) {
    // Before the kinds below: the text form wins whatever the type is made of.
    if (k == Kind::kNull) {
      rd.SkipValue();
      return {};
    }
    if (k != Kind::kString) return mismatch();
    if (Error err = v.UnmarshalText(rd.String(st.scratch()))) return st.Failed(err);
    return {};
  } else if constexpr (kind::Interface<T>) {
    if (k == Kind::kNull) {
      rd.SkipValue();
      v.reset();
      return {};
    }
    if (k != Kind::kString) return mismatch();
    Result<Bytes> b = DecodeBase64(rd.String(st.scratch()));
    if (!b) return st.Failed(b.error());
    auto made = MakeInterface(st, v);
    if (!made) return made.error();
    if (Error err = (*made)->UnmarshalBinary(*b)) return st.Failed(err);
    v = std::move(*made);
    return {};
  } else if constexpr (kind::RecordRef<T>) {
    if (k == Kind::kNull) {
      rd.SkipValue();
      v.reset();
      return {};
    }
    if (k != Kind::kObject) return mismatch();
    using E = std::remove_const_t<typename kind::IsSharedPtr<T>::Elem>;
    // A fresh target: the old one may be shared.
    auto fresh = v != nullptr ? std::make_shared<E>(*v) : std::make_shared<E>();
    if (Error err = DecodeRecord(st, *fresh)) return err;
    v = std::move(fresh);
    return {};
  } else if constexpr (kind::OptionalList<T>) {
    if (k == Kind::kNull) {
      rd.SkipValue();
      v.reset();
      return {};
    }
    if (k != Kind::kArray) return mismatch();
    if (!v.has_value()) v.emplace();
    return DecodeList(st, *v);
  } else if constexpr (kind::IsOptional<T>::value) {
    if (k == Kind::kNull) {
      rd.SkipValue();
      v.reset();
      return {};
    }
    if (!v.has_value()) v.emplace();
    return DecodeValue(st, *v);
  } else if constexpr (kind::ByteString<T>) {
    if (k == Kind::kNull) {
      rd.SkipValue();
      v.clear();
      return {};
    }
    if (k != Kind::kString) return mismatch();
    Result<Bytes> b = DecodeBase64(rd.String(st.scratch()));
    if (!b) return st.Failed(b.error());
    static_cast<Bytes&>(v) = std::move(*b);
    return {};
  } else if constexpr (kind::List<T>) {
    if (k == Kind::kNull) {
      rd.SkipValue();
      v.clear();
      return {};
    }
    if (k != Kind::kArray) return mismatch();
    return DecodeList(st, v);
  } else if constexpr (kind::MapKind<T>) {
    if (k == Kind::kNull) {
      rd.SkipValue();
      v.clear();
      return {};
    }
    if (k != Kind::kObject) return mismatch();
    return DecodeMap(st, v);
  } else {
    // Plain values: null leaves them as they are.
    if (k == Kind::kNull) {
      rd.SkipValue();
      return {};
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (k != Kind::kBool) return mismatch();
      v = rd.Bool();
      return {};
    } else if constexpr (kind::Integer<T>) {
      if (k != Kind::kNumber) return mismatch();
      return DecodeInteger(st, v);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (k != Kind::kNumber) return mismatch();
      const std::string_view lit = rd.Number();
      if (!ParseFloat(lit, v)) return st.Mismatch("number " + std::string(lit), TypeName<T>());
      return {};
    } else if constexpr (kind::DurationKind<T>) {
      if (k != Kind::kNumber) return mismatch();
      int64_t n = 0;
      if (Error err = DecodeInteger<int64_t, Duration>(st, n)) return err;
      v = Duration(n);
      return {};
    } else if constexpr (kind::TimeKind<T>) {
      if (k != Kind::kString) return mismatch();
      Result<Time> t = ParseTime(rd.String(st.scratch()));
      if (!t) return st.Failed(t.error());
      v = *t;
      return {};
    } else if constexpr (kind::Text<T>) {
      if (k != Kind::kString) return mismatch();
      static_cast<std::string&>(v).assign(rd.String(st.scratch()));
      return {};
    } else if constexpr (kind::FixedBytes<T>) {
      if (k != Kind::kArray) return mismatch();
      return DecodeFixed(st, v);
    } else if constexpr (kind::OwnBinaryForm<T>) {
      if (k != Kind::kString) return mismatch();
      Result<Bytes> b = DecodeBase64(rd.String(st.scratch()));
      if (!b) return st.Failed(b.error());
      if (Error err = v.UnmarshalBinary(*b)) return st.Failed(err);
      return {};
    } else if constexpr (Record<T>) {
      return DecodeRecord(st, v);
    } else {
      static_assert(kUnsupported<T>, "brova::json: this type is not a record field kind");
      return {};
    }
  }
}

template <class T>
Error DecodeText(std::string_view text, T& v, const DecodeOptions& options) {
  if (!options.validated) {
    if (Error err = Validate(text, std::clamp(options.max_depth, 1, kDepthCap))) return err;
  }
  DecodeState st(text, options);
  return DecodeValue(st, v);
}

}  // namespace detail

// The JSON text of a record.
template <Record T>
std::string Encode(const T& v) {
  Writer w;
  detail::WriteValue(w, v);
  return w.Take();
}

// The JSON text of any other value a record field can hold (lists, maps, texts, numbers).
template <class T>
  requires(!Record<T>)
std::string Encode(const T& v) {
  Writer w;
  detail::WriteValue(w, v);
  return w.Take();
}

// Decodes text into v: keys the text names are set, the others keep their values. On error
// v is left as it was. Shared references are never changed in place.
template <class T>
Error DecodeInto(std::string_view text, T& v, const DecodeOptions& options = {}) {
  // Decoding copies every reference it enters, so a shallow copy keeps v intact on error.
  T work = v;
  if (Error err = detail::DecodeText(text, work, options)) return err;
  v = std::move(work);
  return {};
}

// A fresh value decoded from text.
template <Record T>
Result<T> Decode(std::string_view text, const DecodeOptions& options = {}) {
  T v{};
  if (Error err = detail::DecodeText(text, v, options)) return Fail(std::move(err));
  return v;
}

template <class T>
  requires(!Record<T>)
Result<T> Decode(std::string_view text, const DecodeOptions& options = {}) {
  T v{};
  if (Error err = detail::DecodeText(text, v, options)) return Fail(std::move(err));
  return v;
}

}  // namespace brova::json
