// Counting one message's traffic from 8 threads at once; the program sum and the program
// streamed with a fresh seed trailer, of a 64 MiB file.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "service/net/traffic.h"
#include "utils/program_file.h"

namespace {

void BM_NoteNet(benchmark::State& state) {
  static service::net::Traffic traffic;
  const std::string types[] = {"TX", "SIGNED", "ORGANIZED", "DDSIG"};
  const std::string msg =
      R"({"type":")" + types[state.thread_index() % 4] + R"(","data":{"height":1234}})";
  const brova::ByteView v(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  for (auto _ : state) traffic.noteNet(state.thread_index() % 2 == 0, v, msg.size());
}
BENCHMARK(BM_NoteNet)->Threads(8)->UseRealTime();

// A 64 MiB program in a temporary folder, with an old trailer; removed with the fixture.
class Program {
 public:
  Program() {
    std::string tmpl = "/tmp/vimo-bench-prog-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    path_ = dir_ + "/vimo";
    std::ofstream out(path_, std::ios::binary);
    const std::string chunk(1 << 20, 'p');
    for (int i = 0; i < 64; ++i) out << chunk;
    out << std::string("198.18.0.7\n") << std::string("\0\0\0\x0b", 4)
        << std::string(utils::kSeedMagic);
  }
  ~Program() {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

void BM_ProgSum(benchmark::State& state) {
  Program p;
  for (auto _ : state) benchmark::DoNotOptimize(utils::ProgSum(p.path()));
  state.SetBytesProcessed(int64_t(state.iterations()) * (64 << 20));
}
BENCHMARK(BM_ProgSum)->Name("BM_ProgSum/64MiB")->Unit(benchmark::kMillisecond);

void BM_ProgWithSeeds(benchmark::State& state) {
  Program p;
  const std::string seeds = "198.18.0.7\n198.18.0.8\n";
  std::ofstream null("/dev/null", std::ios::binary);
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    brova::Result<std::unique_ptr<utils::ProgReader>> r = utils::ProgWithSeeds(p.path(), seeds);
    if (!r) {
      state.SkipWithError("no program");
      break;
    }
    for (;;) {
      brova::Result<size_t> n = (*r)->Read(buf);
      if (!n || *n == 0) break;
      null.write(buf.data(), std::streamsize(*n));
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * (64 << 20));
}
BENCHMARK(BM_ProgWithSeeds)->Name("BM_ProgWithSeeds/64MiB")->Unit(benchmark::kMillisecond);

}  // namespace
