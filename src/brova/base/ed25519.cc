/*
 * Implements the Ed25519 scalars, points and suite on top of libsodium. Values are kept as their
 * byte encodings, so marshalling is a plain copy and arithmetic hands the bytes straight to the
 * library. Bytes from outside enter through UnmarshalBinary, which accepts one encoding per value,
 * or through FromWide, which reduces them. Points computed here go through Make, which skips the
 * check because its input is already known to be good.
 */
#include "brova/base/ed25519.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "brova/base/hex.h"

namespace brova {
namespace {

// A point is encoded as its y coordinate in little-endian order with the sign of x in the top bit.
// The neutral element (0, 1) is therefore a 1 followed by zeros.
constexpr Ed25519Point::Raw kIdentity = {1};

void EnsureSodium() {
  // Runs once, even with several threads. sodium_init returns 1 when the library was already
  // started, hence the test for >= 0 rather than == 0.
  static const bool ready = sodium_init() >= 0;
  // libsodium refuses to start only when it has no randomness; nothing is safe then.
  if (!ready) std::abort();
}

// Mixing values of two suites is a programming error, not bad input.
const Ed25519Scalar& AsEd(const Scalar& s) {
  const auto* e = dynamic_cast<const Ed25519Scalar*>(&s);
  if (e == nullptr) throw std::invalid_argument("Ed25519: scalar of another suite");
  return *e;
}
const Ed25519Point& AsEd(const Point& p) {
  const auto* e = dynamic_cast<const Ed25519Point*>(&p);
  if (e == nullptr) throw std::invalid_argument("Ed25519: point of another suite");
  return *e;
}

// For a reduced scalar, all zero bytes is the only form of zero; the unreduced group order would
// not be recognized.
bool IsZeroRaw(const Ed25519Scalar::Raw& v) {
  return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; });
}

class Ed25519SuiteImpl final : public Suite {
 public:
  std::string_view Name() const override { return kEd25519SuiteName; }
  std::shared_ptr<Point> NullPoint() const override { return std::make_shared<Ed25519Point>(); }
  std::shared_ptr<Point> BasePoint() const override { return Ed25519Point::Base(); }
  std::shared_ptr<Scalar> ZeroScalar() const override { return std::make_shared<Ed25519Scalar>(); }
  std::shared_ptr<Scalar> RandomScalar() const override { return Ed25519Scalar::Random(); }
};

}  // namespace

// ---- Scalar ---------------------------------------------------------------------------------

std::shared_ptr<Ed25519Scalar> Ed25519Scalar::FromWide(ByteView little_endian) {
  unsigned char wide[crypto_core_ed25519_NONREDUCEDSCALARBYTES] = {};
  // Shorter input is padded with zeros at the high end, which leaves a little-endian number
  // unchanged: the single byte 5 gives the scalar 5. Bytes beyond the 64 of the buffer are
  // ignored.
  std::copy_n(little_endian.begin(), std::min(little_endian.size(), sizeof wide), wide);
  Raw out;
  crypto_core_ed25519_scalar_reduce(out.data(), wide);
  return std::make_shared<Ed25519Scalar>(out);
}

std::shared_ptr<Ed25519Scalar> Ed25519Scalar::Random() {
  EnsureSodium();
  Raw out;
  // libsodium draws a value strictly between 0 and the group order, so neither a reduction nor a
  // zero check follows.
  crypto_core_ed25519_scalar_random(out.data());
  return std::make_shared<Ed25519Scalar>(out);
}

bool Ed25519Scalar::Equal(const Scalar& other) const {
  const auto* e = dynamic_cast<const Ed25519Scalar*>(&other);
  // sodium_memcmp takes the same time wherever the bytes differ, which matters for private
  // scalars. Comparing bytes is enough because a reduced value has a single encoding.
  return e != nullptr && sodium_memcmp(v_.data(), e->v_.data(), kSize) == 0;
}

bool Ed25519Scalar::IsZero() const { return IsZeroRaw(v_); }

std::shared_ptr<Scalar> Ed25519Scalar::Add(const Scalar& other) const {
  Raw out;
  crypto_core_ed25519_scalar_add(out.data(), v_.data(), AsEd(other).v_.data());
  return std::make_shared<Ed25519Scalar>(out);
}

std::shared_ptr<Scalar> Ed25519Scalar::Sub(const Scalar& other) const {
  Raw out;
  // Works modulo the group order L, so the result never goes negative: 3 - 5 gives L - 2.
  crypto_core_ed25519_scalar_sub(out.data(), v_.data(), AsEd(other).v_.data());
  return std::make_shared<Ed25519Scalar>(out);
}

std::shared_ptr<Scalar> Ed25519Scalar::Mul(const Scalar& other) const {
  Raw out;
  crypto_core_ed25519_scalar_mul(out.data(), v_.data(), AsEd(other).v_.data());
  return std::make_shared<Ed25519Scalar>(out);
}

std::shared_ptr<Scalar> Ed25519Scalar::Neg() const {
  Raw out;
  crypto_core_ed25519_scalar_negate(out.data(), v_.data());
  return std::make_shared<Ed25519Scalar>(out);
}

