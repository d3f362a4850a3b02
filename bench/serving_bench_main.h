#pragma once
// The entry point of a Google Benchmark program that serves on sockets:
// SIGPIPE is ignored before any thread starts, as in the service, so that
// a write to a peer gone fails with EPIPE instead of ending the program.
#include <csignal>

#include <benchmark/benchmark.h>

inline int RunServingBenchmarks(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
