// The client API records on the wire, checked against protoc reading the same field tables,
// and their registration as framework messages.
#include "api/records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "brova/network/encoding.h"
#include "brova/base/record.h"
#include "pellan/program_setup.h"
#include "testing/run_command.h"
#include "testing/uuidgen.h"
#include "testing/temp_dir.h"

namespace {

using brova::Bytes;

// VIMO_FIXTURES must expand to a string literal, since it is joined to "/api" as adjacent
// literals. protoc gets this folder as --proto_path and finds client_records.proto relative to it.
const std::string kProtoDir = VIMO_FIXTURES "/api";

template <class T>
Bytes Encode(const T& record) {
  // The check is EXPECT, not ASSERT, because ASSERT cannot be used in a function that returns a
  // value. After a failure the caller gets an empty body and its own comparison goes on with that.
  auto b = brova::network::EncodeBody(record);
  EXPECT_TRUE(b.has_value()) << b.error().Message();
  return b ? *b : Bytes();
}

std::string WriteFile(const testutil::TempDir& dir, const std::string& name,
                      const std::string& data) {
  const std::string path = dir.path() + "/" + name;
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file. protoc can therefore read the whole input once the path is returned.
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  // Copies the file byte for byte, zeros and newlines included. A file that cannot be opened gives
  // an empty string and no error here.
  s << in.rdbuf();
  return s.str();
}

// protoc run on a file: --decode=zorvane.<type>, --encode=zorvane.<type> or --decode_raw.
std::string Protoc(const std::string& mode, const std::string& input_file,
                   const std::string& output_file) {
  // --decode_raw works without a schema and takes no .proto file. The other modes need one, and
  // the leading space separates it from the mode text in front.
  const std::string files = mode == "--decode_raw" ? "" : " client_records.proto";
  // protoc reads its message from standard input and writes to standard output in these modes, so
  // both files are attached by redirection in the command text.
  const testutil::ToolRun r = testutil::FindTool("protoc").Run(
      "--proto_path=" + kProtoDir + " " + mode + files + " < " + input_file + " > " + output_file);
  EXPECT_TRUE(r.ok()) << r;
  return ReadFile(output_file);
}

std::string ProtocDecode(const std::string& type, const Bytes& body) {
  testutil::TempDir dir("vimo-proto");
  const std::string in = WriteFile(dir, "in.bin", std::string(body.begin(), body.end()));
  // The output is read back into a string before dir goes out of scope, so nothing returned
  // depends on the temporary folder.
  return Protoc("--decode=zorvane." + type, in, dir.path() + "/out.txt");
}

// The opposite direction to ProtocDecode: text format goes in and wire bytes come out. Zero values
// missing from the text are missing from these bytes too.
Bytes ProtocEncode(const std::string& type, const std::string& text) {
  testutil::TempDir dir("vimo-proto");
  const std::string in = WriteFile(dir, "in.txt", text);
  const std::string out = Protoc("--encode=zorvane." + type, in, dir.path() + "/out.bin");
  return Bytes(out.begin(), out.end());
}

// The top-level lines of protoc --decode_raw: "<number>: <value>" or "<number> {".
std::vector<std::string> RawTopLevel(const Bytes& body) {
  testutil::TempDir dir("vimo-proto");
  const std::string in = WriteFile(dir, "in.bin", std::string(body.begin(), body.end()));
  std::istringstream text(Protoc("--decode_raw", in, dir.path() + "/out.txt"));
  std::vector<std::string> out;
  for (std::string line; std::getline(text, line);) {
    // Nested fields are indented and a closing brace stands in the first column, so both are
    // dropped. A nested message therefore leaves only its opening line, such as "4 {".
    if (!line.empty() && line[0] != ' ' && line[0] != '}') out.push_back(line);
  }
  return out;
}

// The values set here are non-zero, so protoc prints each of them and a lost field shows up in the
// text. RTTms and GenPassive are negative to exercise signed encoding, and Tried has two entries
// to show that a list keeps its order.
api::AdvertReply SampleAdvert() {
  api::AdvertReply a;
  a.Target = "8239abcdef";
  a.Short = "8239_cdef";
  a.Via = "self";
  a.Name = "advert.html";
  a.Data = {'<', 'b', '>'};
  a.Tried = {"82_c9: dial failed", "77_aa: ok"};
  a.Registered = true;
  a.Online = true;
  a.OnlineHow = "answered a ping";
  a.RTTms = -12;
  a.RegHeight = 42;
  a.Address = "tcp://203.0.113.7:7770";
  a.Connectors = {"77_aa @ 198.18.0.2:7770"};
  a.WQRole = "centre";
  a.LastSeenH = 99;
  a.ChainH = 120;
  a.GenWindow = 1000;
  a.GenSigned = 3;
  a.GenPassive = -1;
  a.GenLastH = 118;
  a.GenList = {"H_118 signed"};
  a.Names = {"alice"};
  a.Size = 3;
  return a;
}

// A passive block as a page carries it: a header and the author's signature.
blockchain::Block SampleBlock() {
  blockchain::Block b;
  // Header is written through without being created first, so this relies on a default Block
  // already owning one.
  b.Header->Height = 4;
  b.Header->NodeID = "8239abcdef";
  b.Signature = Bytes{1, 2, 3};
  return b;
}

api::PageReply SamplePage(bool with_error) {
  api::PageReply p;
  // The two numbers are Current and Size, in that order, as the expected protoc text shows.
  p.PageRequest = {2, 10};
  p.Total = 5;
  // Without the flag Error stays unset, which is different from an empty text: an unset one is not
  // written at all.
  if (with_error) p.Error = "No such block at height 7";
  return p;
}

api::NodeIDReply SampleNodes() {
  api::NodeIDReply n;
  n.Nodes = {R"({"pk":"ab"})"};
  // The zero is deliberate. proto3 leaves out a single zero value, but a zero inside a list is an
  // element and must survive, so protoc prints "Wallets: 0".
  n.Wallets = {5, 0};
  n.Seen = {7, 9};
  n.Latest = 9;
  return n;
}

api::LiveWQReply SampleLiveWQ() {
  api::LiveWQReply r;
  // The order is SlotIndex, Height, IsCenter, PK, IPPort. Between them the two members hold a
  // zero, false or empty value for each field except PK, so both the printed and the left-out form
  // are covered.
  r.Members = {{0, 0, true, "pk0", "1.2.3.4:7770"}, {3, 1, false, "pk1", ""}};
  return r;
}

api::CoinPayReply SampleCoinPay() {
  api::CoinPayReply c;
  c.To = "82_c9";
  c.Balance = 150000000;
  c.ID = 4;
  c.Matches = {"82_c9  82aa00c9", "82_d9  82bb00d9"};
  return c;
}

api::PeerReply SamplePeers() {
  api::PeerReply p;
  api::PeerInfo in;
  in.PubKey = "a";
  in.Address = "tls://1.2.3.4:7770";
  in.LocalAddr = "10.0.0.2:7770";
  in.RemoteAddr = "1.2.3.4:50000";
  // The timestamp crosses the wire as a count of nanoseconds. Its last digits are non-zero, so a
  // conversion through a coarser unit would change the expected number.
  in.Timestamp = brova::Time(std::chrono::nanoseconds(1700000000123456789));
  p.Inbound = {in};
  return p;
}

// One sample with its wire bytes and its protoc text. The comparison is held as a function so that
// samples of different record types fit in one vector.
struct ProtocCase {
  std::string type;
  Bytes body;
  std::string text;  // what protoc --decode prints (proto3 leaves zero values out)
  // Decodes protoc's encoding of text and compares it with the sample.
  std::function<void(const Bytes&)> equal_after_encode;
};

template <class T>
ProtocCase Case(std::string type, const T& sample, std::string text) {
  // Encoding happens while the case list is being built, before the loop sets its SCOPED_TRACE, so
  // a failure here is reported without the type name.
  Bytes body = Encode(sample);
  // The sample is captured by copy. The reference usually names a temporary that is gone once the
  // case list is built, while this function runs later in the loop.
  return ProtocCase{std::move(type), std::move(body), std::move(text), [sample](const Bytes& b) {
                      auto got = brova::network::DecodeBody<T>(b);
                      ASSERT_TRUE(got.has_value()) << got.error().Message();
                      EXPECT_TRUE(brova::Equal(*got, sample));
                    }};
}

TEST(ClientRecords, ProtocReadsOurBytesAndWeReadItsBytes) {
  VIMO_REQUIRE_TOOL(testutil::FindTool("protoc"));
  const std::vector<ProtocCase> cases = {
      Case("AdvertReply", SampleAdvert(),
           "Target: \"8239abcdef\"\n"
           "Short: \"8239_cdef\"\n"
           "Via: \"self\"\n"
           "Name: \"advert.html\"\n"
           "Data: \"<b>\"\n"
           "Tried: \"82_c9: dial failed\"\n"
           "Tried: \"77_aa: ok\"\n"
           "Registered: true\n"
           "Online: true\n"
           "OnlineHow: \"answered a ping\"\n"
           "RTTms: -12\n"
           "RegHeight: 42\n"
           "Address: \"tcp://203.0.113.7:7770\"\n"
           "Connectors: \"77_aa @ 198.18.0.2:7770\"\n"
           "WQRole: \"centre\"\n"
           "LastSeenH: 99\n"
           "ChainH: 120\n"
           "GenWindow: 1000\n"
           "GenSigned: 3\n"
           "GenPassive: -1\n"
           "GenLastH: 118\n"
           "GenList: \"H_118 signed\"\n"
           "Names: \"alice\"\n"
           "Size: 3\n"),
      Case("PageReply", SamplePage(false), "Current: 2\nSize: 10\nTotal: 5\n"),
      Case("PageReply", SamplePage(true),
           "Current: 2\nSize: 10\nTotal: 5\nError: \"No such block at height 7\"\n"),
      Case("NodeIDReply", SampleNodes(),
           "Nodes: \"{\\\"pk\\\":\\\"ab\\\"}\"\n"
           "Wallets: 5\nWallets: 0\nSeen: 7\nSeen: 9\nLatest: 9\n"),
      Case("LiveWQReply", SampleLiveWQ(),
           "Members {\n  IsCenter: true\n  PK: \"pk0\"\n  IPPort: \"1.2.3.4:7770\"\n}\n"
           "Members {\n  SlotIndex: 3\n  Height: 1\n  PK: \"pk1\"\n}\n"),
      Case("CoinPayReply", SampleCoinPay(),
           "To: \"82_c9\"\nBalance: 150000000\nID: 4\n"
           "Matches: \"82_c9  82aa00c9\"\nMatches: \"82_d9  82bb00d9\"\n"),
      Case("PeerReply", SamplePeers(),
           "Inbound {\n  PubKey: \"a\"\n  Address: \"tls://1.2.3.4:7770\"\n"
           "  LocalAddr: \"10.0.0.2:7770\"\n  RemoteAddr: \"1.2.3.4:50000\"\n"
           "  Timestamp: 1700000000123456789\n}\n"),
  };
  for (const ProtocCase& c : cases) {
    // The text is part of the trace because two cases share the type PageReply and the name alone
    // would not tell them apart.
    SCOPED_TRACE(c.type + "\n" + c.text);
    // An exact match, so the expected text must follow protoc's layout: field order, two spaces
    // per nested level and a final newline.
    EXPECT_EQ(ProtocDecode(c.type, c.body), c.text);
    // The same text now serves as input. protoc writes no zero values, so this also checks that
    // fields absent from the body decode to their defaults, such as the empty IPPort of the second
    // member.
    c.equal_after_encode(ProtocEncode(c.type, c.text));
  }
}

TEST(ClientRecords, RawFieldsOfPageReplyAndPackedLists) {
  api::PageReply page = SamplePage(false);
  page.Blocks.push_back(SampleBlock());
  // Error is unset and adds no line, and the block appears only as the opening of field 4.
  EXPECT_EQ(RawTopLevel(Encode(page)),
            (std::vector<std::string>{"1: 2", "2: 10", "3: 5", "4 {"}));

  // An empty list of numbers is still written, as length 0; empty lists of texts are not.
  api::NodeIDReply empty;
  // Without a schema protoc shows a zero-length field as "", which is how the empty number lists
  // appear. Nodes, a list of texts, leaves no line, while the single number Latest is written as
  // 0.
  EXPECT_EQ(RawTopLevel(Encode(empty)),
            (std::vector<std::string>{"2: \"\"", "3: \"\"", "4: 0", "6: \"\""}));

  // Zig-zag: -12 is written as 23.
  const std::vector<std::string> advert = RawTopLevel(Encode(SampleAdvert()));
  // A negative n becomes 2 * |n| - 1, so -12 gives 2 * 12 - 1 = 23. A plain varint would show as
  // 18446744073709551604 instead. Only presence is checked, so the line may stand anywhere.
  EXPECT_NE(std::find(advert.begin(), advert.end(), "13: 23"), advert.end());
}

TEST(ClientRecords, ErrorTextIsWrittenOnlyWithAnError) {
  // Without an error nothing is written for it, and a reader sees an empty text.
  auto page = brova::network::DecodeBody<api::PageReply>(Encode(SamplePage(false)));
  ASSERT_TRUE(page.has_value());
  EXPECT_FALSE(page->Error.has_value());
  EXPECT_EQ(api::TextOf(page->Error), "");

  // A failed worker-queue draw: the text and nothing else.
  api::WorkerQueueReply failed;
  failed.Error = api::ErrorTextOf(brova::Error::New("ChooseNewNode H_9: no rows"));
  const std::string text = "ChooseNewNode H_9: no rows";
  // 0x1a is the key (3 << 3) | 2, field 3 with a length in front. The text has 26 characters, so
  // the length byte happens to be 0x1a as well. One length byte is enough only while the text
  // stays below 128 bytes.
  Bytes want = {0x1a, static_cast<uint8_t>(text.size())};
  want.insert(want.end(), text.begin(), text.end());
  EXPECT_EQ(Encode(failed), want);
  // A default Error means success and must turn into an unset text, or each successful reply would
  // carry an empty error field.
  EXPECT_FALSE(api::ErrorTextOf(brova::Error()).has_value());

  // Every other field is written, zero values too.
  EXPECT_EQ(Encode(api::TransferStatusReply{}),
            (Bytes{0x0a, 0, 0x10, 0, 0x18, 0, 0x20, 0, 0x28, 0, 0x30, 0, 0x38, 0}));
}

TEST(ClientRecords, PeerInfosSortByKeyBytes) {
  struct SortCase {
    std::vector<std::string> keys;
    std::vector<std::string> want;
  };
  // A prefix sorts before the longer key, and 'B' (0x42) comes before 'a' (0x61) because case is
  // not folded. Bytes compare as unsigned: as signed values 0xc3 would be negative and sort before
  // 'z'.
  const std::vector<SortCase> cases = {
      {{"b", "a", "ab"}, {"a", "ab", "b"}},
      {{"a", "B"}, {"B", "a"}},
      {{"\xc3\xa9", "z"}, {"z", "\xc3\xa9"}},  // bytes above 0x7f sort last
  };
  for (const SortCase& c : cases) {
    api::PeerInfos peers;
    for (const std::string& k : c.keys) {
      api::PeerInfo p;
      p.PubKey = k;
      peers.push_back(p);
    }
    api::Sort(peers);
    std::vector<std::string> got;
    for (const api::PeerInfo& p : peers) got.push_back(p.PubKey);
    EXPECT_EQ(got, c.want);
  }
}

// The canonical text of a 16-byte identifier.
std::string UUIDText(const std::array<uint8_t, 16>& b) {
  std::string out;
  // Two hex digits and the terminating zero that snprintf writes.
  char hex[3];
  for (size_t i = 0; i < b.size(); ++i) {
    // A dash goes in front of bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12
    // digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    std::snprintf(hex, sizeof hex, "%02x", b[i]);
    out += hex;
  }
  return out;
}

TEST(ClientRecords, SixteenRegisteredUnderTheirNames) {
  const testutil::Tool uuidgen = testutil::FindUuidgen();
  VIMO_REQUIRE_TOOL(uuidgen);
  // Must run before the first MessageType lookup, since a type that is not registered yields a nil
  // id, as CoinPayRequest does below.
  pellan::SetUpProgram();
  std::vector<std::pair<std::string, brova::network::MessageTypeID>> registered;
  // The type_identity argument only carries the type, so T is deduced without building a record.
  auto add = [&]<class T>(std::type_identity<T>) {
    registered.emplace_back(std::string(T::kRecordName), brova::network::MessageType<T>());
  };
  add(std::type_identity<api::Count>{});
  add(std::type_identity<api::CountReply>{});
  add(std::type_identity<api::Clock>{});
  add(std::type_identity<api::ClockReply>{});
  add(std::type_identity<api::Peer>{});
  add(std::type_identity<api::PeerReply>{});
  add(std::type_identity<api::GenesisBlockRequest>{});
  add(std::type_identity<api::BlockByIDRequest>{});
  add(std::type_identity<api::BlockByIndexRequest>{});
  add(std::type_identity<api::BlockLatestRequest>{});
  add(std::type_identity<api::MyDataRequest>{});
  add(std::type_identity<api::MyDataReply>{});
  add(std::type_identity<api::PageRequest>{});
  add(std::type_identity<api::PageReply>{});
  add(std::type_identity<api::AdvertRequest>{});
  add(std::type_identity<api::AdvertReply>{});
  for (const auto& [name, id] : registered) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(name.starts_with("zorvane."));
    // The expected id is computed by uuidgen from the full URL text, so a record's name is part of
    // its identity: renaming one changes its id. The double slash counts as well.
    EXPECT_EQ(UUIDText(id.bytes()),
              testutil::UuidgenURL(uuidgen, "https://zorvane.org//protocolType/" + name));
  }
  // Records that travel in no envelope are not registered.
  EXPECT_TRUE(brova::network::MessageType<api::CoinPayRequest>().IsNil());

