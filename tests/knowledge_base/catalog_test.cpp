// Catalogs: which terms key a bucket, filing and removal, and look-ups that keep filing order.
#include <gtest/gtest.h>

#include <unordered_map>

#include "knowledge_base/kb_support.h"
#include "reasoning/terms/globals.h"
#include "reasoning/unify/unify.h"

using namespace kb;

namespace {

DUVCCatalog* catalogOn(uint32_t position, std::initializer_list<DUVCStatement*> facts) {
    DUVCCatalog* catalog = DUVCCatalog::catalogWithIndex(position);
    for (DUVCStatement* s : facts) EXPECT_TRUE(catalog->append(s));
    return catalog;
}

std::vector<std::string> located(DUVCCatalog* catalog, DUVBTerm* term) {
    BUXCObjectDeque* deque = BUXCObjectDeque::dequeWithCapacity(1);
    catalog->locate_withValue(deque, term);
    return printedAll(deque);
}

}  // namespace

TEST(Catalog, WhichTermsAreKeyable) {
    uint8_t bytes[16] = {1, 2, 3};
    struct Case {
        const char* what;
        DUVBTerm* term;
        bool keyable;
    } cases[] = {
        {"symbol", sym("a"), true},
        {"string", text("a"), true},
        {"guid", DUVCGuid::guidWithValue(BUXCGuid::guidWithBytes(bytes)), true},
        {"signed", num(-3), true},
        {"unsigned", unum(3), true},
        {"whole real", real(-3.0), true},
        {"boolean", DUVCNumber::numberWithBool(true), true},
        {"fraction", real(3.5), false},
        {"tiny fraction", real(3.00000001), false},
        {"beyond 2^53", num(int64_t(1) << 60), false},
        {"infinity", real(1.0 / 0.0), false},
        {"variable", var("x"), false},
        {"range", range(0, 1), false},
        {"frame", frame({{"k", sym("v")}}), false},
        {"binary", DUVCBinary::binaryWithValue(BUXCData::dataWithBytes_length(bytes, 4)), false},
        {"list of keyables", list({sym("a"), num(1), list({text("b")})}), true},
        {"empty list", list({}), true},
        {"list holding a variable", list({sym("a"), var("t")}), false},
        {"functor of keyables", func("f", {sym("a"), num(2)}), true},
        {"functor holding a fraction", func("f", {real(0.5)}), false},
        {"nothing", nullptr, false},
    };
    for (const Case& c : cases) EXPECT_EQ(DUVFCatalogIsKeyable(c.term), c.keyable) << c.what;

    // Whole numbers within the epsilon of each other would compare equal across hashes.
    double epsilon = DUVKGlobals.mEpsilon;
    DUVKGlobals.mEpsilon = 0.5;
    EXPECT_FALSE(DUVFCatalogIsKeyable(num(3)));
    EXPECT_TRUE(DUVFCatalogIsKeyable(sym("a")));
    DUVKGlobals.mEpsilon = epsilon;
}

// What makes buckets sound: two keyable terms that unify have equal hashes.
TEST(Catalog, KeyableTermsThatUnifyHashAlike) {
    std::vector<DUVBTerm*> pool = {
        sym("a"), text("a"), sym("A"), sym("b"), num(0), real(-0.0), unum(0), num(3), unum(3), real(3.0),
        DUVCNumber::numberWithBool(true), num(1), real(1.0), num(-3), real(-3.0), num(4),
        list({}), list({sym("a")}), list({text("a")}), list({num(3), sym("b")}), list({real(3.0), sym("b")}),
        func("f", {}), func("f", {num(1)}), func("f", {real(1.0)}), func("g", {num(1)}), func("F", {num(1)}),
    };
    for (DUVBTerm* a : pool) {
        ASSERT_TRUE(DUVFCatalogIsKeyable(a)) << printed(a);
        for (DUVBTerm* b : pool) {
            if (DUVFUnifyTerms(nullptr, a, b, nullptr)) {
                EXPECT_EQ(a->hashCode(), b->hashCode()) << printed(a) << " and " << printed(b);
            }
        }
    }
}

