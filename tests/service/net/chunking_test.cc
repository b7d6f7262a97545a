// Chunking: what writeChunked puts on the wire, and the assembler's reassembly and bounds,
// its expiry driven by a test clock.
#include "service/net/chunking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>
#include <random>
#include <thread>

#include "brova/base/clock.h"
#include "net_test_util.h"

namespace {

using namespace service::net;
using brova::TestClock;
using nettest::B;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Fills n bytes from a Mersenne Twister seeded with seed, so the same arguments give the same
// bytes on every run. Reassembly tests depend on that varied content: with a constant fill, two
// chunks joined in the wrong order would still compare equal.
Bytes Message(size_t n, uint32_t seed = 1) {
  Bytes m(n);
  std::mt19937 r(seed);
  for (auto& b : m) b = static_cast<uint8_t>(r());
  return m;
}

// One chunk as a sender builds it.
Bytes Chunk(uint64_t id, size_t index, size_t count, size_t payload, uint8_t fill = 7) {
  // The header takes 16 bytes: four of magic, the id with its low byte first, then index and count
  // as two bytes each with the high byte first. A count of 1025 is written as 4, 1. Nothing is
  // checked here, since the refusal tests need headers with an index or count out of range.
  Bytes c = {'Z', 'C', 'K', '1'};
  for (int i = 0; i < 8; ++i) c.push_back(static_cast<uint8_t>(id >> (8 * i)));
  c.push_back(static_cast<uint8_t>(index >> 8));
  c.push_back(static_cast<uint8_t>(index));
  c.push_back(static_cast<uint8_t>(count >> 8));
  c.push_back(static_cast<uint8_t>(count));
  c.insert(c.end(), payload, fill);
  return c;
}

// A sink that keeps what it was given.
struct Wire {
  // Every datagram offered is kept, a failing one included, because write stores it before it asks
  // fail for a verdict. The number passed to fail is therefore that of the datagram just stored,
  // and a count of datagrams includes the one that failed.
  std::vector<Bytes> datagrams;
  int pauses = 0;
  size_t wire = 0;
  int notes = 0;
  std::function<brova::Error(size_t)> fail;  // by datagram number, from 1

