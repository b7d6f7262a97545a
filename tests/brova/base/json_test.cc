/*
 * Pins down the exact JSON text that Encode writes, and the values and error messages that Decode,
 * DecodeInto and ParseTime give back. Records list their keys through BROVA_RECORD; tests encode
 * them, decode the text and compare bytes, members or messages. Sample() and kSampleJSON are a
 * matched pair that several tests share, so a change to one needs the same change to the other. A
 * text that holds an interface value needs the options from ThingOptions(), which supply the
 * constructor for it.
 */
#include "brova/base/json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include "brova/base/record.h"
#include "testing/outside_tool.h"
#include "testing/run_command.h"

// Defined before the include below so that the header can see it. The expected errors spell the
// shared record as test.Inner, with this same prefix.
#define VIMO_RECORD_PREFIX "test."
#include "testing/codec_records.h"

namespace {

using brova::Bytes;
using brova::ByteView;
using brova::Duration;
using brova::Error;
using brova::Time;
namespace json = brova::json;

// ---- Fixture types: one of each kind a record field can hold ----

using testutil::json_records::Base;
using testutil::json_records::Color;
using testutil::json_records::Hash;
using testutil::json_records::Inner;
using testutil::json_records::Name;
using testutil::json_records::Sig;
using testutil::json_records::Tag;
using testutil::json_records::TagLength;

// An interface, as group points are, and one implementation with a 3-byte form. Declared
// here: decoding errors name the interface's C++ type, and the tests check them.
class Thing : public brova::BinaryMarshaler {};

// Holds any number of bytes when built directly, but UnmarshalBinary takes exactly 3, so only a
// 3-byte Blob survives a round trip. Tests use this to make a value's own decoder fail: "AQI="
// carries two bytes and gives "blob: want 3 bytes".
class Blob : public Thing {
 public:
  // ThingOptions() needs this to make an empty Blob for the decoder to fill, and so does the Value
  // member of All.
  Blob() = default;
  explicit Blob(Bytes b) : data_(std::move(b)) {}
  Bytes MarshalBinary() const override { return data_; }
  Error UnmarshalBinary(ByteView data) override {
    // Checked before data_ is touched, so refused input leaves the old bytes in place.
    if (data.size() != 3) return Error::New("blob: want 3 bytes");
    // Copies the bytes, so the Blob does not depend on the caller's buffer afterwards.
    data_.assign(data.begin(), data.end());
    // A default Error means success; it tests as false.
    return {};
  }
  std::string_view MarshalID() const override { return "tst.blob"; }
  std::string String() const override { return "blob"; }
  // The clone has its own copy of data_, so a later UnmarshalBinary on either object leaves the
  // other alone.
  std::shared_ptr<brova::BinaryMarshaler> CloneValue() const override {
    return std::make_shared<Blob>(*this);
  }

 private:
  Bytes data_;
};

// All embeds this through a shared_ptr, so "note" appears among All's own keys and not in a nested
// object.
struct Extra {
  std::string Note;
  BROVA_RECORD(Extra, "test.Extra", BROVA_FIELD(Note, "note"));
};

// A new JSON field here changes the encoded text, so Sample(), kSampleJSON and the key count of 30
// in the jq test must move with it.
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
  // Listed below without a key, so the member's own name becomes the key, capital letter included.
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
  // Unlike the plain vector above, this can tell absent (null) from present but empty ([]).
  std::optional<std::vector<std::string>> Maybe;
  std::vector<Inner> Inners;
  std::map<std::string, int32_t> ByName;
  std::map<int64_t, std::string> ByNumber;
  json::RawJSON Raw;
  std::shared_ptr<Extra> More;
  // Listed with kNoJSON, so it is neither written nor read. Sample() leaves it and secret at their
  // defaults, because the text could not carry another value back.
  int64_t Hidden = 0;
  std::string secret;
  // Keys are written in the order of this list. The kEmbedded entries pass an empty key because
  // the keys of their own record take its place: base contributes "version" and More contributes
  // "note".
  BROVA_RECORD(All, "test.All",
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
               BROVA_FIELD(Raw, "raw"), BROVA_FIELD(More, "", brova::kEmbedded),
               BROVA_FIELD(Hidden, "hidden", brova::kNoJSON), BROVA_PRIVATE(secret));
};

// Builds a UTC time as a distance from 1970: sys_days gives whole days, and the time of day is
// added to them. Times before 1970 come out negative: the last nanosecond of 1969 is -1 day plus
// 86399.999999999 s, which is -1 ns. No argument is range-checked.
Time MakeTime(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns) {
  using namespace std::chrono;
  const sys_days date = year{y} / month{mo} / day{d};
  return Time(date.time_since_epoch() + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns});
}

// The constructor is filed under the interface's C++ type, not under the implementation, and
// returns an empty object that the decoder fills from the text. Without the entry, decoding
// "thing":"AQID" fails.
json::DecodeOptions ThingOptions() {
  json::DecodeOptions o;
  o.constructors[typeid(Thing)] = [] { return std::make_shared<Blob>(); };
  return o;
}

// Opt, Maybe and Inners are left unset, so that null, null and [] also occur in the encoded text.
All Sample() {
  All a;
  a.base.Version = 7;
  a.B = true;
  a.I32 = -5;
  a.I64 = 9007199254740993;  // 2^53 + 1: not a double
  a.U16 = 65535;
  a.U32 = 4000000000;
  a.U64 = std::numeric_limits<uint64_t>::max();
  // Expected as 0.1, the shortest text that reads back as this float. Widened to double first, it
  // would print as 0.10000000149011612.
  a.F32 = 0.1f;
  a.F64 = 1e-7;
  a.C = Color::kBlue;
  // Written as 1500000000, since a Duration is encoded as its count of nanoseconds.
  a.D = std::chrono::milliseconds(1500);
  a.T = MakeTime(2026, 12, 19, 2, 21, 55, 123456789);
  a.Text = "a<b>&\"c\"\n";
  // The cast must be to a reference. A cast to a plain std::string would assign to a temporary and
  // leave the field empty. The same holds for the Bytes cast below.
  static_cast<std::string&>(a.Named) = "named";
  a.Data = {0, 1, 2, 253, 254, 255};
  static_cast<Bytes&>(a.S) = {'h', 'i'};
  a.H = Hash{{1, 2, 3, 255}};
  // Written as the text "ab01", while the Hash above stays a list of numbers: Tag brings its own
  // text form.
  a.G = Tag{{0xab, 0x01}};
  // The empty text is left out, giving {"n":1}, while the next line's "x" gives {"n":2,"s":"x"}.
  a.In = Inner{1, ""};
  a.Ref = std::make_shared<Inner>(Inner{2, "x"});
  a.Th = std::make_shared<Blob>(Bytes{1, 2, 3});
  a.Value = Blob(Bytes{4, 5, 6});
  a.Ints = {1, -2};
  a.ByName = {{"b", 2}, {"a", 1}};
  // As numbers, 9 comes before 10, but keys are ordered by their text, so "10" is written first.
  a.ByNumber = {{10, "ten"}, {9, "nine"}};
  // The spaces inside must reappear in the output, which shows that raw text is copied and not
  // parsed and rewritten.
  a.Raw = json::RawJSON(R"({"k": [1, 2]})");
  a.More = std::make_shared<Extra>(Extra{"n"});
  return a;
}

