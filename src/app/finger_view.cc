/*
 * Queries a node for another node's registration and advert, prints the report, and prints a text
 * advert or saves any other kind in the current directory. The raw arguments become a target and a
 * count, and the query repeats with a narrowed target while the reply lists matches. The
 * background wrapper starts a detached copy of the same command line; the copy runs the action
 * with standard output led through a pipe, and a relay thread tags each line on its way to the
 * real output.
 */
#include "app/finger_view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "api/client.h"
#include "app/coins.h"
#include "app/process_glue.h"
#include "app/view_helpers.h"
#include "app/view_output.h"
#include "brova/base/format.h"

namespace app {
namespace {

constexpr std::string_view kUsage =
    "Usage: $PWD/vimo finger <key: prefix, prefix_suffix or full> [-n [N]]\n";
constexpr size_t kMaxLine = 4194304;

std::optional<uint32_t> Count(std::string_view text) {
  auto v = ParseDecimal(text, 32);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// The connector text with the part after its first " @ " shown as pkdbShow would.
std::string ShownConnector(const std::string& text) {
  const size_t at = text.find(" @ ");
  if (at == std::string::npos) return text;
  return text.substr(0, at + 3) + pkdbShow(std::string_view(text).substr(at + 3));
}

// Replaces byte by byte, so the length stays the same: "a/b c" becomes "a_b_c", and a two-byte
// UTF-8 letter becomes two underscores. No slash survives, which keeps the result a single path
// element.
std::string Safe(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

brova::Error SaveAdvert(const std::string& file, const brova::Bytes& data) {
  // No symbolic link is followed: the name comes from another node.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return brova::Errorf("open %s: %s", file, std::strerror(errno));
  brova::Error err;
  // The mode given to open is cut by the umask and ignored for a file that already exists; fchmod
  // sets 0644 in both cases.
  if (::fchmod(fd, 0644) != 0) err = brova::Errorf("chmod %s: %s", file, std::strerror(errno));
  size_t done = 0;
  while (!err && done < data.size()) {
    // A write may take fewer bytes than asked, so done advances by what was taken and the loop
    // offers the rest.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = brova::Errorf("write %s: %s", file, std::strerror(errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return err;
}

// The process's own arguments after the program name, from the kernel's copy.
std::vector<std::string> OwnArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each argument ends in a NUL, so "vimo\0finger\0abc\0" gives three elements and an empty
  // argument stays as an empty string. Element 0 is the program name. The result is empty if the
  // file cannot be read.
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // Gives up quietly on an error, dropping the rest of the text, and on zero progress, which
    // would otherwise loop forever.
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads the pipe to its end and writes each line, tagged, to out. A line longer than the
// limit goes out in tagged pieces, so the writer never waits on a full pipe.
void Relay(int in, int out, const std::string& tag) {
  // Carries the unfinished line from one read to the next: reads of "ab\ncd" and "e\n" come out as
  // the lines "ab" and "cde".
  std::string pending;
  std::string chunk(65536, '\0');
  for (;;) {
    const ssize_t n = ::read(in, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero means that every writing end of the pipe is closed; a read error ends the relay too.
    if (n <= 0) break;
    pending.append(chunk.data(), static_cast<size_t>(n));
    size_t from = 0;
    for (;;) {
      const size_t lf = pending.find('\n', from);
      if (lf == std::string::npos) {
        if (pending.size() - from >= kMaxLine) {
          WriteAll(out, tag + pending.substr(from, kMaxLine) + "\n");
          from += kMaxLine;
          continue;
        }
        break;
      }
      WriteAll(out, tag + pending.substr(from, lf - from) + "\n");
      from = lf + 1;
    }
    // Written lines are removed once per read, not once per line, so the remaining text is moved
    // only once.
    pending.erase(0, from);
  }
  // A last line without a newline is still written, and gets one.
  if (!pending.empty()) WriteAll(out, tag + pending + "\n");
}

}  // namespace

// The target and -n may come in either order. "abc" gives n 0, "abc -n" 1000 and "abc -n 5" 5. In
// "-n abc" the word is no number, so n stays 1000 and abc becomes the target; "-n 123" takes 123
// as the count and, with no target left, yields none. After "-n=" a bad number yields none. A
// second target does too.
std::optional<FingerArgs> fingerArgs(const std::vector<std::string>& args) {
  FingerArgs out;
  bool have_target = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.starts_with("-n=") || a.starts_with("--n=")) {
      auto n = Count(std::string_view(a).substr(a.find('=') + 1));
      if (!n) return std::nullopt;
      out.n = *n;
    } else if (a == "-n" || a == "--n") {
      out.n = 1000;
      if (i + 1 < args.size()) {
        if (auto n = Count(args[i + 1])) {
          out.n = *n;
          ++i;
        }
      }
    } else {
      if (have_target) return std::nullopt;
      out.target = a;
      have_target = true;
    }
  }
  if (!have_target) return std::nullopt;
  return out;
}

std::string advertFileName(const std::string& who, const std::string& name) {
  // Cuts at the last slash of either kind: who "ab" and name "x/pic 1.png" give
  // "finger_ab_pic_1.png". A name ending in a slash leaves an empty last part.
  const size_t slash = name.find_last_of("/\\");
  const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  return "finger_" + Safe(who) + "_" + Safe(last);
}

std::pair<std::string, bool> fingerText(const api::AdvertReply& r, const std::string& who) {
  // An unregistered target gets this one line, and the false tells fingerAdvert to stop before the
  // advert.
  if (!r.Registered) return {brova::Sprintf("finger %s: %s\n", who, r.Error), false};
  std::string out = brova::Sprintf("Address:     %s\n", who);
  out += brova::Sprintf("NodeID:      %s\n", r.Target);
  if (!r.Names.empty()) out += "Names:       " + JoinList(r.Names, ", ") + "\n";
  out += std::string("Kind:        ") + (r.IsFull ? "full server" : "client (behind a NAT)") + "\n";
  out += "Status:      " +
         (r.Online ? brova::Sprintf("ONLINE (%s, round trip %d ms)", r.OnlineHow, r.RTTms)
                   : "OFFLINE (" + r.OnlineHow + ")") +
         "\n";
  out += "Reachable:   " + (r.IsFull ? pkdbShow(r.Address) : std::string("via its ReachableVia nodes")) +
         "\n";
  out += brova::Sprintf("Registered:  at height %d (this node is at %d)\n", r.RegHeight, r.ChainH);
  out += brova::Sprintf("WQ role:     %s\n", r.WQRole);
  // Zero stands for no value in LastSeenH, GenWindow and GenLastH, and its line or clause is left
  // out.
  if (r.LastSeenH != 0) out += brova::Sprintf("Last CB:     seen at height %d\n", r.LastSeenH);
  if (r.GenWindow != 0) {
    out += brova::Sprintf("Generated:   %d blocks in the last %d epochs (%d signed Type 1, %d passive Type 0)",
                          r.GenSigned + r.GenPassive, r.GenWindow, r.GenSigned, r.GenPassive);
    if (r.GenLastH != 0) out += brova::Sprintf(", latest at height %d", r.GenLastH);
    out += "\n";
  }
  for (const std::string& l : r.GenList) out += l + "\n";
  out += brova::Sprintf("ReachableVia: %d\n", r.Connectors.size());
  for (const std::string& c : r.Connectors) out += "             " + ShownConnector(c) + "\n";
  for (const std::string& t : r.Tried) out += "  tried " + t + "\n";
  return {out, true};
}

// Every path returns no error: failures are printed here, so the caller sees success even when the
// query or the save failed.
brova::Error fingerAdvert(const CliContext& c) {
  std::optional<FingerArgs> args = fingerArgs(c.Args());
  if (!args) {
    Print(kUsage);
    return {};
  }
  brova::app::Group group = parseConfig();
  std::string target = args->target;
  for (;;) {
    api::Client client;
    auto reply = client.FingerAdvert(*group.Roster, target, args->n);
    if (!reply) {
      Print("Error: " + reply.error().Message() + "\n");
      return {};
    }
    // Matches mean the target did not settle on one node. refineTarget supplies the next target to
    // ask for, and an empty one ends the view.
    if (!reply->Matches.empty()) {
      target = refineTarget(reply->Error, reply->Matches);
      if (target.empty()) return {};
      continue;
    }
    const std::string who = reply->Short.empty() ? target : reply->Short;
    auto [text, registered] = fingerText(*reply, who);
    Print(text);
    if (!registered) return {};
    if (reply->Name.empty()) {
      Print("Advert:      none (" + reply->Error + ")\n");
      return {};
    }
    Print(brova::Sprintf("Advert:      %s (%d bytes) via %s\n", reply->Name, reply->Data.size(),
                         reply->Via));
    // The test is case-sensitive: "a.txt" is printed and not saved, while "a.TXT" goes to a file.
    if (reply->Name.ends_with(".txt")) {
      Print("----\n" + std::string(reply->Data.begin(), reply->Data.end()) + "\n----\n");
      return {};
    }
    const std::string file = advertFileName(who, reply->Name);
    if (brova::Error err = SaveAdvert(file, reply->Data)) {
      Print("cannot save " + file + ": " + err.Message() + "\n");
    } else {
      Print("             saved to " + file + " (open it in a browser or image viewer)\n");
    }
    return {};
  }
}

Action bg(Action action) {
  return [action = std::move(action)](const CliContext& c) -> brova::Error {
    // The copy needs the whole command line, program name included, while the context holds just
    // the words after the command's options.
    const std::vector<std::string> args = OwnArgs();
    // In this branch the action does not run, even if the copy cannot be started; that failure is
    // printed and no error is returned.
    if (!inBG()) {
      if (brova::Error err = startDetached({.args = args, .env = {"ZORVANE_APP_BG=1"}})) {
        Print("Error: " + err.Message() + "\n");
      }
      return {};
    }
    std::string tag = "[";
    // Starts at 1 to skip the program name: "vimo finger abc -n" gives the tag "[finger abc -n] ".
    for (size_t k = 1; k < args.size(); ++k) tag += (k > 1 ? " " : "") + args[k];
    tag = TerminalSafe(tag + "] ");
    int fds[2];
    // Without a pipe, or without a duplicate of the real output below, the action still runs and
    // its output goes out untagged.
    if (::pipe2(fds, O_CLOEXEC) != 0) return action(c);
    // Must come before standard output is replaced: this duplicate is what the relay writes to and
    // what restores standard output afterwards.
    const int real_out = ::dup(STDOUT_FILENO);
    if (real_out < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return action(c);
    }
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    // The reader has to run before the action starts, since a pipe holds a limited amount and a
    // writer would block once it is full.
    std::thread reader(Relay, fds[0], real_out, tag);
    brova::Error result = action(c);
    ::dup2(real_out, STDOUT_FILENO);  // closes the pipe's last writing end: the reader ends
    // Waits for the last tagged line. The reader uses fds[0] and real_out until then, so they are
    // closed after the join.
    reader.join();
    ::close(fds[0]);
    ::close(real_out);
    return result;
  };
}

}  // namespace app
