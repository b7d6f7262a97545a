// Buckets, nested buckets, cursors and the scans over them, on a real LMDB file.
#include "kv/bucket.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kv/kv.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Copies by size, so zero bytes inside the value are kept and the result outlives the transaction.
std::string Text(ByteView v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size()); }

// Each test gets its own folder and database file. Reopen closes and opens that file again, so
// what a test reads afterwards came from the file and not from the handle that wrote it.
class KvBucketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "vimo-kvb-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    path_ = dir_ + "/b.db";
    Reopen();
  }
  void TearDown() override {
    if (db_) {
      EXPECT_FALSE(db_->Close());
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void Reopen() {
    if (db_) {
      ASSERT_FALSE(db_->Close());
    }
    auto db = Open(path_);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = *db;
  }
  // Runs fn in a write transaction and fails the test on its error.
  template <class F>
  void Write(F fn) {
    // Returning an empty Error commits the transaction; the later transactions of a test rely on
    // that.
    brova::Error err = db_->Update([&](Tx& tx) -> brova::Error { return fn(tx); });
    ASSERT_FALSE(err) << err.Message();
  }
  template <class F>
  void Read(F fn) {
    brova::Error err = db_->View([&](Tx& tx) -> brova::Error { return fn(tx); });
    ASSERT_FALSE(err) << err.Message();
  }
  // The bucket's pairs in ForEach order, a nested bucket's value shown as "<bucket>".
  std::vector<std::pair<std::string, std::string>> Pairs(const Bucket& b) {
    std::vector<std::pair<std::string, std::string>> out;
    brova::Error err = b.ForEach([&](ByteView k, ByteView v) -> brova::Error {
      out.emplace_back(Text(k), IsNestedBucket(v) ? "<bucket>" : Text(v));
      return {};
    });
    EXPECT_FALSE(err) << err.Message();
    return out;
  }

  std::string dir_, path_;
  std::shared_ptr<DB> db_;
};

TEST_F(KvBucketTest, PutGetDelete) {
  Write([](Tx& tx) -> brova::Error {
    auto b = tx.CreateBucket("b");
    EXPECT_TRUE(b.has_value());
    EXPECT_FALSE(b->Put("k", "v1"));
    EXPECT_FALSE(b->Put("k", "v2"));
    EXPECT_FALSE(b->Put("empty", ""));
    // Zero bytes are part of a key, whose length comes from the array and not from a terminator.
    const std::array<uint8_t, 3> bin{0, 0xff, 0};
    EXPECT_FALSE(b->Put(bin, brova::Bytes{1, 2}));
    EXPECT_EQ(Text(*b->Get("k")), "v2") << "a write is visible in its own transaction";
    return {};
  });
  Read([](Tx& tx) -> brova::Error {
    auto b = tx.Bucket("b");
    EXPECT_TRUE(b.has_value());
    EXPECT_EQ(Text(*b->Get("k")), "v2");
    // Three cases stay apart: an empty value is present with size 0, a missing key has no value,
    // and an empty key finds nothing without being an error.
    auto empty = b->Get("empty");
    EXPECT_TRUE(empty.has_value()) << "an empty value is present";
    EXPECT_EQ(empty->size(), 0u);
    EXPECT_FALSE(IsNestedBucket(*empty));
    EXPECT_EQ(b->Get(std::array<uint8_t, 3>{0, 0xff, 0})->size(), 2u);
    EXPECT_FALSE(b->Get("missing").has_value());
    EXPECT_FALSE(b->Get("").has_value());
    return {};
  });
  Write([](Tx& tx) -> brova::Error {
    auto b = tx.Bucket("b");
    EXPECT_FALSE(b->Delete("k"));
    EXPECT_FALSE(b->Delete("missing")) << "deleting a missing key is no error";
    EXPECT_FALSE(b->Get("k").has_value());
    return {};
  });
  Reopen();
  Read([](Tx& tx) -> brova::Error {
    EXPECT_FALSE(tx.Bucket("b")->Get("k").has_value());
    EXPECT_TRUE(tx.Bucket("b")->Get("empty").has_value());
    return {};
  });
}

// Appends take keys above the last one only, in the store's unsigned byte order; a refused one
// writes nothing and the bucket takes further appends.
TEST_F(KvBucketTest, AppendTakesKeysInOrderOnly) {
  Write([](Tx& tx) -> brova::Error {
    auto b = tx.CreateBucket("b");
    EXPECT_TRUE(b.has_value());
    EXPECT_FALSE(b->Append("a", "1"));
    // As signed chars 0x80 would be -128 and sort below 0x7f; in unsigned order it comes after, so
    // both appends are accepted.
    EXPECT_FALSE(b->Append("a\x7f", "2"));
    EXPECT_FALSE(b->Append("a\x80", "3"));
    // An equal key is refused as well, so Append does not overwrite the way Put does. "0" is 0x30
    // and lies below "a", which is 0x61.
    EXPECT_TRUE(brova::Is(b->Append("a\x80", "again"), ErrKeyOutOfOrder));
    EXPECT_TRUE(brova::Is(b->Append("0", "below"), ErrKeyOutOfOrder));
    EXPECT_TRUE(brova::Is(b->Append("", "x"), ErrKeyRequired));
    EXPECT_FALSE(b->Append("b", ""));
    return {};
  });
  Reopen();
  Read([&](Tx& tx) -> brova::Error {
    EXPECT_EQ(Pairs(*tx.Bucket("b")), (std::vector<std::pair<std::string, std::string>>{
                                          {"a", "1"}, {"a\x7f", "2"}, {"a\x80", "3"}, {"b", ""}}));
    return {};
  });
}

TEST_F(KvBucketTest, ErrorsOfBadUse) {
  Write([](Tx& tx) -> brova::Error {
    auto b = tx.CreateBucket("b");
    EXPECT_TRUE(brova::Is(b->Put("", "v"), ErrKeyRequired));
    // 600 bytes exceed the key limit for a write, while the cursor test passes the same length as
    // a search bound.
    EXPECT_TRUE(brova::Is(b->Put(std::string(600, 'k'), "v"), ErrKeyTooLarge));
    EXPECT_TRUE(brova::Is(tx.CreateBucket("").error(), ErrBucketNameRequired));
    EXPECT_TRUE(brova::Is(tx.CreateBucket("b").error(), ErrBucketExists));
    EXPECT_TRUE(brova::Is(tx.DeleteBucket("none"), ErrBucketNotFound));
    return {};
  });
  // In a read transaction the writing calls fail for that reason alone: bucket b exists, so the
  // refused DeleteBucket cannot mean a missing bucket.
  Read([](Tx& tx) -> brova::Error {
    auto b = tx.Bucket("b");
    EXPECT_TRUE(brova::Is(b->Put("k", "v"), ErrTxNotWritable));
    EXPECT_TRUE(brova::Is(b->Delete("k"), ErrTxNotWritable));
    EXPECT_TRUE(brova::Is(b->NextSequence().error(), ErrTxNotWritable));
    EXPECT_TRUE(brova::Is(tx.CreateBucket("c").error(), ErrTxNotWritable));
    EXPECT_TRUE(brova::Is(tx.DeleteBucket("b"), ErrTxNotWritable));
    return {};
  });
}

TEST_F(KvBucketTest, BucketLifecycle) {
  Read([](Tx& tx) -> brova::Error {
    EXPECT_FALSE(tx.Bucket("b").has_value());
    return {};
  });
  Write([](Tx& tx) -> brova::Error {
    EXPECT_FALSE(tx.CreateBucket("b")->Put("k", "v"));
    auto again = tx.CreateBucketIfNotExists("b");
    EXPECT_EQ(Text(*again->Get("k")), "v") << "the existing bucket, not a new one";
    return {};
  });
  Write([](Tx& tx) -> brova::Error {
    EXPECT_FALSE(tx.DeleteBucket("b"));
    EXPECT_FALSE(tx.Bucket("b").has_value());
    // Made again in the same transaction: empty.
    auto b = tx.CreateBucket("b");
    EXPECT_EQ(b->Stats()->KeyN, 0u);
    EXPECT_FALSE(b->Put("k2", "v2"));
    return {};
  });
  // This deletion is committed by itself and then checked after a reopen, with k2 as the pair that
  // must not return.
  Write([](Tx& tx) -> brova::Error { return tx.DeleteBucket("b"); });
  Reopen();
  Read([](Tx& tx) -> brova::Error {
    EXPECT_FALSE(tx.Bucket("b").has_value());
    return {};
  });
  Write([](Tx& tx) -> brova::Error {
    auto b = tx.CreateBucket("b");
    EXPECT_TRUE(b.has_value());
    EXPECT_FALSE(b->Get("k2").has_value()) << "a bucket made again starts empty";
    return {};
  });
}

TEST_F(KvBucketTest, ForEachInUnsignedKeyOrder) {
  // Put in mixed order. {0x01} sorts before {0x01, 0x00} because a prefix comes before its
  // extension, and 0x80 and 0xff come last because bytes are unsigned. Each key is also its value,
  // so the callback can check the pairing.
  const std::vector<brova::Bytes> keys{{0xff}, {0x80}, {0x01}, {0x01, 0x00}, {'a'}, {0x7f}};
  Write([&](Tx& tx) -> brova::Error {
    auto b = tx.CreateBucket("b");
    for (const auto& k : keys) EXPECT_FALSE(b->Put(k, k));
    return {};
  });
  std::vector<brova::Bytes> seen;
  Read([&](Tx& tx) -> brova::Error {
    return tx.Bucket("b")->ForEach([&](ByteView k, ByteView v) -> brova::Error {
      EXPECT_TRUE(std::equal(k.begin(), k.end(), v.begin(), v.end()));
      seen.emplace_back(k.begin(), k.end());
      return {};
    });
  });
  const std::vector<brova::Bytes> want{{0x01}, {0x01, 0x00}, {'a'}, {0x7f}, {0x80}, {0xff}};
  EXPECT_EQ(seen, want);
}

TEST_F(KvBucketTest, ForEachStopsAtFirstError) {
  Write([](Tx& tx) -> brova::Error {
    auto b = tx.CreateBucket("b");
    for (char c = 'a'; c <= 'e'; ++c) EXPECT_FALSE(b->Put(std::string(1, c), "v"));
    return {};
  });
  const brova::Error third = brova::Error::New("third");
  int visits = 0;
  brova::Error got;
  Read([&](Tx& tx) -> brova::Error {
    // The error is kept in got and not returned, because Read would fail the test on it.
    got = tx.Bucket("b")->ForEach([&](ByteView k, ByteView) -> brova::Error {
      ++visits;
      return Text(k) == "c" ? third : brova::Error();
    });
    return {};
  });
  EXPECT_EQ(visits, 3);
  EXPECT_TRUE(got.Same(third));
}

TEST_F(KvBucketTest, NestedBuckets) {
  Write([](Tx& tx) -> brova::Error {
    auto parent = tx.CreateBucket("wallet");
    EXPECT_FALSE(parent->Put("a", "1"));
    EXPECT_FALSE(parent->Put("z", "2"));
    auto child = parent->CreateBucket("m");
    EXPECT_TRUE(child.has_value());
    EXPECT_FALSE(child->Put("inner", "x"));
    auto grandchild = child->CreateBucket("deep");
    EXPECT_FALSE(grandchild->Put("k", "y"));
    // The name can be taken in two ways, with an error for each: by a nested bucket, or by a plain
    // value.
    EXPECT_TRUE(brova::Is(parent->CreateBucket("m").error(), ErrBucketExists));
    EXPECT_TRUE(brova::Is(parent->CreateBucket("a").error(), ErrIncompatibleValue));
    return {};
  });
  Read([&](Tx& tx) -> brova::Error {
    auto parent = tx.Bucket("wallet");
    using P = std::vector<std::pair<std::string, std::string>>;
    // Nested buckets and plain values share one key space and one order, so m appears between a
    // and z.
    EXPECT_EQ(Pairs(*parent), (P{{"a", "1"}, {"m", "<bucket>"}, {"z", "2"}}));
    EXPECT_FALSE(parent->Get("m").has_value()) << "a nested bucket is no value";
    EXPECT_FALSE(tx.Bucket("m").has_value()) << "nested is not top-level";
    auto child = parent->Nested("m");
    EXPECT_TRUE(child.has_value());
    EXPECT_EQ(Pairs(*child), (P{{"deep", "<bucket>"}, {"inner", "x"}}));
    EXPECT_EQ(Text(*child->Nested("deep")->Get("k")), "y");
    EXPECT_FALSE(parent->Nested("a").has_value()) << "a plain value is no bucket";
    return {};
  });
  Write([](Tx& tx) -> brova::Error {
    auto parent = tx.Bucket("wallet");
    // Put and Delete refuse a nested bucket's name, so a plain write does not drop a whole
    // subtree; DeleteBucket is the way to remove it.
    EXPECT_TRUE(brova::Is(parent->Put("m", "v"), ErrIncompatibleValue));
    EXPECT_TRUE(brova::Is(parent->Delete("m"), ErrIncompatibleValue));
    EXPECT_FALSE(parent->Put("a", "")) << "an empty plain value is still a value";
    EXPECT_FALSE(parent->Put("a", "3"));
    EXPECT_FALSE(parent->DeleteBucket("m"));
    EXPECT_FALSE(parent->Nested("m").has_value());
    EXPECT_TRUE(brova::Is(parent->DeleteBucket("m"), ErrBucketNotFound));
    // Made again: empty, with no trace of the old grandchild.
    auto child = parent->CreateBucket("m");
    EXPECT_FALSE(child->Nested("deep").has_value());
    EXPECT_EQ(child->Stats()->KeyN, 0u);
    EXPECT_FALSE(child->CreateBucket("deep")->Put("k2", "v"));
    return {};
  });
  // Dropping the top bucket drops everything below it.
  Write([](Tx& tx) -> brova::Error { return tx.DeleteBucket("wallet"); });
  Reopen();
  Read([&](Tx& tx) -> brova::Error {
    EXPECT_FALSE(tx.Bucket("wallet").has_value());
    return {};
  });
  Write([](Tx& tx) -> brova::Error {
    // If the nested data had stayed behind, it would show up again under the new bucket of the
    // same name.
    auto parent = tx.CreateBucket("wallet");
    EXPECT_FALSE(parent->Nested("m").has_value());
    EXPECT_FALSE(parent->Get("a").has_value());
    return {};
  });
}

// Names are bytes: separators and NULs inside them must not make two buckets one.
TEST_F(KvBucketTest, NamesWithAnyBytesStayApart) {
  // The lengths are given because a C string would end at the zero byte. The literals are split
  // before b because a hex escape takes every hex digit that follows, and b is one.
  const std::vector<std::string> names{std::string("a\x02" "b", 3), std::string("a\0b", 3),
                                       std::string("a\x01" "b", 3), "a", std::string("\x01" "buckets", 8)};
  Write([&](Tx& tx) -> brova::Error {
    for (const std::string& n : names) {
      auto b = tx.CreateBucket(n);
      if (!b) return b.error();
      // Each bucket stores its own name, so if two names led to the same bucket, the later Put
      // would replace the earlier name and the check after the reopen would fail.
      if (auto err = b->Put("name", n)) return err;
    }
    // The nested "b" in "a" is yet another bucket than the top-level "a\x02b".
    return tx.Bucket("a")->CreateBucket("b")->Put("name", "nested");
  });
  Reopen();
  Read([&](Tx& tx) -> brova::Error {
    for (const std::string& n : names) {
      auto b = tx.Bucket(n);
      EXPECT_TRUE(b.has_value());
      if (b) {
        EXPECT_EQ(Text(*b->Get("name")), n);
      }
    }
    EXPECT_EQ(Text(*tx.Bucket("a")->Nested("b")->Get("name")), "nested");
    return {};
  });
}

TEST_F(KvBucketTest, Sequences) {
  Write([](Tx& tx) -> brova::Error {
    auto a = tx.CreateBucket("a");
    auto b = tx.CreateBucket("b");
    // Sequence reads the counter, 0 in a new bucket; NextSequence adds one and returns the result.
    // The two buckets count separately, and so does a nested one.
    EXPECT_EQ(a->Sequence(), 0u);
    EXPECT_EQ(*a->NextSequence(), 1u);
    EXPECT_EQ(*a->NextSequence(), 2u);
    EXPECT_EQ(*b->NextSequence(), 1u);
    auto nested = a->CreateBucket("n");
    EXPECT_EQ(*nested->NextSequence(), 1u);
    return {};
  });
  Reopen();
  Write([](Tx& tx) -> brova::Error {
    auto a = tx.Bucket("a");
    // The counter was stored with the bucket: 2 before the reopen, so the next is 3.
    EXPECT_EQ(a->Sequence(), 2u);
    EXPECT_EQ(*a->NextSequence(), 3u);
    EXPECT_FALSE(tx.DeleteBucket("a"));
    auto again = tx.CreateBucket("a");
    EXPECT_EQ(*again->NextSequence(), 1u) << "a bucket made again counts from the start";
    // The nested bucket n had reached 1 before its parent was deleted; 1 again shows that its
    // counter went too.
    EXPECT_EQ(*again->CreateBucket("n")->NextSequence(), 1u);
    return {};
  });
}

TEST_F(KvBucketTest, CursorSeeksAndWalksBothWays) {
  Write([](Tx& tx) -> brova::Error {
    auto b = tx.CreateBucket("h");
    for (std::string_view k : {"b", "d", "f"}) EXPECT_FALSE(b->Put(k, k));
    return {};
  });
  Read([](Tx& tx) -> brova::Error {
    Cursor c = tx.Bucket("h")->Cursor();
    auto key = [](const std::optional<Cursor::Entry>& e) { return e ? Text(e->first) : "<end>"; };
    // Seek lands on the first key at or above its bound: c gives d, d gives itself, g is past the
    // last key, and an empty bound gives the first.
    EXPECT_EQ(key(c.Seek("c")), "d");
    EXPECT_EQ(key(c.Seek("d")), "d");
    EXPECT_EQ(key(c.Prev()), "b");
    EXPECT_EQ(key(c.Prev()), "<end>");
    EXPECT_EQ(key(c.Seek("g")), "<end>");
    EXPECT_EQ(key(c.Seek("")), "b");
    EXPECT_EQ(key(c.Last()), "f");
    EXPECT_EQ(key(c.Next()), "<end>");
    EXPECT_EQ(key(c.First()), "b");
    // 600 times c is above b and below d, so it lands on d like the short bound.
    EXPECT_EQ(key(c.Seek(std::string(600, 'c'))), "d") << "a bound longer than any key";
    EXPECT_FALSE(c.err());
    return {};
  });
}

TEST_F(KvBucketTest, Range) {
  // Big-endian, so that byte order is number order: 255 is 00 00 00 ff and 256 is 00 00 01 00.
  auto be = [](uint32_t h) {
    return brova::Bytes{uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)};
  };
  Write([&](Tx& tx) -> brova::Error {
    auto b = tx.CreateBucket("heights");
    for (uint32_t h : {1u, 2u, 255u, 256u, 70000u}) EXPECT_FALSE(b->Put(be(h), "x"));
    return {};
  });
  struct Case {
    std::string name;
    // No value means no upper limit; an empty value is a limit that sorts below every key.
    std::optional<brova::Bytes> hi;
    std::vector<brova::Bytes> want;
  };
  // The bound itself is excluded, and it is compared as bytes: {0, 0} is a prefix of key 1 and
  // sorts below it, while {0, 0, 0, 2, 0} extends key 2 and sorts just above it, so 2 is still
  // included.
  const std::vector<Case> cases{
      {"no bound", std::nullopt, {be(1), be(2), be(255), be(256), be(70000)}},
      {"empty bound", brova::Bytes{}, {}},
      {"up to 255 (bound 256)", be(256), {be(1), be(2), be(255)}},
      {"between keys", be(3), {be(1), be(2)}},
      {"below all", be(0), {}},
      {"above all", be(70001), {be(1), be(2), be(255), be(256), be(70000)}},
      {"short bound", brova::Bytes{0, 0}, {}},
      {"long bound", brova::Bytes{0, 0, 0, 2, 0}, {be(1), be(2)}},
  };
  for (const Case& c : cases) {
    std::optional<Slice> hi;
    if (c.hi) hi = Slice(*c.hi);
    auto got = Range(*db_, "heights", hi);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // A missing bucket gives an empty result, not an error.
  auto missing = Range(*db_, "nothing", std::nullopt);
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
}

// Names are compared as bytes: Z is 0x5a and precedes a at 0x61, a10 precedes a9 because 1 is
// below 9, and the name starting with 0xc3 comes last.
TEST(KvReadDir, SortedByBytesAndEmptyWhenMissing) {
  std::string tmpl = (fs::temp_directory_path() / "vimo-rd-XXXXXX").string();
  std::string dir = mkdtemp(tmpl.data());
  EXPECT_TRUE(ReadDir(dir + "/missing").empty());
  for (std::string name : {"b", "a10", "a9", "\xc3\xa9t\xc3\xa9", "Z", "z"}) {
    std::ofstream(dir + "/" + name) << "x";
  }
  fs::create_directory(dir + "/sub");
  const std::vector<std::string> want{"Z", "a10", "a9", "b", "sub", "z", "\xc3\xa9t\xc3\xa9"};
  // Subfolders are listed too, and names come without the folder's path.
  EXPECT_EQ(ReadDir(dir), want);
  EXPECT_TRUE(ReadDir(dir + "/b").empty()) << "a file is no folder";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kv
