// A borrowed run of bytes: the keys, values and bucket names handed to the store. Built
// implicitly from byte containers (Bytes, fixed arrays, spans) and from texts, so that
// callers pass either without converting.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string_view>

namespace kv {

using ByteView = std::span<const uint8_t>;

class Slice {
 public:
  Slice() = default;
  template <class T>
    requires std::convertible_to<const T&, ByteView>
  Slice(const T& bytes) : view_(ByteView(bytes)) {}  // NOLINT: implicit on purpose
  template <class T>
    requires(!std::convertible_to<const T&, ByteView> &&
             std::convertible_to<const T&, std::string_view>)
  Slice(const T& text) {  // NOLINT: implicit on purpose
    std::string_view s(text);
    view_ = ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }

  ByteView bytes() const { return view_; }
  const uint8_t* data() const { return view_.data(); }
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }

 private:
  ByteView view_;
};

}  // namespace kv
