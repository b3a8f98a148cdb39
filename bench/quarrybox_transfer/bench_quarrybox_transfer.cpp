// Reads spool records planted in a target's outbox, as the next export reads
// every entry there: a 2.2 MB record of 160,000 keys, an 8 MiB array of zeros,
// and for comparison a sound record of the same size as the first. Reports the
// time per read, the time per KiB, and the largest growth of the resident size
// while reading (VmHWM after resetting it) next to the record's own size.
//
// Goals: a few milliseconds per KiB at most, and growth within a small
// multiple of the record's size.

#include <malloc.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "../process_memory.hpp"
#include "transfer_records.hpp"

namespace {

using quarrybox::transfer::parse_spool;

std::string spool_around(const std::string& wire) {
  return R"({"version":1,"fingerprint":")" + std::string(64, 'f') + R"(","wire":)" + wire + "}";
}

std::string planted(int shape) {
  switch (shape) {
    case 0: {  // 160,000 keys, 2.2 MB
      std::string keys = "{";
      for (int i = 0; i < 160'000; ++i) {
        const std::string n = std::to_string(i);
        keys += "\"key" + std::string(6 - n.size(), '0') + n + "\":0,";
      }
      keys.back() = '}';
      return spool_around(keys);
    }
    case 1: {  // an 8 MiB array of zeros
      std::string zeros = "[";
      while (zeros.size() < 8u * 1024 * 1024) zeros += "0,";
      zeros.back() = ']';
      return zeros;
    }
    default:  // a sound record of 2.2 MB
      return spool_around(R"({"version":1,"target_id":"0b7c3f1e-5a2d-4c1b-8e9f-1a2b3c4d5e6f",)"
                          R"("deposit_id":"9d8c7b6a-5f4e-4d3c-ab2a-0f1e2d3c4b5a","ciphertext":")" +
                          std::string(2'200'000, 'A') + R"(","auth":")" + std::string(64, 'a') +
                          R"("})");
  }
}

void BM_PlantedSpoolRecord(benchmark::State& state) {
  const std::string text = planted(static_cast<int>(state.range(0)));
  // What building the text freed goes back first, so that the growth below is
  // the reader's own.
  ::malloc_trim(0);
  if (!velmora::bench::reset_peak()) state.SkipWithError("cannot reset VmHWM");
  const std::uint64_t before = velmora::bench::vm_kib("VmRSS").value_or(0);
  bool sound = false;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto spool = parse_spool(text);
    sound = spool.ok();
    benchmark::DoNotOptimize(spool);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double kib = static_cast<double>(text.size()) / 1024.0;
  state.counters["record_kib"] = kib;
  state.counters["peak_growth_kib"] =
      static_cast<double>(velmora::bench::vm_kib("VmHWM").value_or(before) - before);
  state.counters["read"] = sound ? 1 : 0;
  state.counters["us_per_kib"] = seconds * 1e6 / static_cast<double>(state.iterations()) / kib;
}
BENCHMARK(BM_PlantedSpoolRecord)->ArgName("shape")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
