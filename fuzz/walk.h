// Walk(v, fn): calls fn on v and on every value inside it, through records, references,
// optionals, lists and maps, so that a harness can bring two records to one form before it
// compares them. A reference's target is copied first: it may be shared or const.
#pragma once

#include <memory>
#include <type_traits>

#include "brova/base/fields.h"
#include "brova/base/kinds.h"

namespace vimo_fuzz {

template <class T, class Fn>
void Walk(T& v, Fn& fn) {
  namespace kind = brova::kind;
  fn(v);
  if constexpr (kind::Interface<T>) {
    // A group value: its binary form is all there is.
  } else if constexpr (kind::RecordRef<T>) {
    if (v) {
      auto copy = std::make_shared<std::remove_const_t<typename T::element_type>>(*v);
      Walk(*copy, fn);
      v = std::move(copy);
    }
  } else if constexpr (kind::IsOptional<T>::value) {
    if (v) Walk(*v, fn);
  } else if constexpr (kind::List<T>) {
    if constexpr (!std::is_same_v<typename T::value_type, bool>) {
      for (auto& e : v) Walk(e, fn);
    }
  } else if constexpr (kind::MapKind<T>) {
    for (auto& [key, value] : v) Walk(value, fn);
  } else if constexpr (brova::Record<T> && !kind::OwnBinaryForm<T>) {
    brova::ForEachField<T>([&](const auto& f) {
      using F = std::remove_cvref_t<decltype(f)>;
      if constexpr (!brova::IsPrivateField<F>::value) Walk(f.Get(v), fn);
    });
  }
}

}  // namespace vimo_fuzz