// The compiler joins these pieces into one text. It is compared byte for byte, so no space may
// slip in between them.
constexpr std::string_view kSampleJSON =
    R"({"version":7,"b":true,"i32":-5,"i64":9007199254740993,"u16":65535,"u32":4000000000,)"
    R"("u64":18446744073709551615,"f32":0.1,"f64":1e-7,"c":2,"d":1500000000,)"
    R"("t":"2026-12-19T02:21:55.123456789Z","Text":"a\u003cb\u003e\u0026\"c\"\n",)"
    R"("name":"named","data":"AAEC/f7/","sig":"aGk=","h":[1,2,3,255],"tag":"ab01",)"
    R"("in":{"n":1},"ref":{"n":2,"s":"x"},"opt":null,"thing":"AQID","value":"BAUG",)"
    R"("ints":[1,-2],"maybe":null,"inners":[],"by_name":{"a":1,"b":2},)"
    R"("by_number":{"10":"ten","9":"nine"},"raw":{"k": [1, 2]},"note":"n"})";

// jq's compact output of the filter over text, without the last newline.
std::string RunJq(const testutil::Tool& jq, const std::string& filter, std::string_view text) {
  // The filter holds brackets, commas and quotes, so it has to be quoted to reach jq as one shell
  // word. With -c the result stays on one line and can be compared with a literal.
  return testutil::TrimNewlines(jq.Output("-c " + testutil::ShellQuote(filter), text));
}

// ---- Round trip of every kind ----

TEST(JsonTest, EveryKindGivesTheExactBytes) {
  const All a = Sample();
  const std::string text = json::Encode(a);
  EXPECT_EQ(text, kSampleJSON);

  // The text was first held against a literal, because a writer and a reader that share a mistake
  // would still agree with each other.
  auto back = json::Decode<All>(text, ThingOptions());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // The decoded shared_ptr members point to new objects, so this can hold only if Equal compares
  // what they point to and not the addresses.
  EXPECT_TRUE(brova::Equal(*back, a));
  EXPECT_EQ(json::Encode(*back), text);
}

// An independent parser reads the output here. The keys i64 and u64 are missing from the filter
// because a double would round 2^53 + 1 and 2^64 - 1.
TEST(JsonTest, JqAgreesOnTheValues) {
  const std::string text = json::Encode(Sample());
  const testutil::Tool jq = testutil::FindTool("jq");
  VIMO_REQUIRE_TOOL(jq);
  EXPECT_FALSE(RunJq(jq, ".", text).empty());
  // Values a double holds exactly: jq 1.6 reads numbers as doubles.
  const std::string values = RunJq(jq,
      "[.version,.b,.i32,.u16,.u32,.f32,.c,.d,.t,.Text,.name,.data,.sig,.h,.tag,.in,.ref,"
      ".opt,.thing,.value,.ints,.maybe,.inners,.by_name,.by_number,.raw,.note,has(\"hidden\"),"
      "has(\"secret\"),(keys|length)]",
      text);
  EXPECT_EQ(values,
            R"([7,true,-5,65535,4000000000,0.1,2,1500000000,"2026-12-19T02:21:55.123456789Z",)"
            R"("a<b>&\"c\"\n","named","AAEC/f7/","aGk=",[1,2,3,255],"ab01",{"n":1},)"
            R"({"n":2,"s":"x"},null,"AQID","BAUG",[1,-2],null,[],{"a":1,"b":2},)"
            R"({"10":"ten","9":"nine"},{"k":[1,2]},"n",false,false,30])");
  // Our escapes mean the same text to jq.
  EXPECT_EQ(RunJq(jq, ".s", json::Encode(Inner{0, "<\xe2\x80\xa8\xff&>"})),
            "\"<\xe2\x80\xa8\xef\xbf\xbd&>\"");
}

// ---- The omit rule ----

struct Omit {
  // Each member starts at its default, so a test case has to set just one to make one more key
  // appear.
  bool B = false;
  int32_t I = 0;
  uint64_t U = 0;
  double F = 0;
  Color C = Color::kRed;
  Duration D{};
  std::string S;
  Bytes Data;
  std::shared_ptr<Inner> Ref;
  std::optional<Inner> Opt;
  std::shared_ptr<Thing> Th;
  std::vector<int32_t> List;
  std::optional<std::vector<int32_t>> Maybe;
  std::map<std::string, int32_t> Map;
  json::RawJSON Raw;
  // This and the next two kinds are written even at their defaults, in spite of kOmitEmpty: a
  // time, a fixed array and a record have no empty state.
  Time T{};
  Hash H{};
  Inner In;
  BROVA_RECORD(Omit, "test.Omit", BROVA_FIELD(B, "b", brova::kOmitEmpty),
               BROVA_FIELD(I, "i", brova::kOmitEmpty), BROVA_FIELD(U, "u", brova::kOmitEmpty),
               BROVA_FIELD(F, "f", brova::kOmitEmpty), BROVA_FIELD(C, "c", brova::kOmitEmpty),
               BROVA_FIELD(D, "d", brova::kOmitEmpty), BROVA_FIELD(S, "s", brova::kOmitEmpty),
               BROVA_FIELD(Data, "data", brova::kOmitEmpty),
               BROVA_FIELD(Ref, "ref", brova::kOmitEmpty),
               BROVA_FIELD(Opt, "opt", brova::kOmitEmpty),
               BROVA_FIELD(Th, "th", brova::kOmitEmpty),
               BROVA_FIELD(List, "list", brova::kOmitEmpty),
               BROVA_FIELD(Maybe, "maybe", brova::kOmitEmpty),
               BROVA_FIELD(Map, "map", brova::kOmitEmpty),
               BROVA_FIELD(Raw, "raw", brova::kOmitEmpty),
               BROVA_FIELD(T, "t", brova::kOmitEmpty), BROVA_FIELD(H, "h", brova::kOmitEmpty),
               BROVA_FIELD(In, "in", brova::kOmitEmpty));
};

