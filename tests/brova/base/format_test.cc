/*
 * Pins down the text that the Sprintf family produces for integers, floats, strings, bytes,
 * containers, records, errors, durations and times, including the notes it writes for wrong,
 * missing or extra operands. The sample types in fmttest each bring out one rule, such as a String
 * method or an embedded field. Most tests build a table with ROW, which formats at once, and Check
 * then compares the stored texts. The last tests cover Sprint, SprintSpaced, ToString and Errorf,
 * where the wrapped cause matters as well as the message.
 */
#include "brova/base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fmttest {

using brova::Bytes;
using brova::Duration;

// Formats as a string, yet keeps its own name in %T and in bad-verb notes, as in
// %!d(fmttest.Address=Vx1).
struct Address : std::string {
  using std::string::string;
};

// Handled like a plain byte array, but under its own type name.
struct Hash : std::array<uint8_t, 4> {};

// Has no text of its own, so %v prints the underlying number 3.
enum class Color : uint8_t { kRed = 3 };

// Has a String method but no record declaration, so its text is all the formatter can use, even
// under %d.
struct Point {
  std::string String() const { return "P(1,2)"; }
};

struct Inner {
  int64_t N = 0;
  BROVA_RECORD(Inner, "test.Inner", BROVA_FIELD(N));
};

// The embedded field still prints under its own name, as In:{N:7}, while the field marked private
// never shows up in the expected output.
struct Sample {
  int64_t Height = 0;
  std::string Name;
  Bytes Sig;
  Inner In;
  std::string secret;
  BROVA_RECORD(Sample, "test.Sample", BROVA_FIELD(Height), BROVA_FIELD(Name), BROVA_FIELD(Sig),
               BROVA_FIELD(In, "", brova::kEmbedded), BROVA_PRIVATE(secret));
};

// Puts an embedded pointer beside an ordinary one. A set Base prints as its content, {1}, while a
// set Next gets a leading ampersand, &{3}.
struct WithRefs {
  std::shared_ptr<Inner> Base;
  std::shared_ptr<Inner> Next;
  std::optional<std::vector<int64_t>> List;
  Duration Wait{};
  BROVA_RECORD(WithRefs, "test.WithRefs", BROVA_FIELD(Base, "", brova::kEmbedded),
               BROVA_FIELD(Next), BROVA_FIELD(List), BROVA_FIELD(Wait));
};

// A record with its own text: the String() method wins over the field list.
struct Named {
  int64_t Id = 0;
  std::string String() const { return "named-" + std::to_string(Id); }
  BROVA_RECORD(Named, "test.Named", BROVA_FIELD(Id));
};

// Minimal marshaler reached through an interface pointer. Its UnmarshalBinary accepts any input
// and changes nothing, since the tests only use its text.
class FakePoint : public brova::BinaryMarshaler {
 public:
  brova::Bytes MarshalBinary() const override { return {1}; }
  brova::Error UnmarshalBinary(brova::ByteView) override { return {}; }
  std::string_view MarshalID() const override { return "fake.pt "; }
  std::string String() const override { return "fake(7)"; }
  std::shared_ptr<brova::BinaryMarshaler> CloneValue() const override {
    return std::make_shared<FakePoint>(*this);
  }
};

}  // namespace fmttest

namespace {

using namespace std::chrono_literals;
using brova::Bytes;
using brova::Duration;
using brova::Error;
using brova::Sprintf;
using brova::Time;
using fmttest::Hash;

// ROW takes the expected text first but fills these fields in the order format, got, want. The got
// text is computed while the table is built, so later changes to an operand do not affect the
// rows.
struct Case {
  std::string format;
  std::string got;
  std::string want;
};

// One row: the expected text, the format and its operands.
#define ROW(want, format, ...) \
  Case { format, Sprintf(format __VA_OPT__(, ) __VA_ARGS__), want }

// EXPECT lets the remaining rows run after a mismatch, and the format in the message tells which
// row failed.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << "format " << c.format;
}

