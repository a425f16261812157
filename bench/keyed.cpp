// Keyed containers against std::unordered_map<std::string, ...> doing the same work: the typed
// dictionary storing and fetching unsigned values, and the object map storing and fetching objects,
// under string keys made once before the loop (so both sides start from ready keys; a string object
// caches its hash, a std::string is hashed on every lookup). The object table against
// std::unordered_map<uint64_t, ...> under sparse 64-bit keys.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "bux/dictionary.h"
#include "bux/object_map.h"
#include "bux/object_table.h"
#include "bux/release_pool.h"
#include "bux/string.h"

namespace {

// The same n keys in three forms, with index i meaning the same text in each. Because probes are
// other objects than the stored keys, a lookup cannot succeed by comparing addresses alone and has
// to find an equal text.
struct Keys {
    std::vector<std::string> texts;
    std::vector<BUXCString*> strings;       // the keys stored
    std::vector<BUXCString*> probes;        // equal keys, other objects, for lookups

    explicit Keys(size_t n) {
        char text[32];
        for (size_t i = 0; i < n; ++i) {
            // The factor spreads the numbers while keeping them distinct: 0, 7919, 15838 and so
            // on. At the largest size used here, 65536, the last is 518971665, so the text takes
            // 21 characters and its terminator, within the 32 of the buffer.
            snprintf(text, sizeof text, "setting.key-%zu", i * 7919);
            texts.emplace_back(text);
            strings.push_back(BUXCString::alloc()->initWithChars(text));
            probes.push_back(BUXCString::alloc()->initWithChars(text));
        }
    }
    // Gives back the one reference held on each string. The benchmarks declare their Keys first
    // and release their container by hand before returning, so the strings outlive the container.
    ~Keys() {
        for (BUXCString* s : strings) s->release();
        for (BUXCString* s : probes) s->release();
    }
};

// Times a clear followed by n stores into a dictionary whose capacity was requested up front.
void BM_DictionaryStore(benchmark::State& state) {
    Keys keys(state.range(0));
    BUXCDictionary* d = BUXCDictionary::alloc()->initWithCapacity(keys.strings.size());
    for (auto _ : state) {
        // Without the clear, passes after the first would overwrite existing entries instead of
        // adding them.
        d->clear();
        for (size_t i = 0; i < keys.strings.size(); ++i) d->storeUint_forKey(i, keys.strings[i]);
        benchmark::DoNotOptimize(d->count());
    }
    // Counting keys rather than passes makes the rates for different sizes comparable.
    state.SetItemsProcessed(state.iterations() * keys.strings.size());
    d->release();
}

void BM_StdMapStoreUint(benchmark::State& state) {
    Keys keys(state.range(0));
    std::unordered_map<std::string, uint64_t> m;
    m.reserve(keys.texts.size());
    for (auto _ : state) {
        m.clear();
        // Clearing destroyed the nodes, so each store here makes a new node and copies the key
        // text into it.
        for (size_t i = 0; i < keys.texts.size(); ++i) m[keys.texts[i]] = i;
        benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed(state.iterations() * keys.texts.size());
}

// The dictionary is filled before the loop, so only lookups are timed, each with a key that is
// present.
void BM_DictionaryFetch(benchmark::State& state) {
    Keys keys(state.range(0));
    BUXCDictionary* d = BUXCDictionary::alloc()->initWithCapacity(keys.strings.size());
    for (size_t i = 0; i < keys.strings.size(); ++i) d->storeUint_forKey(i, keys.strings[i]);
    uint64_t sum = 0;
    for (auto _ : state) {
        for (BUXCString* probe : keys.probes) {
            // Reset for each probe, so that a value left by the previous fetch cannot be added
            // twice.
            uint64_t value = 0;
            d->fetchUint_forKey(&value, probe);
            sum += value;
        }
    }
    // Using the sum after the loop keeps the compiler from dropping the lookups. With 16 keys a
    // pass adds 0 to 15, which is 120.
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * keys.probes.size());
    d->release();
}

void BM_StdMapFetchUint(benchmark::State& state) {
    Keys keys(state.range(0));
    std::unordered_map<std::string, uint64_t> m;
    for (size_t i = 0; i < keys.texts.size(); ++i) m[keys.texts[i]] = i;
    // Copies of the texts, so that the lookups use other string objects than the filling did, as
    // the probes do on the dictionary's side.
    std::vector<std::string> probes = keys.texts;
    uint64_t sum = 0;
    for (auto _ : state) {
        for (const std::string& probe : probes) {
            auto it = m.find(probe);
            if (it != m.end()) sum += it->second;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * probes.size());
}

// The probes double as the stored values, which saves making objects in the loop; only the keys
// decide where an entry goes.
void BM_ObjectMapStore(benchmark::State& state) {
    Keys keys(state.range(0));
    BUXCObjectMap* map = BUXCObjectMap::alloc()->initWithCapacity(keys.strings.size());
    for (auto _ : state) {
        map->clear();
        for (size_t i = 0; i < keys.strings.size(); ++i) map->store_forKey(keys.probes[i], keys.strings[i]);
        benchmark::DoNotOptimize(map->count());
    }
    state.SetItemsProcessed(state.iterations() * keys.strings.size());
    map->release();
}

// The baseline holds plain pointers and does no reference counting. They stay valid because keys
// is declared before the map and so is destroyed after it.
void BM_StdMapStoreObject(benchmark::State& state) {
    Keys keys(state.range(0));
    std::unordered_map<std::string, BUXBObject*> m;
    m.reserve(keys.texts.size());
    for (auto _ : state) {
        m.clear();
        for (size_t i = 0; i < keys.texts.size(); ++i) m[keys.texts[i]] = keys.probes[i];
        benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed(state.iterations() * keys.texts.size());
}

void BM_ObjectMapFetch(benchmark::State& state) {
    Keys keys(state.range(0));
    BUXCObjectMap* map = BUXCObjectMap::alloc()->initWithCapacity(keys.strings.size());
    for (size_t i = 0; i < keys.strings.size(); ++i) map->store_forKey(keys.probes[i], keys.strings[i]);
    size_t found = 0;
    for (auto _ : state) {
        // The comparison binds tighter than the addition, so each hit adds 1 and a pass over n
        // present keys adds n.
        for (BUXCString* probe : keys.probes) found += map->fetchForKey(probe) != nullptr;
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations() * keys.probes.size());
    map->release();
}

void BM_StdMapFetchObject(benchmark::State& state) {
    Keys keys(state.range(0));
    std::unordered_map<std::string, BUXBObject*> m;
    for (size_t i = 0; i < keys.texts.size(); ++i) m[keys.texts[i]] = keys.probes[i];
    std::vector<std::string> probes = keys.texts;
    size_t found = 0;
    for (auto _ : state) {
        // Counts hits by presence alone, as the object map's loop does with its null test.
        for (const std::string& probe : probes) found += m.find(probe) != m.end();
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations() * probes.size());
}

// Sparse 64-bit keys, as addresses or hashes are.
std::vector<uint64_t> NumberKeys(size_t n) {
    std::vector<uint64_t> keys;
    // The seed is fixed, so both sides of a comparison get the same keys on every run. It must not
    // be 0: the shifts and exclusive ors below would then yield 0 forever. From any other start
    // this generator passes through all nonzero 64-bit values before repeating, so the keys are
    // distinct.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        keys.push_back(x);
    }
    return keys;
}

// One object is stored under every key, so the pass measures the handling of keys and not the
// making of values.
void BM_ObjectTableStore(benchmark::State& state) {
    std::vector<uint64_t> keys = NumberKeys(size_t(state.range(0)));
    BUXBObject* value = BUXBObject::new_();
    BUXCObjectTable* table = BUXCObjectTable::alloc()->initWithCapacity(keys.size());
    for (auto _ : state) {
        table->clear();
        for (uint64_t key : keys) table->store_forKey(value, key);
        benchmark::DoNotOptimize(table->count());
    }
    state.SetItemsProcessed(state.iterations() * keys.size());
    // The table goes first, while the value it was given is still held here.
    table->release();
    value->release();
}

// The same keys in the same order as for the object table, with room reserved before the loop; the
// map keeps the bare pointer without counting a reference.
void BM_StdMapStoreNumber(benchmark::State& state) {
    std::vector<uint64_t> keys = NumberKeys(size_t(state.range(0)));
    BUXBObject* value = BUXBObject::new_();
    std::unordered_map<uint64_t, BUXBObject*> m;
    m.reserve(keys.size());
    for (auto _ : state) {
        m.clear();
        for (uint64_t key : keys) m[key] = value;
        benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed(state.iterations() * keys.size());
    value->release();
}

void BM_ObjectTableFetch(benchmark::State& state) {
    std::vector<uint64_t> keys = NumberKeys(size_t(state.range(0)));
    BUXBObject* value = BUXBObject::new_();
    BUXCObjectTable* table = BUXCObjectTable::alloc()->initWithCapacity(keys.size());
    for (uint64_t key : keys) table->store_forKey(value, key);
    size_t found = 0;
    for (auto _ : state) {
        // Looks the keys up in the order in which they were stored, and each one is present, so
        // misses are not measured.
        for (uint64_t key : keys) found += table->fetchForKey(key) != nullptr;
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations() * keys.size());
    table->release();
    value->release();
}

void BM_StdMapFetchNumber(benchmark::State& state) {
    std::vector<uint64_t> keys = NumberKeys(size_t(state.range(0)));
    BUXBObject* value = BUXBObject::new_();
    std::unordered_map<uint64_t, BUXBObject*> m;
    // The map grows as it fills, but that happens before the loop and is not timed.
    for (uint64_t key : keys) m[key] = value;
    size_t found = 0;
    for (auto _ : state) {
        for (uint64_t key : keys) found += m.find(key) != m.end();
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations() * keys.size());
    value->release();
}

}  // namespace

// The argument is the number of keys, read through state.range(0). Each container is followed by
// its standard counterpart with the same sizes, so the two results stand together; keep the
// arguments of a pair equal.
BENCHMARK(BM_DictionaryStore)->Arg(16)->Arg(1024);
BENCHMARK(BM_StdMapStoreUint)->Arg(16)->Arg(1024);
BENCHMARK(BM_DictionaryFetch)->Arg(16)->Arg(1024);
BENCHMARK(BM_StdMapFetchUint)->Arg(16)->Arg(1024);
// The object map and the object table also run with 65536 keys, where the entries take far more
// memory than with 1024.
BENCHMARK(BM_ObjectMapStore)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(BM_StdMapStoreObject)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(BM_ObjectMapFetch)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(BM_StdMapFetchObject)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(BM_ObjectTableStore)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(BM_StdMapStoreNumber)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(BM_ObjectTableFetch)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(BM_StdMapFetchNumber)->Arg(16)->Arg(1024)->Arg(65536);
