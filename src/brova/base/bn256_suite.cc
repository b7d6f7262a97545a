/*
 * Wraps raw bn256 library values in objects that the framework can handle through its Scalar and
 * Point interfaces. An operation first casts its operand to the concrete class, then computes on
 * the raw values and returns a new object. Only UnmarshalBinary changes an existing object, and
 * only after the input has been accepted. One scalar class serves all three groups, while the
 * suite's own factories hand out G2 points. RegisterBn256Kinds ties each kind tag to a constructor
 * of a blank value that decoding can then fill.
 */
#include "brova/base/bn256_suite.h"

#include <algorithm>
#include <stdexcept>

#include "brova/base/hex.h"
#include "brova/base/kind_registry.h"

namespace brova {
namespace {

// Values of different groups (or of another suite) never meet in sound code; mixing them is
// a programming error, not bad input.
template <class T, class Base>
const T& As(const Base& v, const char* what) {
  // The pointer form of dynamic_cast yields null on a mismatch, which lets the error name what was
  // mixed: adding a G2 point to a G1 point throws "bn256: point of another group".
  const T* t = dynamic_cast<const T*>(&v);
  if (t == nullptr) throw std::invalid_argument(std::string("bn256: ") + what + " of another group");
  return *t;
}

// Refers into s rather than to a copy, so the result must not outlive s.
const bn256::Scalar& ScalarOf(const Scalar& s) { return As<Bn256Scalar>(s, "scalar").value(); }

}  // namespace

// Scalars.

bool Bn256Scalar::Equal(const Scalar& other) const {
  // Unlike the arithmetic, a comparison with a foreign scalar does not throw; it is simply
  // unequal.
  const auto* o = dynamic_cast<const Bn256Scalar*>(&other);
  return o != nullptr && o->v_ == v_;
}

std::shared_ptr<Scalar> Bn256Scalar::Add(const Scalar& other) const {
  return std::make_shared<Bn256Scalar>(v_ + ScalarOf(other));
}

std::shared_ptr<Scalar> Bn256Scalar::Sub(const Scalar& other) const {
  return std::make_shared<Bn256Scalar>(v_ - ScalarOf(other));
}

std::shared_ptr<Scalar> Bn256Scalar::Mul(const Scalar& other) const {
  return std::make_shared<Bn256Scalar>(v_ * ScalarOf(other));
}

std::shared_ptr<Scalar> Bn256Scalar::Neg() const { return std::make_shared<Bn256Scalar>(v_.Neg()); }

Bytes Bn256Scalar::MarshalBinary() const {
  const auto b = v_.ToBytes();
  return Bytes(b.begin(), b.end());
}

Error Bn256Scalar::UnmarshalBinary(ByteView data) {
  // Must come before the comparison below, which reads as many bytes from data as back holds.
  if (data.size() != 32) return Error::New("bn256: scalar must be 32 bytes");
  // Reads the value and writes it out again; only a reduced input survives the round trip. The
  // group order itself, for example, is 0 modulo the order and comes back as 32 zero bytes, which
  // differ from the input.
  const bn256::Scalar v = bn256::Scalar::FromBytes(data);
  const auto back = v.ToBytes();
  // One encoding per value: a value at or above the order would alias a smaller one.
  if (!std::equal(back.begin(), back.end(), data.begin())) {
    return Error::New("bn256: scalar not reduced");
  }
  // Assigned last, so a refused input leaves the old value in place.
  v_ = v;
  return Error();
}

// The clone is an object of its own: decoding into it later does not touch this one.
std::shared_ptr<BinaryMarshaler> Bn256Scalar::CloneValue() const {
  return std::make_shared<Bn256Scalar>(v_);
}

// G1.

bool Bn256G1Point::Equal(const Point& other) const {
  const auto* o = dynamic_cast<const Bn256G1Point*>(&other);
  return o != nullptr && o->p_ == p_;
}

std::shared_ptr<Point> Bn256G1Point::Add(const Point& other) const {
  return std::make_shared<Bn256G1Point>(p_ + As<Bn256G1Point>(other, "point").p_);
}

std::shared_ptr<Point> Bn256G1Point::Neg() const { return std::make_shared<Bn256G1Point>(p_.Neg()); }

// Takes the same Bn256Scalar as the other two groups; a scalar of another suite throws in
// ScalarOf.
std::shared_ptr<Point> Bn256G1Point::Mul(const Scalar& s) const {
  return std::make_shared<Bn256G1Point>(p_.MulSecret(ScalarOf(s)));
}

Bytes Bn256G1Point::MarshalBinary() const {
  const auto b = p_.Encode();
  return Bytes(b.begin(), b.end());
}

Error Bn256G1Point::UnmarshalBinary(ByteView data) {
  // Decodes into a local first; on an error its text is passed on and p_ keeps its value.
  auto p = bn256::G1::Decode(data);
  if (!p) return Error::New(p.error());
  p_ = *p;
  return Error();
}

// Built on MarshalBinary, so the text always matches the encoding: 64 bytes give 128 digits.
std::string Bn256G1Point::String() const { return HexEncode(MarshalBinary()); }

std::shared_ptr<BinaryMarshaler> Bn256G1Point::CloneValue() const {
  return std::make_shared<Bn256G1Point>(p_);
}

// G2.

bool Bn256G2Point::Equal(const Point& other) const {
  // A G1 or GT point compares as unequal here, even when both sides are neutral elements.
  const auto* o = dynamic_cast<const Bn256G2Point*>(&other);
  return o != nullptr && o->p_ == p_;
}

std::shared_ptr<Point> Bn256G2Point::Add(const Point& other) const {
  return std::make_shared<Bn256G2Point>(p_ + As<Bn256G2Point>(other, "point").p_);
}

std::shared_ptr<Point> Bn256G2Point::Neg() const { return std::make_shared<Bn256G2Point>(p_.Neg()); }

std::shared_ptr<Point> Bn256G2Point::Mul(const Scalar& s) const {
  return std::make_shared<Bn256G2Point>(p_.MulSecret(ScalarOf(s)));
}

Bytes Bn256G2Point::MarshalBinary() const {
  const auto b = p_.Encode();
  return Bytes(b.begin(), b.end());
}

Error Bn256G2Point::UnmarshalBinary(ByteView data) {
  auto p = bn256::G2::Decode(data);
  if (!p) return Error::New(p.error());
  p_ = *p;
  return Error();
}

std::string Bn256G2Point::String() const { return HexEncode(MarshalBinary()); }

std::shared_ptr<BinaryMarshaler> Bn256G2Point::CloneValue() const {
  return std::make_shared<Bn256G2Point>(p_);
}

// GT, written additively.

bool Bn256GTPoint::Equal(const Point& other) const {
  const auto* o = dynamic_cast<const Bn256GTPoint*>(&other);
  return o != nullptr && o->v_ == v_;
}

std::shared_ptr<Point> Bn256GTPoint::Add(const Point& other) const {
  // The group operation of GT is multiplication: for g^a and g^b the "sum" is g^(a+b).
  return std::make_shared<Bn256GTPoint>(v_ * As<Bn256GTPoint>(other, "point").v_);
}

std::shared_ptr<Point> Bn256GTPoint::Neg() const {
  // Adding a value to its Neg multiplies it by its inverse and gives One, the value IsNull looks
  // for.
  return std::make_shared<Bn256GTPoint>(v_.Inverse());
}

std::shared_ptr<Point> Bn256GTPoint::Mul(const Scalar& s) const {
  // Repeated Add is repeated multiplication, so Mul by 3 must be v * v * v, the third power.
  return std::make_shared<Bn256GTPoint>(v_.Pow(ScalarOf(s)));
}

Bytes Bn256GTPoint::MarshalBinary() const {
  const auto b = v_.Encode();
  return Bytes(b.begin(), b.end());
}

Error Bn256GTPoint::UnmarshalBinary(ByteView data) {
  auto v = bn256::GT::Decode(data);
  if (!v) return Error::New(v.error());
  v_ = *v;
  return Error();
}

std::string Bn256GTPoint::String() const { return HexEncode(MarshalBinary()); }

std::shared_ptr<BinaryMarshaler> Bn256GTPoint::CloneValue() const {
  return std::make_shared<Bn256GTPoint>(v_);
}

// The suite.

std::shared_ptr<Point> Bn256Suite::NullPoint() const { return std::make_shared<Bn256G2Point>(); }

// Makes a new object on each call, so a caller that decodes into its copy does not change the base
// point for others.
std::shared_ptr<Point> Bn256Suite::BasePoint() const {
  return std::make_shared<Bn256G2Point>(bn256::G2::Generator());
}

std::shared_ptr<Scalar> Bn256Suite::ZeroScalar() const { return std::make_shared<Bn256Scalar>(); }

// Zero is not filtered out here as it is in NewKeyPair; callers that need a non-zero scalar check
// IsZero().
std::shared_ptr<Scalar> Bn256Suite::RandomScalar() const {
  return std::make_shared<Bn256Scalar>(bn256::Scalar::Random());
}

Bn256KeyPair Bn256Suite::NewKeyPair() const {
  bn256::Scalar x = bn256::Scalar::Random();
  // A zero key would sign everything as the point at infinity.
  while (x.IsZero()) x = bn256::Scalar::Random();
  return KeyPairOf(x);
}

// Accepts any x, zero included: x = 1 gives the generator as public key, x = 0 the point at
// infinity. Both halves are pointers to const, so a shared pair cannot be overwritten through them
// by UnmarshalBinary.
Bn256KeyPair Bn256Suite::KeyPairOf(const bn256::Scalar& x) const {
  return Bn256KeyPair{std::make_shared<const Bn256Scalar>(x),
                      std::make_shared<const Bn256G2Point>(bn256::G2::Generator().MulSecret(x))};
}

std::shared_ptr<const Bn256Suite> Bn256() {
  // Built on the first call; the language makes this initialization happen once even when several
  // threads arrive together.
  static const std::shared_ptr<const Bn256Suite> suite = std::make_shared<const Bn256Suite>();
  return suite;
}

void RegisterBn256Kinds() {
  // The constructors return neutral values (infinity, One, zero) for UnmarshalBinary to overwrite.
  // The tags are the same constants that MarshalID reports, which keeps encoding and decoding in
  // step.
  RegisterKindConstructor(kBn256G1Tag, [] { return std::make_shared<Bn256G1Point>(); });
  RegisterKindConstructor(kBn256G2Tag, [] { return std::make_shared<Bn256G2Point>(); });
  RegisterKindConstructor(kBn256GTTag, [] { return std::make_shared<Bn256GTPoint>(); });
  // The trailing space in the scalar tag counts: it brings the tag to eight characters like the
  // other three, and a trimmed tag would be a different key.
  RegisterKindConstructor(kBn256ScalarTag, [] { return std::make_shared<Bn256Scalar>(); });
}

}  // namespace brova
