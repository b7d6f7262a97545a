// The JSON codec: brova::json::Decode<T> for a record of every field kind (the shapes the
// codec's tests use) and the chain's records.
//
// The first input byte picks the record type, the rest is the JSON text. Whatever decodes
// must encode to a text that decodes to an equal record and encodes to the same text again:
// node rows and blocks are hashed and signed in this form.
#include <array>
#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "blockchain/model/records.h"
#include "brova/base/ed25519.h"
#include "brova/base/json.h"
#include "brova/network/server_identity.h"
#include "brova/base/record.h"
#include "chain_samples.h"
#include "harness.h"
#include "walk.h"

#define VIMO_RECORD_PREFIX "fuzz."
#include "testing/codec_records.h"

namespace {

using brova::Bytes;
using brova::ByteView;
using brova::Duration;
using brova::Error;
using brova::Time;
using vimo_fuzz::Wrong;
namespace json = brova::json;

// ---- The field kinds: those shared with the codec's tests, then this harness's own --------

using testutil::json_records::Base;
using testutil::json_records::Color;
using testutil::json_records::Hash;
using testutil::json_records::Inner;
using testutil::json_records::Name;
using testutil::json_records::Sig;
using testutil::json_records::Tag;

// An interface, as group points are, with one implementation of a 3-byte form.
class Thing : public brova::BinaryMarshaler {};

// Its zero value is three zero bytes, so that every value it holds has a form it reads back.
class Blob : public Thing {
 public:
  Blob() = default;
  explicit Blob(Bytes b) : data_(std::move(b)) {}
  Bytes MarshalBinary() const override { return data_; }
  Error UnmarshalBinary(ByteView data) override {
    if (data.size() != 3) return Error::New("blob: want 3 bytes");
    data_.assign(data.begin(), data.end());
    return {};
  }
  std::string_view MarshalID() const override { return "tst.blob"; }
  std::string String() const override { return "blob"; }
  std::shared_ptr<brova::BinaryMarshaler> CloneValue() const override {
    return std::make_shared<Blob>(*this);
  }

