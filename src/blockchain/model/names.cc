/*
 * Reads text one code point at a time to lower-case it, to trim its ends and to judge whether it
 * can be a registered name. Lower-casing and the test for invisible characters search two constant
 * range tables; the other tests are fixed comparisons. The name check builds on the rest: it
 * decodes the text, compares it with its own lower-cased form, then tests each code point.
 * Changing a table entry changes which names a node accepts.
 */
#include "blockchain/model/names.h"

#include "brova/base/utf8.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "brova/base/format.h"

namespace blockchain {

namespace {

// The pinned Unicode tables of names, generated once from the Unicode 14.0 character
// database, so that every node judges and lower-cases a name alike whatever its system
// libraries know.

// Format characters (general category Cf): {first, last}.
struct CfRange {
  char32_t lo, hi;
};
// Both ends are inclusive. Ranges must stay ascending and disjoint, because Find does a binary
// search and looks at one candidate only.
constexpr CfRange kCf[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

// Simple lower-case mappings: the code points first, first + step, ... up to last map to
// themselves plus delta. U+0130 takes its simple mapping (plain i), as one code point.
struct LowerRange {
  char32_t lo, hi;
  uint32_t step;
  int32_t delta;
};
// Ascending and disjoint for Find, like kCf. A step of 2 covers stretches where upper and lower
// case alternate: in {0x0100, 0x012E, 2, 1} U+0100 maps to U+0101, while U+0101 lies in the range
// but off the step and stays itself. For U+0130 the sum is 304 - 199 = 105, the letter i.
constexpr LowerRange kLower[] = {
    {0x0041, 0x005A, 1, 32},     {0x00C0, 0x00D6, 1, 32},     {0x00D8, 0x00DE, 1, 32},
    {0x0100, 0x012E, 2, 1},      {0x0130, 0x0130, 1, -199},   {0x0132, 0x0136, 2, 1},
    {0x0139, 0x0147, 2, 1},      {0x014A, 0x0176, 2, 1},      {0x0178, 0x0178, 1, -121},
    {0x0179, 0x017D, 2, 1},      {0x0181, 0x0181, 1, 210},    {0x0182, 0x0184, 2, 1},
    {0x0186, 0x0186, 1, 206},    {0x0187, 0x0187, 1, 1},      {0x0189, 0x018A, 1, 205},
    {0x018B, 0x018B, 1, 1},      {0x018E, 0x018E, 1, 79},     {0x018F, 0x018F, 1, 202},
    {0x0190, 0x0190, 1, 203},    {0x0191, 0x0191, 1, 1},      {0x0193, 0x0193, 1, 205},
    {0x0194, 0x0194, 1, 207},    {0x0196, 0x0196, 1, 211},    {0x0197, 0x0197, 1, 209},
    {0x0198, 0x0198, 1, 1},      {0x019C, 0x019C, 1, 211},    {0x019D, 0x019D, 1, 213},
    {0x019F, 0x019F, 1, 214},    {0x01A0, 0x01A4, 2, 1},      {0x01A6, 0x01A6, 1, 218},
    {0x01A7, 0x01A7, 1, 1},      {0x01A9, 0x01A9, 1, 218},    {0x01AC, 0x01AC, 1, 1},
    {0x01AE, 0x01AE, 1, 218},    {0x01AF, 0x01AF, 1, 1},      {0x01B1, 0x01B2, 1, 217},
    {0x01B3, 0x01B5, 2, 1},      {0x01B7, 0x01B7, 1, 219},    {0x01B8, 0x01B8, 1, 1},
    {0x01BC, 0x01BC, 1, 1},      {0x01C4, 0x01C4, 1, 2},      {0x01C5, 0x01C5, 1, 1},
    {0x01C7, 0x01C7, 1, 2},      {0x01C8, 0x01C8, 1, 1},      {0x01CA, 0x01CA, 1, 2},
    {0x01CB, 0x01DB, 2, 1},      {0x01DE, 0x01EE, 2, 1},      {0x01F1, 0x01F1, 1, 2},
    {0x01F2, 0x01F4, 2, 1},      {0x01F6, 0x01F6, 1, -97},    {0x01F7, 0x01F7, 1, -56},
    {0x01F8, 0x021E, 2, 1},      {0x0220, 0x0220, 1, -130},   {0x0222, 0x0232, 2, 1},
    {0x023A, 0x023A, 1, 10795},  {0x023B, 0x023B, 1, 1},      {0x023D, 0x023D, 1, -163},
    {0x023E, 0x023E, 1, 10792},  {0x0241, 0x0241, 1, 1},      {0x0243, 0x0243, 1, -195},
    {0x0244, 0x0244, 1, 69},     {0x0245, 0x0245, 1, 71},     {0x0246, 0x024E, 2, 1},
    {0x0370, 0x0372, 2, 1},      {0x0376, 0x0376, 1, 1},      {0x037F, 0x037F, 1, 116},
    {0x0386, 0x0386, 1, 38},     {0x0388, 0x038A, 1, 37},     {0x038C, 0x038C, 1, 64},
    {0x038E, 0x038F, 1, 63},     {0x0391, 0x03A1, 1, 32},     {0x03A3, 0x03AB, 1, 32},
    {0x03CF, 0x03CF, 1, 8},      {0x03D8, 0x03EE, 2, 1},      {0x03F4, 0x03F4, 1, -60},
    {0x03F7, 0x03F7, 1, 1},      {0x03F9, 0x03F9, 1, -7},     {0x03FA, 0x03FA, 1, 1},
    {0x03FD, 0x03FF, 1, -130},   {0x0400, 0x040F, 1, 80},     {0x0410, 0x042F, 1, 32},
    {0x0460, 0x0480, 2, 1},      {0x048A, 0x04BE, 2, 1},      {0x04C0, 0x04C0, 1, 15},
    {0x04C1, 0x04CD, 2, 1},      {0x04D0, 0x052E, 2, 1},      {0x0531, 0x0556, 1, 48},
    {0x10A0, 0x10C5, 1, 7264},   {0x10C7, 0x10C7, 1, 7264},   {0x10CD, 0x10CD, 1, 7264},
    {0x13A0, 0x13EF, 1, 38864},  {0x13F0, 0x13F5, 1, 8},      {0x1C90, 0x1CBA, 1, -3008},
    {0x1CBD, 0x1CBF, 1, -3008},  {0x1E00, 0x1E94, 2, 1},      {0x1E9E, 0x1E9E, 1, -7615},
    {0x1EA0, 0x1EFE, 2, 1},      {0x1F08, 0x1F0F, 1, -8},     {0x1F18, 0x1F1D, 1, -8},
    {0x1F28, 0x1F2F, 1, -8},     {0x1F38, 0x1F3F, 1, -8},     {0x1F48, 0x1F4D, 1, -8},
    {0x1F59, 0x1F5F, 2, -8},     {0x1F68, 0x1F6F, 1, -8},     {0x1F88, 0x1F8F, 1, -8},
    {0x1F98, 0x1F9F, 1, -8},     {0x1FA8, 0x1FAF, 1, -8},     {0x1FB8, 0x1FB9, 1, -8},
    {0x1FBA, 0x1FBB, 1, -74},    {0x1FBC, 0x1FBC, 1, -9},     {0x1FC8, 0x1FCB, 1, -86},
    {0x1FCC, 0x1FCC, 1, -9},     {0x1FD8, 0x1FD9, 1, -8},     {0x1FDA, 0x1FDB, 1, -100},
    {0x1FE8, 0x1FE9, 1, -8},     {0x1FEA, 0x1FEB, 1, -112},   {0x1FEC, 0x1FEC, 1, -7},
    {0x1FF8, 0x1FF9, 1, -128},   {0x1FFA, 0x1FFB, 1, -126},   {0x1FFC, 0x1FFC, 1, -9},
    {0x2126, 0x2126, 1, -7517},  {0x212A, 0x212A, 1, -8383},  {0x212B, 0x212B, 1, -8262},
    {0x2132, 0x2132, 1, 28},     {0x2160, 0x216F, 1, 16},     {0x2183, 0x2183, 1, 1},
    {0x24B6, 0x24CF, 1, 26},     {0x2C00, 0x2C2F, 1, 48},     {0x2C60, 0x2C60, 1, 1},
    {0x2C62, 0x2C62, 1, -10743}, {0x2C63, 0x2C63, 1, -3814},  {0x2C64, 0x2C64, 1, -10727},
    {0x2C67, 0x2C6B, 2, 1},      {0x2C6D, 0x2C6D, 1, -10780}, {0x2C6E, 0x2C6E, 1, -10749},
    {0x2C6F, 0x2C6F, 1, -10783}, {0x2C70, 0x2C70, 1, -10782}, {0x2C72, 0x2C72, 1, 1},
    {0x2C75, 0x2C75, 1, 1},      {0x2C7E, 0x2C7F, 1, -10815}, {0x2C80, 0x2CE2, 2, 1},
    {0x2CEB, 0x2CED, 2, 1},      {0x2CF2, 0x2CF2, 1, 1},      {0xA640, 0xA66C, 2, 1},
    {0xA680, 0xA69A, 2, 1},      {0xA722, 0xA72E, 2, 1},      {0xA732, 0xA76E, 2, 1},
    {0xA779, 0xA77B, 2, 1},      {0xA77D, 0xA77D, 1, -35332}, {0xA77E, 0xA786, 2, 1},
    {0xA78B, 0xA78B, 1, 1},      {0xA78D, 0xA78D, 1, -42280}, {0xA790, 0xA792, 2, 1},
    {0xA796, 0xA7A8, 2, 1},      {0xA7AA, 0xA7AA, 1, -42308}, {0xA7AB, 0xA7AB, 1, -42319},
    {0xA7AC, 0xA7AC, 1, -42315}, {0xA7AD, 0xA7AD, 1, -42305}, {0xA7AE, 0xA7AE, 1, -42308},
    {0xA7B0, 0xA7B0, 1, -42258}, {0xA7B1, 0xA7B1, 1, -42282}, {0xA7B2, 0xA7B2, 1, -42261},
    {0xA7B3, 0xA7B3, 1, 928},    {0xA7B4, 0xA7C2, 2, 1},      {0xA7C4, 0xA7C4, 1, -48},
    {0xA7C5, 0xA7C5, 1, -42307}, {0xA7C6, 0xA7C6, 1, -35384}, {0xA7C7, 0xA7C9, 2, 1},
    {0xA7D0, 0xA7D0, 1, 1},      {0xA7D6, 0xA7D8, 2, 1},      {0xA7F5, 0xA7F5, 1, 1},
    {0xFF21, 0xFF3A, 1, 32},     {0x10400, 0x10427, 1, 40},   {0x104B0, 0x104D3, 1, 40},
    {0x10570, 0x1057A, 1, 39},   {0x1057C, 0x1058A, 1, 39},   {0x1058C, 0x10592, 1, 39},
    {0x10594, 0x10595, 1, 39},   {0x10C80, 0x10CB2, 1, 64},   {0x118A0, 0x118BF, 1, 32},
    {0x16E40, 0x16E5F, 1, 32},   {0x1E900, 0x1E921, 1, 34},
};

// The only range that can hold r is the last one whose lo is not above it. In kCf, 0x0603 steps
// back from 0x061C to 0x0600-0x0605 and hits; 0x0610 steps back to the same range but exceeds its
// hi, so the result is null.
template <class Range, size_t N>
const Range* Find(const Range (&table)[N], char32_t r) {
  const Range* it = std::upper_bound(std::begin(table), std::end(table), r,
                                     [](char32_t v, const Range& x) { return v < x.lo; });
  // r lies below the first range, and stepping back would leave the array.
  if (it == std::begin(table)) return nullptr;
  --it;
  return r <= it->hi ? it : nullptr;
}

bool IsFormatChar(char32_t r) { return Find(kCf, r) != nullptr; }


// U+FEFF falls here and in kCf too; NameErr asks IsFormatChar first and so reports it as
// invisible.
bool IsDisplayForm(char32_t r) {
  return (r >= 0xFB00 && r <= 0xFDFF) || (r >= 0xFE70 && r <= 0xFEFF) ||
         (r >= 0xFF00 && r <= 0xFFEF);
}

bool IsLatin1Control(char32_t r) { return r < 0x20 || (r >= 0x7F && r < 0xA0); }

}  // namespace

char32_t NameLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  const LowerRange* x = Find(kLower, r);
  if (x == nullptr || (r - x->lo) % x->step != 0) return r;
  // The sum is signed because many deltas are negative: U+1E9E gives 7838 - 7615 = 223, which is
  // U+00DF.
  return static_cast<char32_t>(static_cast<int64_t>(r) + x->delta);
}

std::string NameLower(std::string_view text) {
  std::string out;
  // Only an estimate: U+0130 shrinks from two bytes to one, U+023A grows from two to three
  // (U+2C65).
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const brova::utf8::Decoded d = brova::utf8::Decode(text, i);
    if (d.Invalid()) {
      // Advances by a single byte, so a valid sequence right after a bad byte is still
      // lower-cased.
      out.push_back(text[i++]);
      continue;
    }
    brova::utf8::Append(out, NameLowerRune(d.rune));
    i += d.size;
  }
  return out;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The result is a view into s and lives no longer than the text behind it. When all of s is white
// space, the first loop leaves start at s.size(), the second does not run and the view is empty.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    const brova::utf8::Decoded d = brova::utf8::Decode(s, start);
    if (d.Invalid() || !IsSpace(d.rune)) break;
    start += d.size;
  }
  size_t end = s.size();
  // Continuation bytes are walked over to reach a lead byte, which is then decoded forwards. For
  // "a" followed by E3 80 80 (U+3000), end is 4, b goes 3, 2, 1, and end becomes 1.
  while (end > start) {
    // Step back to the start of the last sequence.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    const brova::utf8::Decoded d = brova::utf8::Decode(s, b);
    // The sequence must reach exactly to end. For a space followed by a stray 0x80, b lands on the
    // space, whose one byte stops short of end; without this test the stray byte would be trimmed
    // too.
    if (d.Invalid() || b + d.size != end || !IsSpace(d.rune)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

// The order of the tests decides which reason a text with several faults gets. Once the decoding
// loop is done, the text is known to be valid UTF-8.
std::string NameErr(std::string_view name) {
  if (name.empty()) return "an empty name";
  std::vector<char32_t> runes;
  for (size_t i = 0; i < name.size();) {
    const brova::utf8::Decoded d = brova::utf8::Decode(name, i);
    if (d.Invalid()) return "not UTF-8 text";
    runes.push_back(d.rune);
    i += d.size;
  }
  // Code points are counted, so a letter with a separate combining accent takes two of the 32.
  const size_t chars = runes.size();
  if (chars > kNameMaxChars) {
    return brova::Sprintf("%d characters: a name has at most %d", chars, kNameMaxChars);
  }
  if (name.size() > kNameMaxBytes) {
    return brova::Sprintf("%d bytes: a name has at most %d", name.size(), kNameMaxBytes);
  }
  // An accepted name equals its own NameLower, so a query passed through NameLower can be compared
  // with it byte for byte. Fullwidth U+FF21 stops here because the table maps it; its small form
  // U+FF41 gets as far as the display-form test.
  if (NameLower(name) != name) return "not lower case";
  for (char32_t r : runes) {
    if (IsSpace(r) || IsLatin1Control(r)) return "no spaces or control characters";
    // The zero-width non-joiner and joiner are let through although kCf lists them, as spelling in
    // some scripts depends on them.
    if (IsFormatChar(r) && r != 0x200C && r != 0x200D) {
      return brova::Sprintf("an invisible character U+%04X", static_cast<uint32_t>(r));
    }
    if (IsDisplayForm(r)) {
      return brova::Sprintf("a display form U+%04X: type the plain letter",
                            static_cast<uint32_t>(r));
    }
  }
  return {};
}

}  // namespace blockchain
