/*
 * Routes a request under the profiler's path to one of its pages and fills in the response.
 * PprofHandler strips the prefix and tries the fixed names first; any other name goes to
 * NamedProfile, which looks it up in the profile table, collects its records and has Write turn
 * them into a body. The two timed pages set the attachment headers, start a recording, wait in
 * Hold and take the body from Stop. Failures go through ServeError, which has to undo attachment
 * headers set earlier. Query parameters that are missing or malformed fall back to defaults.
 */
#include "brova/overlay/pprof.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>

#include "brova/base/format.h"
#include "brova/base/web_url.h"
#include "brova/overlay/pprof_cpu.h"
#include "brova/overlay/pprof_profiles.h"
#include "brova/overlay/pprof_symbols.h"
#include "brova/overlay/pprof_trace.h"

namespace brova {

namespace pprof {

namespace {

// The trailing slash is part of the match: "/debug/pprof" alone gets the 404 answer, while
// "/debug/pprof/" leaves an empty name and gets the index.
constexpr std::string_view kPrefix = "/debug/pprof/";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";
// Longer requests are held to this, so that a deadline never overflows.
constexpr auto kLongest = std::chrono::seconds(1'000'000'000);

// The name of the task-stacks profile.
constexpr std::string_view kTaskStacks = "goroutine";

// One line each; the index page lists them under its table.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kDescriptions = {{
    {"allocs", "The allocator's running totals of all memory it has handed out and taken back."},
    {"block", "Waits on synchronization primitives; this runtime records none."},
    {"cmdline", "The command line of the running program, arguments separated by NUL bytes."},
    {"goroutine", "The process's tasks (threads) with their names and states; debug=2 adds CPU times and kernel wait points."},
    {"heap", "Live memory as the allocator counts it. Pass gc=1 to hand free memory back to the system first."},
    {"mutex", "Holders of contended locks; this runtime records none."},
    {"profile", "CPU profile: program addresses sampled while the process uses CPU time, with their functions named. The seconds parameter sets the duration (30 by default)."},
    {"threadcreate", "The threads the process has created and still runs."},
    {"trace", "A trace of the process's threads starting, changing state and ending. The seconds parameter sets the duration (1 by default)."},
}};

// Replaces the value of a header that is already there instead of adding a second one. Names are
// compared byte for byte, so callers must keep to one spelling.
void SetHeader(WebResponse& response, std::string_view name, std::string value) {
  for (auto& [key, old] : response.Headers) {
    if (key == name) {
      old = std::move(value);
      return;
    }
  }
  response.Headers.emplace_back(std::string(name), std::move(value));
}

void DeleteHeader(WebResponse& response, std::string_view name) {
  std::erase_if(response.Headers, [&](const auto& h) { return h.first == name; });
}

// Error answers: the text and a line feed, marked as the profiler's, never an attachment.
void ServeError(WebResponse& response, int status, std::string_view text) {
  response.Status = status;
  response.ContentType = std::string(kText);
  // The timed handlers call Attachment before they start recording; without this a failure would
  // be offered for saving as if it were the profile.
  DeleteHeader(response, "Content-Disposition");
  SetHeader(response, kPprofErrorHeader, "1");
  response.Body = std::string(text) + "\n";
}

void Attachment(WebResponse& response, std::string_view name) {
  response.ContentType = std::string(kBinary);
  SetHeader(response, "Content-Disposition", Sprintf("attachment; filename=\"%s\"", name));
}

std::string Decode(std::string_view s) {
  std::string plus(s);
  // Must come before the percent-decoding: the other way round, a real plus sent as "%2B" would
  // become a blank too.
  std::replace(plus.begin(), plus.end(), '+', ' ');
  return PercentDecode(plus);
}

// True only when the whole text is one number that fits T. from_chars stops at the first foreign
// character, so the end check is what refuses "12x"; a leading blank or '+' fails, and so does an
// overflow.
template <class T>
bool ParseWhole(std::string_view text, T& value, int base = 10) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
  return ec == std::errc() && ptr == end;
}

int IntValue(std::string_view query, std::string_view key) {
  int value = 0;
  return ParseWhole(QueryValue(query, key), value) ? value : 0;
}

// Holds the request for `duration` of the clock, or until the client goes away or the
// server stops; `tick` runs about every 10 ms and once at the end.
void Hold(const Clock& clock, const ClientRequest& request, std::chrono::nanoseconds duration,
          const std::function<void()>& tick) {
  clock.SleepUntil(clock.Mono() + duration, [&](Duration left) {
    if (tick) tick();
    if (request.ClientGone && request.ClientGone()) return true;
    std::this_thread::sleep_for(std::min<Duration>(left, std::chrono::milliseconds(10)));
    return false;
  });
  // The last slice of sleep may have passed since the previous tick, so this one catches what
  // happened in it before the caller stops recording.
  if (tick) tick();
}

// Goes character by character over the input, so the '&' of an entity just written is not escaped
// again.
std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void Index(const ClientRequest&, WebResponse& response) {
  struct Entry {
    std::string_view name;
    size_t count;
    std::string href;
  };
  std::vector<Entry> entries;
  for (const Profile& p : Profiles()) {
    // Runs the collector only to count its records. The link is relative to the index page, so
    // "heap?debug=1" leads to "/debug/pprof/heap?debug=1".
    entries.push_back({p.name, p.collect(1).size(), std::string(p.name) + "?debug=1"});
  }
  for (std::string_view fixed : {"cmdline", "profile", "trace"}) entries.push_back({fixed, 0, std::string(fixed)});
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

  std::string page =
      "<html>\n<head>\n<title>/debug/pprof/</title>\n"
      "<style>\n.profile-name{\n\tdisplay:inline-block;\n\twidth:6rem;\n}\n</style>\n"
      "</head>\n<body>\n/debug/pprof/\n<br>\n"
      "<p>Add debug=1 to a profile's address for its text form; without it the profile comes as a file.</p>\n"
      "Profiles of this process:\n<table>\n<thead><td>Count</td><td>Profile</td></thead>\n";
  for (const Entry& e : entries) {
    page += Sprintf("<tr><td>%d</td><td><a href='%s'>%s</a></td></tr>\n", e.count, Escape(e.href), Escape(e.name));
  }
  page += Sprintf("</table>\n<a href=\"%s?debug=2\">all tasks in full detail</a>\n<br>\n", kTaskStacks);
  page += "<p>\nProfile Descriptions:\n<ul>\n";
  for (const Entry& e : entries) {
    std::string_view text;
    for (const auto& [name, description] : kDescriptions) {
      if (name == e.name) text = description;
    }
    page += Sprintf("<li><div class=profile-name>%s: </div> %s</li>\n", Escape(e.name), Escape(text));
  }
  page += "</ul>\n</p>\n</body>\n</html>\n";
  response.ContentType = "text/html; charset=utf-8";
  response.Body = std::move(page);
}

void Cmdline(const ClientRequest&, WebResponse& response) {
  SetHeader(response, "X-Content-Type-Options", "nosniff");
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Every argument ends in a NUL; joined, the last one has none.
  if (!args.empty() && args.back() == '\0') args.pop_back();
  response.ContentType = std::string(kText);
  response.Body = std::move(args);
}

// Reaching the time-out already counts: with a time-out of 30 s the default 30 s profile is
// refused, because its body is only ready once the whole duration has passed.
bool ExceedsWriteTimeout(const PprofOptions& options, std::chrono::nanoseconds duration) {
  return options.write_timeout.count() != 0 && duration >= options.write_timeout;
}

void CpuProfileHandler(const PprofOptions& options, const ClientRequest& request, WebResponse& response) {
  SetHeader(response, "X-Content-Type-Options", "nosniff");
  const auto duration = ProfileDuration(request.Query);
  if (ExceedsWriteTimeout(options, duration)) {
    return ServeError(response, 400, "profile duration exceeds server's WriteTimeout");
  }
  Attachment(response, "profile");
  auto profile = CpuProfile::Start(*options.clock);
  if (!profile) {
    return ServeError(response, 500, Sprintf("Could not enable CPU profiling: %s", profile.error().Message()));
  }
  // Also returns early when the client has gone; Stop must still run then, as it frees the sampler
  // for the next profile.
  Hold(*options.clock, request, duration, nullptr);
  Result<std::string> written = profile->Stop();
  if (!written) return ServeError(response, 500, Sprintf("Could not write the CPU profile: %s", written.error().Message()));
  response.Body = std::move(*written);
}

void TraceHandler(const PprofOptions& options, const ClientRequest& request, WebResponse& response) {
  SetHeader(response, "X-Content-Type-Options", "nosniff");
  const auto duration = TraceDuration(request.Query);
  if (ExceedsWriteTimeout(options, duration)) {
    return ServeError(response, 400, "profile duration exceeds server's WriteTimeout");
  }
  Attachment(response, "trace");
  auto trace = Trace::Start();
  if (!trace) return ServeError(response, 500, Sprintf("Could not enable tracing: %s", trace.error().Message()));
  // The CPU profile is filled by a signal handler, but the trace is fed from here: Hold calls Poll
  // while it waits and once more right before Stop.
  Hold(*options.clock, request, duration, [&] { trace->Poll(); });
  response.Body = trace->Stop();
}

void SymbolHandler(const ClientRequest& request, WebResponse& response) {
  SetHeader(response, "X-Content-Type-Options", "nosniff");
  response.ContentType = std::string(kText);
  // The query goes in undecoded, since '+' separates the addresses and Decode would turn it into a
  // blank.
  response.Body = LookupSymbols(request.Method == "POST" ? std::string_view(request.Body) : request.Query);
}

void NamedProfile(const PprofOptions& options, std::string_view name, const ClientRequest& request,
                  WebResponse& response) {
  SetHeader(response, "X-Content-Type-Options", "nosniff");
  // Past the null check, name equals a table entry, so only those fixed names reach the file name
  // in Content-Disposition.
  const Profile* profile = Lookup(name);
  if (profile == nullptr) return ServeError(response, 404, "Unknown profile");
  // Has to precede the collect call below, so that the figures show the heap after the trim.
  if (name == "heap" && IntValue(request.Query, "gc") > 0) malloc_trim(0);
  const int debug = IntValue(request.Query, "debug");
  if (debug != 0) {
    response.ContentType = std::string(kText);
  } else {
    Attachment(response, name);
  }
  Result<std::string> written =
      Write(name, profile->collect(debug), debug, static_cast<uint64_t>(options.clock->UnixNano()));
  if (!written) return ServeError(response, 500, Sprintf("Could not write the profile: %s", written.error().Message()));
  response.Body = std::move(*written);
}

// An unsigned number in decimal, hex with "0x" or octal with a leading 0.
bool ParseAddress(std::string_view word, uint64_t& value) {
  // "0x1f" gives 31, "017" gives 15 and "17" gives 17. A bare "0x" is too short for this branch
  // and fails as octal at the 'x'; a lone "0" goes to the decimal case, as stripping its zero
  // would leave nothing to parse.
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) return ParseWhole(word.substr(2), value, 16);
  if (word.size() > 1 && word[0] == '0') return ParseWhole(word.substr(1), value, 8);
  return ParseWhole(word, value, 10);
}

}  // namespace

