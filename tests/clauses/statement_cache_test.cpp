#include <gtest/gtest.h>

#include <cmath>

#include "bux/toolbox.h"
#include "clause_support.h"
#include "reasoning/terms/statement_cache.h"

using namespace clauses;

namespace {

DUVCStatementCache* newCache() { return DUVCStatementCache::cacheWithLabel_andCapacity(str("questioner"), 8); }

}  // namespace

TEST(StatementCache, Construction) {
    DUVCStatementCache* cache = newCache();
    ASSERT_NE(cache, nullptr);
    EXPECT_STREQ(cache->label()->chars(), "questioner");
    EXPECT_EQ(cache->count(), 0u);
    EXPECT_EQ(DUVCStatementCache::cacheWithLabel_andCapacity(nullptr, 8), nullptr);
    EXPECT_FALSE(cache->cache(nullptr));
    EXPECT_FALSE(cache->check_withMargin(nullptr, 1.0));
}

TEST(StatementCache, CheckIsStrictAboutTheMargin) {
    DUVCStatementCache* cache = newCache();
    DUVCStatement* half = fact("p", {sym("a")}, 0.5f);
    ASSERT_TRUE(cache->cache(half));
    struct Case {
        const char* name;
        DUVCStatement* probe;
        double margin;
        bool near;
    } cases[] = {
        {"margin 0, the very statement", half, 0.0, false},
        {"next float up", fact("p", {sym("a")}, std::nextafter(0.5f, 1.0f)), 1e-7, true},
        {"another value", fact("p", {sym("a")}, 0.6f), 1e-7, false},
        {"difference equal to the margin", fact("p", {sym("a")}, 0.75f), 0.25, false},
        {"another fact", fact("p", {sym("b")}, 0.5f), 1.0, false},
        {"same hash, another fact", fact("p", {text("a")}, 0.5f), 1.0, false},
        {"not cached yet", fact("q", {num(3)}, 0.5f), 1.0, false},
    };
    for (const Case& c : cases) EXPECT_EQ(cache->check_withMargin(c.probe, c.margin), c.near) << c.name;
    ASSERT_TRUE(cache->cache(fact("q", {num(3)}, 0.5f)));
    EXPECT_TRUE(cache->check_withMargin(fact("q", {real(3.0)}, 0.5f), 1e-7));
}

TEST(StatementCache, CachingAgainReplacesTheStatement) {
    DUVCStatementCache* cache = newCache();
    ASSERT_TRUE(cache->cache(fact("p", {sym("a")}, 0.5f)));
    ASSERT_TRUE(cache->cache(fact("p", {sym("a")}, 0.9f)));
    EXPECT_EQ(cache->count(), 1u);
    EXPECT_TRUE(cache->check_withMargin(fact("p", {sym("a")}, 0.9f), 1e-7));
    EXPECT_FALSE(cache->check_withMargin(fact("p", {sym("a")}, 0.5f), 1e-7));
}

// Check-or-cache answers as a check would and caches what a check would not find near, keeping a
// colliding fact of the same hash apart.
TEST(StatementCache, CheckOrCacheLooksUpOnce) {
    DUVCStatementCache* cache = newCache();
    struct Case {
        const char* name;
        DUVCStatement* statement;
        bool held;
        float afterwards;  // the value cached for the fact afterwards
    } cases[] = {
        {"new fact", fact("p", {sym("a")}, 0.5f), false, 0.5f},
        {"same value", fact("p", {sym("a")}, 0.5f), true, 0.5f},
        {"value beyond the margin replaces", fact("p", {sym("a")}, 0.9f), false, 0.9f},
        {"colliding fact of the same hash", fact("p", {text("a")}, 0.9f), false, 0.9f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cache->checkOrCache_withMargin(c.statement, 1e-7), c.held) << c.name;
        EXPECT_TRUE(cache->check_withMargin(fact("p", {c.statement->terms()->fetchAtIndex(0)}, c.afterwards), 1e-7))
            << c.name;
    }
    EXPECT_EQ(cache->count(), 2u);
    EXPECT_FALSE(cache->checkOrCache_withMargin(nullptr, 1.0));
}

