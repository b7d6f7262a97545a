/*
 * Judges whether a text may serve as a registered name and words the replies for queries that
 * match no node or several. NameErr runs its checks in a fixed order and returns at the first that
 * fails, so later checks may rely on earlier ones. MatchErr and NoMatch trim and lower-case the
 * query, then choose their wording by whether it could be a DID.
 */
#include "blockchain/names.h"

#include "blockchain/hooks.h"
#include "blockchain/unicode_text.h"
#include "brova/format.h"

namespace blockchain {

namespace {

// Unicode's format characters (general category Cf).
bool IsFormatChar(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kCf[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const Range& x : kCf) {
    if (r >= x.lo && r <= x.hi) return true;
  }
  return false;
}

bool IsDisplayForm(char32_t r) {
  return (r >= 0xFB00 && r <= 0xFDFF) || (r >= 0xFE70 && r <= 0xFEFF) ||
         (r >= 0xFF00 && r <= 0xFFEF);
}

// Covers 0x00-0x1F, 0x7F and 0x80-0x9F; U+00A0 just above is left to IsSpace.
bool IsLatin1Control(char32_t r) { return r < 0x20 || (r >= 0x7F && r < 0xA0); }

// Characters of a DID or its short form: a query made only of them reads as a DID.
bool LooksLikeDID(std::string_view q) {
  // An empty query passes as well, since it has no character outside the set.
  return q.find_first_not_of("0123456789abcdef_") == std::string_view::npos;
}

std::string Query(std::string_view query) { return ToLower(TrimSpace(query)); }

}  // namespace

std::string NameErr(std::string_view name) {
  if (name.empty()) return "an empty name";
  // Must come before the loops below: they advance by DecodeUTF8's result, and on invalid bytes
  // its 0 would keep them in place for ever.
  if (!ValidUTF8(name)) return "not UTF-8 text";
  size_t chars = 0;
  char32_t r;
  for (size_t i = 0; i < name.size(); i += DecodeUTF8(name, i, r)) ++chars;
  if (chars > kNameMaxChars) {
    return brova::Sprintf("%d characters: a name has at most %d", chars, kNameMaxChars);
  }
  if (name.size() > kNameMaxBytes) {
    return brova::Sprintf("%d bytes: a name has at most %d", name.size(), kNameMaxBytes);
  }
  if (ToLower(name) != name) return "not lower case";
  for (size_t i = 0; i < name.size();) {
    i += DecodeUTF8(name, i, r);
    if (IsSpace(r) || IsLatin1Control(r)) return "no spaces or control characters";
    // U+200C and U+200D lie in the table's range 200B-200F but are let through. U+FEFF is both in
    // the table and in the display range, so this earlier test decides its text.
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

std::string MatchErr(std::string_view query, const std::vector<std::string>& matches) {
  const std::string q = Query(query);
  if (LooksLikeDID(q)) {
    if (auto owner = NameOwner(q)) {
      return brova::Sprintf(
          "%s is the name of %s and starts other DIDs too: type more of the DID, or pick", q,
          ShortestUnique(*owner));
    }
  }
  return brova::Sprintf("%s matches %d nodes", q, matches.size());
}

std::string NoMatch(std::string_view query) {
  const std::string q = Query(query);
  if (LooksLikeDID(q)) return "no registered node " + q;
  return "no registered name " + q;
}

}  // namespace blockchain