// What an untouched Omit encodes to, without the braces. T, H and In end the field list, so this
// text follows the key under test and the expected result can be made by joining the two.
constexpr std::string_view kNeverOmitted = R"("t":"1970-01-01T00:00:00Z","h":[0,0,0,0],"in":{"n":0})";

TEST(JsonTest, OmitRuleDropsOnlyEmptyValues) {
  EXPECT_EQ(json::Encode(Omit{}), "{" + std::string(kNeverOmitted) + "}");

  struct Case {
    const char* name;
    std::function<void(Omit&)> set;
    std::string written;
  };
  // For references, optionals and containers, presence counts and not content: a pointer to a
  // default Inner gives {"n":0}, a list of one zero gives [0], and a map with one empty key gives
  // {"":0}.
  const Case cases[] = {
      {"bool", [](Omit& o) { o.B = true; }, R"("b":true)"},
      {"int", [](Omit& o) { o.I = -1; }, R"("i":-1)"},
      {"uint", [](Omit& o) { o.U = 1; }, R"("u":1)"},
      {"float", [](Omit& o) { o.F = 0.5; }, R"("f":0.5)"},
      {"enum", [](Omit& o) { o.C = Color::kBlue; }, R"("c":2)"},
      {"duration", [](Omit& o) { o.D = Duration(1); }, R"("d":1)"},
      {"text", [](Omit& o) { o.S = " "; }, R"("s":" ")"},
      {"bytes", [](Omit& o) { o.Data = {0}; }, R"("data":"AA==")"},
      {"ref", [](Omit& o) { o.Ref = std::make_shared<Inner>(); }, R"("ref":{"n":0})"},
      {"optional", [](Omit& o) { o.Opt.emplace(); }, R"("opt":{"n":0})"},
      {"interface", [](Omit& o) { o.Th = std::make_shared<Blob>(Bytes{0, 0, 0}); },
       R"("th":"AAAA")"},
      {"list", [](Omit& o) { o.List = {0}; }, R"("list":[0])"},
      // A list that is present counts even when empty.
      {"present empty optional list", [](Omit& o) { o.Maybe.emplace(); }, R"("maybe":[])"},
      {"map", [](Omit& o) { o.Map[""] = 0; }, R"("map":{"":0})"},
      {"raw", [](Omit& o) { o.Raw = json::RawJSON("0"); }, R"("raw":0)"},
  };
  for (const Case& c : cases) {
    // A new record for each case, so a field set by one case cannot add a key to the next. With I
    // = -1 the text starts {"i":-1, and goes on with kNeverOmitted.
    Omit o;
    c.set(o);
    const std::string text = json::Encode(o);
    EXPECT_EQ(text, "{" + c.written + "," + std::string(kNeverOmitted) + "}") << c.name;
  }
}

// ---- null and [] ----

struct Lists {
  // Of these members only Maybe and Ref can be written as null. The other containers have no
  // absent state and come out as [], "" or {}.
  std::vector<int32_t> Plain;
  std::optional<std::vector<int32_t>> Maybe;
  std::vector<Inner> Records;
  Bytes Data;
  std::map<std::string, int32_t> Map;
  std::shared_ptr<Inner> Ref;
  // Starts at 9 and not 0, so a null that reset the number would be noticed.
  int32_t N = 9;
  BROVA_RECORD(Lists, "test.Lists", BROVA_FIELD(Plain, "plain"), BROVA_FIELD(Maybe, "maybe"),
               BROVA_FIELD(Records, "records"), BROVA_FIELD(Data, "data"),
               BROVA_FIELD(Map, "map"), BROVA_FIELD(Ref, "ref"), BROVA_FIELD(N, "n"));
};

TEST(JsonTest, AbsentListIsNullEmptyListIsBrackets) {
  Lists l;
  EXPECT_EQ(json::Encode(l),
            R"({"plain":[],"maybe":null,"records":[],"data":"","map":{},"ref":null,"n":9})");
  l.Maybe.emplace();
  EXPECT_EQ(json::Encode(l),
            R"({"plain":[],"maybe":[],"records":[],"data":"","map":{},"ref":null,"n":9})");

  // Readers: null empties lists, byte strings and maps, makes optionals and references
  // absent, and leaves plain values as they are.
  Lists full;
  // The fields get content first, because on an empty record a null that clears and a null that is
  // ignored look the same.
  full.Plain = {1};
  full.Maybe = std::vector<int32_t>{2};
  full.Records = {Inner{}};
  full.Data = {1};
  full.Map = {{"a", 1}};
  full.Ref = std::make_shared<Inner>();
  // DecodeInto returns an Error, so false means success. It works on the existing record, where
  // Decode returns a new one.
  ASSERT_FALSE(json::DecodeInto(
      R"({"plain":null,"maybe":null,"records":null,"data":null,"map":null,"ref":null,"n":null})",
      full));
  EXPECT_TRUE(full.Plain.empty());
  EXPECT_FALSE(full.Maybe.has_value());
  EXPECT_TRUE(full.Records.empty());
  EXPECT_TRUE(full.Data.empty());
  EXPECT_TRUE(full.Map.empty());
  EXPECT_EQ(full.Ref, nullptr);
  EXPECT_EQ(full.N, 9);

  // The opposite of the null case: [] must make the optional present, with an empty list in it.
  auto present = json::Decode<Lists>(R"({"maybe":[]})");
  ASSERT_TRUE(present.has_value());
  ASSERT_TRUE(present->Maybe.has_value());
  EXPECT_TRUE(present->Maybe->empty());
}

// ---- Map keys ----