// Width counts the sign, so %08d of -42 gives -0000042, and a minus flag overrides zero padding.
// Precision sets the least number of digits: %6.3d of 7 becomes 007 and is then padded with
// spaces. With %#08x the prefix is not counted, so 255 yields eight digits after 0x. Zero with
// precision 0 prints nothing.
TEST(FormatInteger, Verbs) {
  const int64_t n = 42;
  // A negative width given through * means left alignment. A width or precision operand that is
  // not an integer is reported and used up, and the value after it still prints. The minimum int64
  // is included because its magnitude, 9223372036854775808, does not fit in an int64. A code point
  // above 0x10FFFF prints as the replacement character.
  Check({
      ROW("42", "%d", n),
      ROW("42", "%v", n),
      ROW("-0000042", "%08d", -n),
      ROW("00000042", "%08d", n),
      ROW("   42|", "%5d|", n),
      ROW("42   |", "%-5d|", n),
      ROW("42   |", "%-05d|", n),
      ROW("+42", "%+d", n),
      ROW(" 42", "% d", n),
      ROW("007", "%.3d", int64_t{7}),
      ROW("   007", "%6.3d", int64_t{7}),
      ROW("", "%.0d", int64_t{0}),
      ROW("ff", "%x", int64_t{255}),
      ROW("FF", "%X", int64_t{255}),
      ROW("0xff", "%#x", int64_t{255}),
      ROW("0x000000ff", "%#08x", int64_t{255}),
      ROW("-ff", "%x", int64_t{-255}),
      ROW("101", "%b", int64_t{5}),
      ROW("10", "%o", int64_t{8}),
      ROW("18446744073709551615", "%d", std::numeric_limits<uint64_t>::max()),
      ROW("-9223372036854775808", "%d", std::numeric_limits<int64_t>::min()),
      ROW("200", "%v", uint8_t{200}),
      ROW("65535", "%d", uint16_t{65535}),
      ROW("3", "%v", fmttest::Color::kRed),
      ROW("世", "%c", int32_t{0x4E16}),
      ROW("\xEF\xBF\xBD", "%c", int64_t{0x110000}),
      ROW("'a'", "%q", int32_t{'a'}),
      ROW("'\\n'", "%q", int32_t{'\n'}),
      ROW("'\\''", "%q", int32_t{'\''}),
      ROW("'😀'", "%q", int32_t{0x1F600}),
      ROW("U+1F600", "%U", int32_t{0x1F600}),
      ROW("U+0041 'A'", "%#U", int32_t{0x41}),
      ROW("   42", "%*d", 5, n),
      ROW("42   |", "%-*d|", 5, n),
      ROW("42   |", "%*d|", -5, n),
      ROW("007", "%.*d", 3, int64_t{7}),
      ROW("%!(BADWIDTH)42", "%*d", "x", n),
      ROW("%!(BADPREC)42", "%.*d", "x", n),
      ROW("%!t(int64=42)", "%t", n),
      ROW("%!s(int64=42)", "%s", n),
  });
}

// Besides %t only %v is expected to work here; the other verbs tried report the type and value,
// and width applies as it does for text.
TEST(FormatBool, Verbs) {
  Check({
      ROW("true", "%t", true),
      ROW("false", "%v", false),
      ROW("  true|", "%6t|", true),
      ROW("%!d(bool=true)", "%d", true),
      ROW("%!s(bool=false)", "%s", false),
  });
}

