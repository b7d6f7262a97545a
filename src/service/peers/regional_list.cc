/*
 * Keeps the regional address list: loads the signed copy from disk, fetches newer ones, and
 * compares versions with peers by signed cards. refresh drives a fetch, and a newly installed list
 * is announced over the column sessions. A peer's card carries no ranges; a newer one only wakes
 * the fetching side through cnNudge, so the data itself comes from the configured sources or the
 * saved file. Methods take current() once and work on that list, while the time of the last
 * refresh has its own lock.
 */
#include "service/peers/regional_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "brova/base/atomic_file.h"
#include "brova/base/hex.h"
#include "brova/log/log.h"
#include "service/base/helpers.h"
#include "service/base/timing.h"
#include "service/core/registries.h"
#include "service/net/session.h"
#include "service/peers/cn_get.h"
#include "service/peers/peers_layer.h"
#include "service/peers/sessions.h"
#include "utils/process_env.h"
#include "utils/short_form.h"

namespace service {
namespace {

// Seven days, measured from the date of the list and not from when it was fetched.
constexpr std::chrono::seconds kUsableAge{604800};
constexpr size_t kSumLimit = 1024;
constexpr size_t kBodyLimit = size_t{64} << 20;
constexpr uint32_t kFileMode = 0644;

// The exact text under a card's signature. makeCNCard and cnCompare must build it byte for byte
// alike, so changing it makes nodes refuse each other's cards.
std::string cardText(std::string_view ver, std::string_view hash) {
  return "vimo cnip|" + std::string(ver) + "|" + std::string(hash);
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

// Writes to a temporary file beside the target and renames it over the target at the end, so a
// reader finds the old content or the new, not a part. The first error is the one returned.
brova::Error cnWrite(const std::string& path, std::string_view data, uint32_t mode) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return brova::PathError("open", tmp, errno);
  brova::Error err;
  // The mode given to open is cut by the umask and ignored for a leftover temporary file, so it is
  // set again here.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) err = brova::PathError("chmod", tmp, errno);
  size_t done = 0;
  while (!err && done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = brova::PathError("write", tmp, errno);
    else done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (!err && ::fsync(fd) != 0) err = brova::PathError("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = brova::PathError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = brova::PathError("rename", path, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

RegionalList::RegionalList(PeersLayer& s, blockchain::RegionalSources sources)
    : s_(s), sources_(std::move(sources)) {}

std::string RegionalList::cnFile() const { return nodeDataDir() + "/cnip.txt"; }

brova::Error RegionalList::cnSave(const CNList& list) {
  if (!s_.sanctionSign) return brova::Error::New("no key to sign with");
  // Signing comes before any write, so a signing failure leaves the saved pair as it was.
  brova::Result<brova::Bytes> sig = s_.sanctionSign(sha256Of(list.text));
  if (!sig) return sig.error();
  // The list goes first, its signature second. If the second write fails, the old signature does
  // not fit the new text and cnLoad ignores the pair.
  if (brova::Error err = cnWrite(cnFile(), list.text, kFileMode)) return err;
  return cnWrite(cnFile() + ".sig", brova::HexEncode(*sig), kFileMode);
}

void RegionalList::cnLoad() {
  const std::optional<std::string> text = brova::ReadAll(cnFile());
  // No saved file is a normal start and is not logged.
  if (!text) return;
  const auto check = [&]() -> brova::Result<CNListPtr> {
    brova::Result<CNListPtr> list = cnParse(*text);
    if (!list) return list;
    const std::string sigPath = cnFile() + ".sig";
    const std::optional<std::string> sigText = brova::ReadAll(sigPath);
    if (!sigText) return brova::Fail(brova::Error::New("no signature in " + sigPath));
    std::string_view hex = *sigText;
    while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.back()))) hex.remove_suffix(1);
    while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.front()))) hex.remove_prefix(1);
    brova::Result<brova::Bytes> sig = brova::HexDecode(hex);
    if (!sig) return brova::Fail(sig.error());
    if (!s_.sanctionVerify) return brova::Fail(brova::Error::New("no key to check with"));
    // The signature must be this node's own, so a list file copied from another node is ignored.
    if (brova::Error err = s_.sanctionVerify(s_.NodeID(), sha256Of((*list)->text), *sig)) {
      return brova::Fail(std::move(err));
    }
    return list;
  };
  brova::Result<CNListPtr> list = check();
  if (!list) {
    brova::log::Lvlf5("_CNIP_ saved list ignored: %v", list.error());
    return;
  }
  // Age is not checked here: an old list is installed too, and cnUsable judges it later.
  install(*list);
  brova::log::Lvlf5("_CNIP_ %s loaded: %d IPv4, %d IPv6", (*list)->ver, (*list)->v4.size(),
                    (*list)->v6.size());
}