struct Maps {
  std::map<std::string, int32_t> Texts;
  // Iterates from y to x, yet the expected text has x first, so the writer has to sort the keys
  // and cannot rely on the map's own order.
  std::map<std::string, int32_t, std::greater<>> Reversed;
  std::map<int64_t, bool> Ints;
  std::map<uint16_t, bool> Small;
  // The keys use the same hex text as a Tag value, so {0x0a, 0} becomes "0a00".
  std::map<Tag, int32_t> Tags;
  BROVA_RECORD(Maps, "test.Maps", BROVA_FIELD(Texts, "texts"), BROVA_FIELD(Reversed, "rev"),
               BROVA_FIELD(Ints, "ints"), BROVA_FIELD(Small, "small"), BROVA_FIELD(Tags, "tags"));
};

TEST(JsonTest, MapKeysSortedByTheirBytes) {
  Maps m;
  // Byte order puts "B" (0x42) before "a" (0x61), a prefix before the longer text ("a", "aa"), and
  // the key starting with 0xc3 after all the ASCII ones.
  m.Texts = {{"b", 1}, {"a", 2}, {"B", 3}, {"\xc3\xa9", 4}, {"aa", 5}};
  m.Reversed = {{"x", 1}, {"y", 2}};
  // These are sorted as text, not as numbers: the minus sign comes before the digits, "10" before
  // "100", and "9" last.
  m.Ints = {{10, true}, {9, false}, {-1, true}, {100, false}};
  m.Tags = {{Tag{{0xff, 0}}, 1}, {Tag{{0x0a, 0}}, 2}};
  const std::string text = json::Encode(m);
  EXPECT_EQ(text,
            "{\"texts\":{\"B\":3,\"a\":2,\"aa\":5,\"b\":1,\"\xc3\xa9\":4},"
            R"("rev":{"x":1,"y":2},"ints":{"-1":true,"10":true,"100":false,"9":false},)"
            R"("small":{},"tags":{"0a00":2,"ff00":1}})");
  auto back = json::Decode<Maps>(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_TRUE(brova::Equal(*back, m));

  // Integer keys must be integers that fit.
  for (const char* bad : {R"({"ints":{"x":true}})", R"({"ints":{"":true}})",
                          R"({"small":{"65536":true}})", R"({"small":{"-1":true}})"}) {
    // 65536 is one more than a uint16_t holds, -1 has no unsigned form, and the empty key has no
    // digits at all.
    EXPECT_FALSE(json::Decode<Maps>(bad).has_value()) << bad;
  }
  // The key is a string in the text, yet the message calls it a number, because it is read as one.
  // The path stops at the map's field.
  EXPECT_EQ(json::Decode<Maps>(R"({"ints":{"1.5":true}})").error().Message(),
            "json: cannot unmarshal number 1.5 into field test.Maps.ints of type int64");
}

// ---- Text escapes ----

TEST(JsonTest, TextsAreEscapedAndInvalidUtf8Replaced) {
  struct Case {
    std::string in, out;
    std::string back = "";  // the text read back, when not `in`
  };
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  const Case cases[] = {
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")"},
      {"a\xff" "b", R"("a\ufffdb")", "a" + r + "b"},
      {"\n\r\t\b\f", R"("\n\r\t\u0008\u000c")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\"\\/\x7f", "\"\\\"\\\\/\x7f\""},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},  // é and an emoji stay
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", r + r + r},  // an encoded surrogate
      {"\xc0\x80", R"("\ufffd\ufffd")", r + r},                // an overlong NUL
      {"\xe2\x82", R"("\ufffd\ufffd")", r + r},                // cut short
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", r + r + r + r},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::Encode(c.in), c.out) << c.out;
    // Invalid bytes are lost in encoding, so the text read back holds U+FFFD in their place and
    // differs from the input.
    auto back = json::Decode<std::string>(c.out);
    ASSERT_TRUE(back.has_value()) << c.out;
    EXPECT_EQ(*back, c.back.empty() ? c.in : c.back) << c.out;
  }
}

TEST(JsonTest, ReadsEscapesSurrogatesAndBadBytes) {
  struct Case {
    std::string in, text;
  };
  const Case cases[] = {
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\u00e9\/\"\\")", "\xc3\xa9/\"\\"},
      {R"("\ud800x")", "\xef\xbf\xbdx"},             // a lone high surrogate
      {R"("\udc00")", "\xef\xbf\xbd"},               // a lone low one
      {R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},     // high, then no low
      {"\"a\xff\"", "a\xef\xbf\xbd"},                // raw invalid byte
      {"\"\xe2\x80\xa8\"", "\xe2\x80\xa8"},          // raw U+2028 is valid input
  };
  for (const Case& c : cases) {
    auto got = json::Decode<std::string>(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.text) << c.in;
  }
}

// ---- Numbers ----

struct Numbers {
  int64_t I64 = 0;
  uint64_t U64 = 0;
  int32_t I32 = 0;
  uint16_t U16 = 0;
  uint8_t U8 = 0;
  double F64 = 0;
  float F32 = 0;
  // Read as a bare nanosecond count. A text such as "5s" is refused, and the error calls the type
  // time.Duration.
  Duration D{};
  // Errors name the underlying integer type: a bool given here is refused as "of type int32".
  Color C = Color::kRed;
  BROVA_RECORD(Numbers, "test.Numbers", BROVA_FIELD(I64, "i64"), BROVA_FIELD(U64, "u64"),
               BROVA_FIELD(I32, "i32"), BROVA_FIELD(U16, "u16"), BROVA_FIELD(U8, "u8"),
               BROVA_FIELD(F64, "f64"), BROVA_FIELD(F32, "f32"), BROVA_FIELD(D, "d"),
               BROVA_FIELD(C, "c"));
};