TEST(FormatFloat, DefaultText) {
  Check({
      ROW("1e+06", "%v", 1e6),
      ROW("100000", "%v", 100000.0),
      ROW("0.0001", "%v", 0.0001),
      ROW("1e-05", "%v", 0.00001),
      ROW("3.14", "%v", 3.14),
      ROW("1.23456789e+08", "%v", 123456789.0),
      ROW("1", "%v", 1.0),
      ROW("0", "%v", 0.0),
      ROW("-0", "%v", -0.0),
      ROW("-2.5", "%v", -2.5),
      ROW("0.30000000000000004", "%v", 0.1 + 0.2),
      ROW("0.1", "%v", 0.1f),  // shortest for a float32
      ROW("0.10000000149011612", "%v", static_cast<double>(0.1f)),
      ROW("+Inf", "%v", std::numeric_limits<double>::infinity()),
      ROW("-Inf", "%v", -std::numeric_limits<double>::infinity()),
      ROW("NaN", "%v", std::nan("")),
      ROW(" +Inf", "%05v", std::numeric_limits<double>::infinity()),
      ROW("1.7976931348623157e+308", "%v", std::numeric_limits<double>::max()),
      ROW("5e-324", "%v", std::numeric_limits<double>::denorm_min()),
  });
}

// A tie rounds to even, so %.0f of 2.5 is 2. For %g the precision counts significant digits, and
// 1234 with %.2g needs an exponent because its exponent 3 is not below the precision 2. The # flag
// keeps the point and trailing zeros. In %x, 3 is 1.5 times 2, hence 0x1.8p+01; in %b,
// 4503599627370496 is 2^52, which p-52 scales back to 1.
TEST(FormatFloat, Verbs) {
  Check({
      ROW(" 3.14", "%5.2f", 3.14159),
      ROW("1.500000", "%f", 1.5),
      ROW("2", "%.0f", 2.5),
      ROW("-003.142", "%08.3f", -3.14159),
      ROW("+1.00", "%+.2f", 1.0),
      ROW(" 1.00", "% .2f", 1.0),
      ROW("1.00    |", "%-8.2f|", 1.0),
      ROW("1.235e+05", "%.3e", 123456.0),
      ROW("0.000000e+00", "%e", 0.0),
      ROW("1.000000E-10", "%E", 1e-10),
      ROW("1e-07", "%g", 1e-7),
      ROW("1E-07", "%G", 1e-7),
      ROW("3.14", "%.3g", 3.14159),
      ROW("1", "%.3g", 1.0),
      ROW("1.2e+03", "%.2g", 1234.0),
      ROW("1e+08", "%g", 100000000.0),
      ROW("1.00000", "%#g", 1.0),
      ROW("1.", "%#.0f", 1.0),
      ROW("0x1p+00", "%x", 1.0),
      ROW("0x1.8p+01", "%x", 3.0),
      ROW("4503599627370496p-52", "%b", 1.0),
      ROW("%!d(float64=1.5)", "%d", 1.5),
      ROW("%!s(float32=0.5)", "%s", 0.5f),
  });
}

// Width and precision count characters, not bytes: 日本 takes six bytes but gets four spaces to fill
// a width of 6. An invalid byte counts as one character and passes through unchanged. Hex works on
// bytes instead, and # writes 0x once, or before each byte when the space flag is also given.
TEST(FormatText, Verbs) {
  const std::string abc = "abc";
  Check({
      ROW("abc", "%s", abc),
      ROW("abc", "%v", abc),
      ROW("abc       |", "%-10s|", abc),
      ROW("       abc|", "%10s|", abc),
      ROW("ab", "%.2s", abc),
      ROW("héllo wö", "%.8s", std::string("héllo wörld")),
      ROW("日本", "%.2s", std::string("日本語")),
      ROW("  héé|", "%5s|", std::string("héé")),
      ROW("日本    |", "%-6s|", std::string("日本")),
      ROW("\xff", "%.1s", std::string("\xff\xfe")),
      ROW("\"abc\"", "%#v", abc),
      ROW("6869", "%x", std::string("hi")),
      ROW("68 69", "% x", std::string("hi")),
      ROW("0x6869", "%#x", std::string("hi")),
      ROW("0x68 0x69", "% #x", std::string("hi")),
      ROW("AB", "%X", std::string("\xab")),
      ROW("lit", "%s", "lit"),
      ROW("view", "%s", std::string_view("view")),
      ROW("ptr", "%s", static_cast<const char*>("ptr")),
      ROW("Vx1", "%s", fmttest::Address("Vx1")),
      ROW("%!d(string=abc)", "%d", abc),
      ROW("%!d(fmttest.Address=Vx1)", "%d", fmttest::Address("Vx1")),
  });
}