// The first pair whose decoded key matches wins: "debug=1&debug=2" gives "1". A key without '='
// gives the same "" as a missing one.
std::string QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (Decode(pair.substr(0, eq)) != key) continue;
    return eq == std::string_view::npos ? std::string() : Decode(pair.substr(eq + 1));
  }
  return "";
}

std::chrono::seconds ProfileDuration(std::string_view query) {
  int64_t seconds = 0;
  // A number too large for int64_t does not parse and gives 30 s as well; one that fits but
  // exceeds kLongest is cut to it, so 2000000000 becomes 1000000000.
  if (!ParseWhole(QueryValue(query, "seconds"), seconds) || seconds <= 0) return std::chrono::seconds(30);
  return std::min<std::chrono::seconds>(std::chrono::seconds(seconds), kLongest);
}

std::chrono::nanoseconds TraceDuration(std::string_view query) {
  const std::string text = QueryValue(query, "seconds");
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // NaN is not above 0 either.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !(seconds > 0)) {
    return std::chrono::seconds(1);
  }
  // Must precede the cast, because converting a double outside int64_t's range, infinity included,
  // is undefined. Below the limit the product stays under about 1e18, which fits; "0.5" becomes
  // 500000000 ns.
  if (seconds >= static_cast<double>(kLongest.count())) return kLongest;
  return std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
}

