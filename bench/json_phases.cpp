// The JSON reader's work in parts, on the document of the reader benchmark: cutting the tokens
// alone (the reader's token table, string bodies interned as the reader does), and building and
// releasing the same tree of values without any parsing (from a tree parsed beforehand).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <random>
#include <string>

#include "bux/data.h"
#include "bux/release_pool.h"
#include "bux/string_cache.h"
#include "json/reader.h"
#include "json/value.h"
#include "lexing/tokenizer.h"

namespace {

#include "json_document.inc"

// Returns true while the lexeme up to lastIndex can still be a string body, and false at the quote
// that ends it. A quote ends the body when an even number of backslashes stands before it: in a\"
// there is one, so the body goes on, while in a\\" there are two, which escape each other, so it
// ends.
bool matchQString(const char* lexeme, uint32_t lastIndex, const char*, uint32_t) {
    if (lexeme[lastIndex] != '"' || lastIndex == 0) return true;
    // The bound on lastIndex keeps the index from going below 0 when the lexeme is backslashes
    // right from its start.
    uint32_t backslashes = 0;
    while (backslashes < lastIndex && lexeme[lastIndex - 1 - backslashes] == '\\') ++backslashes;
    return backslashes % 2 == 1;
}

// In the three rows for a quoted string the last two numbers link up: the opening quote has 1, 2,
// the body 2, 4 and the closing quote 4, 1. BM_JsonTokens starts each pass in mode 1. The body's
// identifier, 6, is the one InternBodies tests for, so the two must change together.
const VAJTTokenRow kTokens[] = {
    {nullptr, "^[ \t]+$", nullptr, 0, 1, 1, 1, 0},
    {nullptr, "^[\r\n\f]+$", nullptr, 0, 2, 1, 1, 0},
    {":", nullptr, nullptr, 0, 3, 0, 1, 0},
    {"\"\"", nullptr, nullptr, 0, 16, 0, 1, 0},
    {"\"", nullptr, nullptr, 0, 4, 0, 1, 2},
    {nullptr, nullptr, matchQString, 0, 6, 0, 2, 4},
    {"\"", nullptr, nullptr, 0, 5, 0, 4, 1},
    {nullptr, "^[-+]?[0-9]+(\\.[0-9]*)?([eE][-+]?[0-9]*)?$", nullptr, 0, 7, 0, 1, 0},
    {"[", nullptr, nullptr, 0, 8, 0, 1, 0},
    {"]", nullptr, nullptr, 0, 9, 0, 1, 0},
    {"{", nullptr, nullptr, 0, 10, 0, 1, 0},
    {"}", nullptr, nullptr, 0, 11, 0, 1, 0},
    {",", nullptr, nullptr, 0, 12, 0, 1, 0},
    {"true", nullptr, nullptr, 0, 13, 2, 1, 0},
    {"false", nullptr, nullptr, 0, 14, 2, 1, 0},
    {"null", nullptr, nullptr, 0, 15, 2, 1, 0},
};

// Leaves *value untouched for identifiers other than 6. The context must be the string cache,
// since it is cast without a check.
uint32_t InternBodies(uint32_t identifier, char* text, void* context, BUXBObject** value) {
    if (identifier == 6) *value = static_cast<BUXCStringCache*>(context)->store(text);
    return kBUXStatusOK;
}

void BM_JsonTokens(benchmark::State& state) {
    const std::string& text = Document();
    BUXCAutoreleasePool* outer = BUXCAutoreleasePool::new_();
    // Made outside the loop, so bodies stored in one pass are still in the cache for the next.
    BUXCStringCache* cache = BUXCStringCache::cache();
    VAJCTokenizer* tokenizer = BUXFAutorelease(
        VAJCTokenizer::alloc()->initWithTokens_count(kTokens, sizeof(kTokens) / sizeof(kTokens[0])));
    tokenizer->setStops_forMatch("\"", matchQString);
    uint64_t tokens = 0;
    for (auto _ : state) {
        BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
        // The bytes are read in place, so no copy of the document is timed; the cast only
        // satisfies the parameter type.
        BUXCMemoryIO* memory = BUXCMemoryIO::alloc()->initWithBytesNoCopy_length(const_cast<char*>(text.data()),
                                                                                  text.size());
        tokenizer->setSource_withMode(memory, 1);
        for (;;) {
            BUXTRef<VAJCToken> token;
            // A status other than kBUXStatusOK ends the pass, whatever its cause.
            if (tokenizer->fetchOwnedToken_withFunction_context(&token, InternBodies, cache) != kBUXStatusOK) break;
            ++tokens;
            // A count of 1 means that nobody else holds the token, so it is handed back for reuse;
            // otherwise the reference lets go of it at the end of the scope.
            if (token->retainCount() == 1) tokenizer->recycleToken(token.detach());
        }
        // The tokenizer outlives the pass, so it is taken off the memory before that is released.
        tokenizer->setSource_withMode(nullptr, 1);
        memory->release();
        pool->release();
    }
    state.counters["tokens"] = double(tokens) / double(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    outer->release();
}
BENCHMARK(BM_JsonTokens)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Builds the tree bottom up by recursion, as deep as the document nests. The results are not
// released here, so the caller needs a pool in place. Every true, false and null in the tree is
// one of the three objects passed in.
YOXBValue* Build(const nlohmann::json& j, BUXCStringCache* cache, YOXBValue* yes, YOXBValue* no, YOXBValue* null) {
    switch (j.type()) {
    case nlohmann::json::value_t::object: {
        YOXCFrame* frame = YOXCFrame::frameWithCapacity(j.size());
        for (auto& [key, value] : j.items())
            frame->store_forLabel(Build(value, cache, yes, no, null), cache->store(key.c_str()));
        return frame;
    }
    case nlohmann::json::value_t::array: {
        YOXCArray* array = YOXCArray::arrayWithCapacity(j.size());
        for (auto& value : j) array->append(Build(value, cache, yes, no, null));
        return array;
    }
    case nlohmann::json::value_t::string:
        return YOXCString::stringWithValue(cache->store(j.get_ref<const std::string&>().c_str()));
    case nlohmann::json::value_t::boolean: return j.get<bool>() ? yes : no;
    // nlohmann parses 5 as unsigned and -5 as integer, so both kinds occur and share one
    // conversion.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
        return YOXCNumber::numberWithValue(BUXCNumber::numberWithSint(j.get<int64_t>()));
    case nlohmann::json::value_t::number_float:
        return YOXCNumber::numberWithValue(BUXCNumber::numberWithReal(j.get<double>()));
    default: return null;
    }
}

void BM_JsonTreeBuildAndRelease(benchmark::State& state) {
    const std::string& text = Document();
    // Parsed before the loop, so that no parsing is timed.
    nlohmann::json parsed = nlohmann::json::parse(text);
    BUXCAutoreleasePool* outer = BUXCAutoreleasePool::new_();
    BUXCStringCache* cache = BUXCStringCache::cache();
    // The shared values are made under the outer pool, because the pool of a single pass would
    // take them away before the next one.
    YOXBValue* yes = YOXCNumber::numberWithValue(BUXCNumber::numberWithBool(true));
    YOXBValue* no = YOXCNumber::numberWithValue(BUXCNumber::numberWithBool(false));
    YOXBValue* null = YOXCNull::null();
    for (auto _ : state) {
        BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
        benchmark::DoNotOptimize(Build(parsed, cache, yes, no, null));
        // Inside the timed part on purpose: releasing the tree is half of what is measured.
        pool->release();
    }
    // Counts the bytes of the text though none is read, so the rate can be set beside those of the
    // reader benchmarks.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    outer->release();
}
BENCHMARK(BM_JsonTreeBuildAndRelease)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