// Raw string literals hold the expected text, so their backslashes are literal output. Characters
// that do not print, such as U+00A0 and U+200B, are escaped, and bytes that are not valid UTF-8
// become \x escapes one by one. The + flag escapes everything outside ASCII. The # flag uses
// backquotes, but falls back to double quotes when the text holds a newline. Precision cuts before
// quoting, so abcd with %.2q gives "ab", while width includes the quotes.
TEST(FormatQuote, Escapes) {
  Check({
      ROW(R"("a\"b\\c\n")", "%q", std::string("a\"b\\c\n")),
      ROW(R"("\a\b\f\r\t\v")", "%q", std::string("\a\b\f\r\t\v")),
      ROW(R"("\u0001\u007f")", "%q", std::string("\x01\x7f")),
      ROW(R"("\u00a0\u200b\u2028")", "%q", std::string("\u00a0\u200b\u2028")),
      ROW("\"日本 é 😀\"", "%q", std::string("日本 é 😀")),
      ROW(R"("\U000e0001\U0010ffff")", "%q", std::string("\U000E0001\U0010FFFF")),
      ROW(R"("\xff\xc3")", "%q", std::string("\xff\xc3")),
      ROW(R"("\xed\xa0\x80")", "%q", std::string("\xed\xa0\x80")),  // an encoded surrogate
      ROW(R"("\u65e5\U0001f600")", "%+q", std::string("日😀")),
      ROW("`a\"b`", "%#q", std::string("a\"b")),
      ROW(R"("a\nb")", "%#q", std::string("a\nb")),
      ROW(R"(   "ab"|)", "%7q|", std::string("ab")),
      ROW(R"("ab")", "%.2q", std::string("abcd")),
  });
}

// The verb decides how bytes are seen. %v and %d list them as numbers, while %s, %x and %q treat
// the sequence as one text. For %x the precision counts bytes, so %.1x of dead is de, and the
// width applies to the whole text. A verb that suits neither view is reported per element.
TEST(FormatBytes, Verbs) {
  const Bytes b{1, 2, 3};
  const Hash h{{0xab, 0xcd, 0x00, 0x01}};
  const std::array<uint8_t, 2> ok{{'o', 'k'}};
  Check({
      ROW("[1 2 3]", "%v", b),
      ROW("[1 2 3]", "%d", b),
      ROW("[01 02 03]", "%02d", b),
      ROW("[]", "%v", Bytes{}),
      ROW("hi", "%s", Bytes{'h', 'i'}),
      ROW("dead", "%x", Bytes{0xde, 0xad}),
      ROW("de ad", "% x", Bytes{0xde, 0xad}),
      ROW("DEAD", "%X", Bytes{0xde, 0xad}),
      ROW("0xdead", "%#x", Bytes{0xde, 0xad}),
      ROW("   dead", "%7x", Bytes{0xde, 0xad}),
      ROW("de", "%.1x", Bytes{0xde, 0xad}),
      ROW("\"a\\u0000\"", "%q", Bytes{'a', 0}),
      ROW("[%!t(uint8=1)]", "%t", Bytes{1}),
      ROW("0102", "%x", brova::ByteView(b.data(), 2)),
      ROW("abcd0001", "%x", h),
      ROW("[171 205 0 1]", "%v", h),
      ROW("ok", "%s", ok),
      ROW("[abcd0001 abcd0001]", "%x", std::vector<Hash>{h, h}),
  });
}

