// The envelope codec: brova::network::Unmarshal over a registry that holds a record of every
// kind a field can be (the shapes the codec's tests use) and the chain's records.
//
// Whatever decodes must encode again, and the encoding must decode to an equal record and
// encode to the same bytes: a node relays and hashes what it decoded, so a record that
// changes on the way through is a wrong result even when nothing crashes.
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <typeindex>

#include "blockchain/model/records.h"
#include "brova/base/bn256_suite.h"
#include "brova/base/ed25519.h"
#include "brova/base/format.h"
#include "brova/network/encoding.h"
#include "brova/network/server_identity.h"
#include "brova/base/record.h"
#include "chain_samples.h"
#include "client_samples.h"
#include "harness.h"
#include "walk.h"

// The shared records header is included right after this define because a macro has to exist
// before the text that uses it; moved below the include, it would have no effect there.
#define VIMO_RECORD_PREFIX "fuzz."
#include "testing/codec_records.h"

namespace {

using brova::Bytes;
using brova::ByteView;
using brova::Duration;
using brova::Point;
using brova::Scalar;
using brova::Time;
using brova::network::Message;
using vimo_fuzz::Hex;
using vimo_fuzz::Wrong;

// ---- The field kinds: those shared with the codec's tests, then this harness's own --------

using testutil::envelope_records::Attr;
using testutil::envelope_records::Empty;
using testutil::envelope_records::Inner;
using testutil::envelope_records::Level;
using testutil::envelope_records::Required;
using testutil::envelope_records::Scalars;
using testutil::envelope_records::ServerIdentity;
using testutil::envelope_records::ServiceIdentity;

// Lists of scalars, strings, byte strings, records, references and optionals sit side by side here
// because the element type is what varies. Ds and Fs hold floating-point numbers, so this type is
// added to the registry with its floats flag set, as is Everything, which contains it.
struct Lists {
  std::vector<int64_t> Ints;
  std::vector<bool> Flags;
  std::vector<double> Ds;
  std::vector<std::string> Names;
  std::vector<Bytes> Blobs;
  std::vector<Inner> Items;
  std::vector<std::shared_ptr<Inner>> Refs;
  std::optional<std::vector<uint32_t>> Maybe;
  std::vector<float> Fs;
  std::vector<std::array<uint8_t, 2>> Pairs;
  std::vector<uint64_t> Wide;
  std::vector<Duration> Ds2;
  std::vector<std::optional<Inner>> MaybeItems;
  BROVA_RECORD(Lists, "fuzz.Lists", BROVA_FIELD(Ints), BROVA_FIELD(Flags), BROVA_FIELD(Ds),
               BROVA_FIELD(Names), BROVA_FIELD(Blobs), BROVA_FIELD(Items), BROVA_FIELD(Refs),
               BROVA_FIELD(Maybe), BROVA_FIELD(Fs), BROVA_FIELD(Pairs), BROVA_FIELD(Wide),
               BROVA_FIELD(Ds2), BROVA_FIELD(MaybeItems));
};

// GenesisID is a fixed array, so it has no absent state, unlike a reference or an optional.
// BackLinks is a list of byte strings, and an element may itself be empty.
struct Header {
  int64_t Index = 0;
  int32_t Height = 0;
  std::vector<Bytes> BackLinks;
  std::array<uint8_t, 4> GenesisID{};
  Bytes Data;
  std::string Roster;
  BROVA_RECORD(Header, "fuzz.Header", BROVA_FIELD(Index), BROVA_FIELD(Height),
               BROVA_FIELD(BackLinks), BROVA_FIELD(GenesisID), BROVA_FIELD(Data),
               BROVA_FIELD(Roster));
};

// An embedded reference between fields of its own.
struct Block {
  int64_t Before = 0;
  std::shared_ptr<Header> Head;
  Bytes Signature;
  std::shared_ptr<Inner> Payload;
  BROVA_RECORD(Block, "fuzz.Block", BROVA_FIELD(Before), BROVA_FIELD(Head, "", brova::kEmbedded),
               BROVA_FIELD(Signature), BROVA_FIELD(Payload));
};

// The same Inner appears as a nullable reference, a plain value, an optional and a reference to
// const. Val is present even when nothing was read for it, while Ref, MaybeVal and Frozen can be
// absent, and equality has to tell an absent one from a default Inner.
struct Refs {
  std::shared_ptr<Inner> Ref;
  std::optional<int64_t> Opt;
  Inner Val;
  std::optional<Inner> MaybeVal;
  std::optional<std::string> MaybeText;
  std::optional<Bytes> MaybeBytes;
  std::shared_ptr<const Inner> Frozen;
  BROVA_RECORD(Refs, "fuzz.Refs", BROVA_FIELD(Ref), BROVA_FIELD(Opt), BROVA_FIELD(Val),
               BROVA_FIELD(MaybeVal), BROVA_FIELD(MaybeText), BROVA_FIELD(MaybeBytes),
               BROVA_FIELD(Frozen));
};

// std::map keeps its keys sorted, so walking a map does not depend on the order in which the
// entries arrived. ByNumber can hold a null reference as a value; encoding refuses that, and
// RefusedByDesign accepts the refusal.
struct Maps {
  std::map<std::string, int64_t> Counts;
  std::map<int32_t, std::shared_ptr<Inner>> ByNumber;
  std::map<std::string, Bytes> Blobs;
  std::map<uint64_t, Inner> Values;
  std::map<Bytes, std::string> ByBytes;
  BROVA_RECORD(Maps, "fuzz.Maps", BROVA_FIELD(Counts), BROVA_FIELD(ByNumber), BROVA_FIELD(Blobs),
               BROVA_FIELD(Values), BROVA_FIELD(ByBytes));
};

// P, S and Ps point to the general Point and Scalar types, so one list can mix curves, as the seed
// in Full does. Own is a concrete Ed25519 point held by value and cannot be null.
struct Keys {
  std::shared_ptr<Point> P;
  std::shared_ptr<Scalar> S;
  std::vector<std::shared_ptr<Point>> Ps;
  brova::Ed25519Point Own;
  BROVA_RECORD(Keys, "fuzz.Keys", BROVA_FIELD(P), BROVA_FIELD(S), BROVA_FIELD(Ps),
               BROVA_FIELD(Own));
};

// The type contains itself twice, through a reference and through a vector. Both are allowed to
// name a type that is not yet complete; a plain or optional Nest member would not compile.
struct Nest {
  std::shared_ptr<Nest> Child;
  int64_t Depth = 0;
  std::vector<Nest> Children;
  BROVA_RECORD(Nest, "fuzz.Nest", BROVA_FIELD(Child), BROVA_FIELD(Depth), BROVA_FIELD(Children));
};

// A private number between exported ones: decoding must skip it, not shift the rest.
struct Probe {
  bool B = false;
  int64_t S = 0;
  int64_t hidden = 0;
  uint32_t U = 0;
  std::string T;
  std::map<std::string, int64_t> M;
  BROVA_RECORD(Probe, "fuzz.Probe", BROVA_FIELD(B), BROVA_FIELD(S), BROVA_PRIVATE(hidden),
               BROVA_FIELD(U), BROVA_FIELD(T), BROVA_FIELD(M));
};

// One record holds the other shapes as nested values, so a single input can mix them and shift one
// against another.
struct Everything {
  Scalars Sc;
  Lists Li;
  Block Bl;
  Refs Re;
  Maps Ma;
  Keys Ke;
  std::optional<std::vector<std::string>> MaybeNames;
  BROVA_RECORD(Everything, "fuzz.Everything", BROVA_FIELD(Sc), BROVA_FIELD(Li), BROVA_FIELD(Bl),
               BROVA_FIELD(Re), BROVA_FIELD(Ma), BROVA_FIELD(Ke), BROVA_FIELD(MaybeNames));
};

// The codec writes an absent byte string and an absent packed list as empty ones and reads
// those back present, while a field missing from the input stays absent: the two are the
// same bytes to every node. Equality is checked after making them present.
template <class T>
void Present(T& record) {
  namespace pb = brova::network::pb;
  // The lambda is generic because the fields differ in type; for a type that matches neither
  // branch it compiles to nothing.
  auto fn = [](auto& v) {
    using V = std::remove_cvref_t<decltype(v)>;
    if constexpr (pb::IsOptionalBytes<V>()) {
      if (!v) v.emplace();
    } else if constexpr (brova::kind::OptionalList<V>) {
      // This test is nested instead of joined with && because V::value_type::value_type does not
      // exist for types such as int, and naming it in the outer condition would not compile for
      // them.
      if constexpr (pb::IsPacked<typename V::value_type::value_type>()) {
        if (!v) v.emplace();
      }
    }
  };
  vimo_fuzz::Walk(record, fn);
}

// ---- The registry -------------------------------------------------------------------------

struct Check {
  std::string_view name;
  bool (*equal)(const Message&, const Message&);
  std::string (*text)(const Message&);
  // Records with floats may hold a NaN, which equals nothing: for them identical bytes stand
  // in for equality.
  bool floats;
};

// Each Add ties a C++ type to its entry in the codec's registry and to the functions that compare
// and print it. The fuzz target holds only type-erased Messages, and Find leads from a Message's
// type back to those functions.
class Registry {
 public:
  // The static local is built on the first call and kept afterwards. It is handed out as const, so
  // checks_ no longer changes and pointers returned by Find stay valid.
  static const Registry& Get() {
    static const Registry registry;
    return registry;
  }

