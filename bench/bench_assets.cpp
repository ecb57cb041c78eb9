// Per-request cost of serving the main module: lookup + brotli decompression, against the
// pass-through baseline (lookup + copying the stored stream, as sent to brotli-capable browsers).
#include "host/host_asset_table.h"

#include <benchmark/benchmark.h>

#include <string>

using corvel::host::AssetEntry;
using corvel::host::AssetTable;

namespace {

std::string mainModulePath() {
    // The largest script is the one every start needs.
    std::string best;
    std::uint32_t size = 0;
    for (const AssetEntry &e : AssetTable::packaged().entries())
        if (e.path.ends_with(".js") && AssetTable::packaged().rawSize(e) > size) {
            size = AssetTable::packaged().rawSize(e);
            best = std::string(e.path);
        }
    return "/" + best;
}

void BM_ResolveAndDecompress(benchmark::State &state) {
    const AssetTable &table = AssetTable::packaged();
    const std::string path = mainModulePath();
    for (auto _ : state) {
        QByteArray body = table.read(table.resolve(path));
        benchmark::DoNotOptimize(body.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * table.rawSize(table.resolve(path)));
}

void BM_ResolveAndPassThrough(benchmark::State &state) {
    const AssetTable &table = AssetTable::packaged();
    const std::string path = mainModulePath();
    for (auto _ : state) {
        QByteArray body = table.compressed(table.resolve(path)).toByteArray();
        benchmark::DoNotOptimize(body.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * table.rawSize(table.resolve(path)));
}

void BM_ResolveFallback(benchmark::State &state) {
    const AssetTable &table = AssetTable::packaged();
    for (auto _ : state) benchmark::DoNotOptimize(&table.resolve("/server/123/general/deep/route"));
}

} // namespace

BENCHMARK(BM_ResolveAndPassThrough);
BENCHMARK(BM_ResolveAndDecompress);
BENCHMARK(BM_ResolveFallback);
BENCHMARK_MAIN();
