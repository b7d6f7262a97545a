/*
 * Checks brova::Clone and brova::Equal on Rec, a record with many kinds of field. Sample() fills a
 * Rec with fixed values; the tests clone it or build it twice, change one thing through a lambda
 * and ask Equal for the verdict. JSON text taken before the changes serves as a second witness
 * that the original stayed as it was. Tagged is the concrete type behind the interface field.
 */
#include "brova/base/record.h"

#include <gtest/gtest.h>

#include <functional>

#include "brova/base/json.h"

namespace {

using brova::Bytes;
using brova::ByteView;
using brova::Error;

// An interface value: a kind tag and a few bytes. Two classes may share bytes but not tags.
class Value : public brova::BinaryMarshaler {};

class Tagged : public Value {
 public:
  Tagged(std::string tag, Bytes b) : tag_(std::move(tag)), data_(std::move(b)) {}
  Bytes MarshalBinary() const override { return data_; }
  // Replaces the bytes and leaves the tag alone; the empty Error means success.
  Error UnmarshalBinary(ByteView data) override {
    data_.assign(data.begin(), data.end());
    return {};
  }
  std::string_view MarshalID() const override { return tag_; }
  std::string String() const override { return tag_; }
  // Copy-constructs a new Tagged, so the clone has its own tag and bytes, and a later Set() on it
  // can't reach this object.
  std::shared_ptr<brova::BinaryMarshaler> CloneValue() const override {
    return std::make_shared<Tagged>(*this);
  }
  // Not part of Value, so a test holding a Value pointer must cast down to Tagged first.
  void Set(Bytes b) { data_ = std::move(b); }

