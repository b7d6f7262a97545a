/*
 * Supplies the JSON codec's templates with float parsing, key comparison, readable type names and
 * error texts. The errors read the key path and record name that decoding keeps in DecodeState, so
 * they must be built before the failing key is popped.
 */
#include "brova/base/json.h"

#include <cxxabi.h>

#include <cstdlib>

#include "brova/base/format.h"

namespace brova::json::detail {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The decimal exponent of the leading digit of a number literal (2 for "123.4", -3 for
// "0.001", 0 for zero); saturates instead of overflowing.
int64_t LeadingExponent(std::string_view lit) {
  size_t i = 0;
  if (i < lit.size() && lit[i] == '-') ++i;
  // Over the digits with the point removed: where the first non-zero one is, and how many
  // stand before the point.
  int64_t index = 0, first_nonzero = -1, int_len = -1;
  for (; i < lit.size(); ++i) {
    const char c = lit[i];
    if (c == '.') {
      int_len = index;
      continue;
    }
    if (c < '0' || c > '9') break;
    if (first_nonzero < 0 && c != '0') first_nonzero = index;
    ++index;
  }
  if (int_len < 0) int_len = index;
  if (first_nonzero < 0) return 0;
  // For 0.05e3 the point follows 1 digit and the first non-zero digit has index 2, so lead is -2;
  // adding the exponent 3 gives 1, as for 50.
  const int64_t lead = int_len - 1 - first_nonzero;
  int64_t exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
    for (; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i) {
      // Growth stops below 10^10, well inside int64_t, while the loop still consumes the remaining
      // digits.
      if (exp < 1'000'000'000) exp = exp * 10 + (lit[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return lead + exp;
}

template <class F>
bool ParseFloatAs(std::string_view lit, F& out) {
  F v{};
  const char* end = lit.data() + lit.size();
  const auto [p, ec] = std::from_chars(lit.data(), end, v, std::chars_format::general);
  if (p != end) return false;
  // from_chars gives this one code for both ends of the range and leaves v unset, so the literal
  // decides: 1e400 fails, 1e-400 becomes zero.
  if (ec == std::errc::result_out_of_range) {
    // Too small to hold reads as zero (as strconv does); too large does not fit.
    if (LeadingExponent(lit) >= 0) return false;
    out = !lit.empty() && lit[0] == '-' ? -F(0) : F(0);
    return true;
  }
  if (ec != std::errc{}) return false;
  out = v;
  return true;
}

}  // namespace

std::string Demangle(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates with malloc, hence std::free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name != nullptr ? std::string(name.get()) : std::string(type.name());
}

// DecodeRecord tries a key with fold off across the fields before turning it on, so an exact match
// wins over an earlier field differing only in case.
bool KeyMatch(std::string_view declared, std::string_view key, bool fold) {
  if (!fold) return declared == key;
  if (declared.size() != key.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (Lower(declared[i]) != Lower(key[i])) return false;
  }
  return true;
}

bool ParseFloat(std::string_view literal, double& out) { return ParseFloatAs(literal, out); }
bool ParseFloat(std::string_view literal, float& out) { return ParseFloatAs(literal, out); }

std::string DecodeState::Where() const {
  if (path_.empty()) return "value";
  // record_ is the innermost record while path_ starts at the outermost key: field n of a B held
  // in field a of an A reads "field B.a.n".
  std::string out = "field ";
  out += record_;
  for (std::string_view key : path_) {
    out += '.';
    out += key;
  }
  return out;
}

Error DecodeState::Mismatch(std::string_view found, const std::string& type) const {
  return Error::New(Sprintf("json: cannot unmarshal %s into %s of type %s", found, Where(), type));
}

Error DecodeState::Failed(const Error& cause) const {
  return Errorf("json: decoding %s: %w", Where(), cause);
}

}  // namespace brova::json::detail
