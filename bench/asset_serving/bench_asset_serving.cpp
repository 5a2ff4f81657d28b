// The scheme handler's cost for the largest asset of the real table, against a bare
// Brotli decode of the same stream with the same starting buffer. Both run in this one
// process, interleaved by Google Benchmark's repetitions, so machine noise hits both.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/assets/assets.hpp"
#include "core/assets/brotli_codec.hpp"
#include "core/assets/resolver.hpp"
#include "core/context/generated.hpp"

namespace corvane {
namespace {

constexpr std::string_view kPageOrigin = "corvane://localhost";

struct LargestAsset {
  AssetEntry entry{};
  std::size_t decoded_size = 0;
};

// Largest by served (decompressed) size: that is the one the handler spends most on.
LargestAsset find_largest_asset() {
  LargestAsset largest;
  for (const AssetEntry& entry : generated::asset_entries()) {
    const auto bytes = brotli_decompress({entry.data, entry.size}, entry.size);
    if (bytes && bytes->size() > largest.decoded_size) largest = {entry, bytes->size()};
  }
  return largest;
}

const LargestAsset& largest_asset() {
  static const LargestAsset asset = find_largest_asset();
  return asset;
}

void BM_BareBrotliDecode(benchmark::State& state) {
  const AssetEntry& entry = largest_asset().entry;
  for (auto _ : state) {
    auto bytes = brotli_decompress({entry.data, entry.size}, entry.size);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * largest_asset().decoded_size));
  state.SetLabel(std::string(entry.key));
}

void BM_ResolveRequest(benchmark::State& state) {
  const AssetEntry& entry = largest_asset().entry;
  const AssetTable table(generated::asset_entries());
  const std::string address = std::string(kPageOrigin) + std::string(entry.key);
  for (auto _ : state) {
    auto response = resolve_request(address, kPageOrigin, table);
    benchmark::DoNotOptimize(response);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * largest_asset().decoded_size));
  state.SetLabel(std::string(entry.key));
}

BENCHMARK(BM_BareBrotliDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResolveRequest)->Unit(benchmark::kMicrosecond);

// Ratio of the two benchmarks' per-run times, paired by repetition index (with random
// interleaving the pairs ran close together). CPU time is the main figure: on a shared
// machine the wall-clock time of a run also counts the time other processes held the core.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      if (name.starts_with("BM_BareBrotliDecode")) bare_.push_back(run);
      if (name.starts_with("BM_ResolveRequest")) resolved_.push_back(run);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nasset %s: %zu bytes served\n", std::string(largest_asset().entry.key).c_str(),
                largest_asset().decoded_size);
    print_ratio("cpu time ", [](const Run& r) { return r.GetAdjustedCPUTime(); });
    print_ratio("wall time", [](const Run& r) { return r.GetAdjustedRealTime(); });
  }

 private:
  template <typename Measure>
  void print_ratio(const char* label, Measure measure) const {
    const std::size_t pairs = std::min(bare_.size(), resolved_.size());
    if (pairs == 0) return;
    std::vector<double> ratios;
    std::vector<double> bare;
    for (std::size_t i = 0; i < pairs; ++i) {
      ratios.push_back(measure(resolved_[i]) / measure(bare_[i]));
      bare.push_back(measure(bare_[i]));
    }
    std::sort(ratios.begin(), ratios.end());
    std::sort(bare.begin(), bare.end());
    const double bare_median = median(bare);
    std::printf(
        "%s resolve_request / brotli_decompress: median %.3fx, min %.3fx, max %.3fx over %zu paired runs "
        "(goal <= 1.2x); noise: bare decode runs spread %.1f%% (max-min over median)\n",
        label, median(ratios), ratios.front(), ratios.back(), pairs, (bare.back() - bare.front()) / bare_median * 100);
  }

  static double median(const std::vector<double>& sorted) {
    const std::size_t n = sorted.size();
    return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }

  std::vector<Run> bare_;
  std::vector<Run> resolved_;
};

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  // Defaults that make the ratio meaningful: many short repetitions, interleaved in a
  // random order so that a burst of load on the machine does not fall on one side only.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=20";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string min_time = "--benchmark_min_time=0.2";
  const auto given = [&](std::string_view flag) {
    return std::any_of(argv + 1, argv + argc, [&](const char* a) { return std::string_view(a).starts_with(flag); });
  };
  if (!given("--benchmark_repetitions")) args.insert(args.begin() + 1, repetitions.data());
  if (!given("--benchmark_enable_random_interleaving")) args.insert(args.begin() + 1, interleave.data());
  if (!given("--benchmark_min_time")) args.insert(args.begin() + 1, min_time.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  argc = count;
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (corvane::largest_asset().decoded_size == 0) {
    std::fprintf(stderr, "the asset table holds no decodable asset\n");
    return 1;
  }
  corvane::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