TEST(Catalog, FilingRemovalAndOrder) {
    DUVCStatement* a1 = fact("p", {sym("a"), num(1)});
    DUVCStatement* v = fact("p", {var("x"), num(2)});
    DUVCStatement* b = fact("p", {sym("b"), num(3)});
    DUVCStatement* a2 = fact("p", {sym("a"), num(4)});
    DUVCStatement* shortOne = fact("p", {});
    DUVCCatalog* catalog = catalogOn(0, {a1, v, b, a2, shortOne});
    EXPECT_EQ(catalog->count(), 2u);
    EXPECT_EQ(catalog->countStatements(), 5u);
    EXPECT_EQ(catalog->loose()->count(), 2u);
    ASSERT_NE(catalog->locateWithValue(sym("a")), nullptr);
    EXPECT_EQ(catalog->locateWithValue(sym("a"))->count(), 2u);
    // The bucket and the loose statements, merged back into filing order.
    EXPECT_EQ(located(catalog, sym("a")),
              (std::vector<std::string>{"p(a, 1) := 1.00", "p(:x, 2) := 1.00", "p(a, 4) := 1.00", "p() := 1.00"}));
    EXPECT_EQ(located(catalog, sym("zz")), (std::vector<std::string>{"p(:x, 2) := 1.00", "p() := 1.00"}));
    EXPECT_TRUE(located(catalog, var("q")).empty());

    EXPECT_TRUE(catalog->remove(b));
    EXPECT_FALSE(catalog->remove(b));
    EXPECT_FALSE(catalog->remove(fact("p", {sym("a"), num(1)})));  // another object: not held
    EXPECT_EQ(catalog->locateWithValue(sym("b")), nullptr);       // its bucket went with it
    EXPECT_EQ(catalog->count(), 1u);
    BUXCObjectDeque* pair = BUXCObjectDeque::dequeWithObjects(v, a1, nullptr);
    EXPECT_TRUE(catalog->removeAll(pair));
    EXPECT_FALSE(catalog->removeAll(pair));
    EXPECT_EQ(located(catalog, sym("a")), (std::vector<std::string>{"p(a, 4) := 1.00", "p() := 1.00"}));
    EXPECT_EQ(catalog->countStatements(), 2u);
    EXPECT_TRUE(catalog->appendAll(pair));
    EXPECT_EQ(located(catalog, sym("a")),
              (std::vector<std::string>{"p(a, 4) := 1.00", "p() := 1.00", "p(:x, 2) := 1.00", "p(a, 1) := 1.00"}));
}

// Terms of one hash share a bucket; the look-up hands both on and unification tells them apart.
TEST(Catalog, TermsWithCollidingHashesShareABucket) {
    std::unordered_map<uint32_t, std::string> seen;
    std::string first, second;
    for (int i = 0; second.empty(); ++i) {
        std::string name = "s" + std::to_string(i);
        auto [at, fresh] = seen.emplace(sym(name.c_str())->hashCode(), name);
        if (!fresh) first = at->second, second = name;
        if (i % 4096 == 0) BUXCAutoreleasePool::localPool()->sink();
    }
    DUVCStatement* a = fact("p", {sym(first.c_str())});
    DUVCStatement* b = fact("p", {sym(second.c_str())});
    DUVCCatalog* catalog = catalogOn(0, {a, b});
    EXPECT_EQ(catalog->count(), 1u);
    EXPECT_EQ(catalog->locateWithValue(sym(first.c_str())), catalog->locateWithValue(sym(second.c_str())));

    DUVCKnowledgeBase* base = DUVCKnowledgeBase::baseWithKnowledge(knowledge("p", {a, b}));
    ASSERT_TRUE(base->createIndexWith(0));
    EXPECT_EQ(answers(base, goal("p", {sym(second.c_str())})), std::vector<std::string>{printed(b)});
    EXPECT_TRUE(base->repeal(fact("p", {sym(first.c_str())})));
    EXPECT_EQ(answers(base, goal("p", {sym(second.c_str())})), std::vector<std::string>{printed(b)});
    EXPECT_TRUE(answers(base, goal("p", {sym(first.c_str())})).empty());
}

