// The "Ed25519" suite: the prime-order subgroup of edwards25519, through libsodium. Points
// and scalars are 32 bytes (compressed point; scalar little-endian, reduced mod the group
// order) and carry the kind tags "ed.point" and "ed.scala".
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "brova/base/suite.h"

namespace brova {

inline constexpr std::string_view kEd25519SuiteName = "Ed25519";

class Ed25519Scalar final : public Scalar {
 public:
  static constexpr size_t kSize = 32;
  using Raw = std::array<uint8_t, kSize>;

  Ed25519Scalar() = default;  // zero
  explicit Ed25519Scalar(const Raw& canonical) : v_(canonical) {}
  // Any number of little-endian bytes up to 64, reduced mod the group order.
  static std::shared_ptr<Ed25519Scalar> FromWide(ByteView little_endian);
  static std::shared_ptr<Ed25519Scalar> Random();

  const Raw& raw() const { return v_; }

  bool Equal(const Scalar& other) const override;
  bool IsZero() const override;
  std::shared_ptr<Scalar> Add(const Scalar& other) const override;
  std::shared_ptr<Scalar> Sub(const Scalar& other) const override;
  std::shared_ptr<Scalar> Mul(const Scalar& other) const override;
  std::shared_ptr<Scalar> Neg() const override;
  size_t MarshalSize() const override { return kSize; }

  Bytes MarshalBinary() const override;
  // Refuses anything but 32 bytes holding a value below the group order.
  Error UnmarshalBinary(ByteView data) override;
  std::string_view MarshalID() const override { return "ed.scala"; }
  std::string String() const override;
  std::shared_ptr<BinaryMarshaler> CloneValue() const override;

 private:
  Raw v_{};
};

class Ed25519Point final : public Point {
 public:
  static constexpr size_t kSize = 32;
  using Raw = std::array<uint8_t, kSize>;

  // Lets only this class make a point from unchecked bytes while make_shared still works.
  class Unchecked {
    friend class Ed25519Point;
    Unchecked() = default;
  };

  Ed25519Point();  // the neutral element
  Ed25519Point(Unchecked, const Raw& v) : v_(v) {}
  static std::shared_ptr<Ed25519Point> Base();

  const Raw& raw() const { return v_; }

  bool Equal(const Point& other) const override;
  bool IsNull() const override;
  std::shared_ptr<Point> Add(const Point& other) const override;
  std::shared_ptr<Point> Neg() const override;
  std::shared_ptr<Point> Mul(const Scalar& s) const override;
  size_t MarshalSize() const override { return kSize; }

  Bytes MarshalBinary() const override;
  // Refuses anything but the canonical encoding of the neutral element or of a point of the
  // prime-order subgroup, so that no small-order component slips into a key.
  Error UnmarshalBinary(ByteView data) override;
  std::string_view MarshalID() const override { return "ed.point"; }
  std::string String() const override;
  std::shared_ptr<BinaryMarshaler> CloneValue() const override;

 private:
  static std::shared_ptr<Ed25519Point> Make(const Raw& v);
  Raw v_;
};

// The process's one Ed25519 suite (also registered under kEd25519SuiteName).
std::shared_ptr<const Suite> Ed25519Suite();

}  // namespace brova