 private:
  std::string tag_;
  Bytes data_;
};

struct Leaf {
  int64_t N = 0;
  std::vector<std::string> Words;
  BROVA_RECORD(Leaf, "test.Leaf", BROVA_FIELD(N), BROVA_FIELD(Words));
};

// A chain of references two levels deep, and a list of itself.
struct Node {
  std::string Name;
  std::shared_ptr<Node> Next;
  std::shared_ptr<Leaf> Leaf_;
  std::vector<Node> Kids;
  BROVA_RECORD(Node, "test.Node", BROVA_FIELD(Name), BROVA_FIELD(Next), BROVA_FIELD(Leaf_),
               BROVA_FIELD(Kids));
};

// A distinct type derived from std::array, hence Hash{{1, 2, 3, 4}}: the outer braces are for
// Hash, the inner for its base.
struct Hash : std::array<uint8_t, 4> {};

// To cover a new kind, add a member, list it in BROVA_RECORD, set it in Sample() and give it an
// entry in UnequalInEachKind; otherwise the tests can pass without exercising it.
struct Rec {
  bool B = false;
  int32_t I = 0;
  double F = 0;
  brova::Duration D{};
  brova::Time T{};
  std::string S;
  Bytes Data;
  Hash H{};
  Leaf Inner;
  std::shared_ptr<Leaf> Ref;
  std::optional<Leaf> Opt;
  std::shared_ptr<Value> Val;
  std::vector<std::shared_ptr<Leaf>> Refs;
  std::optional<std::vector<int32_t>> Maybe;
  std::map<std::string, std::shared_ptr<Leaf>> ByName;
  std::shared_ptr<Node> Tree;
  brova::json::RawJSON Raw;
  // Hidden carries kNoJSON yet still counts in Equal; secret, listed with BROVA_PRIVATE, does not.
  int64_t Hidden = 0;
  int64_t secret = 0;
  BROVA_RECORD(Rec, "test.Rec", BROVA_FIELD(B), BROVA_FIELD(I), BROVA_FIELD(F), BROVA_FIELD(D),
               BROVA_FIELD(T), BROVA_FIELD(S), BROVA_FIELD(Data), BROVA_FIELD(H),
               BROVA_FIELD(Inner), BROVA_FIELD(Ref), BROVA_FIELD(Opt), BROVA_FIELD(Val),
               BROVA_FIELD(Refs), BROVA_FIELD(Maybe), BROVA_FIELD(ByName), BROVA_FIELD(Tree),
               BROVA_FIELD(Raw), BROVA_FIELD(Hidden, "", brova::kNoJSON), BROVA_PRIVATE(secret));
};

// The time is a fixed number, not the clock, so two calls compare equal although each allocates
// its own targets. Refs ends in a null, which covers a list with both a set and an absent
// reference.
Rec Sample() {
  Rec r;
  r.B = true;
  r.I = 3;
  r.F = 0.5;
  r.D = brova::Duration(7);
  r.T = brova::Time(brova::Duration(1'700'000'000'000'000'000));
  r.S = "s";
  r.Data = {1, 2};
  r.H = Hash{{1, 2, 3, 4}};
  r.Inner = Leaf{1, {"a"}};
  r.Ref = std::make_shared<Leaf>(Leaf{2, {"b"}});
  r.Opt = Leaf{3, {}};
  r.Val = std::make_shared<Tagged>("tst.val ", Bytes{9});
  r.Refs = {std::make_shared<Leaf>(Leaf{4, {}}), nullptr};
  r.Maybe = std::vector<int32_t>{5};
  r.ByName = {{"x", std::make_shared<Leaf>(Leaf{6, {}})}};
  r.Tree = std::make_shared<Node>();
  r.Tree->Name = "root";
  r.Tree->Next = std::make_shared<Node>();
  r.Tree->Next->Name = "second";
  r.Tree->Next->Leaf_ = std::make_shared<Leaf>(Leaf{7, {"deep"}});
  r.Tree->Kids = {Node{"kid", nullptr, std::make_shared<Leaf>(Leaf{8, {}}), {}}};
  r.Raw = brova::json::RawJSON("[1]");
  r.Hidden = 10;
  return r;
}

TEST(RecordTest, CloneIsEqualAndSharesNoTarget) {
  const Rec a = Sample();
  const Rec b = brova::Clone(a);
  EXPECT_TRUE(brova::Equal(a, b));
  EXPECT_TRUE(brova::Equal(b, a));

  // These compare addresses, not contents: a Clone that copied the shared_ptr would pass Equal
  // above and fail here.
  EXPECT_NE(b.Ref, a.Ref);
  EXPECT_NE(b.Val, a.Val);
  EXPECT_NE(b.Refs[0], a.Refs[0]);
  EXPECT_EQ(b.Refs[1], nullptr);
  EXPECT_NE(b.ByName.at("x"), a.ByName.at("x"));
  EXPECT_NE(b.Tree, a.Tree);
  EXPECT_NE(b.Tree->Next, a.Tree->Next);
  EXPECT_NE(b.Tree->Next->Leaf_, a.Tree->Next->Leaf_);
  EXPECT_NE(b.Tree->Kids[0].Leaf_, a.Tree->Kids[0].Leaf_);
  // Interface values are copied through CloneValue(): same kind, same form.
  EXPECT_EQ(b.Val->MarshalID(), "tst.val ");
  EXPECT_EQ(b.Val->MarshalBinary(), Bytes{9});
}

TEST(RecordTest, ChangingTheCloneLeavesTheOriginal) {
  // The const doesn't reach through shared_ptr: if a clone shared Ref, setting N to 100 would also
  // turn the 2 in this record into 100, and its JSON would differ from the text saved here.
  const Rec a = Sample();
  const std::string before = brova::json::Encode(a);
  const std::vector<std::pair<const char*, std::function<void(Rec&)>>> changes = {
      {"ref", [](Rec& r) { r.Ref->N = 100; }},
      {"ref list", [](Rec& r) { r.Ref->Words.push_back("z"); }},
      {"refs", [](Rec& r) { r.Refs[0]->N = 100; }},
      {"map", [](Rec& r) { r.ByName.at("x")->N = 100; }},
      {"two deep", [](Rec& r) { r.Tree->Next->Leaf_->Words[0] = "changed"; }},
      {"in a list of records", [](Rec& r) { r.Tree->Kids[0].Leaf_->N = 100; }},
      {"interface", [](Rec& r) { std::static_pointer_cast<Tagged>(r.Val)->Set({1, 1}); }},
  };
  for (const auto& [name, change] : changes) {
    // A fresh clone for each entry keeps earlier changes from hiding the effect of this one.
    Rec b = brova::Clone(a);
    change(b);
    EXPECT_EQ(brova::json::Encode(a), before) << name;
    EXPECT_FALSE(brova::Equal(a, b)) << name;
  }
}

TEST(RecordTest, UnequalInEachKind) {
  const Rec a = Sample();
  // Some entries pin finer rules. "interface kind" keeps the byte 9 and changes the tag, so tags
  // must be compared too. "map size" adds a key with a null value, which must not pass for a
  // missing key. "raw" turns [1] into [1 ], the same JSON value in different text, and still
  // counts as unequal.
  const std::vector<std::pair<const char*, std::function<void(Rec&)>>> changes = {
      {"bool", [](Rec& r) { r.B = false; }},
      {"int", [](Rec& r) { r.I = 4; }},
      {"float", [](Rec& r) { r.F = 0.25; }},
      {"duration", [](Rec& r) { r.D = brova::Duration(8); }},
      {"time", [](Rec& r) { r.T += brova::Duration(1); }},
      {"text", [](Rec& r) { r.S = "t"; }},
      {"bytes", [](Rec& r) { r.Data.push_back(0); }},
      {"fixed", [](Rec& r) { r.H[3] = 0; }},
      {"record", [](Rec& r) { r.Inner.Words[0] = "b"; }},
      {"ref target", [](Rec& r) { r.Ref->N = 0; }},
      {"ref absent", [](Rec& r) { r.Ref = nullptr; }},
      {"optional absent", [](Rec& r) { r.Opt.reset(); }},
      {"optional value", [](Rec& r) { r.Opt->N = 0; }},
      {"interface bytes", [](Rec& r) { r.Val = std::make_shared<Tagged>("tst.val ", Bytes{8}); }},
      {"interface kind", [](Rec& r) { r.Val = std::make_shared<Tagged>("tst.oth ", Bytes{9}); }},
      {"interface absent", [](Rec& r) { r.Val = nullptr; }},
      {"list length", [](Rec& r) { r.Refs.pop_back(); }},
      {"list null element", [](Rec& r) { r.Refs[1] = std::make_shared<Leaf>(); }},
      {"optional list absent", [](Rec& r) { r.Maybe.reset(); }},
      {"optional list empty", [](Rec& r) { r.Maybe->clear(); }},
      {"map key", [](Rec& r) { r.ByName = {{"y", std::make_shared<Leaf>(Leaf{6, {}})}}; }},
      {"map value", [](Rec& r) { r.ByName.at("x") = std::make_shared<Leaf>(); }},
      {"map size", [](Rec& r) { r.ByName["y"] = nullptr; }},
      {"deep tree", [](Rec& r) { r.Tree->Next->Name = "other"; }},
      {"raw", [](Rec& r) { r.Raw = brova::json::RawJSON("[1 ]"); }},
      {"kNoJSON field", [](Rec& r) { r.Hidden = 0; }},
  };
  for (const auto& [name, change] : changes) {
    Rec b = brova::Clone(a);
    // Without this check, a clone that was already unequal would make the expectations below pass
    // for the wrong reason.
    ASSERT_TRUE(brova::Equal(a, b)) << name;
    change(b);
    EXPECT_FALSE(brova::Equal(a, b)) << name;
    // Tested both ways round, since a comparison that walked just one side's map keys could miss
    // an extra key on the other.
    EXPECT_FALSE(brova::Equal(b, a)) << name;
  }
}

TEST(RecordTest, EqualLooksThroughReferences) {
  Rec a = Sample();
  Rec b = Sample();  // the same values, every target made anew
  EXPECT_TRUE(brova::Equal(a, b));
  // Private fields are not declared fields and do not count.
  b.secret = 99;
  EXPECT_TRUE(brova::Equal(a, b));
  // Null references and empty optionals on both sides count as equal.
  EXPECT_TRUE(brova::Equal(Rec{}, Rec{}));
  EXPECT_FALSE(brova::Equal(Rec{}, a));
}

}  // namespace
