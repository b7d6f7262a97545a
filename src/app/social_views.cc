/*
 * Turns the arguments of the friends and messages commands into small input records, sends them
 * through the one helper `social`, and prints what the decoded result says. `social` owns the
 * whole exchange, including the prompt for an ambiguous key and the printing of failures, so a
 * command that gets nothing back just returns. The listings are built by separate functions from
 * the decoded rows, without further requests. Commands return an empty error even when the request
 * failed, since the user has already been told.
 */
#include "app/social_views.h"

#include <ctime>
#include <optional>

#include "api/client.h"
#include "app/coins.h"
#include "app/view_helpers.h"
#include "app/view_output.h"
#include "brova/base/format.h"
#include "brova/base/json.h"

namespace app {
namespace {

struct DIDInput {
  std::string did;
  std::string text;
  BROVA_RECORD(DIDInput, "app.DIDInput", BROVA_FIELD(did, "did"), BROVA_FIELD(text, "text"));
};
// msgsCmd sets only the key, so n goes out as 30 unless a caller changes it.
struct MsgsInput {
  std::string did;
  int64_t n = 30;
  BROVA_RECORD(MsgsInput, "app.MsgsInput", BROVA_FIELD(did, "did"), BROVA_FIELD(n, "n"));
};
// social assigns data.did when it narrows a key, so every input type must have that member for the
// template to compile, even this one with no fields registered.
struct NoInput {
  std::string did;  // never sent: an empty object has no key to narrow
  BROVA_RECORD(NoInput, "app.NoInput");
};
struct ShortResult {
  std::string Short;
  BROVA_RECORD(ShortResult, "app.ShortResult", BROVA_FIELD(Short, "short"));
};
struct FriendsResult {
  std::vector<FriendRow> Friends;
  BROVA_RECORD(FriendsResult, "app.FriendsResult", BROVA_FIELD(Friends, "friends"));
};
struct MsgsResult {
  std::string Short;
  std::vector<MsgRow> Msgs;
  BROVA_RECORD(MsgsResult, "app.MsgsResult", BROVA_FIELD(Short, "short"),
               BROVA_FIELD(Msgs, "msgs"));
};

// Sends op with data until the key names one node; the decoded result, or none after a
// printed failure. A result that does not decode reads as empty.
template <class Out, class In>
std::optional<Out> social(const std::string& op, In data) {
  std::shared_ptr<brova::Roster> local = localNodeRoster();
  if (!local) return std::nullopt;
  // Each pass asks again with the key the user just typed, which may itself match several nodes;
  // the loop ends on a result, a failure or a cancelled prompt.
  for (;;) {
    api::Client client;
    auto reply = client.Social(*local, op, data);
    if (!reply) {
      Print(zorvaneSays(reply.error()) + "\n");
      return std::nullopt;
    }
    // Matches are tested before Error because an ambiguous reply uses Error as the heading of the
    // prompt; testing Error first would end the command without asking.
    if (!reply->Matches.empty()) {
      data.did = refineTarget(reply->Error, reply->Matches);
      if (data.did.empty()) return std::nullopt;
      continue;
    }
    if (!reply->Error.empty()) {
      Print(reply->Error + "\n");
      return std::nullopt;
    }
    auto out = brova::json::Decode<Out>(reply->Data);
    return out ? *std::move(out) : Out{};
  }
}

// Unix nanoseconds in the local zone, to the minute or to the second (not rounded).
std::string LocalTime(int64_t ns, bool seconds) {
  int64_t secs = ns / 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 with a fraction needs one second less:
  // -1'500'000'000 gives -1 with remainder -500'000'000, and becomes -2.
  if (ns % 1'000'000'000 < 0) --secs;
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return "-";
  char buf[64];
  std::strftime(buf, sizeof buf, seconds ? "%Y/%m/%d %H:%M:%S" : "%Y/%m/%d %H:%M", &tm);
  return buf;
}

}  // namespace

Action didCmd(std::string op, std::string usage) {
  return [op = std::move(op), usage = std::move(usage)](const CliContext& c) -> brova::Error {
    const std::vector<std::string>& a = c.Args();
    if (a.empty()) {
      Print(usage);
      return {};
    }
    DIDInput in;
    in.did = a[0];
    // Joins the words after the key with single spaces: the arguments k, hi, there send the text
    // "hi there". With the key alone the text stays empty.
    for (size_t k = 1; k < a.size(); ++k) in.text += (k > 1 ? " " : "") + a[k];
    auto out = social<ShortResult>(op, in);
    if (!out) return {};
    const std::string& s = out->Short;
    // These operation names must match the ones didCmd is created with; another name still sends
    // its request but prints only a line feed.
    std::string line;
    if (op == "invite") line = "Invitation sent to " + s;
    if (op == "accept") line = "Friends with " + s;
    if (op == "decline") line = "Invitation from " + s + " declined";
    if (op == "remove") line = s + " removed from your friends";
    if (op == "msg") line = "Sent to " + s;
    Print(line + "\n");
    return {};
  };
}

std::string friendsText(const std::vector<FriendRow>& friends) {
  if (friends.empty()) return "No friends yet: app invite <key> [words]\n";
  std::string out = "Your list (kept on this node only, shown to no one):\n";
  for (const FriendRow& f : friends) {
    // A state other than these three leaves the column blank and the row is still listed.
    std::string state;
    if (f.State == "friend") state = "friend";
    if (f.State == "invited") state = "invited by you, waiting";
    if (f.State == "asked") state = "invites you: app accept " + f.Short;
    out += brova::Sprintf("  %-12s %-28s since %s", f.Short, state, LocalTime(f.Since, false));
    if (f.Unread > 0) out += brova::Sprintf("  %d new: app msgs %s", f.Unread, f.Short);
    if (!f.Note.empty()) out += "  \"" + f.Note + "\"";
    out += "\n";
  }
  return out;
}

std::string msgsText(const std::string& short_key, const std::vector<MsgRow>& msgs) {
  if (msgs.empty()) return "No messages with " + short_key + "\n";
  std::string out;
  for (const MsgRow& m : msgs) {
    // The colon is added before padding, so it counts toward the ten columns and stays next to the
    // name.
    const std::string who = (m.Dir == "out" ? std::string("me") : short_key) + ":";
    out += brova::Sprintf("%s  %-10s %s\n", LocalTime(m.TS, true), who, m.Text);
  }
  return out;
}

brova::Error friendsCmd(const CliContext&) {
  auto out = social<FriendsResult>("friends", NoInput{});
  if (out) Print(friendsText(out->Friends));
  return {};
}

brova::Error msgsCmd(const CliContext& c) {
  if (c.Args().size() != 1) {
    Print("Usage: $PWD/vimo msgs <key>\n");
    return {};
  }
  MsgsInput in;
  in.did = c.Args()[0];
  auto out = social<MsgsResult>("msgs", in);
  if (out) Print(msgsText(out->Short, out->Msgs));
  return {};
}

}  // namespace app
