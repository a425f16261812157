// The flat index under the solver's tables of records (open addressing, linear probing in the
// order of the values' homes, backward-shift deletion), checked against std::unordered_map over long random runs that grow
// and shrink it, with hashes that collide on purpose; and the table of records by their askers'
// contexts built on it, whose slots mostly name a record alone and read the key from it.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

#include "bux/release_pool.h"
#include "reasoning/solver/flat_index.h"
#include "reasoning/solver/goal_solving.h"
#include "reasoning/terms/context.h"

namespace {

// Keys and values are one number: the value stored is the key, so a slot tells what it is.
struct Hashing {
    const char* name;
    uint32_t (*hash)(uint64_t key);
};

const Hashing kHashings[] = {
    {"mixed", [](uint64_t key) { return static_cast<uint32_t>((key * 0x9e3779b97f4a7c15ull) >> 32); }},
    // Long runs of equal homes, and runs that wrap around the end of the slots.
    {"thirteen homes", [](uint64_t key) { return static_cast<uint32_t>(key % 13) * 0x10000001u; }},
    // Hash 0 (what marks a free slot) and its neighbours: kept apart from free slots.
    {"near zero", [](uint64_t key) { return static_cast<uint32_t>(key % 3); }},
    {"the top slots", [](uint64_t key) { return static_cast<uint32_t>(0xffffffffu - key % 5); }},
};

}  // namespace

TEST(FlatIndex, AgreesWithAModelAsItGrowsAndShrinks) {
    for (const Hashing& hashing : kHashings) {
        for (uint32_t live : {5u, 60u, 2500u}) {
            SCOPED_TRACE(std::string(hashing.name) + ", " + std::to_string(live) + " live");
            std::mt19937_64 random(live * 7919u + hashing.name[0]);
            DUVTFlatIndex<uint64_t> index;
            std::unordered_map<uint64_t, int> model;
            uint32_t top = 0;
            auto find = [&](uint64_t key) {
                return index.find(hashing.hash(key), [key](uint64_t value) { return value == key; });
            };
            auto check = [&] {
                ASSERT_EQ(index.count(), model.size());
                // At most seven eighths full, and never left large once it emptied out.
                EXPECT_LE(size_t(index.count()) * 8, size_t(index.capacity()) * 7);
                if (index.capacity() > 64) {
                    EXPECT_GE(size_t(index.count()) * 8, size_t(index.capacity()));
                }
                std::multiset<uint64_t> seen;
                index.forEach([&](uint64_t value) { seen.insert(value); });
                ASSERT_EQ(seen.size(), model.size());
                for (auto& [key, unused] : model) {
                    EXPECT_EQ(seen.count(key), 1u) << key;
                    uint32_t at = find(key);
                    ASSERT_NE(at, index.kNone) << key;
                    EXPECT_EQ(index.valueAt(at), key);
                }
            };
            for (int round = 0; round < 8; ++round) {
                // Grow to twice the live set, in a mix of filing, look-ups of keys in and out,
                // and removals.
                while (model.size() < 2 * live) {
                    uint64_t key = random() % (8 * live + 8);
                    uint32_t at = find(key);
                    ASSERT_EQ(at != index.kNone, model.count(key) == 1) << key;
                    if (at == index.kNone) {
                        ASSERT_TRUE(index.insert(hashing.hash(key), key));
                        model.emplace(key, 0);
                    } else if (random() % 4 == 0) {
                        index.eraseAt(at);
                        model.erase(key);
                        ASSERT_EQ(find(key), index.kNone);
                    }
                }
                top = std::max(top, index.capacity());
                check();
                // Take out a random share at once: each value asked once, each one taken handed
                // over once.
                std::set<uint64_t> asked, handed;
                uint32_t share = 1 + random() % 4;
                index.removeIf(
                    [&](uint64_t value) {
                        EXPECT_TRUE(asked.insert(value).second) << value;
                        return value % 4 < share;
                    },
                    [&](uint64_t value) { EXPECT_TRUE(handed.insert(value).second) << value; });
                EXPECT_EQ(asked.size(), model.size());
                for (uint64_t value : asked)
                    if (value % 4 < share) model.erase(value);
                for (uint64_t value : handed) EXPECT_LT(value % 4, share);
                check();
                // Then one by one down to a tenth, in random order.
                std::vector<uint64_t> keys;
                for (auto& [key, unused] : model) keys.push_back(key);
                std::shuffle(keys.begin(), keys.end(), random);
                for (size_t i = 0; i < keys.size() && model.size() > live / 10; ++i) {
                    uint32_t at = find(keys[i]);
                    ASSERT_NE(at, index.kNone);
                    index.eraseAt(at);
                    model.erase(keys[i]);
                }
                check();
            }
            // It gave back room as it shrank.
            if (live >= 60) {
                EXPECT_LT(index.capacity(), top);
            }
            std::set<uint64_t> drained;
            index.drain([&](uint64_t value) { EXPECT_TRUE(drained.insert(value).second); });
            EXPECT_EQ(drained.size(), model.size());
            EXPECT_EQ(index.count(), 0u);
            EXPECT_EQ(index.capacity(), 0u);
            EXPECT_EQ(find(1), index.kNone);
        }
    }
}

