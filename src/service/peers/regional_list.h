// The regional address list of a full server: loaded from the data directory at start,
// refreshed from the registry over HTTPS, saved with the node's signature, and compared with
// other full servers' by signed "cnip" cards, so that one newer list spreads. The session
// gate asks cnUsable and inCN.
//
// Thread safety: every member may be called from any task. The current list is one atomic
// pointer to a list that never changes; the time of the last fetch has its own mutex. Only
// the refresh task fetches; card sends run on tasks of the service.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "blockchain/model/network_data.h"
#include "brova/base/error.h"
#include "brova/base/fields.h"
#include "brova/base/json.h"
#include "brova/base/kinds.h"
#include "service/core/forward.h"
#include "service/peers/cn_list.h"

namespace service {

class PeersLayer;

// {"type": "cnip", "pk", "ver", "hash", "n", "sig"}: a full server's word on its list.
struct cnCard {
  std::string Type;
  std::string PK;
  std::string Ver;
  std::string Hash;
  int64_t N = 0;
  std::string Sig;

  BROVA_RECORD(cnCard, "service.cnCard",
               BROVA_FIELD(Type, "type"),
               BROVA_FIELD(PK, "pk"),
               BROVA_FIELD(Ver, "ver"),
               BROVA_FIELD(Hash, "hash"),
               BROVA_FIELD(N, "n"),
               BROVA_FIELD(Sig, "sig"));
};

// Writes path + ".tmp" (mode bits exactly `mode`), flushes it and renames it to path.
brova::Error cnWrite(const std::string& path, std::string_view data, uint32_t mode);

// The sources the program fetches from: its network's registry and mirrors, unless
// ZORVANE_REGIONAL_HOST names another registry server (one, without mirrors), as the
// program's tests do to keep it on this machine.
blockchain::RegionalSources programRegionalSources();

class RegionalList {
 public:
  // What a card comparison says: a message for the log (may be empty) and whether the
  // peer's list is newer than this node's.
  struct Verdict {
    std::string msg;
    bool newer = false;
  };

  RegionalList(PeersLayer& s, blockchain::RegionalSources sources);

  // "cnip.txt" in the data directory.
  std::string cnFile() const;
  // Signs the list's digest and writes cnip.txt, then cnip.txt.sig.
  brova::Error cnSave(const CNList& list);
  // The saved list, when it is there and signed by this node.
  void cnLoad();
  // One fetch: whether a new list was installed, or the reasons none was.
  brova::Result<bool> cnFetch();
  // One pass of the refresh task: a full server fetches, logs an unusable list and pushes
  // its card after a new one; other nodes do nothing.
  void refresh();
  // An early fetch, unless one began within the nudge gap.
  void cnNudge();

  bool cnUsable() const;
  bool inCN(std::string_view ip) const;
  CNListPtr current() const { return cur_.load(); }
  void install(CNListPtr list) { cur_.store(std::move(list)); }

  std::optional<cnCard> makeCNCard() const;
  void sendCNCard(const SessionPtr& sess);
  void pushCNCard();
  void takeCNCard(const SessionPtr& sess, brova::ByteView frame);
  Verdict cnCompare(std::string_view peer, brova::ByteView card) const;

 private:
  PeersLayer& s_;
  const blockchain::RegionalSources sources_;
  std::atomic<CNListPtr> cur_;
  std::mutex lastMu_;
  std::optional<brova::Time> last_;  // guarded by lastMu_: when the last fetch began
};

}  // namespace service