// Verb and flags are applied to each element, so %03d of {1, 22} gives [001 022], and a wrong verb
// gives one note per element. An empty optional list prints as [] and not as <nil>.
TEST(FormatList, Elements) {
  const std::vector<std::string> abc{"a", "b", "c"};
  // Inserted as b, a to show that the output follows key order.
  std::map<std::string, int64_t> m{{"b", 2}, {"a", 1}};
  Check({
      ROW("[a b c]", "%v", abc),
      ROW("[\"a\" \"b\" \"c\"]", "%q", abc),
      ROW("[1 2 3]", "%d", std::vector<int64_t>{1, 2, 3}),
      ROW("[001 022]", "%03d", std::vector<int64_t>{1, 22}),
      ROW("[ff 10]", "%x", std::vector<int64_t>{255, 16}),
      ROW("[]", "%v", std::vector<int64_t>{}),
      ROW("[[1 2] [3]]", "%v", std::vector<std::vector<int64_t>>{{1, 2}, {3}}),
      ROW("[true false]", "%v", std::vector<bool>{true, false}),
      ROW("[]", "%v", std::optional<std::vector<int64_t>>{}),
      ROW("[7]", "%v", std::optional<std::vector<int64_t>>{{7}}),
      ROW("[1s 1m30s]", "%v", std::vector<Duration>{1s, 90s}),
      ROW("[%!d(string=a) %!d(string=b) %!d(string=c)]", "%d", abc),
      ROW("map[a:1 b:2]", "%v", m),
      ROW("map[]", "%v", std::map<std::string, int64_t>{}),
      ROW("map[1:[x] 2:[]]", "%v", std::map<int64_t, std::vector<std::string>>{{2, {}}, {1, {"x"}}}),
  });
}

TEST(FormatRecord, FieldsInOrder) {
  fmttest::Sample s;
  s.Height = 5;
  s.Name = "abc";
  s.Sig = {1, 2};
  s.In.N = 7;
  // Set to a visible word so that a leak into the output would break the rows for s.
  s.secret = "hidden";
  fmttest::WithRefs r;
  r.Base = std::make_shared<fmttest::Inner>(fmttest::Inner{1});
  r.Wait = 10min;
  auto shared = std::make_shared<fmttest::Inner>(fmttest::Inner{3});
  // %+v adds field names and carries down into nested records. A verb other than %v reaches the
  // fields, so %d prints the numbers and reports the string in place. The same holds for Named: %v
  // and %+v use its String text, but %d falls back to the field list and gives {4}.
  Check({
      ROW("{5 abc [1 2] {7}}", "%v", s),
      ROW("{Height:5 Name:abc Sig:[1 2] In:{N:7}}", "%+v", s),
      ROW("{5 %!d(string=abc) [1 2] {7}}", "%d", s),
      ROW("{{1} <nil> [] 10m0s}", "%v", r),
      ROW("{Base:{N:1} Next:<nil> List:[] Wait:10m0s}", "%+v", r),
      ROW("&{3}", "%v", shared),
      ROW("&{N:3}", "%+v", shared),
      ROW("<nil>", "%v", std::shared_ptr<fmttest::Inner>()),
      ROW("[{1} {2}]", "%v", std::vector<fmttest::Inner>{{1}, {2}}),
      ROW("named-4", "%v", fmttest::Named{4}),
      ROW("named-4", "%+v", fmttest::Named{4}),
      ROW("{4}", "%d", fmttest::Named{4}),
      ROW("[named-1 named-2]", "%v", std::vector<fmttest::Named>{{1}, {2}}),
  });
  // The list is now present but empty, and must print [] just as the absent one did.
  r.Next = shared;
  r.List = std::vector<int64_t>{};
  EXPECT_EQ(Sprintf("%v", r), "{{1} &{3} [] 10m0s}");
}