// Gives true when a new list was installed, false when there is nothing newer, and an error with
// each source's reason otherwise. The sources are tried in order and the first acceptable list
// ends the search.
brova::Result<bool> RegionalList::cnFetch() {
  const CNListPtr cur = current();
  const brova::Duration limit = timing::Of(timing::kRegionalFetchLimit);
  std::string expected;
  // A failed checksum fetch does not end the round: expected stays empty, and the lists are then
  // judged by their content alone.
  if (brova::Result<std::string> sum =
          cnGet(sources_, sources_.md5, kSumLimit, limit, &s_.Stopping())) {
    std::smatch m;
    if (std::regex_search(*sum, m, programRegistries().cnMD5Line)) expected = m[1].str();
  }
  // An unchanged checksum saves the large download.
  if (!expected.empty() && cur && expected == cur->md5) return false;

  std::vector<std::string> reasons;
  for (const std::string& url : sources_.lists) {
    const std::string host = cnHost(url);
    brova::Result<std::string> body = cnGet(sources_, url, kBodyLimit, limit, &s_.Stopping());
    if (!body) {
      reasons.push_back(host + ": " + body.error().Message());
      continue;
    }
    if (!expected.empty() && md5Hex(*body) != expected) {
      reasons.push_back(host + ": not APNIC's latest");
      continue;
    }
    brova::Result<CNListPtr> parsed = parseAPNIC(*body);
    if (!parsed) {
      reasons.push_back(host + ": " + parsed.error().Message());
      continue;
    }
    const CNListPtr next = *parsed;
    if (cur) {
      // The same version with another hash is accepted as a changed list; an older version, or the
      // very same list, is not.
      if (!(next->ver > cur->ver || (next->ver == cur->ver && next->hash != cur->hash))) {
        reasons.push_back(host + ": " + next->ver + ", not newer");
        continue;
      }
      // Refuses a list that lost more than a tenth of its IPv4 ranges. With 8000 now, 7200 passes
      // (72000 against 72000) and 7199 is refused.
      if (next->v4.size() * 10 < cur->v4.size() * 9) {
        reasons.push_back(host + ": " + next->ver + " shrank to " +
                          std::to_string(next->v4.size()) + " IPv4 ranges from " +
                          std::to_string(cur->v4.size()));
        continue;
      }
    }
    // A failed save is only logged; the list still serves from memory until the process ends.
    if (brova::Error err = cnSave(*next)) {
      brova::log::Lvlf5("_CNIP_ %s not saved: %v", next->ver, err);
    }
    install(next);
    brova::log::Lvlf5("_CNIP_ %s from %s: %d IPv4, %d IPv6", next->ver, host, next->v4.size(),
                      next->v6.size());
    return true;
  }
  // Without a checksum, a source that merely repeats the current list means no news rather than
  // failure. The search relies on the words "not newer" in the reason built above, so the two must
  // change together.
  if (cur && expected.empty()) {
    for (const std::string& r : reasons) {
      if (r.find("not newer") != std::string::npos) return false;
    }
  }
  return brova::Fail(brova::Error::New(joined(reasons, "; ")));
}

blockchain::RegionalSources programRegionalSources() {
  blockchain::RegionalSources r = blockchain::RegionalListSources();
  if (std::optional<std::string> host = utils::Env().Lookup("ZORVANE_REGIONAL_HOST")) {
    // The variable's value is put before the path unchanged, and the one list replaces all the
    // default ones; the other source settings stay.
    r.md5 = *host + "/stats/apnic/delegated-apnic-latest.md5";
    r.lists = {*host + "/stats/apnic/delegated-apnic-latest"};
  }
  return r;
}

void RegionalList::refresh() {
  if (!s_.IsFullServer()) return;
  {
    std::lock_guard lock(lastMu_);
    // Stamped before the fetch, so a failed round holds back nudges just as a successful one does.
    last_ = s_.clock.Now();
  }
  brova::Result<bool> fetched = cnFetch();
  if (!fetched) brova::log::Lvlf5("_CNIP_ no new list: %v", fetched.error());
  if (!cnUsable()) {
    const CNListPtr cur = current();
    // The gate takes nobody as from mainland China without a usable list.
    brova::log::Lvlf5("_CNIP_ no usable list (%s): no address taken as mainland China",
                      cur ? cur->ver + ", over a week old" : std::string("none"));
  }
  if (fetched && *fetched) pushCNCard();
}

