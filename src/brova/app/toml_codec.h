// TOML encoding and decoding of records, driven by their field declarations: a field's key
// is its JSON key (its name unless one is given), kOmitEmpty leaves empty values out and
// kNoJSON fields are never read or written.
//
// Texts, booleans, integers and 16-byte IDs (as UUID text) are keys of their table; records, maps and lists of records
// become sub-tables and arrays of tables (see TomlWriter for the layout). Decoding accepts
// any valid TOML: keys are matched exactly first and then without regard to letter case,
// unknown keys are ignored, missing keys keep the record's defaults.
#pragma once

#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <toml++/toml.h>

#include "brova/app/toml_writer.h"
#include "brova/base/error.h"
#include "brova/base/fields.h"
#include "brova/base/kinds.h"
#include "brova/base/uuid.h"

namespace brova::app {
namespace toml_internal {

template <class>
inline constexpr bool kUnsupported = false;

// A 16-byte ID (std::array<uint8_t, 16> or a type derived from it).
template <class T>
concept Id16 = kind::FixedBytes<T> && sizeof(T) == UUID::kSize;

// Whether a field of type T is written as a sub-table (or an array of tables).
template <class T>
constexpr bool IsTable() {
  if constexpr (kind::MapKind<T>) {
    return true;
  } else if constexpr (kind::List<T>) {
    return Record<typename kind::IsVector<T>::Elem>;
  } else {
    return Record<T>;
  }
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (kind::Text<T> || kind::MapKind<T> || kind::List<T>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (kind::Integer<T>) {
    return v == T{};
  } else if constexpr (Id16<T>) {
    return UUID(v).IsNil();
  } else {
    return false;
  }
}

template <class T>
Result<std::string> Scalar(const T& v) {
  if constexpr (kind::Text<T>) {
    return TomlWriter::Quote(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return std::string(v ? "true" : "false");
  } else if constexpr (kind::Integer<T> && !std::is_enum_v<T>) {
    return std::to_string(v);
  } else if constexpr (Id16<T>) {
    return TomlWriter::Quote(UUID(v).String());
  } else if constexpr (kind::List<T>) {
    std::string out = "[";
    for (const auto& e : v) {
      Result<std::string> item = Scalar(e);
      if (!item) return item;
      if (out.size() > 1) out += ", ";
      out += *item;
    }
    return out + "]";
  } else {
    static_assert(kUnsupported<T>, "this kind of field has no TOML form");
  }
}

template <Record R>
Error EncodeTable(TomlWriter& w, std::vector<std::string>& path, const R& r);

template <class T>
Error EncodeSubTable(TomlWriter& w, std::vector<std::string>& path, std::string_view key,
                     const T& v) {
  Error err;
  path.emplace_back(key);
  if constexpr (kind::MapKind<T>) {
    using V = typename kind::IsMap<T>::Value;
    static_assert(kind::Text<typename kind::IsMap<T>::Key>, "TOML keys are texts");
    w.TableHeader(path);
    for (const auto& [k, val] : v) {
      if constexpr (IsTable<V>()) {
        err = EncodeSubTable(w, path, k, val);
      } else {
        Result<std::string> s = Scalar(val);
        if (s) {
          w.KeyValue(path, k, *s);
        } else {
          err = s.error();
        }
      }
      if (err) break;
    }
  } else if constexpr (kind::List<T>) {
    for (const auto& e : v) {
      w.ArrayTableHeader(path);
      err = EncodeTable(w, path, e);
      if (err) break;
    }
  } else {
    w.TableHeader(path);
    err = EncodeTable(w, path, v);
  }
  path.pop_back();
  return err;
}

template <Record R>
Error EncodeTable(TomlWriter& w, std::vector<std::string>& path, const R& r) {
  Error err;
  // Keys of this table first: after a sub-table's header they would belong to it.
  ForEachField<R>([&](const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    if constexpr (!IsPrivateField<F>::value) {
      using M = typename F::Member;
      if constexpr (!IsTable<M>()) {
        const M& v = f.Get(r);
        if (err || f.Has(kNoJSON) || (f.Has(kOmitEmpty) && IsEmpty(v))) return;
        Result<std::string> s = Scalar(v);
        if (s) {
          w.KeyValue(path, f.JsonKey(), *s);
        } else {
          err = s.error();
        }
      }
    }
  });
  ForEachField<R>([&](const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    if constexpr (!IsPrivateField<F>::value) {
      using M = typename F::Member;
      if constexpr (IsTable<M>()) {
        const M& v = f.Get(r);
        // An empty map or list has no table to show.
        if constexpr (!Record<M>) {
          if (IsEmpty(v)) return;
        }
        if (err || f.Has(kNoJSON)) return;
        err = EncodeSubTable(w, path, f.JsonKey(), v);
      }
    }
  });
  return err;
}

// ---- Decoding.

// The node under `key`, matched exactly and else without regard to letter case.
const toml::node* FindKey(const toml::table& table, std::string_view key);
// "line L, column C: where: expected <what>, found <type of n>".
Error TypeError(const toml::node& n, std::string_view where, std::string_view what);
Error RangeError(const toml::node& n, std::string_view where);
// "line L, column C: where: cause".
Error ValueError(const toml::node& n, std::string_view where, const Error& cause);
std::string Child(std::string_view where, std::string_view key);

template <Record R>
Error DecodeTable(const toml::table& t, R& r, std::string_view where);

template <class T>
Error DecodeValue(const toml::node& n, T& out, std::string_view where) {
  if constexpr (kind::Text<T>) {
    const toml::value<std::string>* s = n.as_string();
    if (s == nullptr) return TypeError(n, where, "a string");
    static_cast<std::string&>(out) = s->get();
  } else if constexpr (std::is_same_v<T, bool>) {
    const toml::value<bool>* b = n.as_boolean();
    if (b == nullptr) return TypeError(n, where, "a boolean");
    out = b->get();
  } else if constexpr (kind::Integer<T> && !std::is_enum_v<T>) {
    const toml::value<int64_t>* i = n.as_integer();
    if (i == nullptr) return TypeError(n, where, "an integer");
    const int64_t v = i->get();
    if constexpr (std::is_signed_v<T>) {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
        return RangeError(n, where);
      }
    } else {
      if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<T>::max()) {
        return RangeError(n, where);
      }
    }
    out = static_cast<T>(v);
  } else if constexpr (Id16<T>) {
    const toml::value<std::string>* s = n.as_string();
    if (s == nullptr) return TypeError(n, where, "a UUID text");
    Result<UUID> id = UUID::Parse(s->get());
    if (!id) return ValueError(n, where, id.error());
    static_cast<std::array<uint8_t, UUID::kSize>&>(out) = id->bytes();
  } else if constexpr (kind::MapKind<T>) {
    const toml::table* t = n.as_table();
    if (t == nullptr) return TypeError(n, where, "a table");
    T result;
    for (const auto& [k, child] : *t) {
      typename kind::IsMap<T>::Value v{};
      if (Error err = DecodeValue(child, v, Child(where, k.str()))) return err;
      result.emplace(typename kind::IsMap<T>::Key(std::string(k.str())), std::move(v));
    }
    out = std::move(result);
  } else if constexpr (kind::List<T>) {
    const toml::array* a = n.as_array();
    if (a == nullptr) return TypeError(n, where, "an array");
    T result;
    for (size_t i = 0; i < a->size(); ++i) {
      typename kind::IsVector<T>::Elem e{};
      const std::string at = std::string(where) + "[" + std::to_string(i) + "]";
      if (Error err = DecodeValue((*a)[i], e, at)) return err;
      result.push_back(std::move(e));
    }
    out = std::move(result);
  } else if constexpr (Record<T>) {
    const toml::table* t = n.as_table();
    if (t == nullptr) return TypeError(n, where, "a table");
    return DecodeTable(*t, out, where);
  } else {
    static_assert(kUnsupported<T>, "this kind of field has no TOML form");
  }
  return Error();
}

template <Record R>
Error DecodeTable(const toml::table& t, R& r, std::string_view where) {
  Error err;
  ForEachField<R>([&](const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    if constexpr (!IsPrivateField<F>::value) {
      if (err || f.Has(kNoJSON)) return;
      const toml::node* n = FindKey(t, f.JsonKey());
      if (n != nullptr) err = DecodeValue(*n, f.Get(r), Child(where, f.JsonKey()));
    }
  });
  return err;
}

// The parsed document; a syntax error reads "line L, column C: <what went wrong>".
Result<toml::table> Parse(std::string_view text);

}  // namespace toml_internal

// The TOML text of a record.
template <Record R>
Result<std::string> EncodeToml(const R& record) {
  TomlWriter w;
  std::vector<std::string> path;
  if (Error err = toml_internal::EncodeTable(w, path, record)) return Fail(err);
  return w.Take();  // fails for a key that is not UTF-8
}

// A record from TOML text. Errors carry the line and the key that did not fit.
template <Record R>
Result<R> DecodeToml(std::string_view text) {
  Result<toml::table> doc = toml_internal::Parse(text);
  if (!doc) return Fail(doc.error());
  R record{};
  if (Error err = toml_internal::DecodeTable(*doc, record, "")) return Fail(err);
  return record;
}

}  // namespace brova::app
