/*
 * Turns DID texts into one canonical spelling and holds them as compact keys that compare, order
 * and hash like their texts. RegistryDID folds case; DidKey's constructor does not, so a text with
 * capitals stays an unpacked string. The constructor alone picks the form from the text, and the
 * comparisons and Hash rely on that.
 */
#include "blockchain/registry/registry_did.h"

#include <algorithm>

namespace blockchain {

namespace {

constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kDigits[] = "0123456789abcdef";

// What a character is to a DID: a canonical digit (0), an upper-case hexadecimal digit, or
// no hexadecimal digit at all.
constexpr uint8_t kUpperHex = 1;
constexpr uint8_t kNotHex = 2;
// Classes are bit flags, so OR-ing them over a text tells in one value whether any capital or any
// foreign character occurred.
constexpr std::array<uint8_t, 256> kDigitClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    t[c] = (ch >= 'A' && ch <= 'F') ? kUpperHex : HexValue(ch) < 0 ? kNotHex : 0;
  }
  return t;
}();

}  // namespace

std::string RegistryDID(std::string_view did) {
  std::string_view head = did.substr(0, kDIDChars);
  // Most DIDs arrive canonical already (the ledger asks for every wallet it books many times
  // over): one pass over a table, without branches, tells so, and the copy is the answer.
  uint8_t seen = 0;
  for (char c : head) seen |= kDigitClass[static_cast<unsigned char>(c)];
  // The foreign-character test comes first because it outranks capitals: "Ag" yields 3 and stays
  // "Ag". The whole input is returned here, not just the first 256 characters.
  if (seen & kNotHex) return std::string(did);
  if (seen == 0) return std::string(head);
  std::string out;
  out.reserve(head.size());
  // HexValue cannot give -1 here, as texts with other characters have already returned.
  for (char c : head) out.push_back(kDigits[HexValue(c)]);
  return out;
}

// Packs two digits per byte, so "a1" becomes the single byte 0xA1 with chars_ 2. Empty,
// odd-length, overlong or capitalised texts go to text_ unchanged, which lets Text() give back
// exactly what came in.
DidKey::DidKey(std::string_view did) {
  bool hex = !did.empty() && did.size() % 2 == 0 && did.size() <= kDIDChars;
  for (size_t i = 0; hex && i < did.size(); ++i) {
    const char c = did[i];
    hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  }
  if (!hex) {
    text_.assign(did);
    return;
  }
  packed_ = true;
  chars_ = static_cast<uint16_t>(did.size());
  for (size_t i = 0; i < did.size(); i += 2) {
    digits_[i / 2] = static_cast<uint8_t>(HexValue(did[i]) << 4 | HexValue(did[i + 1]));
  }
}

std::string DidKey::Text() const {
  if (!packed_) return text_;
  std::string out(chars_, '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = At(i);
  return out;
}

bool DidKey::HasPrefix(std::string_view text) const {
  if (text.size() > size()) return false;
  if (!packed_) return std::string_view(text_).starts_with(text);
  for (size_t i = 0; i < text.size(); ++i) {
    if (At(i) != text[i]) return false;
  }
  return true;
}

bool DidKey::HasSuffix(std::string_view text) const {
  const size_t n = size();
  if (text.size() > n) return false;
  if (!packed_) return std::string_view(text_).ends_with(text);
  // The size check above keeps this subtraction from wrapping below zero.
  const size_t from = n - text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    if (At(from + i) != text[i]) return false;
  }
  return true;
}

size_t DidKey::CommonPrefix(std::string_view text) const {
  const size_t n = std::min(size(), text.size());
  size_t i = 0;
  while (i < n && At(i) == text[i]) ++i;
  return i;
}

size_t DidKey::CommonSuffix(std::string_view text) const {
  const size_t own = size();
  // Bounding by the shorter text keeps both backward indexes in range; "12ab" against "cdab" gives
  // 2.
  const size_t n = std::min(own, text.size());
  size_t i = 0;
  while (i < n && At(own - 1 - i) == text[text.size() - 1 - i]) ++i;
  return i;
}

bool operator==(const DidKey& a, const DidKey& b) {
  // The form depends only on the text, so keys of different form can never hold equal texts.
  if (a.packed_ != b.packed_) return false;
  if (!a.packed_) return a.text_ == b.text_;
  return a.chars_ == b.chars_ &&
         std::equal(a.digits_.begin(), a.digits_.begin() + a.chars_ / 2, b.digits_.begin());
}

bool operator<(const DidKey& a, const DidKey& b) {
  // Packed digits keep the order of their texts byte by byte.
  if (a.packed_ && b.packed_) {
    // Both lengths are even, so a shorter text that is a prefix ends on a byte boundary and sorts
    // first: "ab" before "ab01".
    return std::lexicographical_compare(a.digits_.begin(), a.digits_.begin() + a.chars_ / 2,
                                        b.digits_.begin(), b.digits_.begin() + b.chars_ / 2);
  }
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Unsigned comparison matches the packed branch and std::string, putting bytes above 0x7F
    // after ASCII.
    const auto x = static_cast<unsigned char>(a.At(i));
    const auto y = static_cast<unsigned char>(b.At(i));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// Equal keys share a form and so a hash. A packed key hashes its bytes, not its characters, so
// hashing the plain text does not give the same value.
size_t DidKey::Hash() const {
  if (!packed_) return std::hash<std::string_view>()(text_);
  const std::string_view bytes(reinterpret_cast<const char*>(digits_.data()), chars_ / 2);
  return std::hash<std::string_view>()(bytes);
}

}  // namespace blockchain
