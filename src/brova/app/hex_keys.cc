#include "brova/app/hex_keys.h"

#include "brova/ed25519.h"
#include "brova/format.h"

namespace brova::app {
namespace {

int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string ToHex(const BinaryMarshaler& value) { return Sprintf("%x", value.MarshalBinary()); }

Result<Bytes> FromHex(std::string_view text) {
  if (text.size() % 2 != 0) return Fail(Error::New("encoding/hex: odd length hex string"));
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = Digit(text[2 * i]), lo = Digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      const char bad = hi < 0 ? text[2 * i] : text[2 * i + 1];
      return Fail(Errorf("encoding/hex: invalid byte: %q", std::string(1, bad)));
    }
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

Result<std::shared_ptr<Point>> ReadHexPoint(const Suite& suite, std::string_view text) {
  Result<Bytes> raw = FromHex(text);
  if (!raw) return Fail(raw.error());
  std::shared_ptr<Point> p = suite.NewPoint();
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
