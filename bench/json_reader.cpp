// Reader throughput of the JSON kit against nlohmann::json on the same generated document of
// about 10 MB: nested objects and arrays of integers, reals, strings (some with escapes),
// booleans and nulls. Both parse the whole text into a tree in memory.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <random>
#include <string>

#include "bux/data.h"
#include "bux/release_pool.h"
#include "json/reader.h"

namespace {

#include "json_document.inc"

// Times reads of the document, after one untimed read so that every reader is timed with a
// warm heap; `direct` false leaves the whole read to the token and rule tables.
void timeReads(benchmark::State& state, bool direct) {
    const std::string& text = Document();
    BUXCAutoreleasePool* outer = BUXCAutoreleasePool::new_();
    BUXCData* data = BUXCData::dataWithBytes_length(text.data(), text.size());
    YOXCReader* reader = YOXCReader::reader();
    reader->setReadsDirectly(direct);
    {
        BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
        reader->readFromData(data);
        pool->release();
    }
    for (auto _ : state) {
        BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
        YOXCFrame* frame = reader->readFromData(data);
        if (!frame) state.SkipWithError("the document did not read");
        benchmark::DoNotOptimize(frame);
        pool->release();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    outer->release();
}

void BM_QuorReader(benchmark::State& state) { timeReads(state, true); }
BENCHMARK(BM_QuorReader)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same read through the token and rule tables alone, as for a document the direct reader
// leaves to them.
void BM_QuorReaderThroughTables(benchmark::State& state) { timeReads(state, false); }
BENCHMARK(BM_QuorReaderThroughTables)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_NlohmannParse(benchmark::State& state) {
    const std::string& text = Document();
    benchmark::DoNotOptimize(nlohmann::json::parse(text));
    for (auto _ : state) {
        nlohmann::json document = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
