/*
 * Exercises a vector of objects whose slots may be empty: removing an object leaves a hole, and
 * the other objects keep their indexes. The count of objects and the capacity in slots are thus
 * separate numbers, and the tests follow both. Most start from the fixture's [1, hole, 3] and
 * compare the tags slot by slot after stashing, resizing, storing, removing, copying or decoding.
 * Change and accept callbacks show which steps are announced and which can be refused.
 */
#include <gtest/gtest.h>

#include "bux/container_support.h"
#include "bux/vector.h"

namespace {

class VectorTest : public ContainerTest {
protected:
    // The tags slot by slot, -1 for a hole.
    std::vector<int32_t> slots(BUXCObjectVector* vector) {
        // Walks the capacity and not the count, so that holes and free slots at the end show up.
        std::vector<int32_t> result;
        for (uint64_t i = 0; i < vector->capacity(); ++i) result.push_back(tagOf(vector->fetchAtIndex(i)));
        return result;
    }
    // [1, hole, 3] of capacity 3.
    BUXCObjectVector* withHole() {
        BUXCObjectVector* vector = BUXCObjectVector::vectorWithObjects(counted(1), counted(2), counted(3), nullptr);
        EXPECT_EQ(vector->removeAtIndex(1), kBUXStatusOK);
        return vector;
    }
};

TEST_F(VectorTest, StashFillsHolesThenGrows) {
    BUXCObjectVector* vector = withHole();
    EXPECT_EQ(vector->count(), 2u);
    // Asking for null asks whether there is a hole: true here, false once stash has filled slot 1.
    EXPECT_TRUE(vector->contains(nullptr));
    EXPECT_EQ(vector->stash(counted(4)), kBUXStatusOK);
    EXPECT_EQ(slots(vector), (std::vector<int32_t>{1, 4, 3}));
    EXPECT_FALSE(vector->contains(nullptr));
    // No hole is left, so the vector must grow. The default factor, 0.25 in the encoded form
    // further down, gives 0.75 of a slot for a capacity of 3, yet one whole slot is added.
    EXPECT_EQ(vector->stash(counted(5)), kBUXStatusOK);
    EXPECT_EQ(slots(vector), (std::vector<int32_t>{1, 4, 3, 5}));
    EXPECT_EQ(vector->capacity(), 4u);
    EXPECT_EQ(vector->stash(nullptr), kBUXStatusMissingArgument);

    // A factor of zero forbids growth, so a full vector turns the object away and keeps its count.
    vector->setGrowFactor(0.0f);
    EXPECT_EQ(vector->stash(counted(6)), kBUXStatusFailure);
    EXPECT_EQ(vector->count(), 4u);
    EXPECT_EQ(vector->append(counted(7)), kBUXStatusNotSupported);
    EXPECT_EQ(vector->prepend(counted(7)), kBUXStatusNotSupported);
    EXPECT_EQ(vector->count(), 4u);
}

TEST_F(VectorTest, RemovalLeavesHoles) {
    BUXCObjectVector* vector = BUXCObjectVector::vectorWithObjects(counted(1), counted(2), counted(3), nullptr);
    EXPECT_EQ(vector->remove(vector->fetchAtIndex(1)), kBUXStatusOK);
    EXPECT_EQ(slots(vector), (std::vector<int32_t>{1, -1, 3}));
    EXPECT_EQ(vector->count(), 2u);
    EXPECT_EQ(vector->removeAtIndex(1), kBUXStatusOK);  // a hole: nothing
    // Index 3 equals the capacity and is the first one outside; a hole inside the range is no
    // error.
    EXPECT_EQ(vector->removeAtIndex(3), kBUXStatusOutOfRange);
    EXPECT_EQ(vector->remove(counted(9)), kBUXStatusNotFound);
    // Moves the objects to the front in their order and leaves the free slots behind them; the
    // capacity stays.
    vector->compact();
    EXPECT_EQ(slots(vector), (std::vector<int32_t>{1, 3, -1}));
    EXPECT_EQ(vector->capacity(), 3u);
}

// Asking for fewer slots than there are objects stops at the count, so sizes 0 and 1 both end with
// [1, 3] and no object is lost. At the present capacity of 3, or above it, nothing moves and the
// hole stays at index 1.
TEST_F(VectorTest, ResizeCompactsBeforeShrinking) {
    struct Case {
        uint64_t n;
        std::vector<int32_t> expected;
    } cases[] = {{1, {1, 3}}, {2, {1, 3}}, {3, {1, -1, 3}}, {5, {1, -1, 3, -1, -1}}, {0, {1, 3}}};
    for (const Case& c : cases) {
        BUXCObjectVector* vector = withHole();
        EXPECT_EQ(vector->resize(c.n), kBUXStatusOK);
        EXPECT_EQ(slots(vector), c.expected) << "resize " << c.n;
    }
}

TEST_F(VectorTest, StoreReplacesAndCounts) {
    BUXCObjectVector* vector = withHole();
    // Set after withHole(), so the changes made while building the vector are not in the log.
    vector->setChangeCallback_withContext(&ChangeLog::record, &log);
    Counted* x = counted(7);
    EXPECT_EQ(vector->store_atIndex(nullptr, 0), nullptr);
    // Storing does not grow the vector: index 3 is outside a capacity of 3.
    EXPECT_EQ(vector->store_atIndex(x, 3), nullptr);
    EXPECT_EQ(vector->store_atIndex(x, 1), x);  // into the hole
    EXPECT_EQ(vector->count(), 3u);
    // The same object may sit in two slots. Replacing one object by another leaves the count at 3.
    EXPECT_EQ(vector->store_atIndex(x, 0), x);  // over 1
    EXPECT_EQ(vector->count(), 3u);
    EXPECT_EQ(slots(vector), (std::vector<int32_t>{7, 7, 3}));
    EXPECT_EQ(log.count(kBUXChangeStored), 2);
    // One release for two stores: filling the hole had nothing to release.
    EXPECT_EQ(log.count(kBUXChangeReleasing), 1);

    // A refused removal leaves the object; clear does not ask.
    vector->setAcceptCallback([](uint32_t kind, BUXBObject*, void*) { return kind == kBUXChangeStored; });
    EXPECT_EQ(vector->removeAtIndex(2), kBUXStatusRefused);
    // Storing is accepted, but replacing also has to release object 3, and that is refused, so
    // slot 2 stays as it was.
    EXPECT_EQ(vector->store_atIndex(counted(8), 2), nullptr);
    EXPECT_FALSE(vector->removeEachMatchWithFunction_andContext([](BUXBObject*, void*) { return true; }, nullptr));
    vector->clear();
    EXPECT_EQ(vector->count(), 0u);
    EXPECT_EQ(slots(vector), (std::vector<int32_t>{-1, -1, -1}));
}

TEST_F(VectorTest, MatchRemovalAndIterationSkipHoles) {
    BUXCObjectVector* vector = withHole();
    vector->stash(counted(4));  // slot 1
    vector->stash(counted(5));  // slot 3 after growth
    // The slots are now [hole, 4, 3, 5].
    vector->removeAtIndex(0);
    std::vector<int32_t> seen;
    vector->iterateWithFunction_andContext(
        [](BUXBObject* o, void* c) { static_cast<std::vector<int32_t>*>(c)->push_back(static_cast<Counted*>(o)->tag); },
        &seen);
    EXPECT_EQ(seen, (std::vector<int32_t>{4, 3, 5}));
    auto odd = [](BUXBObject* o, void*) { return static_cast<Counted*>(o)->tag % 2 == 1; };
    // Slot order decides: 3 in slot 2 comes before 5 in slot 3.
    EXPECT_EQ(tagOf(vector->iterateUntilMatchWithFunction_andContext(odd, nullptr)), 3);
    EXPECT_TRUE(vector->removeFirstMatchWithFunction_andContext(odd, nullptr));
    EXPECT_EQ(slots(vector), (std::vector<int32_t>{-1, 4, -1, 5}));
    EXPECT_TRUE(vector->removeEachMatchWithFunction_andContext(odd, nullptr));
    EXPECT_EQ(slots(vector), (std::vector<int32_t>{-1, 4, -1, -1}));
    EXPECT_EQ(vector->count(), 1u);
}

TEST_F(VectorTest, CopiesKeepIndexesAndDecodingDoesNot) {
    BUXCObjectVector* vector = withHole();
    BUXCObjectVector* deep = vector->deepCopy();
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(slots(deep), (std::vector<int32_t>{1, -1, 3}));
    EXPECT_EQ(deep->count(), 2u);
    EXPECT_NE(deep->fetchAtIndex(0), vector->fetchAtIndex(0));

    TraceEncoder* encoder = TraceEncoder::new_();
    EXPECT_TRUE(vector->encodeWithCoder(encoder));
    // The objects go first and the hole is not written. Count 2 and capacity 3 follow, which is
    // not enough to tell where the hole was.
    EXPECT_EQ(encoder->calls, (std::vector<std::string>{"object Counted", "object Counted", "real32 growFactor 0.25",
                                                        "uint32 count 2", "uint32 capacity 3"}));
    encoder->release();
    auto* decoded = static_cast<BUXCObjectVector*>(binaryRoundTrip(vector));
    ASSERT_NE(decoded, nullptr);
    // Decoding therefore packs the objects at the front and restores the capacity: 3 moves from
    // index 2 to index 1.
    EXPECT_EQ(slots(decoded), (std::vector<int32_t>{1, 3, -1}));
    EXPECT_EQ(decoded->count(), 2u);

    vector->stash(opaque());
    // One element that cannot be deep-copied makes the whole deep copy fail. The shallow copy
    // shares the elements, so it still works.
    EXPECT_EQ(vector->deepCopy(), nullptr);
    BUXCObjectVector* shallow = vector->copy();
    EXPECT_EQ(shallow->fetchAtIndex(1), vector->fetchAtIndex(1));
}

}  // namespace
