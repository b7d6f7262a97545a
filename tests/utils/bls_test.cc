/*
 * Checks BLS signatures over bn254, the reading of DIDs, aggregation, batch checks and encryption
 * to a DID, comparing bytes and exact error texts. The Text overloads turn an error or a result
 * into one string, so the tables of cases can treat "" as success. Points that fresh keys cannot
 * supply, such as one off the curve or outside the subgroup, come from a JSON fixture read once
 * per process. Several tests send the same bad input through different entry points and expect one
 * and the same text, which ties decoding errors to a single order of checks: decode first, then
 * pair.
 */
#include "utils/bls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace utils {
namespace {

// The flat vectors file: every string value under `key`, in file order.
std::vector<std::string> VectorStrings(const std::string& key) {
  // A file that cannot be opened leaves the text empty, so no key is found and the callers' own
  // checks on the number of values report it.
  static const std::string text = [] {
    std::ifstream in(std::string(VIMO_FIXTURES) + "/bn254/vectors.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }();
  std::vector<std::string> out;
  const std::string quoted = "\"" + key + "\"";
  // The quotes are part of the search, so "sig" is not found inside a longer key. For a text of
  // "sk": "ab" the search goes from the key to its colon, then to the quote before ab and the one
  // after it, and takes close - open - 1 = 2 characters. It fits string values without escaped
  // quotes only.
  for (size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + 1)) {
    const size_t open = text.find('"', text.find(':', at + quoted.size()));
    const size_t close = text.find('"', open + 1);
    out.push_back(text.substr(open + 1, close - open - 1));
  }
  return out;
}

// For keys that must occur once. The check is non-fatal because a gtest ASSERT cannot be used in a
// function that returns a value; on a miss the test goes on with an empty string and is already
// marked failed.
std::string Vector(const std::string& key) {
  const auto all = VectorStrings(key);
  EXPECT_EQ(all.size(), 1u) << "vector " << key << " missing from the fixture";
  return all.empty() ? std::string() : all[0];
}

// Two digits make one byte: "0aff" gives 0x0a and 0xff. A last unpaired digit is dropped by the
// halving, and stoi throws when a pair does not start with a hex digit.
Bytes FromHex(std::string_view hex) {
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return out;
}

std::string Upper(std::string s) {
  // toupper is undefined for negative values other than EOF, and a plain char may be signed, hence
  // the cast through unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

Bytes Msg(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The error's message; "" for no error.
std::string Text(const Error& e) { return e.Message(); }
template <class T>
std::string Text(const Result<T>& r) {
  // The value itself is not looked at, so a table can hold "" for success whatever type the call
  // returns.
  return r ? std::string() : r.error().Message();
}

class BlsTest : public testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so these keys are never shared between tests.
  // They differ on each run, which is why fixed expectations need the vectors file.
  BlsSign alice_{NewBlsKeyPair()};
  BlsSign bob_{NewBlsKeyPair()};
};

TEST_F(BlsTest, SignAndVerify) {
  const Bytes m = Msg("a 32-byte digest, or anything...");
  auto sig = alice_.Sign(m);
  ASSERT_TRUE(sig) << Text(sig);
  EXPECT_EQ(sig->size(), kSignatureLength);
  EXPECT_EQ(Text(alice_.Verify(m, *sig)), "");
  EXPECT_EQ(Text(VerifyStrofPublic(alice_.DID(), m, *sig)), "");
  // The member goes by the DID it is given and not by its own key: Bob's object accepts Alice's
  // signature here, while his Verify below refuses it.
  EXPECT_EQ(Text(bob_.VerifyStrofPublic(alice_.DID(), m, *sig)), "");
  // BLS signatures are deterministic.
  EXPECT_EQ(*alice_.Sign(m), *sig);

  // Here the signature is a well-formed point, so decoding passes and the failure comes from the
  // check itself: first the wrong message, then the wrong DID, then the wrong own key.
  EXPECT_EQ(Text(VerifyStrofPublic(alice_.DID(), Msg("another message"), *sig)),
            "bls: invalid signature");
  EXPECT_EQ(Text(VerifyStrofPublic(bob_.DID(), m, *sig)), "bls: invalid signature");
  EXPECT_EQ(Text(bob_.Verify(m, *sig)), "bls: invalid signature");
}

// Keys, signatures and the hash onto G1 agree with an independent implementation.
TEST_F(BlsTest, FixtureVectors) {
  // Four parallel lists: entry i of each belongs to the same vector. The sizes are compared before
  // the loop because it indexes all four by the length of the first.
  const auto sks = VectorStrings("sk"), dids = VectorStrings("did"),
             msgs = VectorStrings("msg_hex"), sigs = VectorStrings("sig");
  ASSERT_FALSE(sks.empty()) << "no bls vectors in " << VIMO_FIXTURES;
  ASSERT_EQ(dids.size(), sks.size());
  ASSERT_EQ(msgs.size(), sks.size());
  ASSERT_EQ(sigs.size(), sks.size());
  for (size_t i = 0; i < sks.size(); ++i) {
    const BlsSign signer(brova::Bn256()->KeyPairOf(bn256::Scalar::FromBytes(FromHex(sks[i]))));
    EXPECT_EQ(signer.DID(), dids[i]);
    auto sig = signer.Sign(FromHex(msgs[i]));
    ASSERT_TRUE(sig);
    // Bytes can be compared since signing is deterministic. This also covers the hash onto G1,
    // which a sign-then-verify round trip could not: a wrong but consistent hash would pass that.
    EXPECT_EQ(*sig, FromHex(sigs[i])) << i;
    EXPECT_EQ(Text(VerifyStrofPublic(dids[i], FromHex(msgs[i]), FromHex(sigs[i]))), "");
  }
}

TEST_F(BlsTest, ReadingDids) {
  const std::string did = alice_.DID();
  // Fatal on purpose: the lines below write to positions 100 and 200 and cut at 128.
  ASSERT_EQ(did.size(), kDidLength);
  const Bytes m = Msg("digest");
  const Bytes sig = *alice_.Sign(m);

  std::string non_hex = did;
  non_hex[100] = 'g';
  std::string not_a_point = did;
  // Switching between 0 and 1 makes sure the digit really changes. The text stays hexadecimal and
  // of full length, so it is refused only when the point is decoded.
  not_a_point[200] = not_a_point[200] == '0' ? '1' : '0';
  struct Case {
    std::string name, did, err;
  };
  // The first 256 characters are read in either case and the rest is ignored, so 255 characters
  // are one too few. An empty err means that the DID is read and that Alice's signature still
  // verifies under that spelling.
  const Case cases[] = {
      {"exact", did, ""},
      {"upper case", Upper(did), ""},
      {"mixed case", Upper(did.substr(0, 128)) + did.substr(128), ""},
      {"trailing text ignored", did + "not read at all!", ""},
      {"255 characters", did.substr(0, 255), "didn't get enough bytes from stream"},
      {"empty", "", "didn't get enough bytes from stream"},
      {"non-hex", non_hex, "bls: DID is not hexadecimal"},
      {"infinity", std::string(256, '0'), "bls: public key is the point at infinity"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(ReadDID(c.did)), c.err) << c.name;
    EXPECT_EQ(Text(VerifyStrofPublic(c.did, m, sig)), c.err) << c.name;
  }

  // Encodings that are no public key fail with the pairing library's own error.
  const std::string refused[] = {not_a_point, Vector("g2_not_in_subgroup"), std::string(256, 'f')};
  // The 256 'f' digits give coordinates above the field prime. All three entry points must hand on
  // the error of ReadDID unchanged.
  for (const std::string& bad : refused) {
    auto X = ReadDID(bad);
    ASSERT_FALSE(X) << bad;
    EXPECT_NE(X.error().Message(), "");
    EXPECT_EQ(Text(VerifyStrofPublic(bad, m, sig)), X.error().Message());
    EXPECT_EQ(Text(EncryptTo(bad, m)), X.error().Message());
  }
  // On bn254 the G2 curve has points outside the prime-order subgroup, so being on the curve is
  // not enough and the subgroup needs a check of its own.
  EXPECT_NE(Text(ReadDID(Vector("g2_not_in_subgroup"))).find("subgroup"), std::string::npos);
}

TEST_F(BlsTest, CanonicalDid) {
  const std::string did = alice_.DID();
  // The result is lower case and cut to the 256 characters that were read, so 260 characters in
  // give 256 out. Equal keys thus compare equal as text.
  auto c = CanonicalDID(Upper(did) + "TAIL");
  ASSERT_TRUE(c) << Text(c);
  EXPECT_EQ(*c, did);
  EXPECT_EQ(Text(CanonicalDID(did.substr(0, 255))), "didn't get enough bytes from stream");
  EXPECT_EQ(Text(CanonicalDID(std::string(256, '0'))), "bls: public key is the point at infinity");
}

TEST_F(BlsTest, RefusedSignatures) {
  const Bytes m = Msg("digest");
  const Bytes sig = *alice_.Sign(m);
  Bytes off_curve = FromHex(Vector("g1_off_curve"));
  Bytes infinity = FromHex(Vector("infinity_g1"));
  // Ties the fixture to the encoding that later tests write out by hand: infinity in G1 is 64 zero
  // bytes.
  ASSERT_EQ(infinity, Bytes(64, 0));
  // The first 32 bytes hold x and the last 32 hold y, so byte 40 lies in y.
  Bytes flipped = sig;
  flipped[40] ^= 0x01;  // y no longer matches x
  struct Case {
    std::string name;
    Bytes sig;
    std::string err;  // empty: any decoding error
  };
  const Case cases[] = {
      {"infinity", infinity, "bls: signature is the point at infinity"},
      {"off curve", off_curve, ""},
      {"flipped coordinate", flipped, ""},
      {"short", Bytes(sig.begin(), sig.end() - 1), ""},
      {"empty", Bytes{}, ""},
  };
  for (const Case& c : cases) {
    const std::string got = Text(alice_.Verify(m, c.sig));
    EXPECT_NE(got, "") << c.name;
    EXPECT_NE(got, "bls: invalid signature") << c.name << ": a decoding error comes first";
    if (!c.err.empty()) {
      EXPECT_EQ(got, c.err) << c.name;
    }
    // Both ways of verifying must report exactly what ReadSignature reports, so a caller sees the
    // same text whichever it uses.
    EXPECT_EQ(Text(VerifyStrofPublic(alice_.DID(), m, c.sig)), got) << c.name;
    EXPECT_EQ(Text(ReadSignature(c.sig)), got) << c.name;
  }
}

TEST_F(BlsTest, AggregateSigs) {
  // Nothing aggregated gives empty bytes and not the 64 zero bytes of infinity, which would be
  // refused as a signature. VerifyAggregate relies on the same convention for empty lists.
  EXPECT_EQ(*AggregateSigs({}), Bytes{});
  const Bytes a = *alice_.Sign(Msg("one"));
  const Bytes b = *bob_.Sign(Msg("two"));
  EXPECT_EQ(*AggregateSigs(std::vector<Bytes>{a}), a);
  auto ab = AggregateSigs(std::vector<Bytes>{a, b});
  ASSERT_TRUE(ab);
  // Aggregation adds points, so the order of the signatures does not matter.
  EXPECT_EQ(*ab, *AggregateSigs(std::vector<Bytes>{b, a}));
  EXPECT_NE(*ab, a);
  // Infinity would add nothing to the sum, yet it is refused, so each input is held to the rules
  // for a single signature.
  EXPECT_EQ(Text(AggregateSigs(std::vector<Bytes>{a, Bytes(64, 0)})),
            "bls: signature is the point at infinity");
  EXPECT_NE(Text(AggregateSigs(std::vector<Bytes>{a, FromHex(Vector("g1_off_curve"))})), "");
}

TEST_F(BlsTest, VerifyAggregate) {
  // Carol signs nothing here; her DID stands in a list where Alice's belongs.
  const BlsSign carol(NewBlsKeyPair());
  const std::vector<Bytes> msgs = {Msg("m1"), Msg("m2"), Msg("m3")};
  // Alice signs two of the three: her DID occurs twice.
  const std::vector<std::string> dids = {alice_.DID(), bob_.DID(), alice_.DID()};
  const std::vector<Bytes> sigs = {*alice_.Sign(msgs[0]), *bob_.Sign(msgs[1]),
                                   *alice_.Sign(msgs[2])};
  const Bytes agg = *AggregateSigs(sigs);
  EXPECT_EQ(Text(VerifyAggregate(dids, msgs, agg)), "");

  // The same key under two spellings is two entries, and still checks out.
  const std::vector<std::string> spelled = {alice_.DID(), bob_.DID(), Upper(alice_.DID())};
  EXPECT_EQ(Text(VerifyAggregate(spelled, msgs, agg)), "");

  // The sum of the first two signatures only. It fails against all three entries but passes in the
  // "subset" case, whose lists are cut to the same two.
  const Bytes partial = *AggregateSigs(std::vector<Bytes>{sigs[0], sigs[1]});
  const std::vector<std::string> swapped = {bob_.DID(), alice_.DID(), alice_.DID()};
  const std::vector<std::string> with_carol = {alice_.DID(), bob_.DID(), carol.DID()};
  const std::vector<std::string> bad_did = {alice_.DID(), bob_.DID().substr(0, 200),
                                            alice_.DID()};
  const std::vector<std::string> two = {alice_.DID(), bob_.DID()};
  const std::vector<Bytes> two_msgs = {msgs[0], msgs[1]};
  struct Case {
    std::string name;
    std::vector<std::string> dids;
    std::vector<Bytes> msgs;
    Bytes sig;
    std::string err;
  };
  // Entry i of the DIDs goes with entry i of the messages, so exchanging two signers fails
  // although the set of keys is the same. Empty lists pass only with an empty signature.
  const std::vector<Case> cases = {
      {"missing signature", dids, msgs, partial, "aggregate: invalid signature"},
      {"swapped signers", swapped, msgs, agg, "aggregate: invalid signature"},
      {"other signer", with_carol, msgs, agg, "aggregate: invalid signature"},
      {"counts differ", two, msgs, agg, "aggregate: publics and messages differ in number"},
      {"empty with empty signature", {}, {}, {}, ""},
      {"empty with a signature", {}, {}, agg, "aggregate: a signature over nothing"},
      {"bad DID", bad_did, msgs, agg, "didn't get enough bytes from stream"},
      {"infinity signature", dids, msgs, Bytes(64, 0), "bls: signature is the point at infinity"},
      {"subset", two, two_msgs, partial, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(VerifyAggregate(c.dids, c.msgs, c.sig)), c.err) << c.name;
  }
}

// One bad signature among many is named as a check of each in turn would name it, whatever
// makes it bad; the pairings of a good batch are one per distinct DID plus one.
TEST_F(BlsTest, VerifyBatchNamesTheFirstBadOne) {
  std::vector<BlsSign> signers;
  for (int i = 0; i < 6; ++i) signers.emplace_back(NewBlsKeyPair());
  std::vector<Bytes> msgs, sigs;
  std::vector<std::string> dids;
  // Message i is signed by signer i % 6, so each of the six DIDs occurs four times.
  for (int i = 0; i < 24; ++i) {
    msgs.push_back(Msg("message " + std::to_string(i)));
    sigs.push_back(*signers[i % 6].Sign(msgs.back()));
    dids.push_back(signers[i % 6].DID());
  }
  // Messages are taken unspoiled from the outer list; a case can change signatures and DIDs only.
  const auto batch = [&](const std::vector<Bytes>& s, const std::vector<std::string>& d) {
    std::vector<SigCheck> checks;
    for (size_t i = 0; i < s.size(); ++i) checks.push_back({d[i], msgs[i], s[i]});
    return VerifyBatch(checks);
  };
  // The counter is read before and after, so earlier pairings do not disturb the test. 24
  // signatures under 6 distinct DIDs must cost 6 + 1 = 7.
  const uint64_t before = PairingsDone();
  EXPECT_FALSE(batch(sigs, dids).has_value());
  EXPECT_EQ(PairingsDone() - before, 7u);

  struct Case {
    std::string name;
    size_t at;
    std::function<void(std::vector<Bytes>&, std::vector<std::string>&)> spoil;
  };
  // The faults are of both kinds: well-formed points that fail the pairing, and input that cannot
  // be decoded. With entries 2 and 17 both spoiled, 2 must be named, and 23 proves that the search
  // reaches the end.
  const std::vector<Case> cases = {
      {"another message's signature", 13, [&](auto& s, auto&) { s[13] = s[14]; }},
      {"other signer", 5, [&](auto&, auto& d) { d[5] = signers[0].DID(); }},
      {"infinity", 9, [&](auto& s, auto&) { s[9] = Bytes(64, 0); }},
      {"short DID", 20, [&](auto&, auto& d) { d[20] = d[20].substr(0, 100); }},
      {"two bad: the first is named", 2,
       [&](auto& s, auto&) { s[2] = s[3]; s[17] = s[18]; }},
      {"last one", 23, [&](auto& s, auto&) { s[23] = s[0]; }},
  };
  for (const Case& c : cases) {
    // Fresh copies for each case, so that one fault does not carry over into the next.
    std::vector<Bytes> s = sigs;
    std::vector<std::string> d = dids;
    c.spoil(s, d);
    const auto fault = batch(s, d);
    ASSERT_TRUE(fault.has_value()) << c.name;
    EXPECT_EQ(fault->index, c.at) << c.name;
    EXPECT_EQ(Text(fault->err), Text(VerifyStrofPublic(d[c.at], msgs[c.at], s[c.at]))) << c.name;
    // Without this, two empty texts would satisfy the comparison above.
    EXPECT_NE(Text(fault->err), "") << c.name;
  }
  EXPECT_FALSE(VerifyBatch({}).has_value());
}

// Enough messages to be hashed on several threads, in shares that do not divide evenly: a
// message spoiled in any share, the first or the last, is caught.
TEST_F(BlsTest, VerifyAggregateOfManyMessages) {
  std::vector<Bytes> msgs, sigs;
  std::vector<std::string> dids;
  for (int i = 0; i < 701; ++i) {
    // Bob signs the heights divisible by 3, which is 234 of the 701, and Alice the other 467.
    const BlsSign& signer = i % 3 == 0 ? bob_ : alice_;
    msgs.push_back(Msg("height " + std::to_string(i)));
    sigs.push_back(*signer.Sign(msgs.back()));
    dids.push_back(signer.DID());
  }
  const Bytes agg = *AggregateSigs(sigs);
  EXPECT_EQ(Text(VerifyAggregate(dids, msgs, agg)), "");
  for (size_t at : {size_t{0}, size_t{350}, size_t{700}}) {
    std::vector<Bytes> spoiled = msgs;
    // The new text differs from every "height N", so the failure is about the signature and not
    // about a repeated message.
    spoiled[at] = Msg("another height");
    EXPECT_EQ(Text(VerifyAggregate(dids, spoiled, agg)), "aggregate: invalid signature") << at;
  }
  std::vector<Bytes> repeated = msgs;
  // The two equal messages stand at the far ends, so the search for repeats has to span the whole
  // list and not just neighbours.
  repeated[700] = msgs[0];
  EXPECT_EQ(Text(VerifyAggregate(dids, repeated, agg)), "aggregate: messages must be distinct");
}

TEST_F(BlsTest, VerifyAggregateRefusesRepeatedMessages) {
  const Bytes m = Msg("same digest");
  const std::vector<Bytes> msgs = {m, m};
  const std::vector<std::string> dids = {alice_.DID(), bob_.DID()};
  // A true sum of two valid signatures by different signers, and still refused: the messages must
  // differ even when the DIDs do.
  const Bytes agg = *AggregateSigs(std::vector<Bytes>{*alice_.Sign(m), *bob_.Sign(m)});
  EXPECT_EQ(Text(VerifyAggregate(dids, msgs, agg)), "aggregate: messages must be distinct");
}

TEST_F(BlsTest, EncryptAndDecrypt) {
  for (size_t n : {0, 1, 31, 32, 1000}) {
    Bytes m(n);
    // The cast wraps at 256: i = 20 gives 267, stored as 11. The varied bytes make lost or shifted
    // data show.
    for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i * 13 + 7);
    auto sealed = EncryptTo(alice_.DID(), m);
    ASSERT_TRUE(sealed) << Text(sealed);
    // The sealed text is the ephemeral key, then as many bytes as the message, then the tag, with
    // no padding. An empty message therefore still has a key and a tag.
    EXPECT_EQ(sealed->size(), kEphemeralLength + n + kTagLength);
    auto opened = alice_.Decrypt(*sealed);
    ASSERT_TRUE(opened) << Text(opened);
    EXPECT_EQ(*opened, m);
    EXPECT_FALSE(bob_.Decrypt(*sealed)) << "another key opened it";
    // A fresh ephemeral key each time.
    EXPECT_NE(*EncryptTo(alice_.DID(), m), *sealed);
  }
  auto upper = EncryptTo(Upper(alice_.DID()), Msg("hi"));
  ASSERT_TRUE(upper);
  EXPECT_EQ(*alice_.Decrypt(*upper), Msg("hi"));
}

TEST_F(BlsTest, DecryptFailsOnAnyFlippedByte) {
  const Bytes m = Msg("secret");
  const Bytes sealed = *EncryptTo(alice_.DID(), m);
  // Walks through all three parts: ephemeral key, body and tag.
  for (size_t i = 0; i < sealed.size(); ++i) {
    Bytes bad = sealed;
    bad[i] ^= 0x80;
    EXPECT_FALSE(alice_.Decrypt(bad)) << "byte " << i;
  }
  // Cut by one byte, cut right after the ephemeral key so that no tag is left, cut to 100 bytes,
  // and empty.
  EXPECT_FALSE(alice_.Decrypt(Bytes(sealed.begin(), sealed.end() - 1)));
  EXPECT_FALSE(alice_.Decrypt(Bytes(sealed.begin(), sealed.begin() + kEphemeralLength)));
  EXPECT_FALSE(alice_.Decrypt(Bytes(sealed.begin(), sealed.begin() + 100)));
  EXPECT_FALSE(alice_.Decrypt({}));
}

TEST_F(BlsTest, DecryptRefusesBadEphemeralPoints) {
  const Bytes sealed = *EncryptTo(alice_.DID(), Msg("secret"));
  Bytes infinity = sealed;
  // Any private key times infinity is infinity again, so the shared point would not depend on the
  // key; it is refused by name.
  std::fill(infinity.begin(), infinity.begin() + kEphemeralLength, 0);
  EXPECT_EQ(Text(alice_.Decrypt(infinity)), "ecies: ephemeral key is the point at infinity");
  Bytes outside = sealed;
  const Bytes q = FromHex(Vector("g2_not_in_subgroup"));
  // The point is written over the ephemeral key at the front, leaving body and tag as they were.
  // The error must name the subgroup, not merely say that decryption failed.
  std::copy(q.begin(), q.end(), outside.begin());
  EXPECT_NE(Text(alice_.Decrypt(outside)).find("subgroup"), std::string::npos);
}

TEST_F(BlsTest, SignerIsSafeAcrossThreads) {
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, with each thread writing its own slot only,
  // so no lock is needed.
  std::vector<std::string> errors(8);
  for (size_t t = 0; t < errors.size(); ++t) {
    // The thread number is captured by value, since the loop goes on changing its own copy while
    // the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const Bytes m = Msg("thread " + std::to_string(t) + " message " + std::to_string(i));
        const Bytes sig = *alice_.Sign(m);
        if (Error e = VerifyStrofPublic(alice_.DID(), m, sig)) errors[t] = e.Message();
        auto opened = alice_.Decrypt(*EncryptTo(alice_.DID(), m));
        if (!opened || *opened != m) errors[t] = "decrypt";
      }
    });
  }
  // Joining first makes the threads' writes visible to the checks below.
  for (auto& th : threads) th.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
}

}  // namespace
}  // namespace utils
