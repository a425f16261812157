// The string cache: one string object per distinct text, texts that share a hash kept apart,
// and nothing found after a clear.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "bux/hash.h"
#include "bux/tuple.h"
#include "bux/release_pool.h"
#include "bux/string.h"
#include "bux/string_cache.h"

namespace {

// Two different short texts with the same hash, found by trying numbered texts.
std::pair<std::string, std::string> Colliding() {
    std::unordered_map<uint32_t, std::string> seen;
    char text[32];
    for (uint32_t i = 0;; ++i) {
        snprintf(text, sizeof text, "t%u", i);
        uint32_t hash = BUXFComputeHashcode32(text, strlen(text));
        auto [at, added] = seen.emplace(hash, text);
        if (!added) return {at->second, text};
    }
}

TEST(StringCache, OneStringPerTextAcrossGrowthAndSharedHashes) {
    BUXCStringCache* cache = BUXCStringCache::cache();
    auto [a, b] = Colliding();
    BUXCString* sa = cache->store(a.c_str());
    EXPECT_EQ(cache->fetch(b.c_str()), nullptr);
    BUXCString* sb = cache->store(b.c_str());
    ASSERT_NE(sa, nullptr);
    ASSERT_NE(sb, nullptr);
    EXPECT_NE(sa, sb);
    EXPECT_STREQ(sb->chars(), b.c_str());
    // Enough texts to make the cache grow several times; each comes back as the same object.
    std::vector<BUXCString*> stored;
    char text[32];
    for (int i = 0; i < 5000; ++i) {
        snprintf(text, sizeof text, "text-%d", i);
        stored.push_back(cache->store(text));
    }
    EXPECT_EQ(cache->store(a.c_str()), sa);
    EXPECT_EQ(cache->fetch(b.c_str()), sb);
    BUXCString* empty = cache->store("");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(cache->fetch(""), empty);
    for (int i = 0; i < 5000; ++i) {
        snprintf(text, sizeof text, "text-%d", i);
        ASSERT_EQ(cache->fetch(text), stored[size_t(i)]) << text;
        ASSERT_EQ(cache->store(text), stored[size_t(i)]) << text;
        EXPECT_STREQ(stored[size_t(i)]->chars(), text);
    }
    EXPECT_EQ(cache->fetch("text-5000"), nullptr);
    // A cleared cache forgets every text; a string the caller retained lives on.
    sa->retain();
    cache->clear();
    EXPECT_EQ(cache->fetch(a.c_str()), nullptr);
    EXPECT_EQ(cache->fetch("text-7"), nullptr);
    BUXCString* again = cache->store(a.c_str());
    EXPECT_NE(again, sa);
    EXPECT_STREQ(sa->chars(), a.c_str());
    EXPECT_EQ(cache->store(a.c_str()), again);
    sa->release();
}

// A holder stands for its text: a test holder is a one-element tuple of the string.
BUXCString* HeldName(BUXBObject* holder) {
    return static_cast<BUXCString*>(static_cast<BUXCObjectTuple*>(holder)->fetchAtIndex(0));
}
int gHoldersMade = 0;
BUXBObject* MakeHolder(BUXCString* string) {
    ++gHoldersMade;
    BUXCObjectTuple* tuple = BUXCObjectTuple::tupleWithObjects(string, nullptr);
    return tuple ? tuple->retain() : nullptr;
}

TEST(StringCache, HoldersAreMadeOnceAndStandInTheirStringsPlace) {
    BUXCStringCache* cache = BUXCStringCache::cache();
    gHoldersMade = 0;
    BUXCString* plain = cache->store("plain");
    BUXBObject* a = cache->storeHolder("a", HeldName, MakeHolder);
    ASSERT_NE(a, nullptr);
    BUXCString* name = HeldName(a);
    // The string of a held text is still what store and fetch answer, and its holder is found
    // by the text or by that string.
    EXPECT_EQ(cache->store("a"), name);
    EXPECT_EQ(cache->fetch("a"), name);
    EXPECT_EQ(cache->holderOf(name, HeldName, MakeHolder), a);
    EXPECT_EQ(cache->storeHolder("a", HeldName, MakeHolder), a);
    // A string cached before gets its holder in place; a string the cache did not hand out none.
    BUXBObject* p = cache->holderOf(plain, HeldName, MakeHolder);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(HeldName(p), plain);
    BUXCString* stranger = BUXCString::stringWithChars("plain");
    EXPECT_EQ(cache->holderOf(stranger, HeldName, MakeHolder), nullptr);
    // Every text held and plain, across growth of the index, keeps its string and its holder.
    std::vector<BUXBObject*> held;
    std::vector<BUXCString*> strings;
    char text[32];
    for (int i = 0; i < 3000; ++i) {
        snprintf(text, sizeof text, "n%d", i);
        if (i % 2) strings.push_back(cache->store(text));
        else held.push_back(cache->storeHolder(text, HeldName, MakeHolder));
    }
    EXPECT_EQ(gHoldersMade, 2 + 1500);
    for (int i = 0; i < 3000; ++i) {
        snprintf(text, sizeof text, "n%d", i);
        if (i % 2) {
            ASSERT_EQ(cache->fetch(text), strings[size_t(i / 2)]) << text;
        } else {
            ASSERT_EQ(cache->storeHolder(text, HeldName, MakeHolder), held[size_t(i / 2)]) << text;
            ASSERT_EQ(cache->fetch(text), HeldName(held[size_t(i / 2)])) << text;
        }
    }
    EXPECT_EQ(gHoldersMade, 2 + 1500);
    EXPECT_EQ(cache->count(), uint64_t(3002));
    // One holder function per cache.
    EXPECT_EQ(cache->storeHolder("a", [](BUXBObject*) -> BUXCString* { return nullptr; }, MakeHolder), nullptr);
    // A cleared cache lets its holders go; a holder the caller retained keeps its string.
    a->retain();
    cache->clear();
    EXPECT_EQ(cache->fetch("a"), nullptr);
    EXPECT_STREQ(HeldName(a)->chars(), "a");
    EXPECT_NE(cache->storeHolder("a", HeldName, MakeHolder), a);
    a->release();
}

}  // namespace
