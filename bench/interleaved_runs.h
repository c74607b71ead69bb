// Runs the registered benchmarks five times each, interleaved at random with the others, and
// reports the aggregates only: on a shared machine the load changes within a run, and one pass
// of each case would compare a case at one load with its reference at another. Flags given on
// the command line come later and win.
#pragma once

#include <benchmark/benchmark.h>

#include <vector>

namespace qel::bench {

// False when the command line holds a flag that the library does not know.
inline bool run_interleaved(int argc, char** argv, benchmark::BenchmarkReporter& reporter) {
  std::vector<char*> args{argv[0]};
  char repetitions[] = "--benchmark_repetitions=5";
  char interleaving[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  for (char* flag : {repetitions, interleaving, aggregates}) args.push_back(flag);
  args.insert(args.end(), argv + 1, argv + argc);
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&argc, args.data());
  if (benchmark::ReportUnrecognizedArguments(argc, args.data())) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return true;
}

}  // namespace qel::bench