  // The three callbacks capture this, so the Wire has to stay where it is and outlive the sink. A
  // copied DatagramSink still reports to the same Wire.
  DatagramSink sink() {
    DatagramSink s;
    s.write = [this](ByteView d) -> brova::Error {
      datagrams.emplace_back(d.begin(), d.end());
      if (fail) return fail(datagrams.size());
      return {};
    };
    s.pause = [this] { ++pauses; };
    s.noteNet = [this](ByteView, size_t w) {
      wire = w;
      ++notes;
    };
    return s;
  }
};

TEST(WriteChunked, SizesOnTheWire) {
  struct Case {
    size_t length;
    size_t count;
    size_t last;  // the last datagram's size
  };
  // A message of up to 508 bytes goes out whole. Above that, each chunk carries up to 492 bytes
  // behind a 16 byte header: 509 is split into 492 and 17, so the last datagram has 33 bytes,
  // while 984 fills two chunks exactly and 985 leaves one byte for a third. The largest message,
  // 1024 times 492 or 503808 bytes, ends in a full datagram.
  for (const Case c : {Case{1, 1, 1}, Case{508, 1, 508}, Case{509, 2, 33}, Case{984, 2, 508},
                       Case{985, 3, 17}, Case{kMaxChunkedMessage, 1024, 508}}) {
    SCOPED_TRACE(c.length);
    Wire w;
    const Bytes m = Message(c.length);
    ASSERT_FALSE(writeChunked(w.sink(), m, nullptr));
    ASSERT_EQ(w.datagrams.size(), c.count);
    EXPECT_EQ(w.datagrams.back().size(), c.last);
    if (c.count == 1) {
      EXPECT_EQ(w.datagrams[0], m);  // whole, without a header
      EXPECT_EQ(w.wire, c.length);
      continue;
    }
    // noteNet reports the bytes really sent, headers included: for 509 bytes in two chunks that is
    // 541, which is 508 plus 33.
    EXPECT_EQ(w.wire, c.length + 16 * c.count);
    Bytes joined;
    for (size_t i = 0; i < w.datagrams.size(); ++i) {
      const Bytes& d = w.datagrams[i];
      ASSERT_TRUE(isChunk(d));
      // Bytes 4 to 11 hold the id. It must be equal in all chunks of one message, since the
      // assembler finds the buffer by sender and id.
      EXPECT_EQ(std::memcmp(d.data() + 4, w.datagrams[0].data() + 4, 8), 0) << "one id";
      EXPECT_EQ(d[12] << 8 | d[13], static_cast<int>(i));
      EXPECT_EQ(d[14] << 8 | d[15], static_cast<int>(c.count));
      if (i + 1 < w.datagrams.size()) {
        EXPECT_EQ(d.size(), 508u);
      }
      joined.insert(joined.end(), d.begin() + 16, d.end());
    }
    EXPECT_EQ(joined, m);
  }
}

// The size is judged before the first write, so a receiver is not left with a partial message that
// could never complete. One byte over the limit is enough, and noteNet stays silent because
// nothing was sent.
TEST(WriteChunked, AMessageOfMoreThan1024ChunksSendsNothing) {
  Wire w;
  brova::Error err = writeChunked(w.sink(), Message(kMaxChunkedMessage + 1), nullptr);
  EXPECT_EQ(err.Message(), "message of 503809 bytes exceeds 1024 chunks");
  EXPECT_TRUE(w.datagrams.empty());
  EXPECT_EQ(w.notes, 0);
}

TEST(WriteChunked, PausesAfterEvery32ndChunk) {
  // The pause follows the 32nd chunk even if it is the last one: 32 chunks give one pause and 64
  // give two. Each message is a whole multiple of 492 bytes, so its number of chunks is exactly
  // the number in the pair.
  for (auto [chunks, pauses] : {std::pair{2, 0}, {32, 1}, {33, 1}, {64, 2}, {65, 2}}) {
    Wire w;
    ASSERT_FALSE(writeChunked(w.sink(), Message(static_cast<size_t>(chunks) * 492), nullptr));
    ASSERT_EQ(w.datagrams.size(), static_cast<size_t>(chunks));
    EXPECT_EQ(w.pauses, pauses) << chunks << " chunks";
  }
}

// A send that is given up returns the past height error and raises the goEnded counter by one,
// whether or not something has already left. The counter is read first and compared by difference,
// because its value need not start at zero here.
TEST(WriteChunked, ADoneSignalGivesTheSendUp) {
  brova::network::Event done;
  done.Set();
  Wire before;
  const uint64_t ended = goEnded();
  EXPECT_TRUE(writeChunked(before.sink(), Message(10), &done).Is(errPastHeight()));
  EXPECT_TRUE(before.datagrams.empty());
  EXPECT_EQ(goEnded(), ended + 1);

  // Set while the first chunk is on its way: no further chunk leaves.
  brova::network::Event later;
  Wire w;
  DatagramSink s = w.sink();
  const auto write = s.write;
  // The wrapper sets the event inside the first write and then passes the datagram on to the Wire.
  // The 2000 bytes would need five chunks; one recorded datagram shows that the signal is looked
  // at again between chunks, not just at the start.
  s.write = [&](ByteView d) {
    later.Set();
    return write(d);
  };
  brova::Error err = writeChunked(s, Message(2000), &later);
  EXPECT_EQ(err.Message(), "its height cleaned");
  EXPECT_EQ(w.datagrams.size(), 1u);
  EXPECT_EQ(goEnded(), ended + 2);
}

// The error counts chunks from 1 and names the total: 1200 bytes make 492, 492 and 216, so the
// second failure reads 2/3. The send stops there, and the two recorded datagrams include the one
// that failed.
TEST(WriteChunked, AFailedChunkIsNamed) {
  Wire w;
  w.fail = [](size_t n) { return n == 2 ? brova::Error::New("boom") : brova::Error(); };
  EXPECT_EQ(writeChunked(w.sink(), Message(1200), nullptr).Message(), "chunk 2/3: boom");
  EXPECT_EQ(w.datagrams.size(), 2u);
}

TEST(ChunkAssembler, ChunksInAnyOrderGiveTheSameMessage) {
  TestClock clock;
  ChunkAssembler a(clock);
  // One assembler serves all three messages, so bytes or sender counts left behind by one would
  // show up in the checks of the next. With seed 2 the message has 20666 bytes, which is 42 full
  // chunks and a last one with just 2 bytes.
  for (uint32_t seed : {1u, 2u, 3u}) {
    const Bytes m = Message(20000 + seed * 333, seed);
    Wire w;
    ASSERT_FALSE(writeChunked(w.sink(), m, nullptr));
    std::mt19937 r(seed);
    std::shuffle(w.datagrams.begin(), w.datagrams.end(), r);
    for (size_t i = 0; i < w.datagrams.size(); ++i) {
      // The message comes back from the call that supplies the final missing chunk, whichever
      // index that is after the shuffle. Until then add returns nothing, the same answer it gives
      // for a refused chunk, so the tests tell those two apart by pending and heldBytes.
      std::optional<Bytes> out = a.add(w.datagrams[i], "127.0.0.1:4000");
      if (i + 1 < w.datagrams.size()) {
        ASSERT_FALSE(out) << "complete before its last chunk";
      } else {
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, m);
      }
    }
    EXPECT_EQ(a.pending(), 0u);
    EXPECT_EQ(a.heldBytes(), 0u);
    EXPECT_EQ(a.pendingFrom("127.0.0.1:4000"), 0u);
  }
}