// A table of a million slots fills to seven eighths before it doubles, and stays whole that full:
// every value found, a missing one not (its probe ends), a removal of every other one handing
// each over once, with a run that wraps around the end of the slots.
TEST(FlatIndex, ALargeTableFillsFurtherAndStaysWhole) {
    constexpr uint32_t kSlots = uint32_t(1) << 20;
    constexpr uint32_t kFull = kSlots / 8 * 7;
    auto hash = [](uint64_t key) { return static_cast<uint32_t>((key * 0x9e3779b97f4a7c15ull) >> 32); };
    // The last few keys share the home of the last slot: their run wraps to the first ones.
    auto hashOf = [&](uint64_t key) { return key >= kFull - 8 && key < kFull ? 0xffffffffu : hash(key); };
    DUVTFlatIndex<uint64_t> index;
    auto find = [&](uint64_t key) { return index.find(hashOf(key), [key](uint64_t value) { return value == key; }); };
    for (uint64_t key = 0; key < kFull; ++key) ASSERT_TRUE(index.insert(hashOf(key), key));
    EXPECT_EQ(index.capacity(), kSlots);
    for (uint64_t key = 0; key < kFull; ++key) ASSERT_NE(find(key), index.kNone) << key;
    EXPECT_EQ(find(kFull), index.kNone);
    std::vector<uint8_t> handed(kFull, 0);
    index.removeIf([](uint64_t value) { return value % 2 == 1; }, [&](uint64_t value) { ++handed[value]; });
    for (uint64_t key = 0; key < kFull; ++key) {
        ASSERT_EQ(handed[key], key % 2) << key;
        ASSERT_EQ(find(key) != index.kNone, key % 2 == 0) << key;
    }
    // Filled again past seven eighths, it doubles.
    for (uint64_t key = 1; key < kFull; key += 2) ASSERT_TRUE(index.insert(hashOf(key), key));
    EXPECT_EQ(index.capacity(), kSlots);
    ASSERT_TRUE(index.insert(hashOf(kFull), kFull));
    EXPECT_EQ(index.capacity(), 2 * kSlots);
    for (uint64_t key = 0; key <= kFull; ++key) ASSERT_NE(find(key), index.kNone) << key;
}