// Different facts of one hash each keep a record of their own, also through sweeps.
TEST(StatementCache, CollidingFactsAreKeptApart) {
    BUXTTestClock clock;  // lifetimes run out only when the test moves the time on
    DUVCStatementCache* cache = newCache();
    DUVCStatement* symbol = fact("p", {sym("a")}, 0.2f);
    DUVCStatement* string = fact("p", {text("a")}, 0.8f);
    DUVCStatement* func1 = fact("p", {func("f", {sym("a")})}, 0.4f);
    ASSERT_EQ(symbol->hashCode(), string->hashCode());
    ASSERT_TRUE(cache->cache_withLifetime(symbol, 0.05));
    ASSERT_TRUE(cache->cache(string));
    ASSERT_TRUE(cache->cache(func1));
    EXPECT_EQ(cache->count(), 3u);
    EXPECT_TRUE(cache->check_withMargin(fact("p", {sym("a")}, 0.2f), 1e-7));
    EXPECT_TRUE(cache->check_withMargin(fact("p", {text("a")}, 0.8f), 1e-7));
    EXPECT_FALSE(cache->check_withMargin(fact("p", {text("a")}, 0.2f), 1e-7));

    // The first record of the hash expires; the one chained behind it stays and answers.
    clock.advance(0.1);
    cache->clean();
    EXPECT_EQ(cache->count(), 2u);
    EXPECT_FALSE(cache->check_withMargin(symbol, 1.0));
    EXPECT_TRUE(cache->check_withMargin(string, 1e-7));
    EXPECT_TRUE(cache->check_withMargin(func1, 1e-7));

    // A chained record expires on its own.
    ASSERT_TRUE(cache->cache_withLifetime(symbol, 0.05));
    ASSERT_TRUE(cache->cache_withLifetime(fact("p", {DUVCVolatile::volatileWithLabel(str("a"))}, 0.5f), 60));
    EXPECT_EQ(cache->count(), 4u);
    clock.advance(0.1);
    cache->clean();
    EXPECT_EQ(cache->count(), 3u);
    EXPECT_FALSE(cache->check_withMargin(symbol, 1.0));
    EXPECT_TRUE(cache->check_withMargin(string, 1e-7));
}

TEST(StatementCache, LifetimesAndSweeps) {
    BUXTTestClock clock;  // lifetimes run out only when the test moves the time on
    DUVCStatementCache* cache = newCache();
    DUVCStatement* brief = fact("brief", {}, 1.0f);
    DUVCStatement* lasting = fact("lasting", {}, 1.0f);
    DUVCStatement* zero = fact("zero", {}, 1.0f);
    DUVCStatement* negative = fact("negative", {}, 1.0f);
    DUVCStatement* permanent = fact("permanent", {}, 1.0f);
    DUVCStatement* madePermanent = fact("made.permanent", {}, 1.0f);
    ASSERT_TRUE(cache->cache_withLifetime(brief, 0.05));
    ASSERT_TRUE(cache->cache_withLifetime(lasting, 60));
    ASSERT_TRUE(cache->cache_withLifetime(zero, 0));
    ASSERT_TRUE(cache->cache_withLifetime(negative, -1));
    ASSERT_TRUE(cache->cache(permanent));
    ASSERT_TRUE(cache->cache_withLifetime(madePermanent, 0.05));
    ASSERT_TRUE(cache->cache(madePermanent));
    clock.advance(0.1);
    // An expired record answers until it is swept.
    EXPECT_TRUE(cache->check_withMargin(brief, 1e-7));
    cache->clean();
    EXPECT_FALSE(cache->check_withMargin(brief, 1e-7));
    for (DUVCStatement* kept : {lasting, zero, negative, permanent, madePermanent}) {
        EXPECT_TRUE(cache->check_withMargin(kept, 1e-7)) << kept->label()->chars();
    }
    EXPECT_EQ(cache->count(), 5u);

    // Caching with a lifetime again restarts it.
    ASSERT_TRUE(cache->cache_withLifetime(permanent, 0.05));
    clock.advance(0.1);
    cache->clean();
    EXPECT_FALSE(cache->check_withMargin(permanent, 1e-7));

    cache->clear();
    EXPECT_EQ(cache->count(), 0u);
    cache->clean();
}