TEST(ChunkAssembler, RefusesChunksOutsideItsBounds) {
  TestClock clock;
  ChunkAssembler a(clock);
  struct Case {
    const char* name;
    Bytes chunk;
  };
  const Case cases[] = {
      {"count 1", Chunk(1, 0, 1, 100)},
      {"count 0", Chunk(1, 0, 0, 100)},
      {"count 1025", Chunk(1, 0, 1025, 100)},
      {"index = count", Chunk(1, 3, 3, 100)},
      {"index > count", Chunk(1, 9, 3, 100)},
      {"493 payload bytes", Chunk(1, 0, 3, 493)},
      {"header only", Chunk(1, 0, 3, 0)},
      {"short header", Bytes{'Z', 'C', 'K', '1', 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(a.add(c.chunk, "10.0.0.1:1")) << c.name;
    EXPECT_EQ(a.pending(), 0u) << c.name;
  }
  // The largest payload is taken.
  EXPECT_FALSE(a.add(Chunk(1, 0, 2, 492), "10.0.0.1:1"));
  // Held bytes count the payload without the 16 header bytes, hence 492 and not 508.
  EXPECT_EQ(a.heldBytes(), 492u);
}

TEST(ChunkAssembler, AnotherCountOrARepeatLeavesTheBufferAsItWas) {
  TestClock clock;
  ChunkAssembler a(clock);
  const std::string from = "10.0.0.1:1";
  EXPECT_FALSE(a.add(Chunk(5, 0, 3, 10, 'a'), from));
  // The first chunk fixes the count for this sender and id. The one claiming 4 is dropped without
  // harming the buffer, and the repeat of index 0 does not overwrite the stored bytes, so the
  // result holds neither x nor y. Its 25 bytes are 10, 10 and 5 in index order.
  EXPECT_FALSE(a.add(Chunk(5, 1, 4, 10, 'x'), from));  // claims 4 chunks
  EXPECT_FALSE(a.add(Chunk(5, 0, 3, 10, 'y'), from));  // a repeat with other bytes
  EXPECT_EQ(a.pending(), 1u);
  EXPECT_EQ(a.heldBytes(), 10u);
  EXPECT_FALSE(a.add(Chunk(5, 1, 3, 10, 'b'), from));
  std::optional<Bytes> out = a.add(Chunk(5, 2, 3, 5, 'c'), from);
  ASSERT_TRUE(out);
  EXPECT_EQ(nettest::S(*out), "aaaaaaaaaabbbbbbbbbbccccc");
  // The same id from another sender is another message.
  EXPECT_FALSE(a.add(Chunk(5, 0, 2, 10), "10.0.0.2:1"));
  EXPECT_EQ(a.pendingFrom("10.0.0.2:1"), 1u);
}

TEST(ChunkAssembler, ThirtyTwoPendingMessagesPerSender) {
  TestClock clock;
  ChunkAssembler a(clock);
  for (uint64_t id = 0; id < 32; ++id) EXPECT_FALSE(a.add(Chunk(id, 0, 2, 10), "10.0.0.1:1"));
  EXPECT_EQ(a.pendingFrom("10.0.0.1:1"), 32u);
  EXPECT_FALSE(a.add(Chunk(32, 0, 2, 10), "10.0.0.1:1"));
  EXPECT_EQ(a.pendingFrom("10.0.0.1:1"), 32u) << "the 33rd is refused";
  EXPECT_FALSE(a.add(Chunk(32, 0, 2, 10), "10.0.0.2:1"));
  EXPECT_EQ(a.pendingFrom("10.0.0.2:1"), 1u) << "another sender's is taken";
  // The others continue, and a completed one makes room.
  ASSERT_TRUE(a.add(Chunk(0, 1, 2, 10), "10.0.0.1:1"));
  EXPECT_FALSE(a.add(Chunk(33, 0, 2, 10), "10.0.0.1:1"));
  EXPECT_EQ(a.pendingFrom("10.0.0.1:1"), 32u);
  // 32 from the first sender, where id 33 took the place of the completed id 0, and one from the
  // second.
  EXPECT_EQ(a.pending(), 33u);
}

TEST(ChunkAssembler, NoMoreThan4096MessagesOr64MiBHeld) {
  TestClock clock;
  ChunkAssembler a(clock);
  // 4,096 first chunks from 128 senders of 32 each; the next sender's is refused.
  for (unsigned s = 0; s < 128; ++s) {
    for (uint64_t id = 0; id < 32; ++id) {
      // The one byte payload keeps the held total at 4096 bytes, so the refusal that follows comes
      // from the number of messages and not from the byte limit. Each sender stays at its own
      // limit of 32 for the same reason.
      ASSERT_FALSE(a.add(Chunk(id, 0, 1024, 1), "10.1.0." + std::to_string(s) + ":1"));
    }
  }
  EXPECT_EQ(a.pending(), 4096u);
  EXPECT_FALSE(a.add(Chunk(0, 0, 2, 10), "10.2.0.1:1"));
  EXPECT_EQ(a.pending(), 4096u);
  // Filling them towards 64 MiB: the chunk that would pass it is refused.
  size_t refused = 0;
  for (unsigned s = 0; s < 128 && refused == 0; ++s) {
    const std::string from = "10.1.0." + std::to_string(s) + ":1";
    for (uint64_t id = 0; id < 32 && refused == 0; ++id) {
      // Index 1023 is never accepted in this loop, so no message completes and gives its bytes
      // back. With 64 MiB as the limit, 4096 bytes are held already and 136391 chunks of 492 bytes
      // still fit, so the loop ends within the fifth sender's messages.
      for (size_t i = 1; i < 1023; ++i) {
        if (a.add(Chunk(id, i, 1024, 492), from)) FAIL() << "completed";
        if (a.heldBytes() + 492 > kMaxHeldBytes) {
          EXPECT_FALSE(a.add(Chunk(id, i + 1, 1024, 492), from));
          ++refused;
          break;
        }
      }
    }
  }
  EXPECT_EQ(refused, 1u);
  EXPECT_LE(a.heldBytes(), kMaxHeldBytes);
  const size_t held = a.heldBytes();
  // This message holds nothing but its first chunk, so index 1 is new to it and its sender has
  // room. The refusal can come only from the bytes held over all senders.
  EXPECT_FALSE(a.add(Chunk(31, 1, 1024, 492), "10.1.0.127:1"));
  EXPECT_EQ(a.heldBytes(), held);
}

TEST(ChunkAssembler, AStalledMessageGoesTenToTwentySecondsAfterItsFirstChunk) {
  TestClock clock;
  ChunkAssembler a(clock);
  brova::network::Event stop;
  std::thread sweeper([&] { expireChunksLoop(a, clock, stop); });
  // Waiting until the sweeper is back asleep on the clock orders the two threads. Without it, the
  // clock could move before the loop has begun to wait, or pending could be read while a sweep is
  // still running.
  ASSERT_TRUE(clock.AwaitWaiters(1));

  EXPECT_FALSE(a.add(Chunk(1, 0, 2, 10), "10.0.0.1:1"));  // at 0 s
  clock.Advance(seconds(5));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_FALSE(a.add(Chunk(2, 0, 2, 10), "10.0.0.2:1"));  // at 5 s
  clock.Advance(seconds(5));  // the sweep at 10 s: 10 s and 5 s old, both kept
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(a.pending(), 2u);
  clock.Advance(seconds(10));  // the sweep at 20 s: 20 s and 15 s old
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(a.pending(), 0u);
  EXPECT_EQ(a.pendingFrom("10.0.0.1:1"), 0u);
  EXPECT_EQ(a.pendingFrom("10.0.0.2:1"), 0u);
  EXPECT_EQ(a.heldBytes(), 0u);
  // A late chunk of a forgotten message opens a new buffer.
  EXPECT_FALSE(a.add(Chunk(1, 1, 2, 10), "10.0.0.1:1"));
  EXPECT_EQ(a.pendingFrom("10.0.0.1:1"), 1u);
  stop.Set();
  sweeper.join();

  // "More than 10 s": exactly 10 s old stays.
  const brova::MonoTime first = clock.Mono();
  ChunkAssembler b(clock);
  EXPECT_FALSE(b.add(Chunk(9, 0, 2, 10), "10.0.0.3:1"));
  // This assembler has no sweeper, so expire is called with the moment to judge by. The clock has
  // not moved since first was read, which makes the buffer exactly 10 s old here and one
  // nanosecond older in the next call.
  b.expire(first + seconds(10));
  EXPECT_EQ(b.pending(), 1u);
  b.expire(first + seconds(10) + nanoseconds(1));
  EXPECT_EQ(b.pending(), 0u);
}

}  // namespace