// An empty optional still knows its type, so %d reports *int64=<nil>, while a null interface
// pointer has no type to name and gives only <nil>. An object with a String method prints that
// text without an ampersand, even behind a pointer. Text verbs work on the String result: %.1x of
// P(1,2) is 50, the code of P.
TEST(FormatReference, OptionalsAndInterfaces) {
  const std::optional<int64_t> none;
  const std::optional<int64_t> five = 5;
  const std::shared_ptr<brova::BinaryMarshaler> point = std::make_shared<fmttest::FakePoint>();
  const std::shared_ptr<brova::BinaryMarshaler> no_point;
  Check({
      ROW("<nil>", "%v", none),
      ROW("5", "%v", five),
      ROW("005", "%03d", five),
      ROW("%!d(*int64=<nil>)", "%d", none),
      ROW("fake(7)", "%v", point),
      ROW("fake(7)", "%v", fmttest::FakePoint()),
      ROW("<nil>", "%v", no_point),
      ROW("%!s(<nil>)", "%s", no_point),
      ROW("P(1,2)", "%v", fmttest::Point()),
      ROW("P(1,2)", "%s", fmttest::Point()),
      ROW("\"P(1,2)\"", "%q", fmttest::Point()),
      ROW("50", "%.1x", fmttest::Point()),
      ROW("%!d(fmttest.Point=P(1,2))", "%d", fmttest::Point()),
      ROW("<nil>", "%v", nullptr),
      ROW("%!d(<nil>)", "%d", nullptr),
  });
}

// An empty Error stands for no error and prints as <nil>; with %s it gives the bad-verb note
// without a type.
TEST(FormatError, Texts) {
  const Error boom = Error::New("boom");
  Check({
      ROW("<nil>", "%v", Error()),
      ROW("%!s(<nil>)", "%s", Error()),
      ROW("boom", "%v", boom),
      ROW("boom", "%s", boom),
      ROW("\"boom\"", "%q", boom),
      ROW("      boom|", "%10v|", boom),
      ROW("%!d(brova.Error=boom)", "%d", boom),
      ROW("failed: boom", "failed: %w", boom),  // %w outside Errorf is %v
  });
  // %+v puts the message on the first line and indented detail below it, which names the source
  // file where the error was made.
  const std::string detail = Sprintf("%+v", boom);
  EXPECT_TRUE(detail.starts_with("boom\n  ")) << detail;
  EXPECT_NE(detail.find("format_test.cc"), std::string::npos) << detail;
  EXPECT_EQ(Sprintf("%+v", Error()), "<nil>");
}

// Hours are the largest unit, so 26h stays 26h, and lower units are kept even when zero, as in
// 10m0s. Below one second the unit becomes ms, µs or ns, with trailing zeros dropped from the
// fraction. Duration::min() is tested because negating it overflows. %d gives the raw count of
// nanoseconds.
TEST(FormatDuration, GoForms) {
  Check({
      ROW("1h0m5s", "%v", Duration(1h + 5s)),
      ROW("10m0s", "%v", Duration(10min)),
      ROW("45s", "%v", Duration(45s)),
      ROW("1.5s", "%v", Duration(1500ms)),
      ROW("100ms", "%v", Duration(100ms)),
      ROW("1.5ms", "%v", Duration(1500us)),
      ROW("1µs", "%v", Duration(1us)),
      ROW("1.5µs", "%v", Duration(1500ns)),
      ROW("1ns", "%v", Duration(1ns)),
      ROW("0s", "%v", Duration(0)),
      ROW("-1.5s", "%v", Duration(-1500ms)),
      ROW("26h3m4.000000005s", "%s", Duration(26h + 3min + 4s + 5ns)),
      ROW("-2562047h47m16.854775808s", "%v", Duration::min()),
      ROW("     45s|", "%8v|", Duration(45s)),
      ROW("1000000000", "%d", Duration(1s)),
  });
}

