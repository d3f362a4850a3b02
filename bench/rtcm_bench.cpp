// A stream of ephemeris frames of the six standard messages (1019, 1020,
// 1042, 1044, 1045, 1046) through the frame assembler with its CRC check,
// the decoder and the ephemeris time, as the collector runs them: throughput
// in bytes of stream per second on one core.
#include <benchmark/benchmark.h>

#include "../tests/gnss/rtcm_test_encoder.h"
#include "gnss/rtcm3_frame.h"
#include "gnss/rtcm_eph.h"

using namespace ephgate;
using namespace ephgate::gnss;

namespace {

// About 100 satellites' worth of frames, each message type in turn.
Bytes makeStream() {
  using namespace gnsstest;
  const Layout layouts[] = {Layout1019(), Layout1020(), Layout1042(), Layout1044(), Layout1045(), Layout1046()};
  Bytes stream;
  for (uint32_t i = 0; i < 120; i++) {
    const Layout& l = layouts[i % 6];
    auto raw = RawValues(l, Fill::Random, i + 1);
    SetRaw(l, raw, "Satid", 1 + i % 27);
    Bytes f = MakeFrame(Encode(l, raw));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  return stream;
}

struct Pipeline {
  std::shared_ptr<Rtcm3RawBuf> rb = NewRtcm32RawBuf("bench");
  int64_t frames = 0;
  int64_t decoded = 0;
  Pipeline() {
    rb->NewBufOnReset = true;
    rb->OnRtcmBuf = [this](const SharedBytes& frame) {
      frames++;
      auto [e, n] = DecodeRtcmEph(frame, 24);
      if (e && n > 0) {
        e->DecodeEphTime();
        decoded++;
        benchmark::DoNotOptimize(e->Time);
      }
    };
  }
};

// One InputBuf call per byte, as the collector feeds the assembler.
void BM_EphStreamPerByte(benchmark::State& state) {
  Bytes stream = makeStream();
  Pipeline p;
  for (auto _ : state) {
    for (uint8_t b : stream) p.rb->InputBuf(b);
  }
  if (p.decoded != p.frames) state.SkipWithError("a frame failed to decode");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
  state.counters["frames/s"] = benchmark::Counter(double(p.frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EphStreamPerByte);

// The same stream handed over in blocks of 1024 bytes (InputBlockBuf).
void BM_EphStreamBlocks(benchmark::State& state) {
  Bytes stream = makeStream();
  Pipeline p;
  for (auto _ : state) {
    for (size_t i = 0; i < stream.size(); i += 1024) {
      size_t n = std::min<size_t>(1024, stream.size() - i);
      p.rb->InputBlockBuf(std::span<const uint8_t>(stream.data() + i, n));
    }
  }
  if (p.decoded != p.frames) state.SkipWithError("a frame failed to decode");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
  state.counters["frames/s"] = benchmark::Counter(double(p.frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EphStreamBlocks);

// The assembler and CRC alone.
void BM_FramesOnly(benchmark::State& state) {
  Bytes stream = makeStream();
  auto rb = NewRtcm32RawBuf("bench");
  rb->NewBufOnReset = true;
  int64_t frames = 0;
  rb->OnRtcmBuf = [&](const SharedBytes&) { frames++; };
  for (auto _ : state) {
    for (uint8_t b : stream) rb->InputBuf(b);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
  benchmark::DoNotOptimize(frames);
}
BENCHMARK(BM_FramesOnly);

}  // namespace

BENCHMARK_MAIN();