TEST(JsonTest, SixtyFourBitIntegersAreExact) {
  Numbers n;
  // -2^63 has no positive counterpart in int64_t, so a writer that negates the value before
  // printing its digits would overflow.
  n.I64 = std::numeric_limits<int64_t>::min();
  n.U64 = std::numeric_limits<uint64_t>::max();
  n.D = Duration(std::numeric_limits<int64_t>::max());
  const std::string text = json::Encode(n);
  EXPECT_EQ(text,
            R"({"i64":-9223372036854775808,"u64":18446744073709551615,"i32":0,"u16":0,)"
            R"("u8":0,"f64":0,"f32":0,"d":9223372036854775807,"c":0})");
  auto back = json::Decode<Numbers>(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->I64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(back->U64, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(back->D.count(), std::numeric_limits<int64_t>::max());

  // These values lie around changes in the number of digits and include inner zeros, such as 109.
  // The text searched for contains the key and the comma after the number, so 10 cannot match the
  // start of 100.
  for (const uint64_t v : {0ull, 7ull, 10ull, 99ull, 100ull, 109ull, 999ull, 1000ull}) {
    n.U64 = v;
    EXPECT_NE(json::Encode(n).find("\"u64\":" + std::to_string(v) + ","), std::string::npos) << v;
  }

  // A fixed byte array, each byte at a digit boundary or between.
  std::array<uint8_t, 8> h{};
  const uint8_t edges[] = {0, 9, 10, 99, 100, 255, 1, 42};
  std::string want = "[";
  for (size_t i = 0; i < h.size(); ++i) {
    // edges has eight entries, as many as h, so the remainder matters only if h is made longer.
    h[i] = edges[i % std::size(edges)];
    want += (i > 0 ? "," : "") + std::to_string(h[i]);
  }
  // A fixed byte array is a list of numbers, while Bytes is written as base64 text.
  EXPECT_EQ(json::Encode(h), want + "]");
  auto hBack = json::Decode<std::array<uint8_t, 8>>(want + "]");
  ASSERT_TRUE(hBack.has_value());
  EXPECT_EQ(*hBack, h);

  // The u64 value is 2^53 + 1. A reader that went through a double would return 9007199254740992.
  auto max = json::Decode<Numbers>(R"({"i64":9223372036854775807,"u64":9007199254740993})");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->I64, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(max->U64, 9007199254740993u);
}

// A text checked once (a frame whose type was read first) decodes to the same value without
// the second check.
TEST(JsonTest, AValidatedTextDecodesAsWithTheCheck) {
  json::DecodeOptions checked;
  // Tells the decoder that the text is already known to be well formed, which is true of the three
  // texts below.
  checked.validated = true;
  // The third text has an unknown key with nested values, so both ways of decoding must also skip
  // the same stretch of input.
  for (const std::string text : {R"({"i64":-5,"u64":7,"d":3})", R"({"u8":255,"f64":1.5e3})",
                                 R"({"i64":1,"other":[{"x":[1,2]},"\u00e9"]})"}) {
    SCOPED_TRACE(text);
    auto plain = json::Decode<Numbers>(text);
    auto skip = json::Decode<Numbers>(text, checked);
    ASSERT_TRUE(plain.has_value() && skip.has_value());
    EXPECT_EQ(json::Encode(*plain), json::Encode(*skip));
  }
}

TEST(JsonTest, NumbersThatDoNotFitAreErrors) {
  struct Case {
    const char* in;
    const char* error;
  };
  // The integer cases miss their limit by exactly one. Integer fields take plain digits only: 1e3
  // is refused although it equals 1000. 1e39 would fit a double but is beyond the largest float,
  // about 3.4e38. Refused numbers are quoted as they stood in the input, while for a string or a
  // bool only the kind is named.
  const Case cases[] = {
      {R"({"i64":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field test.Numbers.i64 of type int64"},
      {R"({"i64":-9223372036854775809})",
       "json: cannot unmarshal number -9223372036854775809 into field test.Numbers.i64 of type int64"},
      {R"({"u64":18446744073709551616})",
       "json: cannot unmarshal number 18446744073709551616 into field test.Numbers.u64 of type uint64"},
      {R"({"u64":-1})", "json: cannot unmarshal number -1 into field test.Numbers.u64 of type uint64"},
      {R"({"i32":2147483648})",
       "json: cannot unmarshal number 2147483648 into field test.Numbers.i32 of type int32"},
      {R"({"u16":65536})", "json: cannot unmarshal number 65536 into field test.Numbers.u16 of type uint16"},
      {R"({"u8":256})", "json: cannot unmarshal number 256 into field test.Numbers.u8 of type uint8"},
      {R"({"i64":1.5})", "json: cannot unmarshal number 1.5 into field test.Numbers.i64 of type int64"},
      {R"({"i64":1e3})", "json: cannot unmarshal number 1e3 into field test.Numbers.i64 of type int64"},
      {R"({"f64":1e400})", "json: cannot unmarshal number 1e400 into field test.Numbers.f64 of type float64"},
      {R"({"f32":1e39})", "json: cannot unmarshal number 1e39 into field test.Numbers.f32 of type float32"},
      {R"({"d":"5s"})", "json: cannot unmarshal string into field test.Numbers.d of type time.Duration"},
      {R"({"d":0.5})", "json: cannot unmarshal number 0.5 into field test.Numbers.d of type time.Duration"},
      {R"({"i64":"1"})", "json: cannot unmarshal string into field test.Numbers.i64 of type int64"},
      {R"({"c":true})", "json: cannot unmarshal bool into field test.Numbers.c of type int32"},
  };
  for (const Case& c : cases) {
    auto got = json::Decode<Numbers>(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.error);
  }
  // Too small to hold is zero, not an error.
  auto tiny = json::Decode<Numbers>(R"({"f64":1e-400,"f32":-1e-50})");
  ASSERT_TRUE(tiny.has_value()) << tiny.error().Message();
  EXPECT_EQ(tiny->F64, 0);
  // -0 equals 0 in this comparison, so the sign that remains of -1e-50 is not checked.
  EXPECT_EQ(tiny->F32, 0);
}

TEST(JsonTest, FloatsInShortestForm) {
  struct Case {
    double v;
    const char* text;
  };
  // Plain digits serve from 1e-6 up to just below 1e21, and an exponent appears outside that
  // range. Negative zero keeps its sign. JSON has no NaN or infinity, so both become null. 5e-324
  // is the smallest positive double, and the value starting 1.797 is the largest finite one.
  const Case doubles[] = {
      {0.1, "0.1"},         {3.14, "3.14"},      {-0.0, "-0"},
      {123456789, "123456789"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"},
      {0.000001, "0.000001"}, {1e-7, "1e-7"},    {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},   {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "null"}, {INFINITY, "null"},
  };
  for (const Case& c : doubles) {
    const std::string text = json::Encode(c.v);
    EXPECT_EQ(text, c.text);
    // The null written for NaN and infinity does not lead back to the number, so only finite
    // values make the return trip.
    if (std::isfinite(c.v)) {
      auto back = json::Decode<double>(text);
      ASSERT_TRUE(back.has_value()) << text;
      EXPECT_EQ(*back, c.v) << text;
    }
  }
  // Floats are shortest in their own precision, not as doubles.
  EXPECT_EQ(json::Encode(0.1f), "0.1");
  // This is 2^24, the end of the range in which a float holds every integer, and its digits are
  // written out in full.
  EXPECT_EQ(json::Encode(16777216.0f), "16777216");
  EXPECT_EQ(json::Encode(3.4e38f), "3.4e+38");
  EXPECT_EQ(*json::Decode<float>("0.1"), 0.1f);
}

// ---- Keys ----

struct Keys {
  // These two keys differ only in case. Lower is listed first, so it also receives any spelling
  // that matches neither exactly, such as "Id".
  int32_t Lower = 0;
  int32_t Upper = 0;
  std::string Name;
  BROVA_RECORD(Keys, "test.Keys", BROVA_FIELD(Lower, "id"), BROVA_FIELD(Upper, "ID"),
               BROVA_FIELD(Name, "userName"));
};

TEST(JsonTest, KeysMatchExactlyFirstThenWithoutCase) {
  struct Case {
    const char* in;
    int32_t lower, upper;
    const char* name;
  };
  // Matching ignores case and nothing else: in the last case an underscore, a missing letter and
  // an extra letter each make the key unknown, so Name stays empty.
  const Case cases[] = {
      {R"({"id":1,"ID":2})", 1, 2, ""},
      {R"({"ID":2})", 0, 2, ""},                 // the exact match, though "id" comes first
      {R"({"Id":3})", 3, 0, ""},                 // no exact match: the first that folds
      {R"({"USERNAME":"u"})", 0, 0, "u"},
      {R"({"username":"a","userName":"b"})", 0, 0, "b"},  // the later key wins
      {R"({"user_name":"x","userNam":"y","userNamee":"z"})", 0, 0, ""},
  };
  for (const Case& c : cases) {
    auto got = json::Decode<Keys>(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(got->Lower, c.lower) << c.in;
    EXPECT_EQ(got->Upper, c.upper) << c.in;
    EXPECT_EQ(got->Name, c.name) << c.in;
  }
}

TEST(JsonTest, UnknownKeysIgnored) {
  // The skipped values contain traps: a string holding closing brackets, and an escaped quote
  // followed by text that looks like an id of 9. Lower is 5 only if the reader finds the true end
  // of each skipped value.
  auto got = json::Decode<Keys>(
      R"({"x":{"a":[1,{"b":"}]"}],"c":null},"id":5,"y":[[[]]],"z":"\"id\":9","w":-1.5e3,)"
      R"("v":true})");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Lower, 5);
  EXPECT_EQ(got->Upper, 0);
}