  const Check* Find(std::type_index type) const {
    auto it = checks_.find(type);
    return it == checks_.end() ? nullptr : &it->second;
  }
  const brova::Suite* suite() const { return suite_.get(); }

 private:
  Registry() : suite_(brova::Ed25519Suite()) {
    brova::RegisterBn256Kinds();
    // This call registers types with the codec but adds no Check. A type it registers that also
    // decodes from an input needs its own Add line below, or the target reports it as a type
    // nobody registered.
    blockchain::RegisterChainMessages();
    Add<ServiceIdentity>();
    Add<ServerIdentity>();
    Add<Scalars>(true);
    Add<Inner>();
    Add<Lists>(true);
    Add<Header>();
    Add<Block>();
    Add<Refs>();
    Add<Required>();
    Add<Maps>();
    Add<Empty>();
    Add<Keys>();
    Add<Nest>();
    Add<Probe>();
    Add<Everything>(true);
    Add<brova::network::ServerIdentity>();
    Add<blockchain::Block>();
    Add<blockchain::ClockBlock>();
    Add<blockchain::DNHashValue>();
    Add<blockchain::Node>();
    Add<blockchain::BlockHeader>();
    Add<blockchain::Payload>();
    Add<blockchain::TX>();
    Add<blockchain::Attend>();
    Add<blockchain::ClockBlockHeader>();
    Add<blockchain::ReplayRef>();
    Add<blockchain::PRQuery>();
    Add<blockchain::Web3ReplyMessage>();
    Add<blockchain::SignaturePair>();
    // The callback is a template lambda, called once per type with no arguments. Among these types
    // only api::ClockReply gets the floats flag; another client record with a float needs adding
    // to this condition, or a NaN in it is reported as a changed record.
    vimo_fuzz::ForEachClientRecordType(
        [this]<class T>() { Add<T>(std::is_same_v<T, api::ClockReply>); });
  }

