// Routing one request through the process's handler table, as the server does
// for every request: once its head is read it is routed (the platform
// multiplexer picks the mounted table, the table picks the handler by exact
// path or by the longest "/" prefix, and the route carries that handler's
// traits), and then it is served by those picks. Nothing touches a
// socket; from 1, 2, 4 and 8 threads at once, so a lock on the path shows as
// time growing with the threads. Also the table's lookup alone, exact and by
// prefix, with the heap allocations per lookup (the process's heap counters).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "net/http/go_mux.h"
#include "net/http/response_recorder.h"
#include "net/http/server.h"
#include "serving_bench_main.h"

namespace ephgate::plugin {
// The process's heap counters (plugin/heap_counters.cpp).
bool HeapCountsAvailable();
void HeapCounts(int64_t& allocs, int64_t& frees);
}  // namespace ephgate::plugin

namespace {

using namespace ephgate;
using namespace ephgate::net;

// The service's table: a few dozen exact paths and prefixes like the plugins
// register, the two benched paths among them.
GoHttpServeMux& table() {
  static GoHttpServeMux* const m = [] {
    CheckDefaultHttpServeMux();
    auto t = DefaultHttpHandleMap();
    auto noop = NonBlockingHandler([](ResponseWriter&, Request&) {});
    for (int i = 0; i < 24; ++i) {
      t->RegisterHandler("/plug" + std::to_string(i) + "/status", noop);
      t->RegisterHandler("/plug" + std::to_string(i) + "/", noop);
    }
    t->RegisterHandler("/eph/get", noop);
    t->RegisterHandler("/eph/got", noop);
    t->RegisterHandler("/files/", noop);
    // A miss on a fresh key promotes; settle the table as a running service has it.
    for (int i = 0; i < 200; ++i) (void)t->match("/eph/get");
    return t.get();
  }();
  return *m;
}

int64_t allocs() {
  int64_t a = 0, f = 0;
  plugin::HeapCounts(a, f);
  return a;
}

void lookup(benchmark::State& st, const std::string& path) {
  GoHttpServeMux& t = table();
  const int64_t a0 = allocs();
  for (auto _ : st) {
    HandlerPtr h = t.match(path);
    benchmark::DoNotOptimize(h);
  }
  // The counts are the whole process's: with several threads, all of theirs.
  if (st.thread_index() == 0 && plugin::HeapCountsAvailable()) {
    st.counters["allocs/op"] = double(allocs() - a0) / double(st.iterations() * st.threads());
  }
}

void BM_MatchExact(benchmark::State& st) { lookup(st, "/eph/get"); }
BENCHMARK(BM_MatchExact)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void BM_MatchPrefix(benchmark::State& st) { lookup(st, "/files/some/file.txt"); }
BENCHMARK(BM_MatchPrefix)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// The server's routing of one request (the traits it reads from the route)
// and its serving through the platform multiplexer; the path alternates
// between two, as the requests of a connection may.
void BM_RouteRequest(benchmark::State& st) {
  (void)table();
  auto req = NewRequest("GET", "/eph/get");
  Request& r = *req;
  ResponseRecorder rec;
  ServeMux& mux = DefaultServeMux();
  bool flip = false;
  for (auto _ : st) {
    flip = !flip;
    r.URL.Path.assign(flip ? "/eph/got" : "/eph/get");
    RouteRequest(mux, r);
    const Route& route = r.Routed();
    benchmark::DoNotOptimize(route.StreamsBody());
    benchmark::DoNotOptimize(route.NonBlocking());
    benchmark::DoNotOptimize(route.Reserved());
    mux.ServeHTTP(rec, r);
  }
}
BENCHMARK(BM_RouteRequest)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return RunServingBenchmarks(argc, argv); }
