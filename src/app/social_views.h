// The friends and messages commands: invite, accept, decline, unfriend and msg each send one
// social operation about one other node; friends lists the friends kept on this node; msgs
// shows the messages with one friend. The node does the work; these send, narrow down an
// ambiguous key and print the answer. Social requests are loopback-only: they go to the
// local roster.
//
// Thread safety: the actions run once on the command's task; the text builders are pure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "brova/base/record.h"

namespace app {

struct FriendRow {
  std::string Short;
  std::string PK;
  std::string State;  // "friend", "invited" or "asked"
  std::string Note;
  int64_t Since = 0;  // Unix nanoseconds
  int64_t Unread = 0;
  BROVA_RECORD(FriendRow, "app.FriendRow", BROVA_FIELD(Short, "short"), BROVA_FIELD(PK, "pk"),
               BROVA_FIELD(State, "state"), BROVA_FIELD(Note, "note"),
               BROVA_FIELD(Since, "since"), BROVA_FIELD(Unread, "unread"));
};

struct MsgRow {
  std::string Dir;  // "out" for one sent from this node
  std::string Text;
  int64_t TS = 0;  // Unix nanoseconds
  BROVA_RECORD(MsgRow, "app.MsgRow", BROVA_FIELD(Dir, "dir"), BROVA_FIELD(Text, "text"),
               BROVA_FIELD(TS, "ts"));
};

// The action of one single-node command: op is the node's operation, usage ends in "\n".
Action didCmd(std::string op, std::string usage);
brova::Error friendsCmd(const CliContext& c);
brova::Error msgsCmd(const CliContext& c);

// The friends listing (an empty list gives the "No friends yet" line).
std::string friendsText(const std::vector<FriendRow>& friends);
// The messages with the friend shown as `short_key`.
std::string msgsText(const std::string& short_key, const std::vector<MsgRow>& msgs);

}  // namespace app