// One record expired by its fact, as a due-time queue asks: only when its lifetime has run out,
// wherever it sits in its hash's chain, leaving the records chained with it.
TEST(StatementCache, ExpiringOneFact) {
    BUXTTestClock clock;  // lifetimes run out only when the test moves the time on
    DUVCStatementCache* cache = newCache();
    DUVCStatement* symbol = fact("p", {sym("a")}, 0.2f);
    DUVCStatement* string = fact("p", {text("a")}, 0.8f);
    DUVCStatement* func1 = fact("p", {func("f", {sym("a")})}, 0.4f);
    ASSERT_EQ(symbol->hashCode(), string->hashCode());
    ASSERT_TRUE(cache->cache_withLifetime(symbol, 0.05));
    ASSERT_TRUE(cache->cache_withLifetime(string, 0.05));
    ASSERT_TRUE(cache->cache(func1));
    // Not yet due, or never expiring, or not cached: nothing goes.
    EXPECT_FALSE(cache->expire_at(symbol, BUXFNowInS()));
    EXPECT_FALSE(cache->expire_at(func1, BUXFNowInS() + 3600));
    EXPECT_FALSE(cache->expire_at(fact("q", {}, 1.0f), BUXFNowInS() + 3600));
    EXPECT_EQ(cache->count(), 3u);

    // The head of the chain goes; the record behind it takes its place and still answers.
    double later = BUXFNowInS() + 1.0;
    EXPECT_TRUE(cache->expire_at(symbol, later));
    EXPECT_FALSE(cache->expire_at(symbol, later));
    EXPECT_EQ(cache->count(), 2u);
    EXPECT_FALSE(cache->check_withMargin(symbol, 1.0));
    EXPECT_TRUE(cache->check_withMargin(string, 1e-7));
    // A record chained behind another goes on its own; the last of a hash takes the entry along.
    ASSERT_TRUE(cache->cache_withLifetime(symbol, 0.05));
    EXPECT_TRUE(cache->expire_at(symbol, later + 1.0));
    EXPECT_TRUE(cache->check_withMargin(string, 1e-7));
    EXPECT_TRUE(cache->expire_at(string, later + 1.0));
    EXPECT_EQ(cache->count(), 1u);
    EXPECT_TRUE(cache->check_withMargin(func1, 1e-7));
    // Caching again restarts the lifetime: an earlier due time finds the record alive.
    ASSERT_TRUE(cache->cache_withLifetime(symbol, 60));
    EXPECT_FALSE(cache->expire_at(symbol, later));
    EXPECT_TRUE(cache->check_withMargin(symbol, 1e-7));
}

TEST(StatementCache, Records) {
    DUVCStatement* s = fact("p", {}, 1.0f);
    DUVCStatementCacheRecord* forever = DUVCStatementCacheRecord::recordWithStatement(s);
    EXPECT_EQ(forever->timeStamp(), 0.0);
    EXPECT_EQ(forever->lifetime(), 0.0);
    EXPECT_EQ(DUVCStatementCacheRecord::recordWithStatement(nullptr), nullptr);

    DUVCStatementCacheRecord* timed = DUVCStatementCacheRecord::recordWithStatement_andLifetime(s, 2.5);
    EXPECT_GT(timed->timeStamp(), 0.0);
    EXPECT_EQ(timed->lifetime(), 2.5);
    DUVCStatement* other = fact("q", {}, 1.0f);
    timed->replaceWithStatement(other);
    EXPECT_EQ(timed->statement(), other);
    EXPECT_EQ(timed->timeStamp(), 0.0);
    EXPECT_EQ(timed->lifetime(), 2.5);
    forever->replaceWithStatement_andLifetime(other, 1.0);
    EXPECT_GT(forever->timeStamp(), 0.0);
    EXPECT_EQ(forever->lifetime(), 1.0);
}

TEST(StatementCache, IsNotPersisted) {
    RecordingEncoder* coder = BUXFAutorelease(RecordingEncoder::new_());
    EXPECT_FALSE(newCache()->encodeWithCoder(coder));
    EXPECT_EQ(DUVCStatementCache::alloc()->initWithCoder(ScriptedDecoder::with({})), nullptr);
}
