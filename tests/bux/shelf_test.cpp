// The shelf and pile built on the object table, and the string cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bux/deque.h"
#include "bux/shelf.h"
#include "bux/string.h"
#include "bux/string_cache.h"
#include "bux/tuple.h"
#include "keyed_support.h"

namespace {

// Makes a new object at each call, so two calls with the same text give different identities. The
// key tests depend on this.
BUXCString* S(const char* chars) { return BUXCString::stringWithChars(chars); }

using keyed::ChangeLog;

// ---------------------------------------------------------------------------------------------
// Shelf and pile

TEST(ObjectShelf, KeysAreIdentitiesAndReplacingIsSilent) {
    BUXCObjectShelf* shelf = BUXCObjectShelf::shelf();
    // Notes additions as "+[text]" and removals as "-[text]", which makes a silent replacement
    // visible as a missing event.
    ChangeLog log(shelf);
    BUXCString* first = S("key");
    BUXCString* second = S("key");
    shelf->store_forKey(S("one"), first);
    shelf->store_forKey(S("two"), second);
    shelf->store_forKey(S("three"), nullptr);  // a null key is one more key
    EXPECT_EQ(shelf->count(), 3u);
    // Replaces the value in place: there are still three entries, index 0 now holds "ONE", and the
    // log gets neither a "-" nor a "+".
    shelf->store_forKey(S("ONE"), first);
    EXPECT_EQ(log.events, (std::vector<std::string>{"+[one]", "+[two]", "+[three]"}));
    EXPECT_STREQ(static_cast<BUXCString*>(shelf->fetchForKey(first))->chars(), "ONE");
    EXPECT_STREQ(static_cast<BUXCString*>(shelf->fetchForKey(second))->chars(), "two");
    EXPECT_STREQ(static_cast<BUXCString*>(shelf->fetchForKey(nullptr))->chars(), "three");
    // Equal text isn't enough; only the very object used for storing finds the entry.
    EXPECT_EQ(shelf->fetchForKey(S("key")), nullptr);
    BUXBObject* key = nullptr;
    EXPECT_STREQ(static_cast<BUXCString*>(shelf->fetchAtIndex_key(1, &key))->chars(), "two");
    EXPECT_EQ(key, second);
    EXPECT_STREQ(static_cast<BUXCString*>(shelf->fetchAtIndex_key(0, nullptr))->chars(), "ONE");
    // Captures nothing, so that it converts to the plain function pointer the shelf takes; state
    // would have to go through the context argument.
    auto isTwo = [](BUXBObject* o, void*) { return std::string(static_cast<BUXCString*>(o)->chars()) == "two"; };
    EXPECT_STREQ(static_cast<BUXCString*>(shelf->iterateUntilMatchWithFunction_andContext(isTwo, nullptr))->chars(), "two");
    EXPECT_TRUE(shelf->removeFirstMatchWithFunction_andContext(isTwo, nullptr));
    EXPECT_EQ(log.events.back(), "-[two]");
    EXPECT_FALSE(shelf->containsKey(second));
    EXPECT_EQ(shelf->removeForKey(second), kBUXStatusNotFound);
}

TEST(ObjectShelf, CopiesNeverShareRecords) {
    BUXCObjectShelf* shelf = BUXCObjectShelf::shelfWithCapacity(4);
    BUXCString* key = S("k");
    shelf->store_forKey(S("old"), key);
    BUXCObjectShelf* copy = shelf->copy();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->capacity(), 4u);
    // Replacing is the telling case: if both shelves pointed to one record, the original would now
    // show "new" as well.
    copy->store_forKey(S("new"), key);
    EXPECT_STREQ(static_cast<BUXCString*>(shelf->fetchForKey(key))->chars(), "old");
    EXPECT_STREQ(static_cast<BUXCString*>(copy->fetchForKey(key))->chars(), "new");
}

