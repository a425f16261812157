// The object table and the object index.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bux/deque.h"
#include "bux/object_table.h"
#include "bux/string.h"
#include "bux/values.h"
#include "keyed_support.h"

namespace {

// The tests never release the returned string and use it as a borrowed value.
BUXCString* S(const char* chars) { return BUXCString::stringWithChars(chars); }

using keyed::ChangeLog;

// Joins the characters of the values in table order. The cast is unchecked, so the table may hold
// nothing but strings, and reading by position also moves the table's cursor.
std::string valuesOf(BUXCObjectTable* table) {
    std::string out;
    for (uint64_t i = 0; i < table->count(); ++i) out += static_cast<BUXCString*>(table->fetchAtIndex(i))->chars();
    return out;
}

// Stores one single-letter string per character under consecutive keys from 100, so "abc" gives
// 100 to a, 101 to b and 102 to c. The tests below rely on these keys.
BUXCObjectTable* tableOf(const char* letters, uint64_t capacity = 16) {
    BUXCObjectTable* table = BUXCObjectTable::tableWithCapacity(capacity);
    for (uint64_t i = 0; letters[i]; ++i) {
        char text[2] = {letters[i], 0};
        table->store_forKey(S(text), 100 + i);
    }
    return table;
}

// ---------------------------------------------------------------------------------------------
// Object table

TEST(ObjectTable, ReplacingKeepsPositionAndReportsOldThenNew) {
    BUXCObjectTable* table = tableOf("abc");
    ChangeLog log(table);
    EXPECT_EQ(table->store_forKey(S("B"), 101), kBUXStatusOK);
    EXPECT_EQ(table->count(), 3u);
    EXPECT_EQ(valuesOf(table), "aBc");
    // A replacement reaches the callback as two events, the removal of b and then the addition of
    // B, although the count never changes.
    EXPECT_EQ(log.events, (std::vector<std::string>{"-b", "+B"}));
    // Storing null reports success but adds no entry, so key 999 stays absent and the log gets no
    // event.
    EXPECT_EQ(table->store_forKey(nullptr, 999), kBUXStatusOK);
    EXPECT_EQ(table->count(), 3u);
    EXPECT_FALSE(table->containsKey(999));
    uint64_t position = 0;
    EXPECT_STREQ(static_cast<BUXCString*>(table->fetchForKey_index(102, &position))->chars(), "c");
    EXPECT_EQ(position, 2u);
    // With the callback cleared, removing key 100 goes unreported, which is why the log still
    // holds just the two events from the replacement.
    table->setChangeCallback_withContext(nullptr, nullptr);
    table->removeForKey(100);
    EXPECT_EQ(log.events.size(), 2u);
}

TEST(ObjectTable, PositionsPastTheEndGiveNothing) {
    BUXCObjectTable* table = tableOf("abc");
    EXPECT_EQ(table->fetchAtIndex(3), nullptr);
    EXPECT_EQ(table->removeAtIndex(3), kBUXStatusNotFound);
    // The largest index catches a bounds check that adds one to it, since that sum would wrap to
    // 0.
    EXPECT_EQ(table->removeAtIndex(UINT64_MAX), kBUXStatusNotFound);
    BUXCObjectTable* empty = BUXCObjectTable::table();
    EXPECT_EQ(empty->fetchAtIndex(0), nullptr);
    EXPECT_EQ(empty->removeAtIndex(0), kBUXStatusNotFound);
    // Starts at a value that is not a key of this table, so reading 101 afterwards proves the call
    // wrote through the pointer.
    uint64_t key = 7;
    EXPECT_STREQ(static_cast<BUXCString*>(table->fetchAtIndex_key(1, &key))->chars(), "b");
    EXPECT_EQ(key, 101u);
}

// The cursor must stay right through every mix of positional walks and removals.
TEST(ObjectTable, CursorFollowsRemovalsWhileWalking) {
    BUXCObjectTable* table = tableOf("abcdefgh");
    // Walk upward and remove the entry at each position: the next one moves into it.
    EXPECT_STREQ(static_cast<BUXCString*>(table->fetchAtIndex(2))->chars(), "c");
    // Without c the order is a b d e f g h, so position 2 now holds d and f is at position 4.
    EXPECT_EQ(table->removeAtIndex(2), kBUXStatusOK);
    EXPECT_STREQ(static_cast<BUXCString*>(table->fetchAtIndex(2))->chars(), "d");
    // Removing entries before, after and at the cursor by key and by identity.
    EXPECT_STREQ(static_cast<BUXCString*>(table->fetchAtIndex(4))->chars(), "f");
    EXPECT_EQ(table->removeForKey(100), kBUXStatusOK);  // a, before the cursor
    // Losing a shifts each later entry down by one, so f moves from position 4 to 3 and g follows
    // it at 4.
    EXPECT_STREQ(static_cast<BUXCString*>(table->fetchAtIndex(3))->chars(), "f");
    BUXBObject* g = table->fetchAtIndex(4);
    EXPECT_EQ(table->remove(g), kBUXStatusOK);  // g, at the cursor
    EXPECT_EQ(valuesOf(table), "bdefh");
    EXPECT_EQ(table->removeAtIndex(4), kBUXStatusOK);  // the tail: the cursor steps back
    EXPECT_EQ(valuesOf(table), "bdef");
    // Every position read in both directions after all that.
    std::string down;
    // The index is unsigned, so the test runs before the decrement: a count of 4 visits 3, 2, 1,
    // 0, and an empty table visits nothing.
    for (uint64_t i = table->count(); i-- > 0;) down += static_cast<BUXCString*>(table->fetchAtIndex(i))->chars();
    EXPECT_EQ(down, "fedb");
    EXPECT_EQ(table->remove(S("b")), kBUXStatusNotFound);  // identity, not equality
    // Null counts as already removed and reports success, unlike an object that is merely absent.
    EXPECT_EQ(table->remove(nullptr), kBUXStatusOK);
}

TEST(ObjectTable, ClearKeepsCapacityAndNewEntriesTakeTheirOrder) {
    BUXCObjectTable* table = tableOf("abc", 2);
    // The table began with room for 2, and the third store grew it by just the one record it
    // lacked.
    EXPECT_EQ(table->capacity(), 3u);
    // Leaves the cursor on the middle entry, so the stores and reads after the clear would go
    // wrong if it still pointed there.
    table->fetchAtIndex(1);
    ChangeLog log(table);
    table->clear();
    EXPECT_EQ(log.events, (std::vector<std::string>{"-a", "-b", "-c"}));
    EXPECT_EQ(table->count(), 0u);
    EXPECT_EQ(table->capacity(), 3u);
    table->store_forKey(S("x"), 1);
    table->store_forKey(S("y"), 2);
    EXPECT_EQ(valuesOf(table), "xy");
    // Both new entries fit into the three records that the clear kept, so no growth takes place.
    EXPECT_EQ(table->capacity(), 3u);
}

TEST(ObjectTable, RotationAndMatchRemovals) {
    BUXCObjectTable* table = tableOf("abcd");
    // Each step of a rotation moves the first entry to the end.
    table->rotateBy(1);
    EXPECT_EQ(valuesOf(table), "bcda");
    table->rotateBy(4);
    EXPECT_EQ(valuesOf(table), "bcda");
    // Six steps over four entries equal two, as 6 mod 4 is 2, which turns bcda into dabc.
    table->rotateBy(6);
    EXPECT_EQ(valuesOf(table), "dabc");
    auto isVowel = [](BUXBObject* o, void*) { return static_cast<BUXCString*>(o)->chars()[0] == 'a'; };
    auto always = [](BUXBObject*, void*) { return true; };
    auto never = [](BUXBObject*, void*) { return false; };
    // The result tells whether anything was removed, so a function that matches nothing gives
    // false.
    EXPECT_FALSE(table->removeEachMatchWithFunction_andContext(never, nullptr));
    EXPECT_TRUE(table->removeFirstMatchWithFunction_andContext(isVowel, nullptr));
    EXPECT_EQ(valuesOf(table), "dbc");
    // Every entry matches, yet only d at the front goes, because this call stops after the first
    // removal.
    EXPECT_TRUE(table->removeFirstMatchWithFunction_andContext(always, nullptr));
    EXPECT_EQ(valuesOf(table), "bc");
    EXPECT_TRUE(table->removeEachMatchWithFunction_andContext(always, nullptr));
    EXPECT_EQ(table->count(), 0u);
    EXPECT_EQ(table->capacity(), 16u);
}

TEST(ObjectTable, CapacityCountsFreeRecords) {
    BUXCObjectTable* table = BUXCObjectTable::alloc()->init();
    // A plainly initialized table has no records at all; each of the two stores below adds one.
    // The test owns this table and releases it at the end.
    EXPECT_EQ(table->capacity(), 0u);
    table->store_forKey(S("a"), 1);
    table->store_forKey(S("b"), 2);
    EXPECT_EQ(table->capacity(), 2u);
    // The record of the removed entry stays in the table as a free one, so the capacity is still 2
    // with one entry left.
    table->removeForKey(1);
    EXPECT_EQ(table->capacity(), 2u);
    // Shrinking stops at the entries in use: asking for 0 with b still stored leaves a capacity of
    // 1 and keeps b.
    EXPECT_EQ(table->resize(0), kBUXStatusOK);
    EXPECT_EQ(table->capacity(), 1u);
    EXPECT_EQ(table->resize(5), kBUXStatusOK);
    EXPECT_EQ(table->capacity(), 5u);
    EXPECT_TRUE(table->contains(table->fetchAtIndex(0)));
    table->release();
    EXPECT_EQ(BUXCObjectTable::tableWithCapacity(16)->capacity(), 16u);
}

TEST(ObjectTable, CopyAndCoderKeepKeysOrderAndCapacity) {
    BUXCObjectTable* table = tableOf("abc", 8);
    table->store_forKey(BUXFAutorelease(BUXBObject::new_()), 7);  // no coder form
    BUXCObjectTable* copy = table->deepCopy();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->capacity(), 8u);
    EXPECT_EQ(copy->fetchForKey(101), table->fetchForKey(101));  // values are shared