TEST(JsonTest, EmbeddedKeysAreReadAndKNoJsonIsNot) {
  auto got = json::Decode<All>(R"({"VERSION":4,"note":"hey","hidden":7,"secret":"s","Text":"t"})");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The key belongs to the embedded Base but is looked up among All's own keys, and here it
  // matches only without regard to case.
  EXPECT_EQ(got->base.Version, 4u);
  ASSERT_NE(got->More, nullptr);  // made when its first key arrives
  EXPECT_EQ(got->More->Note, "hey");
  EXPECT_EQ(got->Hidden, 0);
  EXPECT_EQ(got->secret, "");
  EXPECT_EQ(got->Text, "t");

  auto none = json::Decode<All>(R"({"version":1})");
  ASSERT_TRUE(none.has_value());
  // No key of Extra occurred, so the pointer stays null.
  EXPECT_EQ(none->More, nullptr);
}

// ---- Raw JSON ----

struct Envelope {
  std::string Kind;
  // Kept as text and not decoded, so a reader can look at Kind before choosing a type for the
  // body.
  json::RawJSON Body;
  BROVA_RECORD(Envelope, "test.Envelope", BROVA_FIELD(Kind, "kind"), BROVA_FIELD(Body, "body"));
};

TEST(JsonTest, RawJsonCopiedVerbatim) {
  const std::string body = R"({"b" : [1, 2 ,3],"a":"\u003c\u00e9", "n": 1.50E+2})";
  // The spaces around the body belong to the envelope and are dropped. Those inside it stay, as do
  // its escapes and the spelling 1.50E+2.
  const std::string text = R"({"kind":"k","body":   )" + body + "  }";
  auto got = json::Decode<Envelope>(text);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Body.text(), body);
  EXPECT_EQ(json::Encode(*got), R"({"kind":"k","body":)" + body + "}");

  // A null is kept as the four-letter text "null" and does not empty the field, unlike null for a
  // list or a byte string.
  for (const char* value : {"null", "\"x\"", "-0.0", "[]"}) {
    auto v = json::Decode<Envelope>(std::string(R"({"body":)") + value + "}");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->Body.text(), value);
  }
  // Empty is written as null.
  EXPECT_EQ(json::Encode(Envelope{}), R"({"kind":"","body":null})");
}

// ---- Time ----

