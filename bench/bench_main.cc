// The benchmarks' main: the benchmarks, or the child entry its command line names
// (testing/child_process.h), for benchmarks that need servers in processes of their own.
#include <benchmark/benchmark.h>

#include "testing/child_process.h"

int main(int argc, char** argv) {
  if (std::optional<int> status = testutil::RunChildIfAsked(argc, argv)) return *status;
  ::benchmark::Initialize(&argc, argv);
  if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ::benchmark::RunSpecifiedBenchmarks();
  ::benchmark::Shutdown();
  return 0;
}