Bytes Ed25519Scalar::MarshalBinary() const { return Bytes(v_.begin(), v_.end()); }

Error Ed25519Scalar::UnmarshalBinary(ByteView data) {
  if (data.size() != kSize) return Error::New("Ed25519 scalar: wrong size buffer");
  // The reduction reads 64 bytes, so the input is widened with zeros first. A value at or above L
  // changes when reduced (L itself becomes 0) and then fails the comparison with the input.
  unsigned char wide[crypto_core_ed25519_NONREDUCEDSCALARBYTES] = {};
  std::copy(data.begin(), data.end(), wide);
  Raw reduced;
  crypto_core_ed25519_scalar_reduce(reduced.data(), wide);
  if (!std::equal(reduced.begin(), reduced.end(), data.begin())) {
    return Error::New("Ed25519 scalar: not reduced");
  }
  // Reached only after both checks, so an error leaves the scalar unchanged.
  v_ = reduced;
  return {};
}

std::string Ed25519Scalar::String() const { return HexEncode(ByteView(v_.data(), kSize)); }

std::shared_ptr<BinaryMarshaler> Ed25519Scalar::CloneValue() const {
  return std::make_shared<Ed25519Scalar>(v_);
}

// ---- Point ----------------------------------------------------------------------------------

Ed25519Point::Ed25519Point() : v_(kIdentity) {}

// The Unchecked tag marks a construction without validation. Pass only bytes that libsodium
// produced or that another point already holds; outside data belongs in UnmarshalBinary.
std::shared_ptr<Ed25519Point> Ed25519Point::Make(const Raw& v) {
  return std::make_shared<Ed25519Point>(Unchecked(), v);
}

std::shared_ptr<Ed25519Point> Ed25519Point::Base() {
  // Computes 1 times the base point once and keeps the encoding. It has to be the noclamp variant:
  // clamping clears the low three bits and sets bit 254, which would turn the scalar 1 into 2^254.
  static const Raw base = [] {
    Raw one{1};
    Raw out;
    crypto_scalarmult_ed25519_base_noclamp(out.data(), one.data());
    return out;
  }();
  return Make(base);
}

bool Ed25519Point::Equal(const Point& other) const {
  const auto* e = dynamic_cast<const Ed25519Point*>(&other);
  // Comparing encodings is comparing points, as each accepted point has just one.
  return e != nullptr && v_ == e->v_;
}

bool Ed25519Point::IsNull() const { return v_ == kIdentity; }

std::shared_ptr<Point> Ed25519Point::Add(const Point& other) const {
  Raw out;
  // Both operands are checked encodings, so libsodium accepts them.
  if (crypto_core_ed25519_add(out.data(), v_.data(), AsEd(other).v_.data()) != 0) std::abort();
  return Make(out);
}

std::shared_ptr<Point> Ed25519Point::Neg() const {
  Raw out;
  // Negates by subtracting from the neutral element, which this libsodium call accepts as an
  // operand, unlike the multiplication in Mul. A failure would mean that v_ is not a valid
  // encoding, hence the abort.
  if (crypto_core_ed25519_sub(out.data(), kIdentity.data(), v_.data()) != 0) std::abort();
  return Make(out);
}

std::shared_ptr<Point> Ed25519Point::Mul(const Scalar& s) const {
  // Cast before the shortcut below, so a scalar of another suite throws even when this point is
  // neutral.
  const Ed25519Scalar& k = AsEd(s);
  // libsodium refuses the neutral element as input and as result; both give it here.
  if (IsNull() || k.IsZero()) return std::make_shared<Ed25519Point>();
  Raw out;
  // Uses k exactly as given. Clamping would alter it, and aP + bP would no longer equal (a + b)P.
  if (crypto_scalarmult_ed25519_noclamp(out.data(), k.raw().data(), v_.data()) != 0) {
    return std::make_shared<Ed25519Point>();
  }
  return Make(out);
}

Bytes Ed25519Point::MarshalBinary() const { return Bytes(v_.begin(), v_.end()); }

Error Ed25519Point::UnmarshalBinary(ByteView data) {
  if (data.size() != kSize) return Error::New("Ed25519 point: wrong size buffer");
  Raw v;
  std::copy(data.begin(), data.end(), v.begin());
  // The neutral element is let through by hand because libsodium's check refuses points of small
  // order. That check also demands a canonical encoding, a point on the curve and membership in
  // the prime-order subgroup.
  if (v != kIdentity && crypto_core_ed25519_is_valid_point(v.data()) != 1) {
    return Error::New("Ed25519 point: invalid point");
  }
  v_ = v;
  return {};
}

std::string Ed25519Point::String() const { return HexEncode(ByteView(v_.data(), kSize)); }

std::shared_ptr<BinaryMarshaler> Ed25519Point::CloneValue() const {
  // No new check is needed, as the bytes come from an existing point.
  return Make(v_);
}

std::shared_ptr<const Suite> Ed25519Suite() {
  // One suite object is shared by all callers; it has no state of its own.
  static const std::shared_ptr<const Suite> suite = std::make_shared<Ed25519SuiteImpl>();
  return suite;
}

}  // namespace brova