  // The floats flag is not worked out from T: the caller must pass true for a type that holds a
  // float at any depth. Adding the same type again replaces its entry in checks_.
  template <brova::Record T>
  void Add(bool floats = false) {
    brova::network::RegisterMessage<T>();
    checks_[typeid(T)] = Check{T::kRecordName,
                               [](const Message& a, const Message& b) {
                                 // Only a is copied and filled in, so the order of arguments
                                 // matters: a is the record from the first decoding, b the one
                                 // read back from its encoding. If MaybeBytes is absent in a, it
                                 // is written as empty and comes back present in b; without
                                 // Present the two would differ.
                                 T first = *a.As<T>();
                                 Present(first);
                                 return brova::Equal(first, *b.As<T>());
                               },
                               [](const Message& m) { return brova::ToString(*m.As<T>()); },
                               floats};
  }

  std::shared_ptr<const brova::Suite> suite_;
  std::map<std::type_index, Check> checks_;
};

// Encoding refuses two kinds of value that decoding lets through, as the format has it: a
// required reference that is absent and a map entry without its value (a null reference).
bool RefusedByDesign(const brova::Error& err) {
  // The refusals are recognised by their wording. If the codec's messages change, these searches
  // stop matching and the target reports legitimate refusals as errors.
  const std::string& m = err.Message();
  return m.find("required field is nil") != std::string::npos ||
         m.find("map has nil element") != std::string::npos;
}

// ---- Seeds --------------------------------------------------------------------------------

std::shared_ptr<Point> EdBase() { return brova::Ed25519Suite()->BasePoint(); }

// The values lean towards edges: the smallest int64, 65535 as the largest uint16, 4000000000 above
// the int32 maximum of 2147483647, and 1 << 63, which fits only an unsigned 64-bit field. Lists
// include empty elements, so that dropping one would shift or shorten the list.
Everything Full() {
  Everything e;
  e.Sc.B = true;
  e.Sc.I32 = -7;
  e.Sc.I64 = std::numeric_limits<int64_t>::min();
  e.Sc.U16 = 65535;
  e.Sc.U32 = 4000000000u;
  e.Sc.U64 = 1ull << 63;
  e.Sc.F32 = 0.5f;
  e.Sc.F64 = -1e300;
  e.Sc.A = Attr{77};
  e.Sc.D = std::chrono::hours(3);
  e.Sc.T = Time(std::chrono::nanoseconds(1766110915123456789));
  e.Sc.S = "h\xc3\xa9llo";
  e.Sc.Bs = Bytes(40, 0xab);
  e.Sc.Fx = {9, 8, 7, 6};
  e.Sc.L = Level{-100};
  e.Li.Ints = {0, -1, std::numeric_limits<int64_t>::max()};
  e.Li.Flags = {true, true, false};
  // -0.0 compares equal to 0.0, so a lost sign would escape Equal; only the comparison of encoded
  // bytes can show it.
  e.Li.Ds = {3.25, -0.0};
  e.Li.Names = {"x", "", "y"};
  e.Li.Blobs = {{1, 2}, {}};
  e.Li.Items = {Inner{true, "a"}, Inner{}};
  e.Li.Refs = {std::make_shared<Inner>(Inner{false, "r"})};
  e.Li.Maybe = std::vector<uint32_t>{1, 2, 3};
  e.Li.Fs = {1.5f};
  e.Li.Pairs = {{1, 2}, {3, 4}};
  e.Li.Wide = {std::numeric_limits<uint64_t>::max()};
  e.Li.Ds2 = {Duration(-1)};
  e.Li.MaybeItems = {Inner{true, "m"}};
  e.Bl.Before = 1;
  e.Bl.Head = std::make_shared<Header>();
  e.Bl.Head->Index = 42;
  e.Bl.Head->BackLinks = {{7}};
  e.Bl.Signature = {5, 5};
  e.Bl.Payload = std::make_shared<Inner>(Inner{true, "p"});
  // A reference to a default Inner, which must stay distinct from a null reference.
  e.Re.Ref = std::make_shared<Inner>();
  e.Re.Opt = -5;
  e.Re.Val.Y = "v";
  e.Re.MaybeVal = Inner{true, ""};
  e.Re.MaybeText = "t";
  e.Re.MaybeBytes = Bytes{1};
  e.Re.Frozen = std::make_shared<const Inner>(Inner{false, "f"});
  e.Ma.Counts = {{"a", 1}, {"b", -2}};
  e.Ma.ByNumber = {{1, std::make_shared<Inner>(Inner{true, "one"})}};
  e.Ma.Blobs = {{"", {0}}};
  e.Ma.Values = {{9, Inner{true, "nine"}}};
  e.Ma.ByBytes = {{{1, 2}, "b"}};
  e.Ke.P = EdBase();
  // Adding to zero keeps the value and yields the general Scalar reference that the field holds.
  e.Ke.S = brova::Ed25519Suite()->ZeroScalar()->Add(*brova::Ed25519Scalar::FromWide(Bytes{5}));
  e.Ke.Ps = {brova::Bn256()->BasePoint(), EdBase()};
  e.MaybeNames = std::vector<std::string>{"m"};
  return e;
}

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  // Called for its effect, so that the types are registered before anything is encoded; the cast
  // only marks the variable as used.
  const Registry& registry = Registry::Get();
  static_cast<void>(registry);
  const auto seed = [&](const std::string& name, const auto& record) {
    auto bytes = brova::network::Marshal(record);
    // Seeds get no RefusedByDesign exception: one holding an absent required reference or a null
    // map value is reported here.
    if (!bytes) Wrong("seed does not encode: " + name, bytes.error().Message());
    w.Write(name, *bytes);
  };
  seed("everything", Full());
  // The same type with its references null and its optionals absent, the opposite end from Full.
  seed("empty_everything", Everything{});
  seed("empty", Empty{});
  // Three levels deep: depths 1, 0 and 3 down the Child chain. The middle one keeps its default,
  // and two default children sit in the list.
  Nest nest;
  nest.Depth = 1;
  nest.Child = std::make_shared<Nest>();
  nest.Child->Child = std::make_shared<Nest>();
  nest.Child->Child->Depth = 3;
  nest.Children = {Nest{}, Nest{}};
  seed("nest", nest);
  // The values are positional, so 99 lands in hidden and 7 in U. If hidden were written or counted
  // as a field, the fields after it would be misread.
  seed("probe", Probe{true, -3, 99, 7, "t", {{"k", 1}}});
  seed("required", Required{std::make_shared<Inner>(Inner{true, "r"})});
  ServerIdentity si;
  si.Public = EdBase();
  si.ServiceIdentities = {{"svc", "Ed25519", EdBase()}, {"bls", "BN256", brova::Bn256()->BasePoint()}};
  si.ID.fill(7);
  si.Address = "tls://127.0.0.1:7770";
  si.URL = "https://example.org";
  seed("server_identity_shape", si);
  // Not the type of si above: that one is the test shape from testutil, this one the network
  // library's own record. Both are registered, and each gets its own seed.
  brova::network::ServerIdentity real;
  real.Public = EdBase();
  real.Address = brova::network::Address("tcp://127.0.0.1:7770");
  real.Description = "conode";
  seed("server_identity", real);