// The table by askers' contexts: a record filed under its own context holds nothing but the
// record, one filed under another context (a follower's) holds that context too; both are found
// by an equal context of another object, replaced, removed and let go of alike.
TEST(FlatIndex, TheTableByContextsFindsRecordsByTheirOwnAndOtherContexts) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    constexpr uint32_t kCount = 300;
    BUXCGuid* guid = BUXCGuid::alloc();
    BUXTRef<BUXCGuid> base = BUXTRef<BUXCGuid>::adopt(guid ? guid->init() : nullptr);
    ASSERT_TRUE(base);
    auto contextOf = [&](uint32_t i) {
        DUVCContext* made = DUVCContext::alloc();
        return BUXTRef<DUVCContext>::adopt(made ? made->initWithGuid_andCode(base.get(), BUXTCode::make(i, 1, 2)) : nullptr);
    };
    std::vector<BUXTRef<DUVCContext>> contexts;
    std::vector<BUXTRef<DUVCBFSolverQuery>> records;
    for (uint32_t i = 0; i < kCount; ++i) {
        contexts.push_back(contextOf(i));
        DUVCBFSolverQuery* made = DUVCBFSolverQuery::alloc();
        records.push_back(BUXTRef<DUVCBFSolverQuery>::adopt(made ? made->initWithContext(contexts.back().get()) : nullptr));
        ASSERT_TRUE(records.back());
    }
    // Even records under their own contexts; odd contexts name the record before them (a follower
    // of it).
    auto owner = [](uint32_t i) { return i % 2 == 0 ? i : i - 1; };
    {
        DUVTBFSolverRecordTable table;
        for (uint32_t i = 0; i < kCount; ++i) ASSERT_TRUE(table.store(records[owner(i)].get(), contexts[i].get()));
        ASSERT_EQ(table.count(), kCount);
        for (uint32_t i = 0; i < kCount; ++i) {
            // Three holds on a filed record: the test's, the table's under its own context, and
            // the one under its follower's; the follower's context is held by the table too.
            EXPECT_EQ(records[owner(i)]->retainCount(), 3u);
            EXPECT_EQ(contexts[i]->retainCount(), i % 2 == 0 ? 2u : 3u);
            EXPECT_EQ(table.fetch(contextOf(i).get()), records[owner(i)].get()) << i;
            EXPECT_EQ(table.fetch(contexts[i].get()), records[owner(i)].get()) << i;
        }
        EXPECT_EQ(table.fetch(contextOf(kCount).get()), nullptr);
        // A context filed again takes the new record; the old one is let go of.
        ASSERT_TRUE(table.store(records[2].get(), contextOf(1).get()));
        ASSERT_TRUE(table.store(records[1].get(), contexts[4].get()));
        EXPECT_EQ(table.fetch(contexts[1].get()), records[2].get());
        EXPECT_EQ(table.fetch(contexts[4].get()), records[1].get());
        EXPECT_EQ(records[0]->retainCount(), 2u);
        EXPECT_EQ(records[4]->retainCount(), 2u);
        EXPECT_EQ(table.count(), kCount);
        // Removed by equal contexts, half of them one by one, a third of the rest at once.
        for (uint32_t i = 0; i < kCount; i += 2) table.remove(contextOf(i).get());
        EXPECT_EQ(table.count(), kCount / 2);
        for (uint32_t i = 0; i < kCount; i += 2) EXPECT_EQ(table.fetch(contexts[i].get()), nullptr) << i;
        std::set<DUVCBFSolverQuery*> dropped;
        for (uint32_t i = 1; i < kCount; i += 6) dropped.insert(records[owner(i)].get());
        table.removeIf([&](DUVCBFSolverQuery* record) { return dropped.count(record) == 1; });
        for (uint32_t i = 1; i < kCount; i += 2) {
            DUVCBFSolverQuery* expected = i == 1 ? records[2].get() : records[owner(i)].get();
            EXPECT_EQ(table.fetch(contexts[i].get()), dropped.count(expected) ? nullptr : expected) << i;
        }
    }
    // The table gone, only the test holds each record and context.
    for (uint32_t i = 0; i < kCount; ++i) {
        EXPECT_EQ(records[i]->retainCount(), 1u) << i;
        EXPECT_EQ(contexts[i]->retainCount(), 2u) << i;  // the test's and its record's
    }
    pool->release();
}
