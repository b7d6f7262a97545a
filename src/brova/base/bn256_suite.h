// The BN256 pairing suite: the groups G1, G2 and GT of the bn256 library and their scalars
// as the framework's Point and Scalar values, so records can hold them in interface fields
// and the envelope can carry them under their kind tags.
//
// The suite's own group (NullPoint, BasePoint, NewPoint) is G2, where public keys live: a
// key pair is a private scalar x and the public point x times the G2 base point. GT is
// written additively like the other groups: Add multiplies, Neg inverts, Mul raises to a
// power.
//
// Decoding (UnmarshalBinary) takes the neutral element (all zero bytes) as a valid group
// value; callers that must refuse it, such as DID and signature readers, check IsNull().
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "bn256/g1.h"
#include "bn256/g2.h"
#include "bn256/gt.h"
#include "bn256/scalar.h"
#include "brova/base/suite.h"

namespace brova {

inline constexpr std::string_view kBn256G1Tag = "bn256.g1";
inline constexpr std::string_view kBn256G2Tag = "bn256.g2";
inline constexpr std::string_view kBn256GTTag = "bn256.gt";
inline constexpr std::string_view kBn256ScalarTag = "mod.int ";

class Bn256Scalar final : public Scalar {
 public:
  Bn256Scalar() = default;
  explicit Bn256Scalar(const bn256::Scalar& v) : v_(v) {}
  const bn256::Scalar& value() const { return v_; }

  bool Equal(const Scalar& other) const override;
  bool IsZero() const override { return v_.IsZero(); }
  std::shared_ptr<Scalar> Add(const Scalar& other) const override;
  std::shared_ptr<Scalar> Sub(const Scalar& other) const override;
  std::shared_ptr<Scalar> Mul(const Scalar& other) const override;
  std::shared_ptr<Scalar> Neg() const override;
  size_t MarshalSize() const override { return 32; }

  Bytes MarshalBinary() const override;
  // Exactly 32 big-endian bytes of a value below the group order.
  Error UnmarshalBinary(ByteView data) override;
  std::string_view MarshalID() const override { return kBn256ScalarTag; }
  // Never the value itself: scalars are private keys more often than not.
  std::string String() const override { return "bn256.Scalar"; }
  std::shared_ptr<BinaryMarshaler> CloneValue() const override;

 private:
  bn256::Scalar v_;
};

// Multiplications by a scalar run in constant time: the suite cannot tell a private key from
// a public factor.
class Bn256G1Point final : public Point {
 public:
  Bn256G1Point() : p_(bn256::G1::Infinity()) {}
  explicit Bn256G1Point(const bn256::G1& p) : p_(p) {}
  const bn256::G1& value() const { return p_; }

  bool Equal(const Point& other) const override;
  bool IsNull() const override { return p_.IsInfinity(); }
  std::shared_ptr<Point> Add(const Point& other) const override;
  std::shared_ptr<Point> Neg() const override;
  std::shared_ptr<Point> Mul(const Scalar& s) const override;
  size_t MarshalSize() const override { return 64; }

  Bytes MarshalBinary() const override;
  Error UnmarshalBinary(ByteView data) override;
  std::string_view MarshalID() const override { return kBn256G1Tag; }
  std::string String() const override;  // hexadecimal of the encoding
  std::shared_ptr<BinaryMarshaler> CloneValue() const override;

 private:
  bn256::G1 p_;
};

class Bn256G2Point final : public Point {
 public:
  Bn256G2Point() : p_(bn256::G2::Infinity()) {}
  explicit Bn256G2Point(const bn256::G2& p) : p_(p) {}
  const bn256::G2& value() const { return p_; }

  bool Equal(const Point& other) const override;
  bool IsNull() const override { return p_.IsInfinity(); }
  std::shared_ptr<Point> Add(const Point& other) const override;
  std::shared_ptr<Point> Neg() const override;
  std::shared_ptr<Point> Mul(const Scalar& s) const override;
  size_t MarshalSize() const override { return 128; }

  Bytes MarshalBinary() const override;
  // Refuses points off the twist and outside the order-r subgroup.
  Error UnmarshalBinary(ByteView data) override;
  std::string_view MarshalID() const override { return kBn256G2Tag; }
  std::string String() const override;
  std::shared_ptr<BinaryMarshaler> CloneValue() const override;

 private:
  bn256::G2 p_;
};

class Bn256GTPoint final : public Point {
 public:
  Bn256GTPoint() : v_(bn256::GT::One()) {}
  explicit Bn256GTPoint(const bn256::GT& v) : v_(v) {}
  const bn256::GT& value() const { return v_; }

  bool Equal(const Point& other) const override;
  bool IsNull() const override { return v_.IsOne(); }
  std::shared_ptr<Point> Add(const Point& other) const override;
  std::shared_ptr<Point> Neg() const override;
  std::shared_ptr<Point> Mul(const Scalar& s) const override;
  size_t MarshalSize() const override { return 384; }

  Bytes MarshalBinary() const override;
  Error UnmarshalBinary(ByteView data) override;
  std::string_view MarshalID() const override { return kBn256GTTag; }
  std::string String() const override;
  std::shared_ptr<BinaryMarshaler> CloneValue() const override;

 private:
  bn256::GT v_;
};

struct Bn256KeyPair {
  std::shared_ptr<const Bn256Scalar> Private;
  std::shared_ptr<const Bn256G2Point> Public;
};

class Bn256Suite final : public Suite {
 public:
  static constexpr std::string_view kName = "BN256";

  std::string_view Name() const override { return kName; }
  // G2, the group of public keys.
  std::shared_ptr<Point> NullPoint() const override;
  std::shared_ptr<Point> BasePoint() const override;
  std::shared_ptr<Scalar> ZeroScalar() const override;
  std::shared_ptr<Scalar> RandomScalar() const override;

  // A fresh key pair with a non-zero private scalar from the secure generator.
  Bn256KeyPair NewKeyPair() const;
  // The key pair of a private scalar.
  Bn256KeyPair KeyPairOf(const bn256::Scalar& x) const;
};

// The process-wide suite (immutable).
std::shared_ptr<const Bn256Suite> Bn256();

// Files the decoding constructors of the four BN256 kind tags (kind_registry.h).
// Safe to call more than once.
void RegisterBn256Kinds();

}  // namespace brova