// A bucket holds one statement in place only while its filing number fits 32 bits; numbers of
// any size come back as filed, through growth and removal back to one and to none.
TEST(Catalog, BucketsKeepFilingNumbersOfAnySize) {
    const uint64_t big = uint64_t(UINT32_MAX) + 5;
    struct Case {
        std::vector<uint64_t> ordinals;  // filed in this order
        std::vector<int> removed;        // then these positions' statements go, in this order
    } cases[] = {
        {{7}, {}},
        {{big}, {}},
        {{UINT32_MAX}, {}},
        {{1, big}, {}},
        {{1, big}, {0}},
        {{1, big}, {1}},
        {{big, big + 1, big + 2}, {1, 0}},
        {{3, 4, 5, 6, 7}, {4, 0, 2, 1}},
        {{3, 4}, {0, 1}},
    };
    for (const Case& c : cases) {
        DUVTStatementTable table;
        std::vector<DUVCStatement*> facts;
        for (size_t i = 0; i < c.ordinals.size(); ++i) {
            facts.push_back(fact("p", {num(int64_t(i))}));
            ASSERT_TRUE(table.add(9, facts.back(), c.ordinals[i]));
        }
        std::vector<bool> gone(facts.size(), false);
        auto check = [&](const char* when) {
            const DUVTCatalogBucket* bucket = table.find(9);
            uint64_t j = 0;
            for (size_t i = 0; i < facts.size(); ++i) {
                if (gone[i]) continue;
                ASSERT_NE(bucket, nullptr) << when;
                ASSERT_LT(j, bucket->count()) << when;
                EXPECT_EQ(bucket->fetchAtIndex(j), facts[i]) << when << " " << i;
                EXPECT_EQ(bucket->ordinalAtIndex(j), c.ordinals[i]) << when << " " << i;
                ++j;
            }
            if (j == 0) EXPECT_EQ(bucket, nullptr) << when;
            else EXPECT_EQ(bucket->count(), j) << when;
        };
        check("filed");
        for (int k : c.removed) {
            ASSERT_TRUE(table.remove(9, facts[size_t(k)]));
            gone[size_t(k)] = true;
            check("after a removal");
        }
        table.clear();
        for (DUVCStatement* f : facts) EXPECT_EQ(f->retainCount(), 1u);
    }
}