TEST(JsonTest, TimesAreRfc3339WithNanoseconds) {
  struct Case {
    Time t;
    const char* text;
  };
  // Trailing zeros of the fraction are dropped, so 500000000 ns is written as .5, and a whole
  // second has no fraction at all. The 1969 case lies 1 ns before the epoch, so the split into
  // seconds and fraction has to round down and not toward zero.
  const Case cases[] = {
      {MakeTime(2026, 12, 19, 2, 21, 55, 123456789), "2026-12-19T02:21:55.123456789Z"},
      {MakeTime(2026, 12, 19, 2, 21, 55, 500000000), "2026-12-19T02:21:55.5Z"},
      {MakeTime(2000, 2, 29, 23, 59, 59, 0), "2000-02-29T23:59:59Z"},
      {MakeTime(1969, 12, 31, 23, 59, 59, 999999999), "1969-12-31T23:59:59.999999999Z"},
      {Time{}, "1970-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::FormatTime(c.t), c.text);
    auto back = json::ParseTime(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
  }
  // Offsets are read and turned into UTC.
  EXPECT_EQ(*json::ParseTime("2026-12-19T04:21:55.1+02:00"),
            MakeTime(2026, 12, 19, 2, 21, 55, 100000000));
  // An offset of -02:30 is behind UTC, so it is added back: 23:51:55 plus 2 h 30 min is 02:21:55
  // on the next day.
  EXPECT_EQ(*json::ParseTime("2026-12-18T23:51:55-02:30"), MakeTime(2026, 12, 19, 2, 21, 55, 0));
  // Nearly all of these break the form or a calendar rule, such as 29 February in a common year or
  // an offset hour with one digit. The year 2300 is well formed, but a signed 64-bit count of
  // nanoseconds from 1970 runs out in 2262.
  for (const char* bad : {"2026-12-19", "2026-12-19 02:21:55Z", "2026-13-01T00:00:00Z",
                          "2026-02-29T00:00:00Z", "2026-12-19T24:00:00Z", "2026-12-19T02:21:55",
                          "2026-12-19T02:21:55.Z", "2026-12-19T02:21:55Zjunk", "2300-01-01T00:00:00Z",
                          "2026-12-19T02:21:55+2:00", ""}) {
    EXPECT_FALSE(json::ParseTime(bad).has_value()) << bad;
  }
  EXPECT_EQ(json::ParseTime("2026-13-01T00:00:00Z").error().Message(),
            "parsing time \"2026-13-01T00:00:00Z\": month out of range");
}

// ---- Bad input ----

TEST(JsonTest, MalformedInputsGiveErrors) {
  struct Case {
    std::string in;
    std::string error;
  };
  // These 129 arrays are put inside an object, which makes 130 levels. Exactly 128 are still
  // accepted further down.
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  // Some messages follow from where the reader stands. In 01 the number is complete after the 0,
  // so the 1 is an unwanted character after a finished pair. A byte order mark is reported by its
  // first byte, 0xef, shown as the character with that code. The case ending in \0 gives its
  // length of 8, as the zero byte would otherwise be lost.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{", "unexpected end of JSON input"},
      {R"({"n")", "unexpected end of JSON input"},
      {R"({"n":1)", "unexpected end of JSON input"},
      {R"({"n" 1})", "invalid character '1' after object key"},
      {R"({"n":1 "s":"x"})", "invalid character '\"' after object key:value pair"},
      {R"({"n":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({n:1})", "invalid character 'n' looking for beginning of object key string"},
      {R"({"n":[1,]})", "invalid character ']' looking for beginning of value"},
      {R"({"n":[1 2]})", "invalid character '2' after array element"},
      {R"({} x)", "invalid character 'x' after top-level value"},
      {R"({}{})", "invalid character '{' after top-level value"},
      {"{\"s\":\"a\x01\"}", "invalid character '\\x01' in string literal"},
      {"{\"s\":\"a\nb\"}", "invalid character '\\n' in string literal"},
      {R"({"s":"\q"})", "invalid character 'q' in string escape code"},
      {R"({"s":"\u12g4"})", "invalid character 'g' in \\u hexadecimal character escape"},
      {R"({"s":"abc)", "unexpected end of JSON input"},
      {R"({"n":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"n":nul)", "unexpected end of JSON input"},
      {R"({"n":-})", "invalid character '}' in numeric literal"},
      {R"({"n":1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"n":1e})", "invalid character '}' in exponent of numeric literal"},
      {R"({"n":01})", "invalid character '1' after object key:value pair"},
      {R"({"n":+1})", "invalid character '+' looking for beginning of value"},
      {R"({"n":'1'})", "invalid character '\\'' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
      {std::string("{\"n\":1}\0", 8), "invalid character '\\x00' after top-level value"},
      {"{\"x\":" + deep + "}", "exceeded max depth"},
      // Well-formed, but not what the record holds.
      {"[]", "json: cannot unmarshal array into value of type test.Inner"},
      {R"({"n":"1"})", "json: cannot unmarshal string into field test.Inner.n of type int64"},
      {R"({"s":1})", "json: cannot unmarshal number into field test.Inner.s of type string"},
      {R"({"s":{}})", "json: cannot unmarshal object into field test.Inner.s of type string"},
  };
  for (const Case& c : cases) {
    // Passes the length along, so a zero byte in the text is seen as a character and not taken as
    // the end.
    auto got = json::Decode<Inner>(std::string_view(c.in.data(), c.in.size()));
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.error) << c.in;
  }
  // The limit is on nesting, not on the number of values.
  EXPECT_FALSE(json::Validate(std::string(128, '[') + std::string(128, ']')));
  json::DecodeOptions shallow;
  // In {"x":[[]]} the object is level 1, the outer array 2 and the inner one 3, so it exceeds this
  // limit, while {"x":[]} just fits. Inner has no key x, so skipped values count toward the depth
  // too.
  shallow.max_depth = 2;
  EXPECT_EQ(json::Decode<Inner>(R"({"x":[[]]})", shallow).error().Message(), "exceeded max depth");
  EXPECT_TRUE(json::Decode<Inner>(R"({"x":[]})", shallow).has_value());
}

TEST(JsonTest, BadFieldValuesNameTheField) {
  struct Case {
    std::string in;
    std::string error;
  };
  // Base64 positions count from 0: "A@==" fails at the @, position 1, and "AA==AA==" at 4, since
  // nothing may follow the padding. For a fixed array, a wrong length names the whole type,
  // [4]uint8, while a bad element names uint8. Inside a nested record the path starts with that
  // record's name and then lists the keys from the top, as in test.Inner.in.n. Positions in a list
  // are not shown: the second element's error says inners.n.
  const Case cases[] = {
      {R"({"data":"AAE"})", "json: decoding field test.All.data: illegal base64 data at input byte 3"},
      {R"({"data":"A@=="})", "json: decoding field test.All.data: illegal base64 data at input byte 1"},
      {R"({"data":"AA=A"})", "json: decoding field test.All.data: illegal base64 data at input byte 3"},
      {R"({"data":"AA==AA=="})", "json: decoding field test.All.data: illegal base64 data at input byte 4"},
      {R"({"data":[1]})", "json: cannot unmarshal array into field test.All.data of type []uint8"},
      {R"({"h":[1,2,3]})", "json: cannot unmarshal array of length 3 into field test.All.h of type [4]uint8"},
      {R"({"h":[1,2,3,4,5]})", "json: cannot unmarshal array of length 5 into field test.All.h of type [4]uint8"},
      {R"({"h":[1,2,3,256]})", "json: cannot unmarshal number 256 into field test.All.h of type uint8"},
      {R"({"h":[1,2,3,"4"]})", "json: cannot unmarshal string into field test.All.h of type uint8"},
      {R"({"h":"AQIDBA=="})", "json: cannot unmarshal string into field test.All.h of type [4]uint8"},
      {R"({"tag":"zz00"})", "json: decoding field test.All.tag: tag: bad hex"},
      {R"({"tag":[1,2]})", "json: cannot unmarshal array into field test.All.tag of type [2]uint8"},
      {R"({"t":"yesterday"})", "json: decoding field test.All.t: parsing time \"yesterday\" as RFC 3339"},
      {R"({"thing":"AQI="})", "json: decoding field test.All.thing: blob: want 3 bytes"},
      {R"({"value":"AQI="})", "json: decoding field test.All.value: blob: want 3 bytes"},
      {R"({"in":{"n":true}})", "json: cannot unmarshal bool into field test.Inner.in.n of type int64"},
      {R"({"inners":[{"n":1},{"n":[]}]})", "json: cannot unmarshal array into field test.Inner.inners.n of type int64"},
      {R"({"ref":[]})", "json: cannot unmarshal array into field test.All.ref of type *test.Inner"},
      {R"({"ints":{}})", "json: cannot unmarshal object into field test.All.ints of type []int64"},
      {R"({"maybe":"x"})", "json: cannot unmarshal string into field test.All.maybe of type []string"},
      {R"({"by_name":[]})", "json: cannot unmarshal array into field test.All.by_name of type map[string]int32"},
      {R"({"by_name":{"a":"1"}})", "json: cannot unmarshal string into field test.All.by_name of type int32"},
      {R"({"note":5})", "json: cannot unmarshal number into field test.All.note of type string"},
  };
  for (const Case& c : cases) {
    // The options are needed for the "thing" case, which has to get as far as Blob's own length
    // check.
    auto got = json::Decode<All>(c.in, ThingOptions());
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.error) << c.in;
  }
  // Interface values need a constructor for their interface.
  auto none = json::Decode<All>(R"({"thing":"AQID"})");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(),
            "json: decoding field test.All.thing: no constructor for interface (anonymous "
            "namespace)::Thing");
  // The cause stays reachable through the field's error.
  auto refused = json::Decode<All>(R"({"tag":"0"})");
  ASSERT_FALSE(refused.has_value());
  // Looks for the cause by identity and not by message, because the outer error puts the field's
  // name in front of the text.
  EXPECT_TRUE(refused.error().Is(TagLength()));
}