  // The samples go through the same lambda, so one that fails to encode is reported as well.
  vimo_fuzz::ForEachChainSample(seed);
  vimo_fuzz::ForEachClientSample(seed);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Building the registry here keeps that work out of the first fuzzed input.
  Registry::Get();
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  return 0;
}

// An input goes through decode, encode, decode, encode. The two encodings are compared with each
// other and the two records with each other; the input's own bytes are not compared, since
// different bytes may decode to the same record.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Registry& registry = Registry::Get();
  const ByteView in(data, size);
  brova::Result<Message> first = brova::network::Unmarshal(in, registry.suite());
  if (!first) return 0;
  const Check* check = registry.Find(first->Type());
  // The code below dereferences check, so it relies on Wrong not returning.
  if (check == nullptr) Wrong("Unmarshal handed out a type nobody registered");

  brova::Result<Bytes> bytes = brova::network::Marshal(*first);
  if (!bytes) {
    // The remaining checks need an encoding, so a refused record ends here without being reported.
    if (RefusedByDesign(bytes.error())) return 0;
    Wrong("a decoded record does not encode",
          std::string(check->name) + ": " + bytes.error().Message());
  }
  brova::Result<Message> second = brova::network::Unmarshal(*bytes, registry.suite());
  if (!second) {
    Wrong("an encoded record does not decode", std::string(check->name) + ": " +
                                                   second.error().Message() + "\n" + Hex(*bytes));
  }
  if (second->TypeID() != first->TypeID()) Wrong("the type changed", check->name);
  brova::Result<Bytes> again = brova::network::Marshal(*second);
  // A failed second encoding is tested first, because *again may be read only when it holds a
  // value.
  if (!again || *again != *bytes) {
    Wrong("encoding is not stable", std::string(check->name) + "\nfirst:  " + Hex(*bytes) +
                                        "\nsecond: " + (again ? Hex(*again) : again.error().Message()));
  }
  // A NaN in first makes equal return false even for a perfect copy. For types flagged floats that
  // result is ignored, and the byte comparison above has already vouched for them.
  if (!check->equal(*first, *second) && !check->floats) {
    Wrong("the record changed on the way through",
          std::string(check->name) + "\nfirst:  " + check->text(*first) +
              "\nsecond: " + check->text(*second) + "\nencoded: " + Hex(*bytes));
  }
  return 0;
}
