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

const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "iota",
                              "kappa", "lambda", "mu", "nu", "xi", "omicron", "pi", "rho", "sigma", "tau",
                              "upsilon", "phi", "chi", "psi", "omega", "name", "value", "id", "items", "count",
                              "price", "enabled", "tags", "children", "parent", "created", "label"};

class Generator {
public:
    explicit Generator(uint32_t seed) : iRng(seed) {}

    std::string document(size_t size) {
        std::string text = "{";
        for (uint32_t i = 0; text.size() < size; ++i) {
            if (i) text += ", ";
            text += "\"record" + std::to_string(i) + "\": ";
            object(&text, 0);
        }
        text += "}\n";
        return text;
    }

private:
    uint32_t pick(uint32_t n) { return uint32_t(iRng() % n); }
    const char* word() { return kWords[pick(sizeof(kWords) / sizeof(kWords[0]))]; }

    void string(std::string* out) {
        *out += '"';
        uint32_t words = 1 + pick(6);
        for (uint32_t w = 0; w < words; ++w) {
            if (w) *out += ' ';
            *out += word();
        }
        switch (pick(12)) {
        case 0: *out += "\\n"; break;
        case 1: *out += " \\\"quoted\\\""; break;
        case 2: *out += "\\\\path"; break;
        default: break;
        }
        *out += '"';
    }

    void value(std::string* out, uint32_t depth) {
        uint32_t kind = pick(depth < 5 ? 10 : 7);
        switch (kind) {
        case 0: case 1: *out += std::to_string(int64_t(iRng() % 2000000) - 1000000); break;
        case 2: *out += std::to_string(pick(100000)) + "." + std::to_string(pick(1000)); break;
        case 3: case 4: string(out); break;
        case 5: *out += pick(2) ? "true" : "false"; break;
        case 6: *out += "null"; break;
        case 7: case 8: object(out, depth + 1); break;
        default: array(out, depth + 1); break;
        }
    }

    void object(std::string* out, uint32_t depth) {
        *out += '{';
        uint32_t n = 2 + pick(7);
        for (uint32_t i = 0; i < n; ++i) {
            if (i) *out += ", ";
            *out += '"';
            *out += word();
            *out += std::to_string(i);
            *out += "\": ";
            value(out, depth);
        }
        *out += '}';
    }

    void array(std::string* out, uint32_t depth) {
        *out += '[';
        uint32_t n = pick(9);
        for (uint32_t i = 0; i < n; ++i) {
            if (i) *out += ", ";
            value(out, depth);
        }
        *out += ']';
    }

    std::mt19937 iRng;
};

const std::string& Document() {
    static const std::string text = Generator(2024).document(10 * 1024 * 1024);
    return text;
}

void BM_QuorReader(benchmark::State& state) {
    const std::string& text = Document();
    BUXCAutoreleasePool* outer = BUXCAutoreleasePool::new_();
    BUXCData* data = BUXCData::dataWithBytes_length(text.data(), text.size());
    YOXCReader* reader = YOXCReader::reader();
    {
        // One untimed read first, so that both readers are timed with a warm heap.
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
BENCHMARK(BM_QuorReader)->Unit(benchmark::kMillisecond)->MinTime(2.0);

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
