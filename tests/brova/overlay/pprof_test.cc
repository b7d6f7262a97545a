/*
 * Checks the profiling pages under /debug/pprof/ by asking real servers for them, over a plain
 * socket client and over curl, with both raw answers going through one parser. Timed profiles run
 * against a test clock: the request blocks on a thread of its own, the test waits until the clock
 * has a waiter, then advances the clock to end the profile. That order matters, since an advance
 * made before the request waits would not release it. Compressed profiles are read back by a
 * decoder run under node, and traces by a small reader here. Further tests call the duration
 * parsing, the trace recorder and the handler directly, run a server in a child process, and reach
 * one from another network namespace.
 */
#include "brova/overlay/pprof.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sodium.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "brova/base/clock.h"
#include "brova/base/format.h"
#include "brova/base/hex.h"
#include "brova/base/json.h"
#include "brova/overlay/pprof_trace.h"
#include "brova/overlay/websocket.h"
#include "server_test_util.h"
#include "testing/child_process.h"
#include "testing/outside_tool.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using brova::WebSocket;

// A part of the warning, searched for as a substring: in the captured log of servers run in this
// process, and in the printed output of the child process.
constexpr std::string_view kWarnLine = "HTTP pprof profiling is enabled";

// ---- A plain HTTP/1.1 client --------------------------------------------------------------