void RegionalList::cnNudge() {
  {
    std::lock_guard lock(lastMu_);
    // Nudges soon after a refresh are dropped, so many peers with newer cards cause no burst of
    // fetches. Before the first refresh last_ is empty and the nudge passes.
    if (last_ && s_.clock.Now() - *last_ < timing::Of(timing::kRegionalNudgeGap)) return;
  }
  programRegistries().cnWake.Notify();
}

bool RegionalList::cnUsable() const {
  const CNListPtr cur = current();
  // A list dated the 1st at 00:00 is usable up to and including the 8th at 00:00 by the network
  // clock.
  return cur && s_.netClock.netNow() <= cur->at + kUsableAge;
}

// Answers from the installed list whatever its age; whether that list may still be relied on is
// cnUsable's question.
bool RegionalList::inCN(std::string_view ip) const {
  const CNListPtr cur = current();
  return cur && cur->contains(ip);
}

std::optional<cnCard> RegionalList::makeCNCard() const {
  const CNListPtr cur = current();
  if (!cur || !s_.sanctionSign) return std::nullopt;
  brova::Result<brova::Bytes> sig = s_.sanctionSign(sha256Of(cardText(cur->ver, cur->hash)));
  if (!sig) return std::nullopt;
  return cnCard{.Type = "cnip",
                .PK = s_.NodeID(),
                .Ver = cur->ver,
                .Hash = cur->hash,
                .N = static_cast<int64_t>(cur->v4.size()),
                .Sig = brova::HexEncode(*sig)};
}

void RegionalList::sendCNCard(const SessionPtr& sess) {
  if (!s_.IsFullServer() || !sess) return;
  // A failed send is dropped and not retried here.
  if (std::optional<cnCard> card = makeCNCard()) (void)sendMsg(*sess, *card);
}

void RegionalList::pushCNCard() {
  std::vector<SessionPtr> held;
  {
    // The sessions are copied under the lock and served by tasks after its release, so a slow peer
    // does not hold up other users of colSess.
    std::lock_guard lock(s_.colSessMu);
    for (const auto& [id, sess] : s_.colSess) held.push_back(sess);
  }
  for (SessionPtr& sess : held) {
    s_.Go([this, sess = std::move(sess)] { sendCNCard(sess); });
  }
}

void RegionalList::takeCNCard(const SessionPtr& sess, brova::ByteView frame) {
  const Verdict v = cnCompare(sess->RemoteID, frame);
  if (!v.msg.empty()) brova::log::Lvlf5("_CNIP_ %s", v.msg);
  if (v.newer) cnNudge();
}

RegionalList::Verdict RegionalList::cnCompare(std::string_view peer, brova::ByteView frame) const {
  const std::string_view text(reinterpret_cast<const char*>(frame.data()), frame.size());
  brova::Result<cnCard> card = brova::json::Decode<cnCard>(text);
  // A card that does not decode, or that names another node than the session's peer, is ignored
  // without a log line.
  if (!card || card->PK != peer) return {};
  const std::string who = utils::Short(peer);
  brova::Result<brova::Bytes> sig = brova::HexDecode(card->Sig);
  // sanctionVerify returns an error, so a true value here means the signature failed.
  if (!sig || !s_.sanctionVerify ||
      s_.sanctionVerify(card->PK, sha256Of(cardText(card->Ver, card->Hash)), *sig)) {
    return {who + ": card not signed by it", false};
  }
  const CNListPtr cur = current();
  if (!cur) return {who + " has " + card->Ver + "; this node none", true};
  if (card->Ver > cur->ver) {
    return {who + " has " + card->Ver + ", newer than this node's " + cur->ver, true};
  }
  // Equal versions with different content have no order between them, so this is reported but
  // triggers no fetch.
  if (card->Ver == cur->ver && card->Hash != cur->hash) {
    return {who + ": " + card->Ver + " differs from this node's (" + std::to_string(card->N) +
                " IPv4 ranges, here " + std::to_string(cur->v4.size()) + ")",
            false};
  }
  if (card->Ver < cur->ver) {
    brova::Result<brova::Time> at = cnDate(card->Ver);
    // A peer that is behind is reported only when its list is over seven days old; a smaller lag
    // gives an empty verdict.
    if (at && s_.netClock.netNow() - *at > kUsableAge) {
      return {who + ": its " + card->Ver + " is over a week old", false};
    }
  }
  return {};
}

}  // namespace service