  // A registered record crosses an envelope whole.
  api::PageReply page = SamplePage(true);
  // The page carries both an error text and a nested block, so the optional and the nested part
  // are both compared after the trip.
  page.Blocks.push_back(SampleBlock());
  auto envelope = brova::network::Marshal(page);
  ASSERT_TRUE(envelope.has_value());
  auto back = brova::network::Unmarshal(*envelope, nullptr);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // As returns a null pointer when the envelope held another type, so this has to stop the test
  // before the dereference below.
  ASSERT_NE(back->As<api::PageReply>(), nullptr);
  EXPECT_TRUE(brova::Equal(*back->As<api::PageReply>(), page));
}

TEST(ClientRecords, BadBodiesDecodeToNothing) {
  // 0x08 is the key of field 1 as a varint and 0x0a the same field with a length. 0x80 has its
  // continuation bit set but no byte follows; the last two bodies promise 5 and 2 bytes and hold
  // one. Each must give an error, not a partly filled record.
  const std::vector<Bytes> bad = {
      {0x08},                    // a varint key with no value
      {0x08, 0x80},              // a varint cut short
      {0x0a, 0x05, 'a'},         // a length past the body
      {0x0a, 0x02, 0x08},        // a nested length past the body
  };
  for (const Bytes& b : bad) {
    SCOPED_TRACE(testing::PrintToString(b));
    EXPECT_FALSE(brova::network::DecodeBody<api::LiveWQReply>(b).has_value());
  }
}

}  // namespace