TEST(ObjectShelf, CoderRoundTripMakesNewKeys) {
    BUXCObjectShelf* shelf = BUXCObjectShelf::shelfWithCapacity(3);
    shelf->store_forKey(S("v1"), S("k1"));
    // A plain object doesn't survive the coding, and its key goes with it. That moves "k3" from
    // index 2 to index 1 in the decoded shelf.
    shelf->store_forKey(BUXFAutorelease(BUXBObject::new_()), S("k2"));  // skipped
    shelf->store_forKey(S("v3"), S("k3"));
    BUXCObjectShelf* back = static_cast<BUXCObjectShelf*>(keyed::decodeRoot(keyed::encodeRoot(shelf)));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->count(), 2u);
    EXPECT_EQ(back->capacity(), 3u);
    BUXBObject* key = nullptr;
    EXPECT_STREQ(static_cast<BUXCString*>(back->fetchAtIndex_key(1, &key))->chars(), "v3");
    EXPECT_STREQ(static_cast<BUXCString*>(key)->chars(), "k3");
    // The lookup has to use the decoded key: keys are identities, and the original "k3" is a
    // different object.
    EXPECT_EQ(back->fetchForKey(key), back->fetchAtIndex(1));
}

TEST(ObjectPile, HoldsEachObjectOnce) {
    BUXCObjectPile* pile = BUXCObjectPile::pile();
    BUXCString* a = S("a");
    BUXCString* b = S("b");
    EXPECT_EQ(pile->append(a), kBUXStatusOK);
    EXPECT_EQ(pile->append(b), kBUXStatusOK);
    // Appending an object already held reports OK but adds nothing, so callers can't tell the two
    // cases apart by the status.
    EXPECT_EQ(pile->append(a), kBUXStatusOK);
    EXPECT_EQ(pile->count(), 2u);
    EXPECT_EQ(pile->fetchAtIndex(0), a);
    EXPECT_TRUE(pile->contains(b));
    EXPECT_FALSE(pile->contains(S("b")));
    auto isB = [](BUXBObject* o, void*) { return static_cast<BUXCString*>(o)->chars()[0] == 'b'; };
    EXPECT_EQ(pile->iterateUntilMatchWithFunction_andContext(isB, nullptr), b);
    // Turns [a, b] into [b, a].
    pile->rotateBy(1);
    EXPECT_EQ(pile->fetchAtIndex(0), b);
    EXPECT_EQ(pile->remove(b), kBUXStatusOK);
    EXPECT_EQ(pile->remove(b), kBUXStatusNotFound);

    // With b removed, the pile is [a] and becomes [a, c], so index 1 of the decoded pile must be
    // "c".
    pile->append(S("c"));
    BUXCObjectPile* back = static_cast<BUXCObjectPile*>(keyed::decodeRoot(keyed::encodeRoot(pile)));
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->count(), 2u);
    EXPECT_STREQ(static_cast<BUXCString*>(back->fetchAtIndex(1))->chars(), "c");
    EXPECT_EQ(back->capacity(), 16u);
    BUXCObjectPile* copy = pile->copy();
    ASSERT_NE(copy, nullptr);
    // The copy holds the same objects, not copies of them, unlike the decoded pile.
    EXPECT_EQ(copy->fetchAtIndex(0), a);
}

// ---------------------------------------------------------------------------------------------
// String cache

TEST(StringCache, InternsTextsIncludingHashCollisions) {
    // Two texts with one MaPrime32 hash.
    const char* first = "dkscaa";
    const char* second = "etheaa";
    // Precondition for the rest: if the hashes differed, the lookups below would pass without ever
    // meeting a collision.
    ASSERT_EQ(S(first)->hashCode(), S(second)->hashCode());
    BUXCStringCache* cache = BUXCStringCache::cache();
    EXPECT_EQ(cache->fetch(first), nullptr);
    BUXCString* a = cache->store(first);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(cache->fetch(second), nullptr);  // same hash, other text
    BUXCString* b = cache->store(second);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_STREQ(b->chars(), second);
    // Storing a text again returns the object already cached, even with a colliding text stored in
    // between.
    EXPECT_EQ(cache->store(first), a);
    EXPECT_EQ(cache->store(second), b);
    EXPECT_EQ(cache->fetch(first), a);
    EXPECT_EQ(cache->fetch(second), b);
    BUXCString* other = cache->store("other");
    EXPECT_EQ(cache->fetch("other"), other);
    // The caller's own reference keeps the string readable after clear(), whatever the cache lets
    // go; the release at the end balances it.
    a->retain();
    cache->clear();
    EXPECT_EQ(cache->fetch(first), nullptr);
    EXPECT_STREQ(a->chars(), first);  // still alive: the caller retained it
    a->release();
}

}  // namespace
