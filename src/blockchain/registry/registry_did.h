// DIDs as the node registry and its indexes key them.
//
// Every DID that enters as data (a row, a typed address, a named-call input) is brought to
// its canonical text before it becomes a leaf coordinate or a map key, so that a DID written
// in capitals finds the same row as its lower-case twin. Only the text is fixed here; whether
// it reads as a public key is checked where rows are accepted, since a point check on every
// read would cost a hundred times the read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace blockchain {

// A DID's characters.
inline constexpr size_t kDIDChars = 256;

// The canonical text of a DID: a text whose first 256 characters are hexadecimal digits
// (either case) becomes those 256 characters in lower case, as the canonical form of a public
// key; a shorter all-hexadecimal text is lower-cased; any other text is kept as it is.
std::string RegistryDID(std::string_view did);

// A DID as the in-memory indexes hold it: a lower-case hexadecimal text of even length up to
// 256 characters in half as many bytes, kept in place (no allocation of its own), any other
// text as it is. A hundred thousand DIDs are held and scanned at once, so their size and
// their place in memory count; the text is rebuilt only where it is shown.
class DidKey {
 public:
  DidKey() = default;
  explicit DidKey(std::string_view did);

  std::string Text() const;
  // Characters of the text.
  size_t size() const { return packed_ ? chars_ : text_.size(); }
  // The character at i < size().
  char At(size_t i) const {
    if (!packed_) return text_[i];
    const uint8_t byte = digits_[i / 2];
    return kHexDigits[i % 2 == 0 ? byte >> 4 : byte & 0x0F];
  }
  bool HasPrefix(std::string_view text) const;
  bool HasSuffix(std::string_view text) const;
  // How many leading (trailing) characters the text shares with `text`.
  size_t CommonPrefix(std::string_view text) const;
  size_t CommonSuffix(std::string_view text) const;

  friend bool operator==(const DidKey& a, const DidKey& b);
  // The order of the texts.
  friend bool operator<(const DidKey& a, const DidKey& b);
  size_t Hash() const;

 private:
  static constexpr char kHexDigits[] = "0123456789abcdef";

  std::array<uint8_t, kDIDChars / 2> digits_{};  // two per byte, high nibble first
  uint16_t chars_ = 0;                           // digits held, when packed_
  bool packed_ = false;
  std::string text_;  // the text itself, when not packed_
};

struct DidKeyHash {
  size_t operator()(const DidKey& k) const { return k.Hash(); }
};

}  // namespace blockchain