    BUXCObjectTable* back = static_cast<BUXCObjectTable*>(keyed::decodeRoot(keyed::encodeRoot(table)));
    ASSERT_NE(back, nullptr);
    // The plain object under key 7 is dropped by the round trip while the three strings keep their
    // order, so reading the values as strings holds here.
    EXPECT_EQ(valuesOf(back), "abc");
    EXPECT_EQ(back->capacity(), 8u);
    EXPECT_FALSE(back->containsKey(7));
    uint64_t key = 0;
    back->fetchAtIndex_key(2, &key);
    EXPECT_EQ(key, 102u);
}

// Random stores and removals on many keys against a plain model; keys are sparse 64-bit numbers
// and close neighbours.
TEST(ObjectTable, AgreesWithAModelThroughRandomChanges) {
    // The fixed seed yields the same sequence on each run, so a failing step can be reproduced.
    std::mt19937_64 random(5);
    std::vector<uint64_t> keys;
    // Keys 0 to 149 are close neighbours, and the other 150 are spread over the whole 64-bit
    // range.
    for (uint64_t i = 0; i < 300; ++i) keys.push_back(i < 150 ? i : random());
    std::vector<BUXCString*> values;
    char name[16];
    for (int i = 0; i < 20; ++i) {
        snprintf(name, sizeof name, "v%d", i);
        // Only 20 strings serve 300 keys, so one object often sits under several keys at once.
        // Later checks compare pointers, not characters.
        values.push_back(S(name));
    }
    // Room for two entries makes the table grow again and again during the run.
    BUXCObjectTable* table = BUXCObjectTable::tableWithCapacity(2);
    // Holds the pairs in the order the table must show: new keys go to the end, a replaced value
    // keeps its place and a removal closes the gap.
    std::vector<std::pair<uint64_t, BUXCString*>> model;
    auto position = [&model](uint64_t key) {
        for (size_t p = 0; p < model.size(); ++p)
            if (model[p].first == key) return int(p);
        return -1;
    };
    for (int step = 0; step < 8000; ++step) {
        uint64_t key = keys[random() % keys.size()];
        BUXCString* value = values[random() % values.size()];
        int p = position(key);
        // Half the steps store, and removal by key, removal by position and lookup take an eighth
        // each. The last eighth clears only one time in 50, about 20 clears in 8000 steps, so the
        // table has time to fill.
        switch (random() % 8) {
        case 0: case 1: case 2: case 3:
            ASSERT_EQ(table->store_forKey(value, key), kBUXStatusOK);
            if (p < 0) model.emplace_back(key, value);
            else model[p].second = value;
            break;
        case 4:
            ASSERT_EQ(table->removeForKey(key), p < 0 ? kBUXStatusNotFound : kBUXStatusOK);
            if (p >= 0) model.erase(model.begin() + p);
            break;
        case 5: {
            // Adding one includes the position just past the end, where the removal must fail, and
            // avoids a modulo by zero when the model is empty.
            uint64_t at = random() % (model.size() + 1);
            ASSERT_EQ(table->removeAtIndex(at), at < model.size() ? kBUXStatusOK : kBUXStatusNotFound);
            if (at < model.size()) model.erase(model.begin() + at);
            break;
        }
        case 6:
            if (random() % 50 == 0) {
                table->clear();
                model.clear();
            }
            break;
        default:
            ASSERT_EQ(table->containsKey(key), p >= 0);
            break;
        }
        ASSERT_EQ(table->count(), model.size());
        // The full comparison is costly, so it runs on every 40th step, 200 times in all, while
        // the count is checked after each step.
        if (step % 40 == 0) {
            for (size_t i = 0; i < model.size(); ++i) {
                uint64_t storedKey = 0;
                ASSERT_EQ(table->fetchAtIndex_key(i, &storedKey), model[i].second);
                ASSERT_EQ(storedKey, model[i].first);
            }
            // Goes through all 300 keys, including those not stored, for which the table must
            // return null.
            for (uint64_t k : keys) {
                int at = position(k);
                ASSERT_EQ(table->fetchForKey(k), at < 0 ? nullptr : model[at].second) << "step " << step;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Object index

TEST(ObjectIndex, WholeCodesAreKeys) {
    BUXCObjectIndex* index = BUXCObjectIndex::index();
    ChangeLog log(index);
    // The first two codes differ only in their last part, so a lookup that ignored part of the
    // code would mix up a and b.
    index->store_forKey(S("a"), BUXTCode::make(1, 2, 3));
    index->store_forKey(S("b"), BUXTCode::make(1, 2, 4));
    index->store_forKey(S("c"), BUXTCode::make(9, 9, 9));
    EXPECT_EQ(index->count(), 3u);
    EXPECT_STREQ(static_cast<BUXCString*>(index->fetchForKey(BUXTCode::make(1, 2, 3)))->chars(), "a");
    EXPECT_STREQ(static_cast<BUXCString*>(index->fetchForKey(BUXTCode::make(1, 2, 4)))->chars(), "b");
    // Replacing is silent and keeps the place.
    index->store_forKey(S("A"), BUXTCode::make(1, 2, 3));
    EXPECT_EQ(log.events, (std::vector<std::string>{"+a", "+b", "+c"}));
    EXPECT_EQ(index->count(), 3u);
    BUXTCode code{};
    EXPECT_STREQ(static_cast<BUXCString*>(index->fetchAtIndex_key(0, &code))->chars(), "A");
    EXPECT_TRUE(code == BUXTCode::make(1, 2, 3));
    EXPECT_EQ(index->removeForKey(BUXTCode::make(1, 2, 5)), kBUXStatusNotFound);
    EXPECT_EQ(index->removeAtIndex(1), kBUXStatusOK);
    EXPECT_EQ(log.events.back(), "-b");
    EXPECT_FALSE(index->containsKey(BUXTCode::make(1, 2, 4)));
    // Two entries remain after b is gone, so position 2 is the first one past the end.
    EXPECT_EQ(index->removeAtIndex(2), kBUXStatusNotFound);
}

TEST(ObjectIndex, CopyIsSizedToTheCountAndDeepCopiesValues) {
    BUXCObjectIndex* index = BUXCObjectIndex::indexWithCapacity(16);
    for (uint32_t i = 0; i < 5; ++i) index->store_forKey(BUXCNumber::numberWithUint(i), BUXTCode::make(i, 0, 0));
    BUXCObjectIndex* copy = index->deepCopy();
    ASSERT_NE(copy, nullptr);
    // The copy has room for its five entries only and does not take over the capacity of 16.
    EXPECT_EQ(copy->capacity(), 5u);
    EXPECT_NE(copy->fetchAtIndex(3), index->fetchAtIndex(3));
    EXPECT_EQ(copy->fetchAtIndex(3)->compareTo(index->fetchAtIndex(3)), 0);
    // A plain copy shares the value objects, whereas the deep copy above holds new, equal ones.
    EXPECT_EQ(index->copy()->fetchAtIndex(3), index->fetchAtIndex(3));
}

TEST(ObjectIndex, CoderRoundTripAndShortCodes) {
    BUXCObjectIndex* index = BUXCObjectIndex::indexWithCapacity(4);
    index->store_forKey(S("a"), BUXTCode::make(1, 2, 3));
    index->store_forKey(S("b"), BUXTCode::make(4, 5, 6));
    BUXCObjectIndex* back = static_cast<BUXCObjectIndex*>(keyed::decodeRoot(keyed::encodeRoot(index)));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->capacity(), 4u);
    EXPECT_STREQ(static_cast<BUXCString*>(back->fetchForKey(BUXTCode::make(4, 5, 6)))->chars(), "b");

    // An entry whose code buffer is short fails the whole index.
    auto stream = [](uint32_t secondCodeLength) {
        keyed::Bytes body;
        for (int i = 0; i < 2; ++i) {
            // The first code always has its full 12 bytes, so the second entry alone decides
            // whether decoding succeeds.
            uint32_t length = i == 1 ? secondCodeLength : 12;
            body.header(16, 0, 0, length);
            for (uint32_t b = 0; b < length; ++b) body.u8(uint8_t(i + 1));
            // The 42 is the size of the string's own content: a 16-byte header and 8 bytes of
            // number, then a 16-byte header and 2 bytes for "x" with its terminator.
            body.header(10, 11, 0, 42).chars("BUXCString", 11).header(13, 0, 0, 8).u64(2).header(16, 0, 0, 2).chars("x", 2);
        }
        body.header(13, 0, 0x779DB13C, 4).u32(2).header(13, 0, 0x020ACE4D, 4).u32(2);
        keyed::Bytes all;
        // The total covers the 4 opening characters and this 4-byte length, the 16-byte header,
        // the 16-byte class name with its terminator, and the body. It can be written only once
        // the body is complete.
        all.chars("kmS!", 4).u32(uint32_t(8 + 16 + 16 + body.v.size()));
        all.header(10, 16, 0, uint32_t(body.v.size())).chars("BUXCObjectIndex", 16).append(body);
        return all.v;
    };
    // The full-length stream must decode first, which shows that the failure below comes from the
    // one missing byte.
    EXPECT_NE(keyed::decodeRoot(stream(12)), nullptr);
    EXPECT_EQ(keyed::decodeRoot(stream(11)), nullptr);
}

}  // namespace
