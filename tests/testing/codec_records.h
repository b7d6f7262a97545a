// Record shapes that the codec tests and the fuzz harnesses of the same codecs both use.
//
// Define VIMO_RECORD_PREFIX before including ("test." in the tests, "fuzz." in the harnesses):
// a record's type name picks its envelope type id, so each side keeps the names its expected
// bytes and its corpus were made with. Shapes that differ between the two stay in their files.
#pragma once

#ifndef VIMO_RECORD_PREFIX
#error "define VIMO_RECORD_PREFIX before including testing/codec_records.h"
#endif

#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "brova/base/record.h"
#include "brova/base/suite.h"

// ---- The envelope codec ---------------------------------------------------------------------

namespace testutil::envelope_records {

struct ServiceIdentity {
  std::string Name;
  std::string Suite;
  std::shared_ptr<brova::Point> Public;
  BROVA_RECORD(ServiceIdentity, VIMO_RECORD_PREFIX "ServiceIdentity", BROVA_FIELD(Name),
               BROVA_FIELD(Suite), BROVA_FIELD(Public));
};

struct ServerIdentity {
  std::shared_ptr<brova::Point> Public;
  std::vector<ServiceIdentity> ServiceIdentities;
  std::array<uint8_t, 16> ID{};
  std::string Address;
  std::string Description;
  std::string private_key;
  std::string URL;
  BROVA_RECORD(ServerIdentity, VIMO_RECORD_PREFIX "ServerIdentity", BROVA_FIELD(Public),
               BROVA_FIELD(ServiceIdentities), BROVA_FIELD(ID), BROVA_FIELD(Address),
               BROVA_FIELD(Description), BROVA_PRIVATE(private_key),
               BROVA_FIELD(URL, "url", brova::kOpt));
};

enum class Attr : uint32_t {};
enum class Level : int32_t {};

struct Scalars {
  bool B = false;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  Attr A{};
  brova::Duration D{};
  brova::Time T{};
  std::string S;
  brova::Bytes Bs;
  std::array<uint8_t, 4> Fx{};
  Level L{};
  BROVA_RECORD(Scalars, VIMO_RECORD_PREFIX "Scalars", BROVA_FIELD(B), BROVA_FIELD(I32),
               BROVA_FIELD(I64), BROVA_FIELD(U16), BROVA_FIELD(U32), BROVA_FIELD(U64),
               BROVA_FIELD(F32), BROVA_FIELD(F64), BROVA_FIELD(A), BROVA_FIELD(D), BROVA_FIELD(T),
               BROVA_FIELD(S), BROVA_FIELD(Bs), BROVA_FIELD(Fx), BROVA_FIELD(L));
};

struct Inner {
  bool X = false;
  std::string Y;
  BROVA_RECORD(Inner, VIMO_RECORD_PREFIX "Inner", BROVA_FIELD(X), BROVA_FIELD(Y));
};

struct Required {
  std::shared_ptr<Inner> Must;
  BROVA_RECORD(Required, VIMO_RECORD_PREFIX "Required", BROVA_FIELD(Must, "", brova::kReq));
};

struct Empty {
  BROVA_RECORD(Empty, VIMO_RECORD_PREFIX "Empty");
};

}  // namespace testutil::envelope_records

// ---- The JSON codec -------------------------------------------------------------------------

namespace testutil::json_records {

enum class Color : int32_t { kRed = 0, kBlue = 2 };

struct Hash : std::array<uint8_t, 4> {};
struct Sig : brova::Bytes {};
struct Name : std::string {};

// One error value, so that a test can tell it from the others by identity.
inline const brova::Error& TagLength() {
  static const brova::Error err = brova::Error::New("tag: want 4 hex digits");
  return err;
}

// A fixed array with its own text form (as UUIDs have): lower-case hex.
struct Tag : std::array<uint8_t, 2> {
  std::string MarshalText() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : *this) {
      s.push_back(kHex[b >> 4]);
      s.push_back(kHex[b & 15]);
    }
    return s;
  }
  brova::Error UnmarshalText(std::string_view s) {
    if (s.size() != 4) return TagLength();
    for (size_t i = 0; i < 2; ++i) {
      unsigned v = 0;
      auto [p, ec] = std::from_chars(s.data() + 2 * i, s.data() + 2 * i + 2, v, 16);
      if (ec != std::errc{} || p != s.data() + 2 * i + 2) return brova::Error::New("tag: bad hex");
      (*this)[i] = static_cast<uint8_t>(v);
    }
    return {};
  }
};

struct Inner {
  int64_t N = 0;
  std::string S;
  BROVA_RECORD(Inner, VIMO_RECORD_PREFIX "Inner", BROVA_FIELD(N, "n"),
               BROVA_FIELD(S, "s", brova::kOmitEmpty));
};

struct Base {
  uint32_t Version = 0;
  BROVA_RECORD(Base, VIMO_RECORD_PREFIX "Base", BROVA_FIELD(Version, "version"));
};

}  // namespace testutil::json_records
