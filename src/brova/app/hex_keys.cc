/*
 * Converts keys between their binary form and hex text, and finds key groups by name. The readers
 * decode the hex first and then let a fresh point or scalar of the given suite accept or refuse
 * the bytes.
 */
#include "brova/app/hex_keys.h"

#include "brova/base/ed25519.h"
#include "brova/base/format.h"
#include "brova/base/hex.h"

namespace brova::app {
std::string ToHex(const BinaryMarshaler& value) { return Sprintf("%x", value.MarshalBinary()); }

Result<Bytes> FromHex(std::string_view text) { return HexDecode(text); }

Result<std::shared_ptr<Point>> ReadHexPoint(const Suite& suite, std::string_view text) {
  Result<Bytes> raw = FromHex(text);
  if (!raw) return Fail(raw.error());
  std::shared_ptr<Point> p = suite.NewPoint();
  // UnmarshalBinary fills the new point in place; on an error the point is dropped and only the
  // error reaches the caller.
  if (Error err = p->UnmarshalBinary(*raw)) return Fail(err);
  return p;
}

Result<std::shared_ptr<Scalar>> ReadHexScalar(const Suite& suite, std::string_view text) {
  Result<Bytes> raw = FromHex(text);
  if (!raw) return Fail(raw.error());
  std::shared_ptr<Scalar> s = suite.NewScalar();
  if (Error err = s->UnmarshalBinary(*raw)) return Fail(err);
  return s;
}

Result<std::shared_ptr<const Suite>> FindSuite(std::string_view name) {
  if (name.empty()) name = kEd25519SuiteName;
  std::shared_ptr<const Suite> suite = SuiteByName(name);
  if (suite == nullptr) {
    return Fail(Errorf("key group lookup: %w", Errorf("no key group named %q", name)));
  }
  return suite;
}

}  // namespace brova::app