struct Answer {
  // Stays 0 when the connection failed or no complete header block arrived, so a test can tell "no
  // answer" from any real status.
  int status = 0;
  std::map<std::string, std::string> headers;  // by lower-case name
  std::string body;
  bool Has(const std::string& name) const { return headers.contains(name); }
  // Gives "" for an absent header as well as for an empty one. Tests that must know a header was
  // not sent at all use Has.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Splits a whole raw answer at the first blank line. The body is everything after it, byte for
// byte, with no transfer decoding, so NUL bytes and compressed data survive. The text must already
// be complete, as Content-Length is not consulted.
Answer Parse(const std::string& raw) {
  Answer a;
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  a.body = raw.substr(end + 4);
  const std::string head = raw.substr(0, end);
  size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the version takes 8 characters and a space follows, so the code is the 3
  // characters from index 9; 12 is the shortest line that holds them.
  if (status_line.size() >= 12) a.status = std::stoi(status_line.substr(9, 3));
  // line_end is where the line before the next header ends. The last header has no CRLF after it
  // within head, so the search gives npos there, the line runs to the end of head and the loop
  // stops.
  while (line_end != std::string::npos) {
    const size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const size_t colon = line.find(':');
    // Skipping is enough to go on, because line_end has already moved to the end of this line.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // std::tolower is undefined for negative values other than EOF, hence the step through
    // unsigned char where char is signed.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A header sent twice keeps its last value, since the assignment overwrites the earlier one.
    a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return a;
}

// One request on a connection of its own; the server closes it after the answer.
Answer Fetch(int port, const std::string& target, const std::string& method = "GET",
             const std::string& body = "") {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  // No connection gives the default Answer, whose status is 0.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  // "Connection: close" is what lets the receive loop below end: it reads until the server closes
  // its side and does not look at the length. Content-Length is sent for GET too, as 0, so the
  // request's end is plain.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return Parse(raw);
}

// curl's view of the same: status line, headers and body in one text (-i).
Answer Curl(const std::string& args) { return Parse(srvtest::Curl("-s -i " + args)); }

// Reads 8 bytes as a little-endian number: 01 02 followed by six zero bytes gives 0x0201, or 513.
// The cast to uint8_t keeps a byte such as 0xff from being sign-extended over the higher bits. The
// caller makes sure that at + 8 lies within b.
uint64_t U64(std::string_view b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= uint64_t(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}

// The kernel's thread ID, the one that names the directories in /proc/self/task, not the pthread_t
// handle.
pid_t Tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The state letter of one of this process's threads in /proc, '?' when it cannot be read.
char ThreadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The line reads "tid (name) state ...", and the name may hold spaces and parentheses itself. In
  // "42 (a) b) S 1" the last ')' is the one that closes the name, and the state is two characters
  // after it.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// A thread with a name of its own that waits until the object goes; made once it sleeps in
// that wait, which a busy machine can put off after the thread has told its id.
class NamedThread {
 public:
  explicit NamedThread(const std::string& name) {
    std::promise<pid_t> started;
    auto tid = started.get_future();
    thread_ = std::thread([&, name] {
      // Linux takes at most 15 characters here and refuses a longer name; "pprof-tracee" has 12.
      // The name is set before the ID is handed out, so whoever holds the ID finds the thread
      // already named.
      pthread_setname_np(pthread_self(), name.c_str());
      started.set_value(Tid());
      std::unique_lock hold(mu_);
      // The predicate covers both a spurious wake-up and a destructor that sets done_ before this
      // thread gets to the wait.
      cv_.wait(hold, [&] { return done_; });
    });
    tid_ = tid.get();
    // Up to 10,000 looks with a millisecond between them, so at least 10 seconds before it gives
    // up and returns regardless. The tests compare state "S", which a thread still on its way to
    // the wait would not show yet.
    for (int i = 0; i < 10'000 && ThreadState(tid_) != 'S'; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~NamedThread() {
    {
      // done_ changes under the mutex so that the thread cannot check it, find it false and then
      // miss the notification before it sleeps. The join that follows keeps the mutex and the
      // condition variable alive until the thread has let go of them.
      std::lock_guard hold(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  pid_t tid() const { return tid_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  pid_t tid_ = 0;
  std::thread thread_;
};

// Sets the variable for the life of the object.
class Env {
 public:
  // A null pointer and "" are different cases: the first removes the variable, the second leaves
  // it set but empty.
  explicit Env(const char* value) {
    if (value == nullptr) {
      ::unsetenv("BROVA_ALLOW_PPROF");
    } else {
      ::setenv("BROVA_ALLOW_PPROF", value, 1);
    }
  }
  // Unsets the variable and does not put back a value it may have had before.
  ~Env() { ::unsetenv("BROVA_ALLOW_PPROF"); }
};

// ---- The server ---------------------------------------------------------------------------

class Server {
 public:
  // `allow` is the variable's value when the server is made (none: unset); `clock` times
  // the timed profiles.
  explicit Server(const char* allow, std::string listen_host = "",
                  const brova::Clock* clock = &brova::SystemClock()) {
    // Lives until the constructor returns, so Create and Listen run with the variable set while
    // later requests are answered with it unset. The pages stay on for those requests, so the
    // setting holds from the time the server is made.
    Env env(allow);
    // The tests connect to the port after the one given to NodeIdentity, hence the + 1 here and
    // the - 1 below.
    port_ = srvtest::PortPair() + 1;
    WebSocket::Options options;
    options.listen_host = std::move(listen_host);
    options.clock = clock;
    auto ws = WebSocket::Create(*srvtest::NodeIdentity(port_ - 1, ""), options);
    // The fatal gtest assertions return from the function and cannot be used in a constructor, so
    // a failure is thrown. The serving thread has not started at this point, so nothing is left to
    // join.
    if (!ws) throw std::runtime_error(ws.error().Message());
    ws_ = std::move(*ws);
    if (brova::Error err = ws_->Listen()) throw std::runtime_error(err.Message());
    // Started after Listen has succeeded, because tests connect as soon as the constructor
    // returns, perhaps before this thread has run at all.
    serve_ = std::thread([this] { ws_->Serve(); });
  }
  ~Server() {
    // Stop has to come before the join, which waits for Serve to return.
    ws_->Stop();
    serve_.join();
  }
  int port() const { return port_; }
  // In single quotes because the result goes into a shell command line, where a bare '?' or '&' in
  // the query would have a meaning of its own.
  std::string Url(const std::string& path) const { return "'http://127.0.0.1:" + std::to_string(port_) + path + "'"; }

 private:
  int port_ = 0;
  std::unique_ptr<WebSocket> ws_;
  std::thread serve_;
};

class PprofTest : public ::testing::Test {
 protected:
  // clock_ and log_ are members made before SetUp runs, so the capture is already in place when
  // the new server writes its warning.
  void SetUp() override {
    VIMO_REQUIRE_TOOL(srvtest::CurlTool());
    server_ = std::make_unique<Server>("1", "", &clock_);
  }
  int port() const { return server_->port(); }
  std::string Url(const std::string& path) const { return server_->Url(path); }

  // A timed profile asked for on a task of its own; its answer comes once the test has moved
  // the clock past its duration.
  class Timed {
   public:
    Timed(brova::TestClock& clock, int port, std::string target)
        : clock_(clock), task_([this, port, target] { answer_ = Fetch(port, target); }) {}
    // A test that failed half-way leaves no request waiting for its clock.
    ~Timed() {
      // Moves the clock an hour, past the longest duration the tests ask for (30 s), so the join
      // in Wait can finish. A Timed whose answer was already taken leaves the clock alone.
      if (task_.joinable()) clock_.Advance(std::chrono::hours(1));
      Wait();
    }
    // The join comes before the read, so answer_ is complete and there is no race with the thread
    // that writes it. Further calls return the stored answer at once. The reference is good for as
    // long as this object lives.
    const Answer& Wait() {
      if (task_.joinable()) task_.join();
      return answer_;
    }

   private:
    brova::TestClock& clock_;
    // Declared before task_ so that it is constructed before the thread starts and may write to
    // it; members are initialized in declaration order.
    Answer answer_;
    std::thread task_;
  };

  // The duration the one timed profile running waits for, read from the clock's mark.
  brova::Duration Waiting() const {
    // The deadline is absolute, so the clock's present reading is taken off: a deadline of t + 2 s
    // at time t gives 2 s. With nobody waiting the result is negative and matches no expected
    // duration. Call it after AwaitWaiters(1), or the request may not have set its mark yet.
    const auto next = clock_.NextDeadline();
    return next ? *next - clock_.Mono() : brova::Duration(-1);
  }

  // The order of these three matters at the end: server_ is destroyed first, which stops and joins
  // its thread while the clock and the log capture still exist.
  brova::TestClock clock_;
  nettest::Capture log_{5};
  std::unique_ptr<Server> server_;
};

// ---- Without the variable -----------------------------------------------------------------

TEST(PprofOffTest, PagesAnswerLikeUnknownPaths) {
  VIMO_REQUIRE_TOOL(srvtest::CurlTool());
  // Both an unset and an empty variable leave the pages off. The cast gives the two list elements
  // one type, const char*, which the braced list needs.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    nettest::Capture log(5);
    Server server(value);
    // The yardstick for the loop below. Its status must not be 0, or two failed connections would
    // compare as equal and the test would prove nothing.
    const Answer unknown = Fetch(server.port(), "/nothing");
    ASSERT_NE(unknown.status, 0);
    for (const std::string path : {"/debug/pprof/", "/debug/pprof/heap?debug=1", "/debug/pprof/cmdline",
                                   "/debug/pprof/profile?seconds=1", "/debug/pprof/symbol?0x1"}) {
      const Answer a = Fetch(server.port(), path);
      EXPECT_EQ(a.status, unknown.status) << path;
      EXPECT_EQ(a.body, unknown.body) << path;
      // The pages carry this header when they are on, so finding it here would give them away even
      // with an equal status and body.
      EXPECT_FALSE(a.Has("x-content-type-options")) << path;
    }
    EXPECT_EQ(Curl(server.Url("/debug/pprof/")).body, unknown.body);
    EXPECT_EQ(log->Count(kWarnLine), 0);
  }
}

// ---- The pages ----------------------------------------------------------------------------

TEST_F(PprofTest, TheWarningIsWrittenOnce) { EXPECT_EQ(log_->Count(kWarnLine), 1); }

TEST_F(PprofTest, IndexListsEveryEntrySortedWithDescriptions) {
  const Answer a = Curl(Url("/debug/pprof/"));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_FALSE(a.Has("x-content-type-options"));
  EXPECT_NE(a.body.find("<title>/debug/pprof/</title>"), std::string::npos);
  struct Row {
    std::string name, href;
    std::string count;  // "" where it varies
  };
  const std::vector<Row> rows = {
      {"allocs", "allocs?debug=1", "1"},       {"block", "block?debug=1", "0"},
      {"cmdline", "cmdline", "0"},             {"goroutine", "goroutine?debug=1", ""},
      {"heap", "heap?debug=1", "1"},           {"mutex", "mutex?debug=1", "0"},
      {"profile", "profile", "0"},             {"threadcreate", "threadcreate?debug=1", ""},
      {"trace", "trace", "0"},
  };
  // Positions that strictly grow from row to row show that the page lists the entries in the order
  // of the table above, which is alphabetical.
  size_t last = 0;
  for (const Row& r : rows) {
    const std::string link = "<td><a href='" + r.href + "'>" + r.name + "</a></td></tr>";
    const size_t at = a.body.find(link);
    ASSERT_NE(at, std::string::npos) << r.name;
    EXPECT_GT(at, last) << r.name << " out of order";
    last = at;
    // Goes back from the link to the start of its row. "<tr><td>" is 8 characters, so the count
    // begins at row + 8 and ends at the next "</td>". For "<tr><td>1</td>" that end is at row + 9,
    // which leaves one character, "1".
    const size_t row = a.body.rfind("<tr><td>", at);
    const std::string count = a.body.substr(row + 8, a.body.find("</td>", row) - row - 8);
    if (r.count.empty()) {
      EXPECT_GE(std::stoi(count), 2) << r.name;  // this test's thread and the server's
    } else {
      EXPECT_EQ(count, r.count) << r.name;
    }
  }
  const size_t table_end = a.body.find("</table>");
  EXPECT_GT(a.body.find("<a href=\"goroutine?debug=2\">", table_end), table_end);
  const size_t list = a.body.find("Profile Descriptions:");
  ASSERT_GT(list, table_end);
  for (const Row& r : rows) {
    const std::string item = "<li><div class=profile-name>" + r.name + ": </div> ";
    const size_t at = a.body.find(item, list);
    ASSERT_NE(at, std::string::npos) << r.name;
    // Text directly after the label counts as a description; a '<' there would mean that the item
    // closes with nothing in it.
    EXPECT_NE(a.body[at + item.size()], '<') << r.name << " has no description";
  }
}

TEST_F(PprofTest, ProfilesAnswerAtTheirLevelOfDetail) {
  struct Case {
    std::string target;
    int status;
    std::string content_type, disposition;  // "" for none
    std::string body_start;
    bool whole = false;  // the body is exactly body_start
  };
  const std::string kTextType = "text/plain; charset=utf-8";
  const std::string kGzip = "\x1f\x8b";  // the standard form's wrapper
  // With no debug value, or one that is not a number ("x"), a profile comes as a compressed
  // attachment; with debug=1 or 2 it comes as text with no disposition. A known name with more
  // path behind it ("heap/more") is as unknown as "nope".
  const std::vector<Case> cases = {
      {"heap", 200, "application/octet-stream", "attachment; filename=\"heap\"", kGzip},
      {"heap?debug=1", 200, kTextType, "", "heap profile: total 1\ninuse_bytes="},
      {"heap?debug=1&gc=1", 200, kTextType, "", "heap profile: total 1\ninuse_bytes="},
      {"allocs?debug=2", 200, kTextType, "", "allocs profile: total 1\narena="},
      {"block?debug=1", 200, kTextType, "", "block profile: total 0\n", true},
      {"mutex", 200, "application/octet-stream", "attachment; filename=\"mutex\"", kGzip},
      {"mutex?debug=x", 200, "application/octet-stream", "attachment; filename=\"mutex\"", kGzip},
      {"threadcreate?debug=1", 200, kTextType, "", "threadcreate profile: total "},
      {"goroutine?debug=1", 200, kTextType, "", "goroutine profile: total "},
      {"nope", 404, kTextType, "", "Unknown profile\n", true},
      {"nope?debug=1", 404, kTextType, "", "Unknown profile\n", true},
      {"heap/more", 404, kTextType, "", "Unknown profile\n", true},
  };
  for (const Case& c : cases) {
    const Answer a = Fetch(port(), "/debug/pprof/" + c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.Header("content-type"), c.content_type) << c.target;
    // Header gives "" for a missing header, so this one comparison also checks that text and error
    // answers carry no disposition.
    EXPECT_EQ(a.Header("content-disposition"), c.disposition) << c.target;
    EXPECT_EQ(a.Header("x-content-type-options"), "nosniff") << c.target;
    EXPECT_EQ(a.Header("x-brova-pprof"), c.status == 200 ? "" : "1") << c.target;
    if (c.whole) {
      EXPECT_EQ(a.body, c.body_start) << c.target;
    } else {
      // The rest of these bodies varies from run to run, so only the start is compared. A body
      // shorter than the expected start gives a shorter substring and fails the comparison instead
      // of throwing.
      EXPECT_EQ(a.body.substr(0, c.body_start.size()), c.body_start) << c.target;
    }
  }
  // curl sees the same unknown-profile answer.
  const Answer nope = Curl(Url("/debug/pprof/nope"));
  EXPECT_EQ(nope.status, 404);
  EXPECT_EQ(nope.body, "Unknown profile\n");
  EXPECT_EQ(nope.Header("x-brova-pprof"), "1");
}

TEST_F(PprofTest, TaskStacksShowTheProcessThreads) {
  NamedThread probe("pprof-probe");
  // The space after the number keeps thread 12 from matching the line of thread 123.
  const std::string me = brova::Sprintf("tid=%d ", Tid());
  // The state can be spelled out because NamedThread returns once its thread sleeps. What follows
  // the state differs by level: a newline at debug=1, more fields at debug=2.
  const std::string line = brova::Sprintf("tid=%d name=\"pprof-probe\" state=\"S\"", probe.tid());

  const Answer brief = Fetch(port(), "/debug/pprof/goroutine?debug=1");
  EXPECT_NE(brief.body.find(line + "\n"), std::string::npos) << brief.body;
  EXPECT_NE(brief.body.find(me), std::string::npos) << brief.body;
  const Answer full = Fetch(port(), "/debug/pprof/goroutine?debug=2");
  EXPECT_NE(full.body.find(line + " status=\"sleeping\" user_ticks="), std::string::npos) << full.body;
  const Answer created = Fetch(port(), "/debug/pprof/threadcreate?debug=1");
  EXPECT_NE(created.body.find(brova::Sprintf("tid=%d name=\"pprof-probe\"\n", probe.tid())), std::string::npos);

  // The first line's total counts the lines that follow.
  const size_t total = std::stoul(brief.body.substr(std::string("goroutine profile: total ").size()));
  // One newline for the heading and one per thread: a total of 3 means 4 newlines.
  EXPECT_EQ(static_cast<size_t>(std::count(brief.body.begin(), brief.body.end(), '\n')), total + 1);
}

TEST_F(PprofTest, SymbolNamesAddressesInKnownFunctions) {
  const auto sodium = reinterpret_cast<uintptr_t>(&sodium_init);
  const auto terminate = reinterpret_cast<uintptr_t>(static_cast<void (*)()>(&std::terminate));
  const auto data = reinterpret_cast<uintptr_t>(&stdout);  // an object, not a function
  int on_stack = 0;
  const auto stack = reinterpret_cast<uintptr_t>(&on_stack);
  // The inputs are written as in C: "0x" for hexadecimal, a leading 0 for octal, otherwise
  // decimal. The answers are in hexadecimal whatever form was asked in.
  auto hex = [](uintptr_t v) { return brova::Sprintf("%#x", uint64_t(v)); };
  auto oct = [](uintptr_t v) { return brova::Sprintf("0%o", uint64_t(v)); };
  struct Case {
    std::string input, want;
  };
  // Addresses are joined with '+'. Each line of the answer repeats the address as asked, not the
  // function's start, so sodium + 1 comes back as itself with the same name. Words that are no
  // number, zero, a number over 64 bits, and addresses of data or stack are left out without an
  // error. The heading stays "num_symbols: 1" whether two names follow or none.
  const std::vector<Case> cases = {
      {hex(sodium), hex(sodium) + " sodium_init\n"},
      {std::to_string(sodium), hex(sodium) + " sodium_init\n"},
      {oct(sodium), hex(sodium) + " sodium_init\n"},
      {hex(sodium + 1), hex(sodium + 1) + " sodium_init\n"},
      {hex(terminate), hex(terminate) + " std::terminate()\n"},
      {hex(sodium) + "+junk+0+" + hex(data) + "+" + hex(stack) + "+" + hex(terminate),
       hex(sodium) + " sodium_init\n" + hex(terminate) + " std::terminate()\n"},
      {"", ""},
      {"0", ""},
      {"-1", ""},
      {"0x", ""},
      {"99999999999999999999999", ""},
      {"+++", ""},
  };
  for (const Case& c : cases) {
    const Answer get = Fetch(port(), "/debug/pprof/symbol?" + c.input);
    EXPECT_EQ(get.status, 200) << c.input;
    EXPECT_EQ(get.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(get.Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(get.body, "num_symbols: 1\n" + c.want) << c.input;
  }
  // POST takes the body, not the query.
  const Answer post = Curl("--data-binary '" + hex(sodium) + "+" + hex(terminate) + "' " + Url("/debug/pprof/symbol?0x1"));
  EXPECT_EQ(post.body, "num_symbols: 1\n" + hex(sodium) + " sodium_init\n" + hex(terminate) + " std::terminate()\n");
}

// ---- The standard form, read by an outside decoder ------------------------------------------

const testutil::Tool& Node() {
  // Looked up on the first call and kept for the rest of the run.
  static const testutil::Tool node = testutil::FindTool("node");
  return node;
}
const std::string kPprofFormat = VIMO_SOURCE_DIR "/tests/node/node_modules/pprof-format";

// A profile as pprof-format reads it (tests/node/pprof_decode.mjs).
struct DecodedSample {
  // Runs parallel to Decoded::types: values[i] is measured in types[i].
  std::vector<int64_t> values;
  std::vector<std::string> functions;
  std::map<std::string, std::string> labels;
  BROVA_RECORD(DecodedSample, "pproftest.Sample", BROVA_FIELD(values, "values"),
               BROVA_FIELD(functions, "functions"), BROVA_FIELD(labels, "labels"));
};
struct Decoded {
  std::vector<std::string> types;
  std::string period_type;
  int64_t period = 0;
  // Decimal text rather than numbers. A JavaScript number is exact for integers only up to 2^53,
  // which in nanoseconds is about 104 days.
  std::string time_nanos, duration_nanos;
  std::vector<std::string> comments, mappings;
  std::vector<DecodedSample> samples;
  BROVA_RECORD(Decoded, "pproftest.Profile", BROVA_FIELD(types, "types"),
               BROVA_FIELD(period_type, "period_type"), BROVA_FIELD(period, "period"),
               BROVA_FIELD(time_nanos, "time_nanos"), BROVA_FIELD(duration_nanos, "duration_nanos"),
               BROVA_FIELD(comments, "comments"), BROVA_FIELD(mappings, "mappings"),
               BROVA_FIELD(samples, "samples"));
};

// Decodes a profile with the outside decoder; a decoder that refuses it is a test failure.
std::optional<Decoded> Decode(const std::string& body) {
  testutil::TempDir dir("vimo-pprof");
  const std::string file = dir.path() + "/profile.pb.gz";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before node opens it.
  std::ofstream(file, std::ios::binary) << body;
  const std::string json = Node().Output(testutil::ShellQuote(VIMO_SOURCE_DIR "/tests/node/pprof_decode.mjs") +
                                         " " + file);
  // Empty output gives nullopt with no message here; the callers' ASSERT_TRUE on the result then
  // fails the test. Output that does not fit the record adds its own failure with the JSON in it.
  if (json.empty()) return std::nullopt;
  auto decoded = brova::json::Decode<Decoded>(json);
  if (!decoded) {
    ADD_FAILURE() << decoded.error().Message() << " in " << json;
    return std::nullopt;
  }
  return *decoded;
}

// Belongs at the start of a test that calls Decode, which needs both node and the package. The
// do/while(0) makes the two checks one statement.
#define REQUIRE_DECODER()                                                                   \
  do {                                                                                      \
    VIMO_REQUIRE_TOOL(Node());                                                              \
    VIMO_REQUIRE(std::filesystem::exists(kPprofFormat),                                     \
                 "the npm package pprof-format (scripts/setup runs npm ci --prefix tests/node)"); \
  } while (0)

// The calling thread's CPU time.
std::chrono::nanoseconds ThreadCpuTime() {
  // Counts time this thread spent on a CPU, not time that passed, so it has to be called on the
  // thread being measured. 1 s and 5 ns give 1,000,000,005.
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

TEST_F(PprofTest, CpuProfileNamesTheBusyFunction) {
  REQUIRE_DECODER();
  // A thread that keeps a function of the project busy and says how much CPU time it had.
  std::atomic<bool> stop{false};
  // Written by the busy thread, which alone can read its own CPU clock, and read by the test to
  // see how far it has got.
  std::atomic<int64_t> busy_ns{0};
  std::thread busy([&] {
    const brova::Bytes data(64 * 1024, 0x5a);
    size_t sink = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      // Adding up the sizes uses each result, and the check after the loop uses the sum, so the
      // calls have an effect that must be kept.
      sink += brova::HexEncode(data).size();
      busy_ns = ThreadCpuTime().count();
    }
    EXPECT_GT(sink, 0u);
  });
  Timed profile(clock_, port(), "/debug/pprof/profile?seconds=2");
  // Once the request waits on the clock, the profile is running and its deadline can be read.
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_EQ(Waiting(), 2s);
  // A second of the busy thread's CPU time while the profile samples; then its end.
  const int64_t from = busy_ns;
  EXPECT_TRUE(nettest::WaitUntil([&] { return busy_ns - from >= 1'000'000'000; }));
  clock_.Advance(2s);
  const Answer a = profile.Wait();
  // The thread is joined before the checks on the answer, because an ASSERT that returned with it
  // still joinable would end the whole process in std::terminate.
  stop = true;
  busy.join();

  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("content-type"), "application/octet-stream");
  EXPECT_EQ(a.Header("content-disposition"), "attachment; filename=\"profile\"");
  EXPECT_EQ(a.Header("x-content-type-options"), "nosniff");
  const std::optional<Decoded> d = Decode(a.body);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->types, (std::vector<std::string>{"samples/count", "cpu/nanoseconds"}));
  EXPECT_EQ(d->period_type, "cpu/nanoseconds");
  // 10 ms between samples, that is 100 a second. Each sample's second value is its count times
  // this period: 3 samples give 30,000,000 ns.
  EXPECT_EQ(d->period, 10'000'000);
  // The profile began before the clock was moved, so its time is still the clock's starting point.
  EXPECT_EQ(d->time_nanos, std::to_string(brova::TestClock::kDefaultStart.time_since_epoch().count()));
  EXPECT_EQ(d->duration_nanos, "2000000000");
  EXPECT_TRUE(d->comments.empty());  // no sample lost
  EXPECT_FALSE(d->mappings.empty());
  int64_t samples = 0, in_hex = 0;
  for (const DecodedSample& s : d->samples) {
    ASSERT_EQ(s.values.size(), 2u);
    EXPECT_EQ(s.values[1], s.values[0] * 10'000'000);
    samples += s.values[0];
    for (const std::string& f : s.functions) {
      // A prefix match, since the decoded name may go on with the parameter list.
      if (f.starts_with("brova::HexEncode")) in_hex += s.values[0];
    }
  }
  // Up to 100 a second of the process's CPU time, most of it the busy thread's (the kernel
  // drops timer signals that come while one is pending, which a loaded machine makes often).
  EXPECT_GE(samples, 10);
  // Only for the failure message: the count and first function of each sample, "?" where no
  // function was found.
  std::string seen;
  for (const DecodedSample& s : d->samples) {
    seen += std::to_string(s.values[0]) + " " + (s.functions.empty() ? "?" : s.functions[0]) + "\n";
  }
  // At least half of the samples, in whole numbers: with 13 samples 7 pass (14 >= 13) and 6 do not
  // (12).
  EXPECT_GE(in_hex * 2, samples) << in_hex << " of " << samples << " samples in brova::HexEncode:\n"
                                 << seen;
}

TEST_F(PprofTest, HeapAndAllocationsInTheStandardForm) {
  REQUIRE_DECODER();
  struct Case {
    std::string name;
    std::vector<std::string> types;
  };
  // Each type is written "name/unit", and the order counts, since a sample's values follow it. The
  // allocs names are the fields of glibc's mallinfo2 in their order.
  const std::vector<Case> cases = {
      {"heap", {"inuse_bytes/bytes", "mmap_bytes/bytes", "free_bytes/bytes", "releasable_bytes/bytes"}},
      {"allocs",
       {"arena/bytes", "ordblks/count", "smblks/count", "hblks/count", "hblkhd/bytes", "usmblks/bytes",
        "fsmblks/bytes", "uordblks/bytes", "fordblks/bytes", "keepcost/bytes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = Fetch(port(), "/debug/pprof/" + c.name);
    ASSERT_EQ(a.status, 200);
    const std::optional<Decoded> d = Decode(a.body);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->types, c.types);
    EXPECT_EQ(d->time_nanos, std::to_string(brova::TestClock::kDefaultStart.time_since_epoch().count()));
    // These profiles hold totals for the whole process, so there is one sample and it names no
    // functions.
    ASSERT_EQ(d->samples.size(), 1u);
    EXPECT_GT(d->samples[0].values[0], 0) << "nothing in use, or no arena";
    EXPECT_TRUE(d->samples[0].functions.empty());
  }
  // Counted profiles: one sample of 1 per thread, its fields as labels; none for the empty ones.
  NamedThread probe("pprof-probe");
  const std::optional<Decoded> tasks = Decode(Fetch(port(), "/debug/pprof/goroutine").body);
  ASSERT_TRUE(tasks);
  EXPECT_EQ(tasks->types, (std::vector<std::string>{"goroutine/count"}));
  bool seen = false;
  for (const DecodedSample& s : tasks->samples) {
    EXPECT_EQ(s.values, (std::vector<int64_t>{1}));
    // at throws when a label is missing, so a sample without a tid fails the test instead of being
    // passed over.
    if (s.labels.at("tid") == std::to_string(probe.tid())) {
      seen = true;
      EXPECT_EQ(s.labels.at("name"), "pprof-probe");
      EXPECT_EQ(s.labels.at("state"), "S");
    }
  }
  EXPECT_TRUE(seen);
  const std::optional<Decoded> mutex = Decode(Fetch(port(), "/debug/pprof/mutex").body);
  ASSERT_TRUE(mutex);
  // A profile with nothing to report still declares its type, so it decodes as a valid, empty
  // profile.
  EXPECT_EQ(mutex->types, (std::vector<std::string>{"mutex/count"}));
  EXPECT_TRUE(mutex->samples.empty());
}

TEST_F(PprofTest, OneTimedProfileOfEachKindAtATime) {
  struct Case {
    std::string path, refusal, other;
  };
  const std::vector<Case> cases = {
      {"/debug/pprof/profile?seconds=3", "Could not enable CPU profiling: cpu profiling already in use\n",
       "/debug/pprof/trace?seconds=0.1"},
      {"/debug/pprof/trace?seconds=3", "Could not enable tracing: tracing is already enabled\n",
       "/debug/pprof/profile?seconds=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    {
      Timed holder(clock_, port(), c.path);
      ASSERT_TRUE(clock_.AwaitWaiters(1));  // the first one runs
      // A refusal does not wait for the clock, so a plain Fetch returns with the clock standing
      // still.
      const Answer second = Fetch(port(), c.path);
      EXPECT_EQ(second.status, 500);
      EXPECT_EQ(second.body, c.refusal);
      EXPECT_EQ(second.Header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(second.Header("x-brova-pprof"), "1");
      EXPECT_EQ(second.Header("x-content-type-options"), "nosniff");
      EXPECT_FALSE(second.Has("content-disposition"));
      // The other kind is free meanwhile.
      Timed other(clock_, port(), c.other);
      // Two waiters show that both kinds run side by side. The other one's duration (0.1 s or 1 s)
      // is below the holder's 3 s, so the single Advance ends both.
      ASSERT_TRUE(clock_.AwaitWaiters(2));
      clock_.Advance(3s);
      EXPECT_EQ(holder.Wait().status, 200);
      EXPECT_EQ(other.Wait().status, 200);
    }
    // Once the first has ended the next one may start.
    Timed next(clock_, port(), c.path);
    // The earlier profile's answer has been read by now, so a refusal here would mean that it did
    // not give up its place.
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    clock_.Advance(3s);
    EXPECT_EQ(next.Wait().status, 200);
  }
}

TEST_F(PprofTest, ATimedProfileEndsWhenTheClientGoesAway) {
  for (const std::string path : {"/debug/pprof/profile?seconds=30", "/debug/pprof/trace?seconds=30"}) {
    SCOPED_TRACE(path);
    // curl gives up after a second of real time; the clock never reaches the 30 s.
    srvtest::Curl("-s -o /dev/null --max-time 1 " + Url(path));
    // Waits for no waiter to be left, which shows that the server noticed the closed connection
    // and ended the profile although the clock never moved.
    ASSERT_TRUE(clock_.AwaitWaiters(0, 60s)) << "the profile still runs";
    // Cuts the path at '?' and asks for 1 second instead of 30. A 200 shows that the abandoned
    // profile also freed its place, as a second one of the same kind is refused while the first
    // runs.
    Timed next(clock_, port(), path.substr(0, path.find('?')) + "?seconds=1");
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    clock_.Advance(1s);
    EXPECT_EQ(next.Wait().status, 200);
  }
}

struct TraceEvent {
  uint64_t ns;
  uint32_t tid;
  // As the trace test reads it: 0 for a thread that was there from the start, 1 for one that came
  // later, 3 for one that went, 4 for the record that closes the trace.
  int kind;
  char state;
  std::string name;
};

// Reads an 8-byte mark and then records packed end to end. Each has a 16-byte head, little-endian:
// time in 8 bytes, thread ID in 4, kind and state in 1 each, name length in 2. The name follows,
// so one of 12 bytes makes a record of 28. A wrong mark, a name that runs past the end or
// left-over bytes give an empty list, which the tests report as malformed.
std::vector<TraceEvent> ReadTrace(const std::string& body) {
  std::vector<TraceEvent> out;
  if (body.substr(0, 8) != "BRVTRC01") return out;
  size_t at = 8;
  while (at + 16 <= body.size()) {
    TraceEvent e;
    e.ns = U64(body, at);
    // These 8 bytes also cover the kind, the state and the name length; the mask keeps the low 4,
    // which are the thread ID.
    e.tid = static_cast<uint32_t>(U64(body, at + 8) & 0xFFFFFFFF);
    e.kind = static_cast<uint8_t>(body[at + 12]);
    e.state = body[at + 13];
    // Low byte first: 2C 01 is 0x012C, or 300. Without the unsigned casts a byte of 0x80 or more
    // would turn negative and spoil the sum.
    const size_t len = static_cast<uint8_t>(body[at + 14]) | (static_cast<uint8_t>(body[at + 15]) << 8);
    if (at + 16 + len > body.size()) return {};
    e.name = body.substr(at + 16, len);
    out.push_back(std::move(e));
    at += 16 + len;
  }
  if (at != body.size()) return {};
  return out;
}

// The trace's own steps: each Poll records what changed since the last one.
TEST(PprofTraceTest, RecordsThreadsComingAndGoing) {
  auto trace = brova::pprof::Trace::Start();
  ASSERT_TRUE(trace) << trace.error().Message();
  // Tracing is held by one trace at a time across the process, so a second Start fails while the
  // first is live.
  EXPECT_EQ(brova::pprof::Trace::Start().error().Message(), "tracing is already enabled");
  // Takes in the threads that exist now. The probe made after it is then recorded as a new thread
  // and not as part of the starting set.
  trace->Poll();
  pid_t tracee = 0;
  {
    NamedThread t("pprof-tracee");
    tracee = t.tid();
    // Has to run inside the block, while the thread is alive; a thread that came and went between
    // two polls would leave no change to see.
    trace->Poll();
  }
  // A joined thread's task can linger in /proc for a moment while the kernel reaps it.
  const std::string task = "/proc/self/task/" + std::to_string(tracee);
  // At most 1000 waits of 10 ms, about 10 seconds. Polling while the entry is still listed would
  // miss the thread's end.
  for (int i = 0; i < 1000 && std::filesystem::exists(task); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(std::filesystem::exists(task)) << "the joined thread's task never went away";
  trace->Poll();  // the thread is gone
  const auto events = ReadTrace(trace->Stop());
  ASSERT_FALSE(events.empty()) << "malformed trace";
  EXPECT_TRUE(brova::pprof::Trace::Start()) << "the next trace may start";
  bool saw_me = false;
  // Indexes into events, with -1 for "not seen". Since started is then asserted to be at least 0,
  // a missing end (-1) fails the ended > started check as well.
  int started = -1, ended = -1;
  for (size_t i = 0; i < events.size(); ++i) {
    const TraceEvent& e = events[i];
    if (i > 0) {
      EXPECT_GE(e.ns, events[i - 1].ns);
    }
    if (e.kind == 0 && e.tid == static_cast<uint32_t>(Tid())) saw_me = true;
    if (e.kind == 1 && e.tid == static_cast<uint32_t>(tracee)) {
      started = static_cast<int>(i);
      EXPECT_EQ(e.name, "pprof-tracee");  // named before NamedThread hands out its ID
    }
    if (e.kind == 3 && e.tid == static_cast<uint32_t>(tracee)) ended = static_cast<int>(i);
  }
  EXPECT_TRUE(saw_me);
  ASSERT_GE(started, 0);
  EXPECT_GT(ended, started);
  EXPECT_EQ(events.back().kind, 4);
}

TEST_F(PprofTest, TracePageHoldsForItsDuration) {
  // Unlike the CPU profile, a trace takes fractions of a second. A missing, zero, negative or
  // not-a-number value falls back to 1 s. The clock keeps its advances from one round to the next,
  // which does no harm because Waiting measures from the present reading.
  for (const auto& [query, want] : std::vector<std::pair<std::string, brova::Duration>>{
           {"?seconds=0.8", 800ms}, {"", 1s}, {"?seconds=0", 1s}, {"?seconds=-5", 1s}, {"?seconds=nan", 1s}}) {
    SCOPED_TRACE(query);
    Timed trace(clock_, port(), "/debug/pprof/trace" + query);
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    EXPECT_EQ(Waiting(), want);
    // Exactly the duration and no more, so the trace has to end when its deadline is reached and
    // not some time after it.
    clock_.Advance(want);
    const Answer& a = trace.Wait();
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("content-type"), "application/octet-stream");
    EXPECT_EQ(a.Header("content-disposition"), "attachment; filename=\"trace\"");
    const auto events = ReadTrace(a.body);
    ASSERT_FALSE(events.empty()) << "malformed trace";
    EXPECT_EQ(events.back().kind, 4);
  }
}

TEST(PprofDurationTest, DefaultsAndForms) {
  using brova::pprof::ProfileDuration;
  using brova::pprof::TraceDuration;
  // Whole seconds only: "1.5" is not rounded but gives the default of 30 s, as do zero, negative,
  // non-numeric and overflowing values. The query is percent-decoded, so "%32" is the character
  // '2', and of two values the first counts.
  const std::vector<std::pair<std::string, std::chrono::seconds>> profile = {
      {"", 30s},           {"seconds=0", 30s},  {"seconds=-5", 30s},        {"seconds=abc", 30s},
      {"seconds=1.5", 30s}, {"seconds=7", 7s},   {"debug=1&seconds=%32", 2s}, {"seconds=99999999999999999999", 30s},
      {"seconds=4&seconds=9", 4s},
  };
  for (const auto& [query, want] : profile) EXPECT_EQ(ProfileDuration(query), want) << query;
  // Read as a floating-point number, so an exponent works too: 1e-3 is 1 ms. Anything unusable
  // gives the default of 1 s.
  const std::vector<std::pair<std::string, std::chrono::nanoseconds>> trace = {
      {"", 1s},         {"seconds=0", 1s},       {"seconds=-5", 1s}, {"seconds=nan", 1s},
      {"seconds=x", 1s}, {"seconds=0.25", 250ms}, {"seconds=2", 2s},  {"seconds=1e-3", 1ms},
  };
  for (const auto& [query, want] : trace) EXPECT_EQ(TraceDuration(query), want) << query;
}

// A server with a write time-out refuses timed profiles that would reach it.
TEST(PprofWriteTimeoutTest, ALongerDurationIsRefused) {
  // Calls the handler directly, with no server or connection between, so the time-out here is just
  // the number it compares durations with.
  auto handler = brova::PprofHandler({.write_timeout = 1s});
  struct Case {
    std::string path, query;
    int status;
  };
  // The limit itself is refused: 1 s against a time-out of 1 s gives 400. An empty query is judged
  // by the default duration, 30 s for a profile, and so is refused as well.
  const std::vector<Case> cases = {
      {"/debug/pprof/profile", "seconds=1", 400},
      {"/debug/pprof/profile", "", 400},
      {"/debug/pprof/trace", "seconds=1", 400},
      {"/debug/pprof/trace", "seconds=0.1", 200},
  };
  for (const Case& c : cases) {
    brova::ClientRequest request;
    request.Method = "GET";
    request.Path = c.path;
    request.Query = c.query;
    brova::WebResponse response;
    handler(request, response);
    EXPECT_EQ(response.Status, c.status) << c.path << "?" << c.query;
    if (c.status == 400) {
      EXPECT_EQ(response.Body, "profile duration exceeds server's WriteTimeout\n");
      // A refusal is a plain message, so it must not keep the header that would make a client save
      // it as a profile.
      for (const auto& [name, value] : response.Headers) EXPECT_NE(name, "Content-Disposition");
    }
  }
}

// ---- A server in a child process ----------------------------------------------------------

// The child: serves the pages on the port in its first argument until its standard input
// ends.
VIMO_CHILD(serve_pprof) {
  const int port = std::stoi(args.at(0));
  auto ws = WebSocket::Create(*srvtest::NodeIdentity(port - 1, ""));
  // Exit code 2 marks a server that could not be set up. Listen is reached only when Create
  // succeeded, and its error counts as true on failure.
  if (!ws || (*ws)->Listen()) return 2;
  std::thread serve([&] { (*ws)->Serve(); });
  // The parent holds its requests back until it reads this line, so it is printed after Listen has
  // succeeded. The flush matters because output to a pipe is buffered and would otherwise stay in
  // the child.
  std::printf("listening\n");
  std::fflush(stdout);
  char c;
  // Bytes read are thrown away; the loop ends at end of input. That comes when the parent closes
  // its end, and also when the parent dies, so the child does not outlive it.
  while (::read(0, &c, 1) > 0) {
  }
  (*ws)->Stop();
  serve.join();
  return 0;
}

TEST(PprofChildTest, CmdlineReturnsTheArgumentsUnchanged) {
  VIMO_REQUIRE_TOOL(srvtest::CurlTool());
  const int port = srvtest::PortPair() + 1;
  // Values that a careless page would change: percent signs that look like escapes or format
  // directives, an empty argument that could be dropped, and a space that could split one argument
  // in two.
  const std::vector<std::string> args = {std::to_string(port), "100%", "a%20b%", "", "two words",
                                         "%s%n%v"};
  testutil::ChildOptions options;
  options.env = {{"BROVA_ALLOW_PPROF", "yes"}};
  options.input = true;
  testutil::ChildProcess child("serve_pprof", args, options);
  const std::optional<std::string> printed = child.ReadUntil("listening\n");
  ASSERT_TRUE(printed) << "the child did not start: " << child.Output();
  // ReadUntil stops at the child's "listening" line, so finding the warning in that text shows it
  // was written while the server was being set up, before any request.
  EXPECT_NE(printed->find(kWarnLine), std::string::npos) << *printed;

  // The child's whole command line: the program, the entry's flag and the arguments.
  std::string want = std::string("/proc/self/exe") + '\0' + "--vimo-child=serve_pprof";
  // A char plus a string gives a string that starts with the NUL, so NULs stand between the
  // arguments and none follows the last. The empty argument shows as two NULs in a row.
  for (const std::string& a : args) want += '\0' + a;
  // The body goes to a file so that curl's standard output holds only the status and content type
  // asked for with -w. The process ID keeps test processes running at the same time apart.
  const std::string file = "/tmp/pprof-cmdline-" + std::to_string(::getpid());
  const std::string code = srvtest::Curl("-s -o " + file + " -w '%{http_code} %{content_type}' 'http://127.0.0.1:" +
                                        std::to_string(port) + "/debug/pprof/cmdline'");
  std::ifstream in(file, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(file.c_str());
  EXPECT_EQ(code, "200 text/plain; charset=utf-8");
  EXPECT_EQ(got, want);
  const Answer a = Fetch(port, "/debug/pprof/cmdline");
  EXPECT_EQ(a.body, want);
  EXPECT_EQ(a.Header("x-content-type-options"), "nosniff");
  // End of input is the child's signal to stop its server and return 0.
  child.CloseInput();
  EXPECT_EQ(child.Wait(), 0) << child.Output();
}

// ---- Peers that are not on loopback -------------------------------------------------------

// A network namespace joined to this one by a veth pair, removed with the object.
class Namespace {
 public:
  Namespace() {
    // The remainder keeps the interface names short: process 1234567 gives "vpph34567", 9
    // characters, where Linux allows 15.
    const std::string id = std::to_string(::getpid() % 100000);
    ns_ = "vimo-pprof-" + id;
    host_ = "vpph" + id;
    const std::string peer = "vppn" + id;
    // The order matters. The namespace must exist before an end of the pair can move into it, and
    // that end gets its address afterwards, by commands run inside, because it is no longer
    // visible from here and a move drops addresses. The /30 network has room for two hosts, one at
    // each end.
    for (const std::string& step :
         {"netns add " + ns_, "link add " + host_ + " type veth peer name " + peer,
          "link set " + peer + " netns " + ns_, "addr add 198.19.106.1/30 dev " + host_,
          "link set " + host_ + " up", In("addr add 198.19.106.2/30 dev " + peer),
          In("link set " + peer + " up"), In("link set lo up")}) {
      const testutil::ToolRun run = ip_.Run(step);
      // The first step that fails ends the work and its report becomes the error. The constructor
      // still returns normally, so the destructor runs and removes whatever the earlier steps
      // made.
      if (!run.ok()) {
        std::ostringstream why;
        why << run;
        error_ = why.str();
        return;
      }
    }
    error_.clear();
  }
  ~Namespace() {
    (void)ip_.Run("link del " + host_);  // gone with the namespace when the pair was made
    (void)ip_.Run("netns del " + ns_);
  }
  // Why the namespace could not be made; "" once it stands.
  const std::string& error() const { return error_; }
  // `ip` arguments that run a command inside the namespace.
  std::string In(const std::string& ip_args) const { return "netns exec " + ns_ + " ip " + ip_args; }
  // A shell command line. The path of ip is quoted here, but the command goes in as given, so the
  // caller quotes its own parts.
  std::string Exec(const std::string& command) const {
    return testutil::ShellQuote(ip_.path()) + " netns exec " + ns_ + " " + command;
  }

 private:
  testutil::Tool ip_ = testutil::FindTool("ip");
  std::string ns_, host_;
  // Holds a reason from the start and is cleared only after the last step, so error() is empty for
  // a complete namespace alone.
  std::string error_ = "not made";
};

TEST(PprofPeerTest, PagesAnswerOnlyLoopbackPeers) {
  VIMO_REQUIRE(::geteuid() == 0, "root, for a network namespace");
  VIMO_REQUIRE_TOOL(testutil::FindTool("ip"));
  VIMO_REQUIRE_TOOL(srvtest::CurlTool());
  Namespace ns;
  VIMO_REQUIRE(ns.error().empty(), "a network namespace: " + ns.error());
  // Listens on every interface so that the namespace can reach it through the pair. The pages are
  // switched on, so the peer's address is the one thing left that can hide them.
  Server server("1", "0.0.0.0");
  auto from_ns = [&](const std::string& path) {
    return Parse(testutil::RunShell(ns.Exec(testutil::ShellQuote(srvtest::CurlTool().path()) +
                                            " -s -i --max-time 5 'http://198.19.106.1:" +
                                            std::to_string(server.port()) + path + "'"))
                     .out);
  };
  // Without this check an unreachable server would pass the loop below: each answer would have
  // status 0 and an empty body, and so equal the unknown page.
  ASSERT_EQ(from_ns("/ok").body, "ok\n") << "the namespace cannot reach the server";
  const Answer unknown = from_ns("/nothing");
  for (const std::string path : {"/debug/pprof/", "/debug/pprof/cmdline", "/debug/pprof/heap?debug=1"}) {
    const Answer a = from_ns(path);
    EXPECT_EQ(a.status, unknown.status) << path;
    EXPECT_EQ(a.body, unknown.body) << path;
    // The same page on the same server, asked for over loopback, shows that it exists and was
    // withheld from the other peer.
    EXPECT_EQ(Fetch(server.port(), path).status, 200) << path;
  }
}

}  // namespace
