// Deep equality and deep copy of records, driven by their field declaration.
//
// Equal compares every declared field (private fields have no member to compare): through
// shared_ptr references, optionals, lists and maps; interface values by kind tag and binary
// form. Clone copies the record and then gives every reference it holds a target of its own
// (interface values through CloneValue()), so that no shared_ptr target is shared with the
// original. Private fields are copied as the type's copy constructor copies them.
#pragma once

#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>

#include "brova/base/fields.h"
#include "brova/base/kinds.h"

namespace brova {
namespace record_internal {

template <class T>
bool DeepEqual(const T& a, const T& b);

template <Record R>
bool FieldsEqual(const R& a, const R& b) {
  bool equal = true;
  ForEachField<R>([&](const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    if constexpr (!IsPrivateField<F>::value) {
      if (equal) equal = DeepEqual(f.Get(a), f.Get(b));
    }
  });
  return equal;
}

inline bool BinaryEqual(const BinaryMarshaler& a, const BinaryMarshaler& b) {
  return a.MarshalID() == b.MarshalID() && a.MarshalBinary() == b.MarshalBinary();
}

template <class T>
bool DeepEqual(const T& a, const T& b) {
  if constexpr (kind::OwnBinaryForm<T>) {
    return BinaryEqual(a, b);
  } else if constexpr (Record<T>) {
    return FieldsEqual(a, b);
  } else if constexpr (kind::IsSharedPtr<T>::value) {
    if (a == b) return true;
    if (a == nullptr || b == nullptr) return false;
    if constexpr (kind::Interface<T>) {
      return BinaryEqual(*a, *b);
    } else {
      return DeepEqual(*a, *b);
    }
  } else if constexpr (kind::IsOptional<T>::value) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || DeepEqual(*a, *b);
  } else if constexpr (kind::List<T>) {
    using E = typename kind::IsVector<T>::Elem;
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!DeepEqual<E>(a[i], b[i])) return false;
    }
    return true;
  } else if constexpr (kind::MapKind<T>) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (!(ia->first == ib->first) || !DeepEqual(ia->second, ib->second)) return false;
    }
    return true;
  } else {
    // Numbers, enums, texts, byte strings, fixed arrays, times and durations.
    return a == b;
  }
}

template <class T>
constexpr bool HoldsRefs();

template <class F>
constexpr bool FieldHoldsRefs() {
  if constexpr (IsPrivateField<F>::value) {
    return false;
  } else {
    return HoldsRefs<typename F::Member>();
  }
}

template <class Tuple>
struct AnyFieldHoldsRefs;
template <class... F>
struct AnyFieldHoldsRefs<std::tuple<F...>> {
  static constexpr bool value = (FieldHoldsRefs<F>() || ...);
};

// Elements of lists, optionals and maps: a record there counts as holding references
// without looking inside, since a record may hold a list of itself.
template <class E>
constexpr bool ElemHoldsRefs() {
  if constexpr (Record<E> && !kind::OwnBinaryForm<E>) {
    return true;
  } else {
    return HoldsRefs<E>();
  }
}

// True when a plain copy of T can share a shared_ptr target with the original.
template <class T>
constexpr bool HoldsRefs() {
  if constexpr (kind::IsSharedPtr<T>::value) {
    return true;
  } else if constexpr (kind::OwnBinaryForm<T>) {
    return false;
  } else if constexpr (Record<T>) {
    return AnyFieldHoldsRefs<decltype(T::Fields())>::value;
  } else if constexpr (kind::IsOptional<T>::value) {
    return ElemHoldsRefs<typename kind::IsOptional<T>::Elem>();
  } else if constexpr (kind::List<T>) {
    return ElemHoldsRefs<typename kind::IsVector<T>::Elem>();
  } else if constexpr (kind::MapKind<T>) {
    return ElemHoldsRefs<typename kind::IsMap<T>::Value>();
  } else {
    return false;
  }
}

// Gives every reference reachable from v (a fresh copy) a target of its own.
template <class T>
void Unshare(T& v) {
  if constexpr (!HoldsRefs<T>()) {
    return;
  } else if constexpr (kind::Interface<T>) {
    if (v != nullptr) {
      using I = typename kind::IsSharedPtr<T>::Elem;
      v = std::dynamic_pointer_cast<I>(v->CloneValue());
    }
  } else if constexpr (kind::IsSharedPtr<T>::value) {
    if (v != nullptr) {
      using E = std::remove_const_t<typename kind::IsSharedPtr<T>::Elem>;
      auto fresh = std::make_shared<E>(*v);
      Unshare(*fresh);
      v = std::move(fresh);
    }
  } else if constexpr (Record<T>) {
    ForEachField<T>([&](const auto& f) {
      using F = std::remove_cvref_t<decltype(f)>;
      if constexpr (FieldHoldsRefs<F>()) Unshare(f.Get(v));
    });
  } else if constexpr (kind::IsOptional<T>::value) {
    if (v.has_value()) Unshare(*v);
  } else if constexpr (kind::List<T>) {
    for (auto& e : v) Unshare(e);
  } else if constexpr (kind::MapKind<T>) {
    for (auto& [key, val] : v) Unshare(val);
  }
}

}  // namespace record_internal

// Deep equality over the declared fields.
template <Record T>
bool Equal(const T& a, const T& b) {
  return record_internal::DeepEqual(a, b);
}

// A deep copy: no shared_ptr target in common with v.
template <Record T>
T Clone(const T& v) {
  T out = v;
  record_internal::Unshare(out);
  return out;
}

}  // namespace brova