 private:
  Bytes data_ = Bytes(3, 0);
};

struct Extra {
  std::string Note;
  // Also a key of the record that embeds this one: the outer field wins.
  int64_t N = 0;
  BROVA_RECORD(Extra, "fuzz.Extra", BROVA_FIELD(Note, "note"), BROVA_FIELD(N, "n"));
};

struct All {
  Base base;
  bool B = false;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  Color C = Color::kRed;
  Duration D{};
  Time T{};
  std::string Text;
  Name Named;
  Bytes Data;
  Sig S;
  Hash H{};
  Tag G{};
  Inner In;
  std::shared_ptr<Inner> Ref;
  std::optional<Inner> Opt;
  std::shared_ptr<Thing> Th;
  Blob Value;
  std::vector<int64_t> Ints;
  std::optional<std::vector<std::string>> Maybe;
  std::vector<Inner> Inners;
  std::map<std::string, int32_t> ByName;
  std::map<int64_t, std::string> ByNumber;
  std::map<Tag, bool> ByTag;
  json::RawJSON Raw;
  std::shared_ptr<Extra> More;
  int64_t N = 0;
  int64_t Hidden = 0;
  std::string secret;
  std::vector<std::optional<Inner>> Holes;
  std::vector<float> Floats;
  std::optional<Bytes> MaybeData;
  BROVA_RECORD(All, "fuzz.All",
               BROVA_FIELD(base, "", brova::kEmbedded),
               BROVA_FIELD(B, "b"), BROVA_FIELD(I32, "i32"), BROVA_FIELD(I64, "i64"),
               BROVA_FIELD(U16, "u16"), BROVA_FIELD(U32, "u32"), BROVA_FIELD(U64, "u64"),
               BROVA_FIELD(F32, "f32"), BROVA_FIELD(F64, "f64"), BROVA_FIELD(C, "c"),
               BROVA_FIELD(D, "d"), BROVA_FIELD(T, "t"), BROVA_FIELD(Text),
               BROVA_FIELD(Named, "name"), BROVA_FIELD(Data, "data"), BROVA_FIELD(S, "sig"),
               BROVA_FIELD(H, "h"), BROVA_FIELD(G, "tag"), BROVA_FIELD(In, "in"),
               BROVA_FIELD(Ref, "ref"), BROVA_FIELD(Opt, "opt"), BROVA_FIELD(Th, "thing"),
               BROVA_FIELD(Value, "value"), BROVA_FIELD(Ints, "ints"),
               BROVA_FIELD(Maybe, "maybe"), BROVA_FIELD(Inners, "inners"),
               BROVA_FIELD(ByName, "by_name"), BROVA_FIELD(ByNumber, "by_number"),
               BROVA_FIELD(ByTag, "by_tag"),
               BROVA_FIELD(Raw, "raw"), BROVA_FIELD(More, "", brova::kEmbedded),
               BROVA_FIELD(N, "n"),
               BROVA_FIELD(Hidden, "hidden", brova::kNoJSON), BROVA_PRIVATE(secret),
               BROVA_FIELD(Holes, "holes"), BROVA_FIELD(Floats, "floats", brova::kOmitEmpty),
               BROVA_FIELD(MaybeData, "maybe_data", brova::kOmitEmpty));
};

// Nesting as deep as the text goes.
struct Nest {
  std::shared_ptr<Nest> Child;
  std::vector<Nest> Children;
  std::map<std::string, Nest> ByName;
  BROVA_RECORD(Nest, "fuzz.Nest", BROVA_FIELD(Child, "child", brova::kOmitEmpty),
               BROVA_FIELD(Children, "children", brova::kOmitEmpty),
               BROVA_FIELD(ByName, "by_name", brova::kOmitEmpty));
};

// Group points in interface fields, read with the Ed25519 suite's constructors.
struct Keys {
  std::shared_ptr<brova::Point> P;
  std::shared_ptr<brova::Scalar> S;
  brova::Ed25519Point Own;
  BROVA_RECORD(Keys, "fuzz.Keys", BROVA_FIELD(P, "p"), BROVA_FIELD(S, "s"), BROVA_FIELD(Own, "own"));
};

// The record types the first byte picks from; a seed's first byte is its type's index.
using Types = std::tuple<All, Nest, Keys, Inner, brova::network::ServerIdentity,
                         blockchain::Block, blockchain::ClockBlock, blockchain::Node,
                         blockchain::TX, blockchain::Payload, blockchain::DNHashValue,
                         blockchain::PRQuery, blockchain::ClockBlockHeader,
                         blockchain::ReplayRef, blockchain::Web3ReplyMessage>;
constexpr size_t kTypes = std::tuple_size_v<Types>;

template <class T, size_t I = 0>
constexpr uint8_t IndexOf() {
  static_assert(I < kTypes, "not one of the fuzzed types");
  if constexpr (std::is_same_v<T, std::tuple_element_t<I, Types>>) {
    return I;
  } else {
    return IndexOf<T, I + 1>();
  }
}

const json::DecodeOptions& Options() {
  static const json::DecodeOptions options = [] {
    json::DecodeOptions o;
    o.constructors[typeid(Thing)] = [] { return std::make_shared<Blob>(); };
    const std::shared_ptr<const brova::Suite> ed = brova::Ed25519Suite();
    o.constructors[typeid(brova::Point)] = [ed] { return ed->NewPoint(); };
    o.constructors[typeid(brova::Scalar)] = [ed] { return ed->NewScalar(); };
    return o;
  }();
  return options;
}

// An empty RawJSON is written as null, and null reads back as the four bytes "null": the
// same text to every reader. Equality is checked with the empty ones made "null".
template <class T>
T NullForEmptyRaw(T record) {
  auto fn = [](auto& v) {
    if constexpr (json::RawKind<std::remove_cvref_t<decltype(v)>>) {
      if (v.empty()) v = json::RawJSON("null");
    }
  };
  vimo_fuzz::Walk(record, fn);
  return record;
}

template <class T>
void RoundTrip(std::string_view text) {
  brova::Result<T> first = json::Decode<T>(text, Options());
  if (!first) return;
  const std::string encoded = json::Encode(*first);
  brova::Result<T> second = json::Decode<T>(encoded, Options());
  if (!second) {
    Wrong("an encoded record does not decode",
          std::string(T::kRecordName) + ": " + second.error().Message() + "\n" + encoded);
  }
  const std::string again = json::Encode(*second);
  if (again != encoded) {
    Wrong("encoding is not stable",
          std::string(T::kRecordName) + "\nfirst:  " + encoded + "\nsecond: " + again);
  }
  if (!brova::Equal(NullForEmptyRaw(*first), *second)) {
    Wrong("the record changed on the way through", std::string(T::kRecordName) + "\n" + encoded);
  }
}

template <size_t I = 0>
void Dispatch(size_t index, std::string_view text) {
  if constexpr (I < kTypes) {
    if (index == I) return RoundTrip<std::tuple_element_t<I, Types>>(text);
    Dispatch<I + 1>(index, text);
  }
}

constexpr std::string_view kSample =
    R"({"version":7,"b":true,"i32":-5,"i64":9007199254740993,"u16":65535,"u32":4000000000,)"
    R"("u64":18446744073709551615,"f32":0.1,"f64":1e-7,"c":2,"d":1500000000,)"
    R"("t":"2026-12-19T02:21:55.123456789+01:00","Text":"a\u003cb\u003e\u0026\"c\"\n\ud83d\ude00",)"
    R"("name":"named","data":"AAEC/f7/","sig":"aGk=","h":[1,2,3,255],"tag":"AB01",)"
    R"("in":{"n":1},"ref":{"n":2,"s":"x"},"opt":null,"thing":"AQID","value":"BAUG",)"
    R"("ints":[1,-2],"maybe":null,"inners":[],"by_name":{"a":1,"b":2},)"
    R"("by_number":{"10":"ten","9":"nine"},"by_tag":{"ab01":true},"raw":{"k": [1, 2]},)"
    R"("note":"n","n":3,"hidden":4,"holes":[null,{"n":1}],"floats":[1.5,-0],)"
    R"("maybe_data":"","unknown":{"x":[true,false,null]}})";

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  const auto text = [&](const std::string& name, uint8_t type, std::string_view json) {
    std::string s(1, static_cast<char>(type));
    s += json;
    w.Write(name, s);
  };
  text("all", IndexOf<All>(), kSample);
  text("all_case_folded", IndexOf<All>(), R"({"B":true,"I32":1,"VERSION":2,"Note":"x"})");
  text("nest", IndexOf<Nest>(),
       R"({"child":{"child":{"children":[{},{"by_name":{"a":{"child":null}}}]}}})");
  const auto ed = brova::Ed25519Suite();
  Keys k;
  k.P = ed->BasePoint();
  k.S = brova::Ed25519Scalar::FromWide(Bytes{9});
  k.Own = *brova::Ed25519Point::Base();
  text("keys", IndexOf<Keys>(), json::Encode(k));
  brova::network::ServerIdentity si;
  si.Public = ed->BasePoint();
  si.Address = brova::network::Address("tls://127.0.0.1:7770");
  si.Description = "conode";
  si.ServiceIdentities.push_back(
      brova::network::NewServiceIdentity("svc", *ed, ed->BasePoint(), nullptr));
  text("server_identity", IndexOf<brova::network::ServerIdentity>(), json::Encode(si));
  vimo_fuzz::ForEachChainSample([&](const std::string& name, const auto& record) {
    using T = std::remove_cvref_t<decltype(record)>;
    text(name, IndexOf<T>(), json::Encode(record));
  });
  blockchain::Payload p;
  p.Hist = {{4, common::Hash{}}, {40, common::Hash{}}};
  p.Founders = {"f"};
  p.Attrs = {blockchain::Attr{9}};
  text("payload", IndexOf<blockchain::Payload>(), json::Encode(p));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Options();
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Dispatch(data[0] % kTypes, std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  return 0;
}