// The fraction loses its trailing zeros and vanishes for whole seconds. The time 1ns before the
// epoch must round down to the previous second: rounding toward zero would place it in 1970 with a
// negative fraction.
TEST(FormatTime, GoForm) {
  using namespace std::chrono;
  // The calendar type is written as std::chrono::day because the variable declared here is also
  // called day and hides it.
  const Time day = sys_days(year_month_day(year(2026), month(12), std::chrono::day(19)));
  Check({
      ROW("2026-12-19 02:21:55.123456789 +0000 UTC", "%v",
          Time(day + 2h + 21min + 55s + 123456789ns)),
      ROW("2026-12-19 02:21:55 +0000 UTC", "%v", Time(day + 2h + 21min + 55s)),
      ROW("2026-12-19 00:00:00.5 +0000 UTC", "%s", Time(day + 500ms)),
      ROW("1970-01-01 00:00:00 +0000 UTC", "%v", Time()),
      ROW("1969-12-31 23:59:59.999999999 +0000 UTC", "%v", Time(-1ns)),
      ROW("%!d(time.Time=1970-01-01 00:00:00 +0000 UTC)", "%d", Time()),
  });
}

// Records show the name given to BROVA_RECORD, such as test.Sample, while other user types show
// namespace and type joined by a dot. An optional number is named like a pointer, *int64, but an
// optional list keeps the plain list name. An empty Error has no type and gives <nil>.
TEST(FormatTypeName, GoNames) {
  Check({
      ROW("int64", "%T", int64_t{1}),
      ROW("int32", "%T", 1),
      ROW("uint8", "%T", uint8_t{1}),
      ROW("bool", "%T", true),
      ROW("float64", "%T", 1.0),
      ROW("float32", "%T", 1.0f),
      ROW("string", "%T", std::string()),
      ROW("string", "%T", "lit"),
      ROW("[]uint8", "%T", Bytes{}),
      ROW("[4]uint8", "%T", std::array<uint8_t, 4>{}),
      ROW("[]string", "%T", std::vector<std::string>{}),
      ROW("map[string]int64", "%T", std::map<std::string, int64_t>{}),
      ROW("*int64", "%T", std::optional<int64_t>{}),
      ROW("[]int64", "%T", std::optional<std::vector<int64_t>>{}),
      ROW("time.Duration", "%T", Duration{}),
      ROW("time.Time", "%T", Time{}),
      ROW("test.Sample", "%T", fmttest::Sample{}),
      ROW("*test.Inner", "%T", std::shared_ptr<fmttest::Inner>{}),
      ROW("fmttest.Color", "%T", fmttest::Color::kRed),
      ROW("fmttest.Address", "%T", fmttest::Address()),
      ROW("fmttest.Hash", "%T", Hash{}),
      ROW("brova.Error", "%T", Error::New("x")),
      ROW("<nil>", "%T", Error()),
      ROW("     int64|", "%10T|", int64_t{1}),
  });
}

// Mistakes in a call end up as notes in the text, so the rest of the message survives. Surplus
// operands are listed with type and value, but not in the row where the index is out of range. An
// explicit index may reorder or repeat operands without counting as surplus. A verb is read as a
// whole character, so é is reported intact, and a width before %% is ignored.
TEST(FormatOperands, WrongMissingExtra) {
  const int64_t five = 5;
  Check({
      ROW("%!d(MISSING)", "%d"),
      ROW("1 %!d(MISSING)", "%d %d", five - 4),
      ROW("hi%!(EXTRA int64=5)", "hi", five),
      ROW("1%!(EXTRA string=a, float64=2.5)", "%d", five - 4, "a", 2.5),
      ROW("%!(EXTRA <nil>)", "", Error()),
      ROW("%!z(int64=5)", "%z", five),
      ROW("%!(NOVERB)", "%"),
      ROW("a%!(NOVERB)", "a%-5"),
      ROW("%!é(int64=5)", "%é", five),
      ROW("100%", "100%%"),
      ROW("%", "%5%"),
      ROW("2 1", "%[2]d %[1]d", five - 4, five - 3),
      ROW("5 5", "%[1]d %[1]d", five),
      ROW("%!d(BADINDEX)", "%[3]d", five),
      ROW("PTID(node:ab12)", "PTID(%s:%x)", std::string("node"), Bytes{0xab, 0x12}),
      ROW("type of message blockchain.Block not registered to the network library",
          "type of message %s not registered to the network library",
          std::string("blockchain.Block")),
  });
}