// The table under catalogs and fact tables: keys with one statement and keys with several, kept
// through growth, removal in any order (the slots after a freed one move back over it, also
// round the end of a table of any size), clearing and shrinking; every statement it holds is
// retained and released once. The table is grown key by key, or sized once for all its keys
// (room that is no power of two), as a catalog filing a whole knowledge does.
TEST(Catalog, StatementTableKeepsEveryKeyThroughGrowthAndRemoval) {
    for (bool reserved : {false, true}) {
        SCOPED_TRACE(reserved ? "sized at once" : "grown key by key");
        const int n = 3000;
        std::vector<DUVCStatement*> facts;
        std::vector<uint32_t> keys;
        for (int i = 0; i < n; ++i) {
            facts.push_back(fact("p", {num(i)}));
            // Every third statement shares its key with two others; keys are close together, as the hashes
            // of small numbers are.
            keys.push_back(uint32_t(i % 3 == 0 ? i / 9 : n + i));
        }
        DUVTStatementTable table;
        if (reserved) {
            ASSERT_TRUE(table.reserve(uint64_t(n)));
        }
        for (int i = 0; i < n; ++i) ASSERT_TRUE(table.add(keys[i], facts[i], uint64_t(i)));
        EXPECT_EQ(facts[0]->retainCount(), 2u);  // the pool's and the table's
        auto holds = [&](int i) {
            const DUVTCatalogBucket* bucket = table.find(keys[i]);
            return bucket && bucket->containsStatement(facts[i]);
        };
        for (int i = 0; i < n; ++i) ASSERT_TRUE(holds(i)) << i;
        // Shared keys keep their statements in the order they came.
        const DUVTCatalogBucket* shared = table.find(keys[0]);
        ASSERT_NE(shared, nullptr);
        ASSERT_EQ(shared->count(), 3u);
        for (uint64_t j = 0; j < 3; ++j) {
            EXPECT_EQ(shared->fetchAtIndex(j), facts[j * 3]);
            EXPECT_EQ(shared->ordinalAtIndex(j), j * 3);
        }

        // Remove all but every seventh statement in a scrambled order, checking the rest as we go.
        std::vector<int> order;
        for (int i = 0; i < n; ++i) {
            if (i % 7) order.push_back((i * 1237) % n);
        }
        std::vector<bool> gone(n, false);
        for (size_t k = 0; k < order.size(); ++k) {
            int i = order[k];
            if (gone[i] || i % 7 == 0) continue;
            ASSERT_TRUE(table.remove(keys[i], facts[i])) << i;
            EXPECT_FALSE(table.remove(keys[i], facts[i])) << i;
            gone[i] = true;
            if (k % 97 == 0) {
                for (int j = 0; j < n; ++j) ASSERT_EQ(holds(j), !gone[j]) << "after removing " << i << ", " << j;
            }
        }
        for (int i = 0; i < n; ++i) {
            if (i % 7 == 0) continue;
            if (!gone[i]) {
                ASSERT_TRUE(table.remove(keys[i], facts[i])) << i;
            }
            gone[i] = true;
        }
        EXPECT_EQ(facts[1]->retainCount(), 1u);
        table.fit();
        for (int j = 0; j < n; ++j) ASSERT_EQ(holds(j), !gone[j]) << j;
        EXPECT_EQ(facts[0]->retainCount(), 2u);
        // After shrinking, removal still finds and closes up what is left.
        for (int i = 0; i < n; i += 14) {
            ASSERT_TRUE(table.remove(keys[i], facts[i])) << i;
            gone[i] = true;
        }
        for (int j = 0; j < n; ++j) ASSERT_EQ(holds(j), !gone[j]) << j;
        table.clear();
        EXPECT_EQ(table.count(), 0u);
        EXPECT_EQ(table.find(keys[0]), nullptr);
        EXPECT_EQ(facts[7]->retainCount(), 1u);
    }
}

// A table of many keys lies on memory mapped for large pages (its slots past 2 MiB), a small one
// on the C library's: grown key by key or sized at once past that size, shrunk back below it and
// cleared, it keeps every key and finds no other.
TEST(Catalog, StatementTableLargerThanALargePageKeepsEveryKey) {
    for (bool reserved : {false, true}) {
        SCOPED_TRACE(reserved ? "sized at once" : "grown key by key");
        const uint32_t n = 200000;  // 266,672 slots of 16 bytes, about 4 MiB
        DUVCStatement* shared = fact("p", {sym("a")});
        DUVTStatementTable table;
        if (reserved) {
            ASSERT_TRUE(table.reserve(n));
        }
        for (uint32_t i = 0; i < n; ++i) ASSERT_TRUE(table.add(i * 2, shared, i));
        EXPECT_EQ(table.count(), n);
        for (uint32_t i = 0; i < n; ++i) {
            const DUVTCatalogBucket* bucket = table.find(i * 2);
            ASSERT_NE(bucket, nullptr) << i;
            ASSERT_EQ(bucket->ordinalAtIndex(0), i) << i;
            ASSERT_EQ(table.find(i * 2 + 1), nullptr) << i;
        }
        // Down to one key in eight: shrunk below a large page.
        for (uint32_t i = 0; i < n; ++i) {
            if (i % 8) {
                ASSERT_TRUE(table.remove(i * 2, shared)) << i;
            }
        }
        table.fit();
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(table.find(i * 2) != nullptr, i % 8 == 0) << i;
        EXPECT_EQ(shared->retainCount(), 1u + n / 8);
        table.clear();
        EXPECT_EQ(table.find(0), nullptr);
        EXPECT_EQ(shared->retainCount(), 1u);
    }
}
