#include "service/round/slashing.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>

#include "blockchain/handle/registries.h"
#include "blockchain/ledger/slash.h"
#include "blockchain/ledger/tx_rules.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/model/hash_rules.h"
#include "brova/base/hex.h"
#include "brova/log/log.h"
#include "service/core/service_core.h"
#include "service/net/envelope.h"
#include "service/payload/sig_checks.h"
#include "service/payload/tx_intake.h"
#include "service/round/round_layer.h"
#include "service/rows/register_msgs.h"
#include "utils/data_paths.h"
#include "utils/short_form.h"

namespace service {
namespace {

brova::ByteView View(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::optional<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

void SlashRounds::note(const std::string& alarm, std::string why) {
  std::lock_guard lock(mu_);
  done_.try_emplace(alarm, std::move(why));
}

bool SlashRounds::handled(const std::string& alarm) const {
  std::lock_guard lock(mu_);
  return done_.contains(alarm);
}

std::string SlashRounds::noteOf(const std::string& alarm) const {
  std::lock_guard lock(mu_);
  const auto it = done_.find(alarm);
  return it == done_.end() ? "" : it->second;
}

std::vector<SlashRecord> SlashRounds::read(const std::string& path) {
  std::lock_guard lock(evMu_);
  reads_.fetch_add(1);
  return slashEvidenceRecords(path);
}

std::string slashEvidencePath() {
  const std::string home = utils::GetPWD();
  return home.empty() ? "slash-evidence.jsonl" : home + "/slash-evidence.jsonl";
}

std::vector<SlashRecord> slashEvidenceRecords(std::istream& in) {
  std::vector<SlashRecord> out;
  // The line grows with the bytes read, not to the longest allowed line up front: most files
  // hold short lines, and a longer line than allowed ends the reading. The last line may lack
  // its line feed (the end of the file ends it).
  std::streambuf* buf = in.rdbuf();
  if (buf == nullptr) return out;
  std::string line;
  for (int c = 0; c != std::char_traits<char>::eof();) {
    line.clear();
    while ((c = buf->sbumpc()) != std::char_traits<char>::eof() && c != '\n') {
      if (line.size() == kSlashLineMax) return out;
      line.push_back(static_cast<char>(c));
    }
    if (c == std::char_traits<char>::eof() && line.empty()) break;
    brova::Result<SlashRecord> rec = brova::json::Decode<SlashRecord>(line);
    if (rec && !rec->Key.empty()) out.push_back(std::move(*rec));
  }
  return out;
}

std::vector<SlashRecord> slashEvidenceRecords(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return slashEvidenceRecords(in);
}

std::optional<std::string> slashAlarmBytes(const SlashRecord& rec) {
  if (rec.Kept.empty()) return std::nullopt;
  const std::optional<std::string> file = readWhole(rec.Kept);
  if (!file) return std::nullopt;
  brova::Result<UDPMessage> env = brova::json::Decode<UDPMessage>(*file);
  if (!env || env->Type != net::types::kClockBlock || env->Data.empty()) return std::nullopt;
  std::string data(env->Data.text());
  brova::Result<blockchain::ClockBlock> cb = blockchain::SlashCB(View(data));
  if (!cb) return std::nullopt;
  brova::Result<common::Hash> hash = blockchain::BlockHash(*cb);
  if (!hash || brova::HexEncode(brova::ByteView(hash->data(), hash->size())) != rec.AlarmHash) {
    return std::nullopt;
  }
  return data;
}

void submitSlashes(RoundLayer& s, uint32_t h) {
  if (h == 0 || h % kSlashEvery != 0 || !s.IsFullServer() || blockchain::NoDB.load() ||
      blockchain::Phone.load() || !s.chain) {
    return;
  }
  const std::vector<SlashRecord> records = s.slashes.read(slashEvidencePath());
  if (records.empty()) return;
  const std::string self = s.NodeID();
  if (self.empty()) return;

  int count = 0;
  std::set<std::string> met;
  for (const SlashRecord& rec : records) {
    const std::string& alarm = rec.AlarmHash;
    if (alarm.empty() || !met.insert(alarm).second) continue;
    brova::Result<brova::Bytes> raw = brova::HexDecode(alarm);
    if (!raw || raw->size() != common::Hash{}.size()) continue;
    common::Hash key;
    std::copy(raw->begin(), raw->end(), key.begin());
    if (blockchain::slashSeen(*s.chain, key)) {
      s.slashes.note(alarm, "slashed on the chain");
      continue;
    }
    if (s.slashes.handled(alarm)) continue;
    const std::optional<std::string> bytes = slashAlarmBytes(rec);
    if (!bytes) {
      s.slashes.note(alarm, "kept alarm not at hand");
      continue;
    }
    brova::Result<blockchain::ClockBlock> cb = blockchain::SlashCB(View(*bytes));
    if (!cb || cb->Header->Version != 0) {
      s.slashes.note(alarm, "not an alarm");
      continue;
    }
    if (cb->Header->NodeID != rec.Alarmer || !cbSigOK(s, *cb)) {
      s.slashes.note(alarm, "not the alarmer's own signed word");
      continue;
    }
    blockchain::TX tx;
    tx.To = self;
    tx.Slash = brova::Bytes(bytes->begin(), bytes->end());
    tx.SlashOf = cb->Header->NodeID;
    const common::Hash txHash = blockchain::BlockHash(tx);
    brova::Result<brova::Bytes> sig =
        s.sign ? s.sign->Sign(brova::ByteView(txHash.data(), txHash.size()))
               : brova::Result<brova::Bytes>(brova::Fail(brova::Error::New("no signer")));
    if (!sig) {
      s.slashes.note(alarm, "not signed: " + sig.error().Message());
      continue;
    }
    tx.Signature = std::move(*sig);
    const std::string alarmShort = alarm.substr(0, 8);
    if (brova::Error err = verifyTXs(s, {tx}, h + 2)) {
      s.slashes.note(alarm, "refused: " + err.Message());
      brova::log::Lvlf5("_SLASH_ H:%d alarm %s by %s not submitted: %v", h, alarmShort,
                        utils::Short(rec.Alarmer), err);
      continue;
    }
    if (willOrganize(s)) stageTXAt(s, tx, blockchain::ReplayPos{});
    sendStagedAt(s, net::types::kTX, brova::json::Encode(tx), "TX", blockchain::ReplayPos{});
    s.slashes.note(alarm, brova::Sprintf("sent at height %d", h));
    brova::log::Lvlf5(
        "_SLASH_ H:%d slashing TX for alarm %s by %s submitted: fine %d.%08d credited to %s", h,
        alarmShort, utils::Short(rec.Alarmer), blockchain::kSlashFine / blockchain::kCoin,
        blockchain::kSlashFine % blockchain::kCoin, utils::Short(self));
    ++count;
  }
  if (count > 0) brova::log::Lvlf5("_SLASH_ H:%d %d slashing TX submitted", h, count);
}

}  // namespace service
