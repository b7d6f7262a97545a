/*
 * Pins down the wire format: an envelope is a 16-byte type ID followed by a body in protobuf wire
 * form, with field numbers counted from the order of a record's BROVA_RECORD list. The rule tables
 * send small records through EncodeBody and DecodeBody and compare the bytes as hex or the error
 * texts; the envelope tests go through Marshal and Unmarshal. Those two look types up in a
 * registry shared by the whole process, which EncodingTest fills before its first test, while the
 * body functions need no registration. Constructors for interface values are found by a tag in the
 * bytes or are passed in by the caller. Two command line tools, protoc and uuidgen, serve as
 * independent readers of the result.
 */
#include "brova/base/hex.h"
#include "brova/base/uuid.h"
#include "brova/network/encoding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "brova/base/ed25519.h"
#include "brova/network/protobuf.h"
#include "testing/outside_tool.h"
#include "testing/uuidgen.h"

// Must be defined before the include below, since the shared records take their wire names from
// it: ServerIdentity is registered here as test.ServerIdentity.
#define VIMO_RECORD_PREFIX "test."
#include "testing/codec_records.h"

namespace brova::network {
namespace {

// ---- Helpers --------------------------------------------------------------------------------

Bytes FromHex(std::string_view hex) {
  // Only lower-case digits count; any other character, a capital A to F included, is skipped like
  // a blank. A single digit left over at the end is dropped.
  Bytes out;
  // The high half of a byte waiting for its low half, or -1 when none is pending. For "28" it
  // holds 2, then 2 << 4 | 8 gives 0x28.
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      continue;  // blanks group the bytes
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

std::string ToHex(ByteView b) { return HexEncode(b); }

Bytes AsBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The blob is the eight-byte kind tag followed by the value's own bytes, so an Ed25519 scalar
// takes 8 + 32 = 40.
Bytes InterfaceBlobOf(const BinaryMarshaler& v) { return pb::InterfaceBlob(v); }

// ---- Records --------------------------------------------------------------------------------

using testutil::envelope_records::Attr;
using testutil::envelope_records::Empty;
using testutil::envelope_records::Inner;
using testutil::envelope_records::Level;
using testutil::envelope_records::Required;
using testutil::envelope_records::Scalars;
using testutil::envelope_records::ServerIdentity;
using testutil::envelope_records::ServiceIdentity;

// Fields 1 to 10, covering both list forms. Numbers and bools (Ints, Flags, Ds, Maybe, Fs) are
// packed into one length-delimited field; texts, byte strings, records and arrays get one key per
// element.
struct Lists {
  std::vector<int64_t> Ints;
  std::vector<bool> Flags;
  std::vector<double> Ds;
  std::vector<std::string> Names;
  std::vector<Bytes> Blobs;
  std::vector<Inner> Items;
  std::vector<std::shared_ptr<Inner>> Refs;
  // Absent and empty give the same bytes, 4200, so an absent list comes back from a round trip as
  // present and empty.
  std::optional<std::vector<uint32_t>> Maybe;
  std::vector<float> Fs;
  std::vector<std::array<uint8_t, 2>> Pairs;
  BROVA_RECORD(Lists, "test.Lists", BROVA_FIELD(Ints), BROVA_FIELD(Flags), BROVA_FIELD(Ds),
               BROVA_FIELD(Names), BROVA_FIELD(Blobs), BROVA_FIELD(Items), BROVA_FIELD(Refs),
               BROVA_FIELD(Maybe), BROVA_FIELD(Fs), BROVA_FIELD(Pairs));
};

// A chain block: an embedded header of ten fields, then the block's own two.
struct Header {
  int64_t Index = 0;
  int32_t Height = 0;
  int32_t MaxHeight = 0;
  int32_t BaseHeight = 0;
  std::vector<Bytes> BackLinks;
  std::vector<Bytes> VerifierIDs;
  // An array of set size is written in full even when zero, here as 3a04 and four zero bytes.
  std::array<uint8_t, 4> GenesisID{};
  Bytes Data;
  std::string Roster;
  std::array<uint8_t, 4> Hash{};
  BROVA_RECORD(Header, "test.Header", BROVA_FIELD(Index), BROVA_FIELD(Height),
               BROVA_FIELD(MaxHeight), BROVA_FIELD(BaseHeight), BROVA_FIELD(BackLinks),
               BROVA_FIELD(VerifierIDs), BROVA_FIELD(GenesisID), BROVA_FIELD(Data),
               BROVA_FIELD(Roster), BROVA_FIELD(Hash));
};

// The embedded header lends its ten fields to the block as numbers 1 to 10, which makes Signature
// 11 and Payload 12. Adding or moving a header field therefore changes the wire form of the
// block's own fields too.
struct Block {
  std::shared_ptr<Header> Head;
  Bytes Signature;
  std::shared_ptr<Inner> Payload;
  BROVA_RECORD(Block, "test.Block", BROVA_FIELD(Head, "", kEmbedded), BROVA_FIELD(Signature),
               BROVA_FIELD(Payload));
};

// Ref and Opt are left out when absent, whereas Val is a plain member and is written even when it
// is zero.
struct Refs {
  std::shared_ptr<Inner> Ref;
  std::optional<int64_t> Opt;
  Inner Val;
  BROVA_RECORD(Refs, "test.Refs", BROVA_FIELD(Ref), BROVA_FIELD(Opt), BROVA_FIELD(Val));
};

// Wraps Required one level down, to show how an error text collects the field names on its way
// out.
struct Holder {
  Required R;
  BROVA_RECORD(Holder, "test.Holder", BROVA_FIELD(R));
};

// std::map iterates in key order, so equal maps give equal bytes whatever the order of insertion.
struct Maps {
  std::map<std::string, int64_t> Counts;
  std::map<int32_t, std::shared_ptr<Inner>> ByNumber;
  std::map<std::string, Bytes> Blobs;
  BROVA_RECORD(Maps, "test.Maps", BROVA_FIELD(Counts), BROVA_FIELD(ByNumber), BROVA_FIELD(Blobs));
};

// Its one field is private, which is an error on encoding. That differs from a record that lists
// no fields, whose body is simply empty.
struct OnlyPrivate {
  int64_t a = 0;
  BROVA_RECORD(OnlyPrivate, "test.OnlyPrivate", BROVA_PRIVATE(a));
};

// Both members are interfaces, so decoding must find a concrete type, either from the tag in the
// bytes or from constructors passed in.
struct Keys {
  std::shared_ptr<Point> P;
  std::shared_ptr<Scalar> S;
  BROVA_RECORD(Keys, "test.Keys", BROVA_FIELD(P), BROVA_FIELD(S));
};

// Refers to itself, which allows chains as deep as the nesting tests need.
struct Nest {
  std::shared_ptr<Nest> Child;
  int64_t Depth = 0;
  BROVA_RECORD(Nest, "test.Nest", BROVA_FIELD(Child), BROVA_FIELD(Depth));
};

// The decode probe: one field of each rule, a private number and a map.
struct Probe {
  bool B = false;
  int64_t S = 0;
  uint32_t U = 0;
  std::string T;
  std::vector<int64_t> L;
  std::vector<std::string> Names;
  std::shared_ptr<Inner> Ref;
  std::array<uint8_t, 4> Fx{};
  float F = 0;
  double D = 0;
  // Never written, yet it uses up number 11, so M is field 12. Removing it would renumber M.
  int64_t hidden = 0;
  std::map<std::string, int64_t> M;
  BROVA_RECORD(Probe, "test.Probe", BROVA_FIELD(B), BROVA_FIELD(S), BROVA_FIELD(U), BROVA_FIELD(T),
               BROVA_FIELD(L), BROVA_FIELD(Names), BROVA_FIELD(Ref), BROVA_FIELD(Fx),
               BROVA_FIELD(F), BROVA_FIELD(D), BROVA_PRIVATE(hidden), BROVA_FIELD(M));
};

// Every kind at once, for round trips.
struct Everything {
  Scalars Sc;
  Lists Li;
  Block Bl;
  Refs Re;
  Maps Ma;
  Keys Ke;
  std::optional<std::vector<std::string>> MaybeNames;
  BROVA_RECORD(Everything, "test.Everything", BROVA_FIELD(Sc), BROVA_FIELD(Li), BROVA_FIELD(Bl),
               BROVA_FIELD(Re), BROVA_FIELD(Ma), BROVA_FIELD(Ke), BROVA_FIELD(MaybeNames));
};

// No test here registers this type, and the failure checks for unregistered records depend on
// that.
struct Unregistered {
  int64_t V = 0;
  BROVA_RECORD(Unregistered, "test.Unregistered", BROVA_FIELD(V));
};

// Shares its wire name with SameNameB, so both C++ types compute the same type ID.
struct SameNameA {
  int64_t V = 0;
  BROVA_RECORD(SameNameA, "test.SameName", BROVA_FIELD(V));
};
struct SameNameB {
  std::string V;
  BROVA_RECORD(SameNameB, "test.SameName", BROVA_FIELD(V));
};

// A borrowed pointer: callers must not delete it.
const Suite* Ed() { return Ed25519Suite().get(); }

std::shared_ptr<Point> Base() { return Ed()->BasePoint(); }

// A failed encoding returns "" as well, which is also the correct text for an empty record. The
// EXPECT inside is what tells the two apart.
template <class T>
std::string BodyHex(const T& record) {
  auto body = EncodeBody(record);
  EXPECT_TRUE(body.has_value()) << body.error().Message();
  return body ? ToHex(*body) : "";
}

class EncodingTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the fixture. Marshal and Unmarshal refuse types that are
  // not registered, so a record used in an envelope has to be added here or in its test.
  static void SetUpTestSuite() {
    RegisterMessage<ServerIdentity>();
    RegisterMessage<Everything>();
    RegisterMessage<Required>();
    RegisterMessage<Nest>();
    RegisterMessage<Probe>();
  }
};

// ---- Envelope and outside tools -------------------------------------------------------------

TEST_F(EncodingTest, ServerIdentityAsProtocSeesIt) {
  const testutil::Tool protoc = testutil::FindTool("protoc");
  VIMO_REQUIRE_TOOL(protoc);
  ServerIdentity si;
  si.Public = Base();
  si.ServiceIdentities.push_back({"svc", "Ed25519", Base()});
  si.ID.fill(7);
  si.Address = "tls://127.0.0.1:7770";
  si.Description = "";
  si.private_key = "never written";
  si.URL = "https://example.org";
  auto envelope = Marshal(si);
  ASSERT_TRUE(envelope.has_value()) << envelope.error().Message();
  ASSERT_GT(envelope->size(), 16u);
  // The envelope starts with the raw type ID; the body follows from byte 16 without a length in
  // between.
  EXPECT_EQ(0, std::memcmp(envelope->data(), MessageType(si).bytes().data(), 16));

  const ByteView body = ByteView(*envelope).subspan(16);
  // Raw decoding needs no schema, so protoc judges the bytes by the wire format alone.
  const std::string raw = protoc.Output(
      "--decode_raw", std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  ASSERT_FALSE(raw.empty());

  // Top-level fields are the lines without indentation.
  std::set<int> numbers;
  std::istringstream lines(raw);
  std::string line;
  std::string field1;
  while (std::getline(lines, line)) {
    // Nested fields are indented and a nested record ends in a brace, so what remains starts with
    // a field number. std::stoi reads that number and stops at the character after it.
    if (line.empty() || line[0] == ' ' || line[0] == '}') continue;
    numbers.insert(std::stoi(line));
    if (line.rfind("1: ", 0) == 0) field1 = line;
  }
  // Number 6 is missing because a private field uses up its number without being written;
  // private_key reads back empty further down.
  EXPECT_EQ(numbers, (std::set<int>{1, 2, 3, 4, 5, 7})) << raw;
  // The base point is 0x58 followed by 31 times 0x66: "X" and "f"s.
  EXPECT_EQ(field1, "1: \"ed.pointX" + std::string(31, 'f') + "\"") << raw;
  // An empty text is still written. The leading line break ties the match to a top-level line.
  EXPECT_NE(raw.find("\n5: \"\"\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("7: \"https://example.org\""), std::string::npos) << raw;

  // Field 1 is 40 bytes: the tag and the 32-byte point.
  EXPECT_EQ(ToHex(body.subspan(0, 2)), "0a28");
  EXPECT_EQ(std::string(body.begin() + 2, body.begin() + 10), "ed.point");

  auto back = Unmarshal(*envelope, Ed());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  auto got = back->As<ServerIdentity>();
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(got->Public->Equal(*si.Public));
  EXPECT_EQ(got->ServiceIdentities.size(), 1u);
  EXPECT_EQ(got->ServiceIdentities[0].Suite, "Ed25519");
  EXPECT_EQ(got->ID, si.ID);
  EXPECT_EQ(got->URL, si.URL);
  EXPECT_EQ(got->private_key, "");
}

TEST_F(EncodingTest, TypeIDsMatchUuidgen) {
  const testutil::Tool uuidgen = testutil::FindUuidgen();
  VIMO_REQUIRE_TOOL(uuidgen);
  for (std::string name : {"network.ServerIdentity", "blockchain.Block"}) {
    // The double slash is part of the hashed name. Changing it would change the type IDs and so
    // the first 16 bytes of envelopes.
    const std::string want =
        testutil::UuidgenURL(uuidgen, "https://zorvane.org//protocolType/" + name);
    // Compared as UUID text: the chain records may be registered in this binary, and then
    // String() names the type instead.
    EXPECT_EQ(UUID(ComputeMessageType(name).bytes()).String(), want) << name;
  }
}

TEST_F(EncodingTest, TypeIDText) {
  const MessageTypeID id = MessageType<ServerIdentity>();
  ASSERT_FALSE(id.IsNil());
  // A registered ID prints its name and 32 hex digits without dashes; an unregistered one prints
  // as a UUID of 36 characters. In that form groups of 8 and 4 digits with their dashes come
  // first, which puts the version digit at index 14.
  EXPECT_EQ(id.String(), "PTID(test.ServerIdentity:" + ToHex(id.bytes()) + ")");
  const MessageTypeID other = ComputeMessageType("test.NeverRegistered");
  const std::string text = other.String();
  EXPECT_EQ(text.size(), 36u);
  EXPECT_EQ(text[8], '-');
  EXPECT_EQ(text[14], '5');  // version 5
  EXPECT_TRUE(ErrorType.IsNil());
  // An unregistered record type answers with ErrorType, the nil ID, instead of failing, so callers
  // have to compare the result.
  EXPECT_EQ(MessageType<Unregistered>(), ErrorType);
  EXPECT_EQ(MessageType(Unregistered{}), ErrorType);
  EXPECT_TRUE(id.Equal(ComputeMessageType("test.ServerIdentity")));
}

TEST_F(EncodingTest, EnvelopeFailures) {
  auto unregistered = Marshal(Unregistered{5});
  ASSERT_FALSE(unregistered.has_value());
  EXPECT_EQ(unregistered.error().Message(),
            "type of message test.Unregistered not registered to the network library");

  auto required = Marshal(Required{});
  ASSERT_FALSE(required.has_value());
  EXPECT_EQ(required.error().Message(), "encoding: required field is nil (field Must)");

  // The ID needs 16 bytes. A buffer that ends inside it reports an unexpected EOF, an empty one a
  // plain EOF.
  auto shorter = Unmarshal(Bytes(10, 0), Ed());
  ASSERT_FALSE(shorter.has_value());
  EXPECT_EQ(shorter.error().Message(), "buffer read: unexpected EOF");
  EXPECT_EQ(Unmarshal(Bytes(), Ed()).error().Message(), "buffer read: EOF");

  // This envelope is a bare ID with no body, so the refusal comes from the type lookup and not
  // from the decoder.
  const MessageTypeID unknown = ComputeMessageType("test.Unregistered");
  Bytes env(unknown.bytes().begin(), unknown.bytes().end());
  auto not_registered = Unmarshal(env, Ed());
  ASSERT_FALSE(not_registered.has_value());
  EXPECT_EQ(not_registered.error().Message(), "type " + unknown.String() + " not registered");
  EXPECT_EQ(unknown.String().size(), 36u);

  const MessageTypeID probe = MessageType<Probe>();
  Bytes bad(probe.bytes().begin(), probe.bytes().end());
  // Key 08 is field 1 as a varint, and its value 02 is neither 0 nor 1. Unmarshal puts "decoding:
  // " in front of the body decoder's own text.
  bad.push_back(0x08);
  bad.push_back(0x02);
  auto decoding = Unmarshal(bad, Ed());
  ASSERT_FALSE(decoding.has_value());
  EXPECT_EQ(decoding.error().Message(),
            "decoding: Error while decoding field {Name:B ID:1}: invalid bool value");
}

TEST_F(EncodingTest, IdAloneGivesZeroRecord) {
  const MessageTypeID id = MessageType<Probe>();
  // A null suite is enough here because Probe has no interface fields to construct.
  auto got = Unmarshal(ByteView(id.bytes()), nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->TypeID(), id);
  auto probe = got->As<Probe>();
  ASSERT_NE(probe, nullptr);
  // Comparing the encoded form checks the written fields in one step, since the record declares no
  // equality.
  EXPECT_EQ(BodyHex(*probe), BodyHex(Probe{}));
  EXPECT_EQ(got->As<Inner>(), nullptr);  // wrong type
}

TEST_F(EncodingTest, ReRegisteringAnIDReplacesTheType) {
  const MessageTypeID a = RegisterMessage<SameNameA>();
  EXPECT_EQ(MessageType<SameNameA>(), a);
  // The registry keeps one C++ type per ID. The later registration wins, and SameNameA falls back
  // to unregistered, which is why Marshal refuses it next.
  const MessageTypeID b = RegisterMessage<SameNameB>();
  EXPECT_EQ(a, b);
  EXPECT_EQ(MessageType<SameNameA>(), ErrorType);
  EXPECT_FALSE(Marshal(SameNameA{1}).has_value());
  auto env = Marshal(SameNameB{"x"});
  ASSERT_TRUE(env.has_value());
  auto back = Unmarshal(*env, nullptr);
  ASSERT_TRUE(back.has_value());
  ASSERT_NE(back->As<SameNameB>(), nullptr);
  EXPECT_EQ(back->As<SameNameB>()->V, "x");
  // A held message marshals again by its own type.
  auto again = Marshal(*back);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *env);
}

// ---- Body rules -----------------------------------------------------------------------------

struct BodyCase {
  const char* name;
  std::function<std::string()> encode;
  const char* want;
};

// A key is the field number << 3 plus the wire type: 08 is field 1 as a varint, 3d is field 7 as
// four bytes (7 << 3 | 5). Zero values are written too, so a change of default here would change
// the bytes sent.
TEST(BodyRules, Table) {
  const std::vector<BodyCase> cases = {
      {"zero values are all written", [] { return BodyHex(Scalars{}); },
       "0800 1000 1800 2000 2800 3000 3d00000000 410000000000000000 4800 5000 590000000000000000"
       " 6200 6a00 720400000000 7800"},
      {"scalar values",
       [] {
         Scalars s;
         s.B = true;
         s.I32 = -1;
         // Signed numbers are zigzag coded: -300 becomes 2 * 300 - 1 = 599, which as a varint is
         // d7 04.
         s.I64 = -300;
         s.U16 = 65535;
         // Unsigned numbers go out as plain varints: 150 is 96 01.
         s.U32 = 150;
         // The largest value takes ten bytes, the longest varint the format has.
         s.U64 = ~uint64_t{0};
         s.F32 = 1.0f;
         s.F64 = -2.0;
         // Attr counts as unsigned, so 3 is written as 03. The Duration -2 and the Level -2 also
         // end up as 03, but through zigzag.
         s.A = Attr{3};
         s.D = Duration(-2);
         // A time is written as its tick count in eight little-endian bytes, not as a varint.
         s.T = Time(Duration(1));
         s.S = "hi";
         s.Bs = {0xff};
         s.Fx = {1, 2, 3, 4};
         s.L = Level{-2};
         return BodyHex(s);
       },
       "0801 1001 18d704 20ffff03 289601 30ffffffffffffffffff01 3d0000803f 4100000000000000c0"
       " 4803 5003 590100000000000000 62026869 6a01ff 720401020304 7803"},
      {"empty lists: packed as length 0, the others not at all",
       [] { return BodyHex(Lists{}); }, "0a00 1200 1a00 4200 4a00"},
      {"lists",
       [] {
         Lists l;
         // Packed into one field of four bytes: 02 for 1, 01 for -1 and ac 02 for 150, whose
         // zigzag value is 300.
         l.Ints = {1, -1, 150};
         l.Flags = {true, false};
         l.Ds = {1.0};
         l.Names = {"a", ""};
         l.Blobs = {{}, {9}};
         l.Items = {Inner{true, ""}};
         // The null in the middle is skipped, so three elements give two entries. Positions in
         // such a list do not survive a round trip.
         l.Refs = {std::make_shared<Inner>(), nullptr, std::make_shared<Inner>(Inner{false, "z"})};
         l.Maybe = std::vector<uint32_t>{300};
         l.Fs = {2.0f};
         l.Pairs = {{1, 2}};
         return BodyHex(l);
       },
       "0a040201ac02 12020100 1a08000000000000f03f 220161 2200 2a00 2a0109 32040801 1200"
       " 3a0408001200 3a050800 12017a 4202ac02 4a0400000040 52020102"},
      {"absent optional list is an empty packed field",
       [] {
         Lists l;
         l.Maybe.reset();
         return BodyHex(l);
       },
       "0a00 1200 1a00 4200 4a00"},
      {"embedded header continues the count; absent payload is not written",
       [] {
         Block b;
         b.Head = std::make_shared<Header>();
         // Index 1 is written as 02 by zigzag. Both lists of the header are empty and write
         // nothing, so the bytes go from field 4 (2000) straight to field 7 (3a04).
         b.Head->Index = 1;
         b.Signature = {0xaa};
         return BodyHex(b);
       },
       "0802 1000 1800 2000 3a0400000000 4200 4a00 520400000000 5a01aa"},
      {"payload is field 12",
       [] {
         Block b;
         // The header is null and writes no bytes, but its ten numbers stay reserved: the
         // signature is still field 11 (5a) and the payload field 12 (62).
         b.Payload = std::make_shared<Inner>();
         return BodyHex(b);
       },
       "5a00 62040800 1200"},
      {"references and optionals", [] {
         Refs r;
         // Presence decides, not the value: an optional holding 0 is written as 1000.
         r.Opt = 0;
         return BodyHex(r);
       }, "1000 1a0408001200"},
      {"absent references are skipped", [] { return BodyHex(Refs{}); }, "1a0408001200"},
      {"maps: one entry per key in key order",
       [] {
         Maps m;
         // Inserted as b, a and written as a, b. An entry is a small record with the key as field
         // 1 and the value as field 2: 0a0161 1002 is "a" with 1.
         m.Counts = {{"b", 2}, {"a", 1}};
         m.ByNumber = {{-1, std::make_shared<Inner>()}};
         m.Blobs = {{"k", {}}};
         return BodyHex(m);
       },
       "0a050a01611002 0a050a01621004 1208 0801 1204 0800 1200 1a050a016b1200"},
      {"a record without fields has an empty body", [] { return BodyHex(Empty{}); }, ""},
      {"interfaces carry their kind tag; absent ones are skipped",
       [] {
         Keys k;
         // P is null and leaves no trace. S is field 2 with 40 bytes, an eight-byte tag and the 32
         // bytes of the scalar.
         k.S = Ed()->ZeroScalar();
         return BodyHex(k);
       },
       "1228 65642e7363616c61 0000000000000000000000000000000000000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want;
    for (char ch : std::string(c.want)) {
      if (ch != ' ') want += ch;
    }
    EXPECT_EQ(c.encode(), want);
  }
}

TEST(BodyRules, EncodingFailures) {
  auto only_private = EncodeBody(OnlyPrivate{});
  ASSERT_FALSE(only_private.has_value());
  EXPECT_EQ(only_private.error().Message(), "struct has no serializable fields");

  Maps m;
  // A null map value is an error, while a null list element is skipped: an entry left without its
  // value would read back as a zero one.
  m.ByNumber[3] = nullptr;
  auto nil_value = EncodeBody(m);
  ASSERT_FALSE(nil_value.has_value());
  EXPECT_EQ(nil_value.error().Message(), "proto: map has nil element (field ByNumber)");

  // Names are added from the inside out, so Must comes before R. EncodeBody adds no "encoding: "
  // prefix; that comes from Marshal.
  auto nested = EncodeBody(Holder{});
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().Message(), "required field is nil (field Must) (field R)");
}

// ---- Decode rules ---------------------------------------------------------------------------

struct DecodeCase {
  const char* name;
  const char* input;
  std::function<Probe()> want;
};

TEST(DecodeRules, Table) {
  const std::vector<DecodeCase> cases = {
      {"empty body is the zero record", "", [] { return Probe{}; }},
      {"unknown field skipped", "0801 a00105 a2010161", [] {
         // Key a001 is the varint 160, so field 20 with wire type 0. The decoder reads past it by
         // its wire type, and does the same for the length-delimited form a201.
         Probe p;
         p.B = true;
         return p;
       }},
      {"lower number after a higher one skipped", "1005 0801", [] {
         Probe p;
         // 05 is zigzag for -3. Field 1 arrives after field 2 and is ignored, so B stays false:
         // the decoder moves through the fields in ascending order and does not go back. A writer
         // must therefore keep that order.
         p.S = -3;
         return p;
       }},
      {"undeclared number passes the fields below it", "a00101 0801", [] { return Probe{}; }},
      {"repeated single field overwrites", "1002 1004", [] {
         Probe p;
         p.S = 2;
         return p;
       }},
      {"repeated packed list appends", "2a020201 2a0103", [] {
         Probe p;
         // The first field carries 02 01, that is 1 and -1; the second carries 03 for -2 and is
         // added to the same list.
         p.L = {1, -1, -2};
         return p;
       }},
      {"list of texts takes one element per key", "320161 3200 320162", [] {
         Probe p;
         p.Names = {"a", "", "b"};
         return p;
       }},
      {"sint from wire 1", "11ffffffffffffffff", [] {
         Probe p;
         // Wire type 1 holds a plain two's complement number, without zigzag.
         p.S = -1;
         return p;
       }},
      {"sint from wire 5 is sign-extended", "15feffffff", [] {
         Probe p;
         // The four bytes are fffffffe. Widened without the sign they would read 4294967294.
         p.S = -2;
         return p;
       }},
      {"uint from wire 1 and 5", "190500000000000000 1d07000000", [] {
         Probe p;
         // The eight-byte form sets 5, then the four-byte form of the same field overwrites it
         // with 7.
         p.U = 7;
         return p;
       }},
      {"absent reference created when its field arrives", "3a00", [] {
         Probe p;
         p.Ref = std::make_shared<Inner>();
         return p;
       }},
      {"nested record", "3a05 0801 12017a", [] {
         Probe p;
         p.Ref = std::make_shared<Inner>(Inner{true, "z"});
         return p;
       }},
      {"private number read and dropped", "5801 6205 0a0161 1002", [] {
         Probe p;
         // 5801 is the private field 11, read past without effect, so the map entry behind it is
         // still found.
         p.M["a"] = 1;
         return p;
       }},
      {"map entry: first key is the key, any later key the value", "6205 0a0161 2802 6203 0a0162",
       [] {
         Probe p;
         // The value's key 28 names field 5, not 2, and still counts as the value: 02 is zigzag
         // for 1.
         p.M["a"] = 1;
         p.M["b"] = 0;  // an entry without a value
         return p;
       }},
      {"floats", "4d0000803f 510000000000000040", [] {
         Probe p;
         p.F = 1.0f;
         p.D = 2.0;
         return p;
       }},
      {"fixed array", "420401020304", [] {
         Probe p;
         p.Fx = {1, 2, 3, 4};
         return p;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeBody<Probe>(FromHex(c.input));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // Both sides are encoded again because the record has no equality of its own. Private fields
    // take no part in this comparison.
    EXPECT_EQ(BodyHex(*got), BodyHex(c.want()));
  }
}

struct MalformedCase {
  const char* input;
  std::string want;
};

TEST(DecodeRules, MalformedInput) {
  // Errors inside a declared field carry this prefix with name and number. A bad key, or a bad
  // value of an undeclared field, is reported without one.
  const std::string b = "Error while decoding field {Name:B ID:1}: ";
  const std::string s = "Error while decoding field {Name:S ID:2}: ";
  const std::string u = "Error while decoding field {Name:U ID:3}: ";
  const std::string t = "Error while decoding field {Name:T ID:4}: ";
  const std::string l = "Error while decoding field {Name:L ID:5}: ";
  const std::string ref = "Error while decoding field {Name:Ref ID:7}: ";
  const std::string fx = "Error while decoding field {Name:Fx ID:8}: ";
  const std::string f = "Error while decoding field {Name:F ID:9}: ";
  const std::string d = "Error while decoding field {Name:D ID:10}: ";
  const std::string m = "Error while decoding field {Name:M ID:12}: ";
  // The rows with huge lengths, such as 2^63 - 1 in 22ffffffffffffffff7f, require the length to be
  // checked against the bytes left without overflow. A varint longer than ten bytes is refused as
  // well.
  const std::vector<MalformedCase> cases = {
      {"80", "bad protobuf field key"},
      {"08", b + "bad protobuf varint value"},
      {"10ffffffffffffffffffff01", s + "bad protobuf varint value"},
      {"0802", b + "invalid bool value"},
      {"090000000000000000", b + "bad wiretype for bool"},
      {"0a00", b + "bad wiretype for bool"},
      {"1200", s + "bad wiretype for sint"},
      {"1a00", u + "bad wiretype for uint"},
      {"2000", t + "bad wiretype for string"},
      {"2800", l + "bad wiretype for repeated field"},
      {"3800", ref + "bad wiretype for embedded message"},
      {"4000", fx + "bad wiretype for bytes"},
      {"4203010203", fx + "array length and buffer length differ"},
      {"4800", f + "bad wiretype for float32"},
      {"4c", f + "bad wiretype for float32"},
      {"5000", d + "bad wiretype for float64"},
      {"15ffff", s + "bad protobuf 32-bit value"},
      {"11ffff", s + "bad protobuf 64-bit value"},
      {"220561", t + "bad protobuf length-delimited value"},
      {"22ffffffffffffffff7f", t + "bad protobuf length-delimited value"},
      {"22ffffffff0f", t + "bad protobuf length-delimited value"},
      {"2a028080", l + "bad protobuf varint value"},
      {"3a020802", ref + "Error while decoding field {Name:X ID:1}: invalid bool value"},
      {"6202 1800", m + "bad wiretype for string"},
      {"a3", "bad protobuf field key"},
      {"a301", "unknown protobuf wire-type"},
      {"a001", "bad protobuf varint value"},
      {"a10100", "bad protobuf 64-bit value"},
      {"a50100", "bad protobuf 32-bit value"},
      {"a20105", "bad protobuf length-delimited value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = DecodeBody<Probe>(FromHex(c.input));
    // The message is built only when the assertion fails, and got then holds a value, so
    // dereferencing it here is valid.
    ASSERT_FALSE(got.has_value()) << BodyHex(*got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // An entry without keys is the zero key with the zero value.
  auto empty_entry = DecodeBody<Probe>(FromHex("6200"));
  ASSERT_TRUE(empty_entry.has_value());
  EXPECT_EQ(empty_entry->M.size(), 1u);
  EXPECT_EQ(empty_entry->M.count(""), 1u);
}

TEST(DecodeRules, PackedFloatsMustFillTheirWidth) {
  // Field 3 is a packed list of doubles; three bytes cannot hold one of eight.
  auto got = DecodeBody<Lists>(FromHex("1a03000000"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "Error while decoding field {Name:Ds ID:3}: bad protobuf 64-bit value");
}

TEST(DecodeRules, NestingDepthIsLimited) {
  // `levels` records, each but the innermost holding the next as field 1.
  auto chain = [](int levels) {
    const Bytes innermost = FromHex("1001");
    std::vector<Bytes> headers;  // innermost first
    // The lengths are worked out from the inside, because a header's length covers what lies
    // within it. With three levels the innermost 1001 has 2 bytes, so the headers are 0a02 and
    // then 0a04, giving 0a04 0a02 1001.
    size_t size = innermost.size();
    for (int i = 1; i < levels; ++i) {
      Bytes h = {0x0a};
      // Writes the size as a varint, lowest seven bits first, with the top bit set while more
      // follow: 300 becomes ac 02.
      for (size_t n = size;; n >>= 7) {
        if (n < 0x80) {
          h.push_back(static_cast<uint8_t>(n));
          break;
        }
        h.push_back(static_cast<uint8_t>(n) | 0x80);
      }
      size += h.size();
      headers.push_back(std::move(h));
    }
    Bytes body;
    body.reserve(size);
    // The headers were collected innermost first, so they are written in reverse. Building the
    // body in one pass without recursion keeps even 100000 levels cheap.
    for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
      body.insert(body.end(), it->begin(), it->end());
    }
    body.insert(body.end(), innermost.begin(), innermost.end());
    return body;
  };
  auto ok = DecodeBody<Nest>(chain(kMaxNesting));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  int depth = 0;
  // The outermost record counts as a level, so exactly kMaxNesting records are still accepted.
  for (const Nest* n = &*ok; n != nullptr; n = n->Child.get()) ++depth;
  EXPECT_EQ(depth, kMaxNesting);

  auto deep = DecodeBody<Nest>(chain(kMaxNesting + 1));
  ASSERT_FALSE(deep.has_value());
  // The text is searched for anywhere, since the decoder puts field prefixes in front of it.
  EXPECT_NE(deep.error().Message().find("protobuf: nesting too deep"), std::string::npos);
  // A hostile chain far deeper than the stack could take.
  auto hostile = DecodeBody<Nest>(chain(100000));
  ASSERT_FALSE(hostile.has_value());
  EXPECT_NE(hostile.error().Message().find("protobuf: nesting too deep"), std::string::npos);

  // Encoding refuses the same depth (and so a reference cycle).
  auto top = std::make_shared<Nest>();
  Nest* cur = top.get();
  // The top record plus kMaxNesting + 1 children makes kMaxNesting + 2 records in all.
  for (int i = 0; i < kMaxNesting + 1; ++i) {
    cur->Child = std::make_shared<Nest>();
    cur = cur->Child.get();
  }
  auto enc = EncodeBody(*top);
  ASSERT_FALSE(enc.has_value());
  // The encoder adds field names behind the message, so here the text must stand at the start.
  EXPECT_EQ(enc.error().Message().rfind("protobuf: nesting too deep (field Child)", 0), 0u);
}

TEST(DecodeRules, BlockWithoutPayload) {
  Block b;
  b.Head = std::make_shared<Header>();
  b.Head->Roster = "r";
  b.Head->BackLinks = {{1}, {2}};
  b.Signature = {};
  auto body = EncodeBody(b);
  ASSERT_TRUE(body.has_value());
  auto got = DecodeBody<Block>(*body);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Nothing was written for the null payload, so it comes back null and not as an empty record.
  EXPECT_EQ(got->Payload, nullptr);
  ASSERT_NE(got->Head, nullptr);
  EXPECT_EQ(got->Head->Roster, "r");
  EXPECT_EQ(got->Head->BackLinks.size(), 2u);

  // The embedded header is created by the first of its fields that arrives.
  auto only_sig = DecodeBody<Block>(FromHex("5a01aa"));
  ASSERT_TRUE(only_sig.has_value());
  EXPECT_EQ(only_sig->Head, nullptr);
  // Field 9 is the header's Roster, with the one-byte text "r".
  auto one_field = DecodeBody<Block>(FromHex("4a0172"));
  ASSERT_TRUE(one_field.has_value());
  ASSERT_NE(one_field->Head, nullptr);
  EXPECT_EQ(one_field->Head->Roster, "r");
}

TEST(DecodeRules, ListOfRecordsAndRefs) {
  // A key adds one element, and 3200 with length 0 adds a default record.
  auto got = DecodeBody<Lists>(FromHex("32020801 3200 3a05 0800 12017a"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->Items.size(), 2u);
  EXPECT_TRUE(got->Items[0].X);
  EXPECT_FALSE(got->Items[1].X);
  ASSERT_EQ(got->Refs.size(), 1u);
  EXPECT_EQ(got->Refs[0]->Y, "z");
  EXPECT_FALSE(got->Maybe.has_value());
  // An empty packed field is enough to make the optional list present; without the field, as
  // above, it stays absent.
  auto maybe = DecodeBody<Lists>(FromHex("4200"));
  ASSERT_TRUE(maybe.has_value());
  ASSERT_TRUE(maybe->Maybe.has_value());
  EXPECT_TRUE(maybe->Maybe->empty());
}

// ---- Interfaces -----------------------------------------------------------------------------

TEST(Interfaces, ConstructorsByTagAndByType) {
  Keys k;
  k.P = Base()->Mul(*Ed()->RandomScalar());
  k.S = Ed()->RandomScalar();
  auto body = EncodeBody(k);
  ASSERT_TRUE(body.has_value());

  // Tags alone are enough: no suite needed.
  auto by_tag = DecodeBody<Keys>(*body);
  ASSERT_TRUE(by_tag.has_value()) << by_tag.error().Message();
  EXPECT_TRUE(by_tag->P->Equal(*k.P));
  EXPECT_TRUE(by_tag->S->Equal(*k.S));

  // Untagged bytes need the suite's constructors.
  Bytes untagged = {0x0a, 0x20};
  Bytes point = k.P->MarshalBinary();
  untagged.insert(untagged.end(), point.begin(), point.end());
  auto with_suite = DecodeBody<Keys>(untagged, DefaultConstructors(Ed()));
  ASSERT_TRUE(with_suite.has_value()) << with_suite.error().Message();
  EXPECT_TRUE(with_suite->P->Equal(*k.P));
  auto without = DecodeBody<Keys>(untagged);
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(without.error().Message(),
            "Error while decoding field {Name:P ID:1}: no constructor for interface brova.Point");
  EXPECT_TRUE(DefaultConstructors(nullptr).empty());

  // A scalar's tag in a point field.
  Bytes wrong = {0x0a, 0x28};
  Bytes scalar = InterfaceBlobOf(*k.S);
  wrong.insert(wrong.end(), scalar.begin(), scalar.end());
  auto mismatch = DecodeBody<Keys>(wrong);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().Message(),
            "Error while decoding field {Name:P ID:1}: Failed to decode the field");

  // A bad point is refused by its own decoder.
  Bytes bad = FromHex("0a28 65642e706f696e74");
  // Fills up to the 40 bytes announced by the length, so length and tag are in order and the 32
  // bytes of the point cause the refusal.
  bad.resize(bad.size() + 32, 0x00);
  EXPECT_FALSE(DecodeBody<Keys>(bad).has_value());
}

// A kind registered later (as the pairing suite does at start).
class Tally final : public BinaryMarshaler {
 public:
  Bytes MarshalBinary() const override { return {n}; }
  Error UnmarshalBinary(ByteView data) override {
    // The tag has been removed before this call: of the nine bytes in the field only the last
    // arrives.
    if (data.size() != 1) return Error::New("tally: one byte");
    n = data[0];
    return {};
  }
  // Eight characters, the same length as ed.point, since the tag takes the first eight bytes of
  // the value.
  std::string_view MarshalID() const override { return "te.tally"; }
  std::string String() const override { return std::to_string(n); }
  std::shared_ptr<BinaryMarshaler> CloneValue() const override { return std::make_shared<Tally>(*this); }
  uint8_t n = 0;
};

struct Tallies {
  std::shared_ptr<BinaryMarshaler> One;
  std::vector<std::shared_ptr<BinaryMarshaler>> Many;
  BROVA_RECORD(Tallies, "test.Tallies", BROVA_FIELD(One), BROVA_FIELD(Many));
};

TEST(Interfaces, RegisteredKindConstructor) {
  Tallies t;
  t.One = std::make_shared<Tally>();
  static_cast<Tally&>(*t.One).n = 5;
  // The null is left out of the bytes, and the value shared with One is written a second time in
  // full.
  t.Many = {std::make_shared<Tally>(), nullptr, t.One};
  auto body = EncodeBody(t);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(ToHex(*body), "0a09" + ToHex(AsBytes("te.tally")) + "05" + "1209" +
                              ToHex(AsBytes("te.tally")) + "00" + "1209" +
                              ToHex(AsBytes("te.tally")) + "05");
  // Must stay ahead of the registration: no constructor is known for this tag yet, and the failure
  // shows that decoding depends on one.
  EXPECT_FALSE(DecodeBody<Tallies>(*body).has_value());
  RegisterKindConstructor("te.tally", [] { return std::make_shared<Tally>(); });
  auto got = DecodeBody<Tallies>(*body);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->One->String(), "5");
  ASSERT_EQ(got->Many.size(), 2u);
  EXPECT_EQ(got->Many[1]->String(), "5");
}

// Records shared between tasks hold const values.
struct ConstRefs {
  std::shared_ptr<const Inner> In;
  std::shared_ptr<const Point> P;
  BROVA_RECORD(ConstRefs, "test.ConstRefs", BROVA_FIELD(In), BROVA_FIELD(P));
};

TEST(Interfaces, ConstReferencesDecode) {
  ConstRefs c;
  c.In = std::make_shared<const Inner>(Inner{true, "c"});
  c.P = Base();
  auto body = EncodeBody(c);
  ASSERT_TRUE(body.has_value());
  // No constructors are passed, so the point is found by its tag, as with a non-const pointer.
  auto got = DecodeBody<ConstRefs>(*body);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->In->Y, "c");
  EXPECT_TRUE(got->P->Equal(*c.P));
}

// ---- Round trips ----------------------------------------------------------------------------

Everything Full() {
  Everything e;
  e.Sc.B = true;
  e.Sc.I32 = -7;
  // The smallest value has the largest zigzag form and so needs a varint of ten bytes.
  e.Sc.I64 = std::numeric_limits<int64_t>::min();
  e.Sc.U16 = 9;
  e.Sc.U32 = 4000000000u;
  e.Sc.U64 = 1ull << 63;
  e.Sc.F32 = 0.5f;
  e.Sc.F64 = -1e300;
  e.Sc.A = Attr{77};
  e.Sc.D = std::chrono::hours(3);
  e.Sc.T = Time(std::chrono::nanoseconds(1766110915123456789));
  e.Sc.S = "héllo";
  // A length above 127 needs a two-byte varint in front of the data.
  e.Sc.Bs = Bytes(300, 0xab);
  e.Sc.Fx = {9, 8, 7, 6};
  e.Sc.L = Level{-100};
  e.Li.Ints = {0, -1, std::numeric_limits<int64_t>::max()};
  e.Li.Flags = {true, true, false};
  // Negative zero compares equal to 0.0, so only the byte comparison can notice a lost sign.
  e.Li.Ds = {3.25, -0.0};
  e.Li.Names = {"x", "", "y"};
  e.Li.Blobs = {{1, 2}, {}};
  e.Li.Items = {Inner{true, "a"}, Inner{}};
  e.Li.Refs = {std::make_shared<Inner>(Inner{false, "r"})};
  e.Li.Maybe = std::vector<uint32_t>{1, 2, 3};
  e.Li.Fs = {1.5f};
  e.Li.Pairs = {{1, 2}, {3, 4}};
  e.Bl.Head = std::make_shared<Header>();
  e.Bl.Head->Index = 42;
  e.Bl.Head->BackLinks = {{7}};
  e.Bl.Head->Hash = {1, 1, 1, 1};
  e.Bl.Signature = {5, 5};
  e.Bl.Payload = std::make_shared<Inner>(Inner{true, "p"});
  e.Re.Ref = std::make_shared<Inner>();
  e.Re.Opt = -5;
  e.Re.Val.Y = "v";
  e.Ma.Counts = {{"a", 1}, {"b", -2}};
  e.Ma.ByNumber = {{1, std::make_shared<Inner>(Inner{true, "one"})}};
  e.Ma.Blobs = {{"", {0}}};
  e.Ke.P = Base();
  // Random, so two calls of Full() give different bytes. A test that compares encodings must keep
  // one value and encode that.
  e.Ke.S = Ed()->RandomScalar();
  e.MaybeNames = std::vector<std::string>{"m"};
  return e;
}

TEST_F(EncodingTest, RoundTripOfEveryKind) {
  const Everything e = Full();
  auto first = Marshal(e);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  // Encoding the same value twice must give the same bytes, maps included.
  auto second = Marshal(e);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);

  auto back = Unmarshal(*first, Ed());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  auto got = back->As<Everything>();
  ASSERT_NE(got, nullptr);
  // Encoding the decoded record again compares the written fields at once; the checks after it
  // name the field when one differs.
  auto again = Marshal(*got);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(ToHex(*again), ToHex(*first));

  EXPECT_EQ(got->Sc.I64, e.Sc.I64);
  EXPECT_EQ(got->Sc.T, e.Sc.T);
  EXPECT_EQ(got->Sc.D, e.Sc.D);
  EXPECT_EQ(got->Sc.S, e.Sc.S);
  EXPECT_EQ(got->Sc.Bs, e.Sc.Bs);
  EXPECT_EQ(got->Li.Flags, e.Li.Flags);
  EXPECT_EQ(got->Li.Names, e.Li.Names);
  EXPECT_EQ(got->Bl.Head->Index, 42);
  EXPECT_EQ(got->Bl.Payload->Y, "p");
  EXPECT_EQ(*got->Re.Opt, -5);
  EXPECT_EQ(got->Ma.ByNumber.at(1)->Y, "one");
  EXPECT_TRUE(got->Ke.S->Equal(*e.Ke.S));
  EXPECT_EQ(*got->MaybeNames, *e.MaybeNames);
}

TEST_F(EncodingTest, DamagedEnvelopesNeverCrash) {
  auto env = Marshal(Full());
  ASSERT_TRUE(env.has_value());
  // A constant seed repeats the random choices on each run, though the bytes they act on vary with
  // the random scalar in Full().
  std::mt19937 rng(7);
  int decoded = 0;
  for (int i = 0; i < 3000; ++i) {
    Bytes damaged = *env;
    const int kind = i % 3;
    if (kind == 0) {
      // Cuts at least one byte and may cut the whole body, but keeps the 16 bytes of the ID. The
      // type is thus still found and the body decoder does the work.
      damaged.resize(16 + rng() % (damaged.size() - 16));
    } else {
      // Overwrites one to four bytes, again behind the ID only. The new value may equal the old
      // one.
      for (int j = 0; j < 1 + i % 4; ++j) {
        damaged[16 + rng() % (damaged.size() - 16)] = static_cast<uint8_t>(rng());
      }
    }
    auto got = Unmarshal(damaged, Ed());
    if (got) ++decoded;
  }
  // Some damage only touches values; most breaks the structure.
  EXPECT_LT(decoded, 3000);
}


// A byte string that can be absent is written like an empty one (length 0), and reads back
// present: nodes that never tell nil from empty see the same bytes.
struct MaybeSigned {
  // Unlike an absent optional number, which is skipped, an absent byte string keeps its field.
  std::optional<Bytes> Sig;
  int64_t N = 0;
  BROVA_RECORD(MaybeSigned, "enc.MaybeSigned", BROVA_FIELD(Sig), BROVA_FIELD(N));
};

TEST(BodyRules, AbsentByteStringIsLengthZero) {
  // 0a00 is the absent string and 1000 the zero in N, the same bytes a present but empty string
  // would give.
  EXPECT_EQ(BodyHex(MaybeSigned{}), "0a001000");
  MaybeSigned s;
  s.Sig = Bytes{7};
  EXPECT_EQ(BodyHex(s), "0a01071000");
  auto back = DecodeBody<MaybeSigned>(*EncodeBody(MaybeSigned{}));
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(back->Sig.has_value());
  EXPECT_TRUE(back->Sig->empty());
}

}  // namespace
}  // namespace brova::network
