// Key groups ("suites"): the abstract point and scalar of a prime-order group, as records
// hold them in interface fields, and the registry of suites by name ("Ed25519", the BN256
// pairing suite). Values are immutable: operations return new values.
//
// Points, scalars and suites are immutable and may be shared between threads freely. The
// registry of suites is package-level state (registries.h): safe for concurrent access from
// multiple threads without any external synchronization, its mutex lives in suite.cc.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "brova/base/kinds.h"

namespace brova {

class Scalar;

class Point : public BinaryMarshaler {
 public:
  virtual bool Equal(const Point& other) const = 0;
  virtual bool IsNull() const = 0;  // the neutral element
  virtual std::shared_ptr<Point> Add(const Point& other) const = 0;
  virtual std::shared_ptr<Point> Neg() const = 0;
  // s times this point.
  virtual std::shared_ptr<Point> Mul(const Scalar& s) const = 0;
  // The encoded length in bytes.
  virtual size_t MarshalSize() const = 0;
};

class Scalar : public BinaryMarshaler {
 public:
  virtual bool Equal(const Scalar& other) const = 0;
  virtual bool IsZero() const = 0;
  virtual std::shared_ptr<Scalar> Add(const Scalar& other) const = 0;
  virtual std::shared_ptr<Scalar> Sub(const Scalar& other) const = 0;
  virtual std::shared_ptr<Scalar> Mul(const Scalar& other) const = 0;
  virtual std::shared_ptr<Scalar> Neg() const = 0;
  virtual size_t MarshalSize() const = 0;
};

class Suite {
 public:
  virtual ~Suite() = default;
  virtual std::string_view Name() const = 0;
  // The neutral point and the base point of the group.
  virtual std::shared_ptr<Point> NullPoint() const = 0;
  virtual std::shared_ptr<Point> BasePoint() const = 0;
  // The zero scalar; a uniformly random scalar from the secure generator.
  virtual std::shared_ptr<Scalar> ZeroScalar() const = 0;
  virtual std::shared_ptr<Scalar> RandomScalar() const = 0;
  // Fresh values to decode into.
  virtual std::shared_ptr<Point> NewPoint() const { return NullPoint(); }
  virtual std::shared_ptr<Scalar> NewScalar() const { return ZeroScalar(); }
};

// The registry of suites by name; suites register once at start and live for the process.
void RegisterSuite(std::shared_ptr<const Suite> suite);
// The suite of that name, or null.
std::shared_ptr<const Suite> SuiteByName(std::string_view name);

}  // namespace brova