TEST(JsonTest, EveryTruncationIsAnErrorNotACrash) {
  const std::string text(kSampleJSON);
  // The sample is a single object that closes with its last byte, so each shorter prefix, starting
  // with the empty one, is incomplete and must fail.
  for (size_t n = 0; n < text.size(); ++n) {
    // The view ends inside a longer string. A reader that looked for a final zero byte and ignored
    // the length would run on into the rest and succeed.
    auto got = json::Decode<All>(std::string_view(text.data(), n), ThingOptions());
    EXPECT_FALSE(got.has_value()) << n;
  }
  // Changing any one byte never crashes, and whatever decodes encodes again.
  for (size_t i = 0; i < text.size(); ++i) {
    // The characters disturb different things: strings, escapes, nesting, numbers and UTF-8.
    for (char c : {'"', '\\', '{', ']', '0', '\xff'}) {
      std::string bad = text;
      bad[i] = c;
      auto got = json::Decode<All>(bad, ThingOptions());
      // Either outcome is accepted, since some changes, such as one digit turned into 0, leave
      // valid input. Only the encoder's ability to handle the result matters, so its text is
      // dropped.
      if (got.has_value()) (void)json::Encode(*got);
    }
  }
}

TEST(JsonTest, FailedDecodeIntoLeavesTheValueAsItWas) {
  All a = Sample();
  // A second owner of the same Inner, which shows whether the decoder writes through the pointer.
  const std::shared_ptr<Inner> ref = a.Ref;
  const std::string before = json::Encode(a);
  // The bad key comes last, after version, ref and i32 were read without error. A decoder that
  // wrote straight into the record would leave those three changed.
  Error err = json::DecodeInto(R"({"version":9,"ref":{"n":99},"i32":1,"i64":"x"})", a, ThingOptions());
  ASSERT_TRUE(err);
  EXPECT_EQ(json::Encode(a), before);
  EXPECT_EQ(ref->N, 2);

  // On success the named keys change, the others stay, and the old reference target is
  // not written to (another holder may still use it).
  err = json::DecodeInto(R"({"version":9,"ref":{"s":"y"}})", a, ThingOptions());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(a.base.Version, 9u);
  EXPECT_EQ(a.I32, -5);
  ASSERT_NE(a.Ref, ref);
  // The input names only "s", so the 2 must have been carried over from the old Inner into the new
  // one.
  EXPECT_EQ(a.Ref->N, 2);
  EXPECT_EQ(a.Ref->S, "y");
  EXPECT_EQ(ref->S, "x");
}

TEST(JsonTest, TopLevelValuesOtherThanRecords) {
  EXPECT_EQ(json::Encode(std::vector<std::string>{"a", "<"}), R"(["a","\u003c"])");
  // Sorting by text applies at the top level too, so "10" precedes "2". The double 1 is written
  // without a decimal point.
  EXPECT_EQ(json::Encode(std::map<int32_t, double>{{2, 0.5}, {10, 1}}), R"({"10":1,"2":0.5})");
  EXPECT_EQ(json::Encode(int64_t{-7}), "-7");
  EXPECT_EQ(json::Encode(std::optional<std::vector<int32_t>>{}), "null");
  auto list = json::Decode<std::vector<Inner>>(R"([{"n":1},{"N":2}])");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].N, 2);
  // Without a record there is no field to name, so the message says "into value". It gives the
  // element's type, int32, but not its position.
  EXPECT_EQ(json::Decode<std::vector<int32_t>>("[1,\"2\"]").error().Message(),
            "json: cannot unmarshal string into value of type int32");
}

}  // namespace
