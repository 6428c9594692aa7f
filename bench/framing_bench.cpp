// Packet and record framing over the in-memory pipe: frames and bytes per second for small
// and large bodies, with a reader on another thread.
#include <benchmark/benchmark.h>

#include <thread>

#include "agent/attended/framing.h"

namespace {

void runFraming(benchmark::State& state, bool records) {
  const size_t bodySize = size_t(state.range(0));
  base::Bytes body(bodySize, 0x42);
  auto [w, r] = base::Pipe(4 << 20);
  std::jthread reader([r = r, records] {
    for (;;) {
      if (records) {
        if (attended::readRecord(*r, attended::maxRecordLength).err) return;
      } else {
        if (attended::packet(*r, 8 << 20).err) return;
      }
    }
  });
  for (auto _ : state) {
    base::Error err =
        records ? attended::record(*w, 1, {body}) : attended::send(*w, {}, body, 8 << 20);
    if (err) state.SkipWithError(err.Message().c_str());
  }
  (void)w->Close();
  reader.join();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bodySize));
}

void BM_PacketFrames(benchmark::State& state) { runFraming(state, false); }
void BM_RecordFrames(benchmark::State& state) { runFraming(state, true); }

BENCHMARK(BM_PacketFrames)->Arg(100)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_RecordFrames)->Arg(100)->Arg(1 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