// Sprint puts a space between two neighbours only if neither is a string: "a", 1, 2, "b" gives a1
// 2b. Address counts as a string here, Error does not. SprintSpaced separates all operands.
TEST(FormatSprint, Spacing) {
  EXPECT_EQ(brova::Sprint("a", "b"), "ab");
  EXPECT_EQ(brova::Sprint(int64_t{1}, int64_t{2}), "1 2");
  EXPECT_EQ(brova::Sprint("a", int64_t{1}, int64_t{2}, "b"), "a1 2b");
  EXPECT_EQ(brova::Sprint(Error::New("x"), 5), "x 5");
  EXPECT_EQ(brova::Sprint(fmttest::Address("x"), 5), "x5");
  EXPECT_EQ(brova::Sprint(), "");
  EXPECT_EQ(brova::SprintSpaced("a", "b", 1), "a b 1");
  EXPECT_EQ(brova::SprintSpaced(), "");
  EXPECT_EQ(brova::ToString(std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(brova::ToString(Duration(45s)), "45s");
  EXPECT_EQ(brova::ToString(Error()), "<nil>");
  EXPECT_EQ(brova::ToString(0.5), "0.5");
}

TEST(FormatErrorf, WrapsCause) {
  const Error not_found = Error::New("not found");
  // Shows that Is compares identity, not text.
  const Error other = Error::New("not found");  // same text, another error
  const Error inner = brova::Errorf("reading %s: %w", std::string("k1"), not_found);
  const Error outer = brova::Errorf("loading block %d: %w", int64_t{7}, inner);
  EXPECT_EQ(outer.Message(), "loading block 7: reading k1: not found");
  EXPECT_TRUE(brova::Is(outer, not_found));
  EXPECT_TRUE(brova::Is(outer, inner));
  EXPECT_FALSE(brova::Is(outer, other));
  // Cause goes back one step, to inner, whereas Is follows the chain down to not_found.
  EXPECT_TRUE(outer.Cause().Same(inner));
  // The error records its caller, not the formatter.
  EXPECT_NE(outer.Detail().find("format_test.cc"), std::string::npos) << outer.Detail();

  // With %v the text is the same but no cause is recorded, so Is no longer finds it.
  const Error plain = brova::Errorf("x %v", not_found);
  EXPECT_EQ(plain.Message(), "x not found");
  EXPECT_FALSE(brova::Is(plain, not_found));

  // With two %w verbs both texts appear, and the first error must be found as a cause.
  const Error first = brova::Errorf("%w and %w", not_found, other);
  EXPECT_EQ(first.Message(), "not found and not found");
  EXPECT_TRUE(brova::Is(first, not_found));

  // An operand that is not an error, like the empty Error below, leaves a note in the text and no
  // cause.
  const Error not_error = brova::Errorf("bad: %w", int64_t{5});
  EXPECT_EQ(not_error.Message(), "bad: %!w(int64=5)");
  EXPECT_FALSE(not_error.Cause());

  const Error absent = brova::Errorf("bad: %w", Error());
  EXPECT_EQ(absent.Message(), "bad: %!w(<nil>)");
  EXPECT_FALSE(absent.Cause());

  // The format may also be a string known only at run time, not just a literal.
  const std::string text = "from %s";
  EXPECT_EQ(brova::Errorf(text, std::string("string")).Message(), "from string");
}

}  // namespace