std::string LookupSymbols(std::string_view input) {
  // The 1 is fixed; it does not count the lines that follow.
  std::string out = "num_symbols: 1\n";
  while (true) {
    const size_t plus = input.find('+');
    const std::string_view word = input.substr(0, plus);
    uint64_t address = 0;
    // Words that do not parse, zero and addresses in no known function add no line and do not end
    // the loop.
    if (ParseAddress(word, address) && address != 0) {
      if (auto f = FunctionAt(static_cast<uintptr_t>(address))) out += Sprintf("%#x %s\n", address, f->name);
    }
    if (plus == std::string_view::npos) break;
    input.remove_prefix(plus + 1);
  }
  return out;
}

}  // namespace pprof

// The returned handler keeps its own copy of the options, but the clock in them is a pointer, so
// the clock must outlive the handler.
WebHandler PprofHandler(PprofOptions options) {
  return [options](const ClientRequest& request, WebResponse& response) {
    std::string_view name = request.Path;
    if (!name.starts_with(pprof::kPrefix)) return pprof::ServeError(response, 404, "Unknown profile");
    name.remove_prefix(pprof::kPrefix.size());
    if (name.empty()) return pprof::Index(request, response);
    if (name == "cmdline") return pprof::Cmdline(request, response);
    if (name == "profile") return pprof::CpuProfileHandler(options, request, response);
    if (name == "symbol") return pprof::SymbolHandler(request, response);
    if (name == "trace") return pprof::TraceHandler(options, request, response);
    // Reached by every name not matched exactly above, so "trace/" ends up here and gets the 404
    // answer.
    pprof::NamedProfile(options, name, request, response);
  };
}

}  // namespace brova
