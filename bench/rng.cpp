// Uniforms per second of every random-number method, drawn through the
// stream as the bootstrap draws them (one call per uniform, and buffered).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "frame/module_entry.h"
#include "host/host_api.h"
#include "qum/runtime.h"
#include "rng/rng_stream.h"

namespace {

// Each benchmark calls this before it builds a Stream; the static's initialiser runs once per
// process, so later calls cost nothing.
void connect() {
  static bool done = [] {
    qum::Runtime::instance().log().set_stream(nullptr);
    mcn_main(qum::Runtime::instance().vector(), nullptr);
    return true;
  }();
  (void)done;
}

// The benchmarks take an index into this table as their argument, so the DenseRange bounds below
// must change with it: 19 names, indices 0 to 18.
const char *const kMethods[] = {"XOR64",   "RANUNI", "RDRAND", "XOR128", "XOR1024", "XOR4096", "XORGENS",
                                "SUBKEY32", "SUBKEY64", "PCG32I", "PCG64I", "MH3",    "MTHYBRID", "MT1998",
                                "MT32",    "MT64",   "FRY4X64", "FRY2X64", "FRY2X32"};

// The record and its generator state share one aligned block inside the object. s, method and
// state point into that block, so a copied Stream would still refer to the original's bytes.
struct Stream {
  alignas(16) uint8_t bytes[RNG_STREAM_BLOCK_BYTES] = {};
  RngStream *s = reinterpret_cast<RngStream *>(bytes);
  explicit Stream(const char *method) {
    s->method = &s->descriptor;
    s->state = bytes + RNG_STREAM_RECORD_BYTES;
    s->draw_count = 1;
    s->seed = 12345;
    s->key = 7;
    s->requested_name = method;
    stream_init(s);
  }
};

void BM_Uniform(benchmark::State &state) {
  connect();
  const char *method = kMethods[state.range(0)];
  Stream st(method);
  state.SetLabel(st.s->descriptor.short_name);
  double sum = 0;
  for (auto _ : state) sum += stream_draw_uniform(st.s);
  // Keeps the sum observable, so that the compiler cannot discard the draws.
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Uniform)->DenseRange(0, 18);

// A bootstrap replicate: one call fills the buffer.
void BM_Buffered(benchmark::State &state) {
  connect();
  Stream st(kMethods[state.range(0)]);
  state.SetLabel(st.s->descriptor.short_name);
  std::vector<double> buffer(4096);
  // Replaces the single draw set by the constructor; the count must not exceed the buffer's size.
  st.s->draw_buffer = buffer.data();
  st.s->draw_count = buffer.size();
  for (auto _ : state) {
    stream_draw_uniform(st.s);
    benchmark::DoNotOptimize(buffer.data());
  }
  // One iteration counts as 4096 uniforms, which keeps the rate comparable with BM_Uniform's.
  state.SetItemsProcessed(state.iterations() * (int64_t)buffer.size());
}
BENCHMARK(BM_Buffered)->DenseRange(0, 18);

}  // namespace

BENCHMARK_MAIN();
