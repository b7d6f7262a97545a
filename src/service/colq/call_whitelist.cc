#include "service/colq/call_whitelist.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "brova/base/json.h"
#include "service/net/consensus_records.h"
#include "service/payload/packing.h"

namespace service {

namespace {

constexpr size_t kMaxDID = 512;
constexpr size_t kMaxAddress = 256;
constexpr size_t kMaxName = 128;
constexpr size_t kMaxIP = 64;
constexpr size_t kMaxTaken = 64;
constexpr size_t kMaxRoHash = 64;

// The draw inputs as the rules read them: a usage of any sign.
struct ruleDrawIn {
  uint32_t H = 0;
  int64_t U = 0;
  brova::Bytes RoHash;

  BROVA_RECORD(ruleDrawIn, "service.ruleDrawIn",
               BROVA_FIELD(H, "h"),
               BROVA_FIELD(U, "u"),
               BROVA_FIELD(RoHash, "roh", brova::kOmitEmpty));
};

struct ruleIDIn {
  std::string ID;
  std::string IP;
  uint32_t H = 0;
  uint32_t P = 0;

  BROVA_RECORD(ruleIDIn, "service.ruleIDIn",
               BROVA_FIELD(ID, "id", brova::kOmitEmpty),
               BROVA_FIELD(IP, "ip", brova::kOmitEmpty),
               BROVA_FIELD(H, "h", brova::kOmitEmpty),
               BROVA_FIELD(P, "p", brova::kOmitEmpty));
};

struct rulePickIn {
  std::string Center;
  uint32_t H = 0;
  std::vector<std::string> Taken;

  BROVA_RECORD(rulePickIn, "service.rulePickIn",
               BROVA_FIELD(Center, "center"),
               BROVA_FIELD(H, "h"),
               BROVA_FIELD(Taken, "taken", brova::kOmitEmpty));
};

bool HexDID(std::string_view did) {
  if (did.empty() || did.size() > kMaxDID) return false;
  for (char c : did) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool Sized(std::string_view text, size_t max) { return !text.empty() && text.size() <= max; }

template <class T>
bool Decodes(std::string_view in, T& out) {
  return !brova::json::DecodeInto(in, out);
}

bool Any(std::string_view) { return true; }

bool DIDIn(std::string_view in) {
  std::string did;
  return Decodes(in, did) && HexDID(did);
}

bool StringIn(std::string_view in, size_t max) {
  std::string text;
  return Decodes(in, text) && Sized(text, max);
}

bool DrawIn(std::string_view in, int64_t high, size_t maxRoHash) {
  ruleDrawIn d;
  return Decodes(in, d) && d.U >= 0 && d.U <= high && d.RoHash.size() <= maxRoHash;
}

bool WQAt(std::string_view in) { return DrawIn(in, 0, SIZE_MAX); }
bool ChooseNewNode(std::string_view in) { return DrawIn(in, 2, SIZE_MAX); }
bool ROSet(std::string_view in) { return DrawIn(in, 2, kMaxRoHash); }

bool VerifyFinalized(std::string_view in) {
  FinalizedPayload fp;
  return in.size() <= kCallMaxPayloadIn && Decodes(in, fp) && fp.Payload &&
         HexDID(fp.FinalizerNodeID);
}

bool VerifyPayload(std::string_view in) {
  verifyPayloadIn v;
  return in.size() <= kCallMaxPayloadIn && Decodes(in, v) && v.P;
}

bool PackCore(std::string_view in) {
  if (in.size() > kCallMaxPayloadIn) return false;
  packIn p;
  if (!Decodes(in, p)) return false;
  return p.Rows.size() <= kPackCoreMaxRows &&
         p.Replayed.size() + p.Live.size() + p.Prior.size() <= kPackCoreMaxTXs;
}

bool PKAsOf(std::string_view in) {
  ruleIDIn r;
  return Decodes(in, r) && HexDID(r.ID);
}

bool ReadHeight(std::string_view in) {
  uint32_t h = 0;
  return Decodes(in, h);
}

bool MatchAddress(std::string_view in) { return StringIn(in, kMaxAddress); }
bool NameOf(std::string_view in) { return StringIn(in, kMaxName); }

bool IPStatus(std::string_view in) {
  ruleIDIn r;
  return Decodes(in, r) && Sized(r.IP, kMaxIP);
}

bool IPHeldByOther(std::string_view in) {
  ruleIDIn r;
  return Decodes(in, r) && Sized(r.IP, kMaxIP) && HexDID(r.ID);
}

bool NAt(std::string_view in) {
  ruleIDIn r;
  return Decodes(in, r) && (r.P == 10007 || r.P == 10009 || r.P == 10037);
}

bool ConnectorPick(std::string_view in) {
  rulePickIn r;
  if (!Decodes(in, r) || !HexDID(r.Center) || r.Taken.size() > kMaxTaken) return false;
  for (const std::string& t : r.Taken) {
    if (!HexDID(t)) return false;
  }
  return true;
}

struct Rule {
  std::string_view fn;
  bool (*ok)(std::string_view in);
};

constexpr std::array<Rule, 23> kRules = {{
    {"WQAt", WQAt},
    {"VerifyFinalized", VerifyFinalized},
    {"VerifyPayload", VerifyPayload},
    {"PackCore", PackCore},
    {"ChooseNewNode", ChooseNewNode},
    {"ROSet", ROSet},
    {"GetPKById", DIDIn},
    {"PKAsOf", PKAsOf},
    {"PKRegHeight", DIDIn},
    {"Read_Height", ReadHeight},
    {"PKLastCB", DIDIn},
    {"FullSeeds", Any},
    {"AddrOf", DIDIn},
    {"MatchAddress", MatchAddress},
    {"ShortestUnique", DIDIn},
    {"NamesOf", DIDIn},
    {"NameOf", NameOf},
    {"IPStatus", IPStatus},
    {"IPList", Any},
    {"IPHeldByOther", IPHeldByOther},
    {"nAt", NAt},
    {"ConnectorPick", ConnectorPick},
    {"CentersOf", DIDIn},
}};

const Rule* Find(std::string_view fn) {
  for (const Rule& r : kRules) {
    if (r.fn == fn) return &r;
  }
  return nullptr;
}

}  // namespace

bool callAllowed(std::string_view fn) { return Find(fn) != nullptr; }

bool callInputOK(std::string_view fn, std::string_view in) {
  const Rule* r = Find(fn);
  return r != nullptr && r->ok(in);
}

size_t callAllowedCount() { return kRules.size(); }

}  // namespace service
