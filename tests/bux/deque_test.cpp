/*
 * Checks how BUXCObjectDeque stores, orders, grows, copies and codes its objects, through
 * hand-worked cases and one long random run compared with a std::deque model. The tests feed it
 * tagged Counted objects and read the order back as a list of tags, so an expected deque can be
 * written as plain numbers. A change log shared through the fixture records stores and releases,
 * while trace encoders and decoders record coder calls and can fail at a chosen one. Objects made
 * with new_() or alloc() are released by the test that made them; those from the deque factories
 * and counted() are not.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

#include "bux/container_support.h"
#include "bux/deque.h"
#include "bux/toolbox.h"

namespace {

// Adds two helpers to the container fixture: one turns a deque into a comparable vector of tags,
// the other builds a deque from such numbers. Together they let a test state both input and
// outcome as integer lists.
class DequeTest : public ContainerTest {
protected:
    // Reads through atIndex, so the result is the logical order from head to tail, wherever the
    // elements lie in the ring. An empty deque gives an empty vector.
    std::vector<int32_t> tags(BUXCObjectDeque* deque) {
        std::vector<int32_t> result;
        for (uint64_t i = 0; i < deque->count(); ++i) result.push_back(tagOf(deque->atIndex(i)));
        return result;
    }
    // A deque of capacity 16 holding counted objects with the given tags.
    BUXCObjectDeque* make(std::initializer_list<int32_t> values) {
        BUXCObjectDeque* deque = BUXCObjectDeque::deque();
        // EXPECT is used because a fatal ASSERT returns without a value and so works only in void
        // functions.
        for (int32_t v : values) EXPECT_EQ(deque->append(counted(v)), kBUXStatusOK);
        return deque;
    }
};

// Walks from an empty deque to two elements and pins the status of each refused call. Removing
// from an end of an empty deque is "not found", a bad index is "out of range", and a null object
// is "missing argument".
TEST_F(DequeTest, StatusesAtTheEdges) {
    BUXCObjectDeque* deque = BUXCObjectDeque::deque();
    Counted* a = counted(1);
    EXPECT_EQ(deque->removeHead(), kBUXStatusNotFound);
    EXPECT_EQ(deque->removeTail(), kBUXStatusNotFound);
    // Inserting behind the tail is append's task: an empty deque refuses every index.
    EXPECT_EQ(deque->insert_atIndex(a, 0), kBUXStatusOutOfRange);
    EXPECT_EQ(deque->append(nullptr), kBUXStatusMissingArgument);
    EXPECT_EQ(deque->prepend(nullptr), kBUXStatusMissingArgument);
    EXPECT_EQ(deque->remove(nullptr), kBUXStatusMissingArgument);
    EXPECT_EQ(deque->remove(a), kBUXStatusNotFound);
    EXPECT_EQ(deque->removeAtIndex(0), kBUXStatusOutOfRange);
    EXPECT_EQ(deque->prepend(a), kBUXStatusOK);
    // One element is held, so index 1 equals the count and is refused; index 0 is the only valid
    // place. The insertion there pushes tag 1 back, giving {3, 1}.
    EXPECT_EQ(deque->insert_atIndex(counted(2), 1), kBUXStatusOutOfRange);
    EXPECT_EQ(deque->insert_atIndex(counted(3), 0), kBUXStatusOK);
    EXPECT_EQ(tags(deque), (std::vector<int32_t>{3, 1}));
    EXPECT_EQ(deque->head(), deque->atIndex(0));
    EXPECT_EQ(tagOf(deque->tail()), 1);
    EXPECT_EQ(deque->fetchAtIndex(2), nullptr);
    // 99 cannot be a valid index here, so reading 1 afterwards proves that contains_atIndex wrote
    // the result.
    uint64_t index = 99;
    EXPECT_TRUE(deque->contains_atIndex(a, &index));
    EXPECT_EQ(index, 1u);
}

// Follows the capacity through appends and prepends with the default grow factor of 0.25. Growth
// happens only when an insertion finds the deque full.
TEST_F(DequeTest, GrowsByTheRule) {
    BUXCObjectDeque* deque = BUXCObjectDeque::dequeWithCapacity(16);
    std::vector<uint64_t> seen;
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(deque->append(counted(i)), kBUXStatusOK);
        // Keeps a capacity only when it differs from the last one, which reduces 40 appends to the
        // list of growth steps.
        if (seen.empty() || seen.back() != deque->capacity()) seen.push_back(deque->capacity());
    }
    // A quarter is added and the result rounded up: 16 gives 20, 20 gives 25, 25 gives 31.25 and
    // so 32, and 32 gives 40. The fortieth object fills the last slot, so no further step appears.
    EXPECT_EQ(seen, (std::vector<uint64_t>{16, 20, 25, 32, 40}));

    // A deque made by plain init has no slots; its first insertion grows it to 1.
    BUXCObjectDeque* bare = BUXCObjectDeque::new_();
    EXPECT_EQ(bare->capacity(), 0u);
    seen.clear();
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(bare->prepend(counted(i)), kBUXStatusOK);
        seen.push_back(bare->capacity());
    }
    // Here the capacity is noted after every prepend. Five slots grow to 6.25, rounded up to 7,
    // which also serves the seventh object; 7 grows to 8.75, rounded up to 9. Without the
    // rounding, one slot could never become two.
    EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 3, 4, 5, 7, 7, 9, 9}));
    bare->release();
}

// With a grow factor of 0 a full deque must refuse insertions and leave its contents and capacity
// as they were.
TEST_F(DequeTest, FixedSizeWhenFull) {
    BUXCObjectDeque* deque = BUXCObjectDeque::dequeWithCapacity(2);
    // A negative factor is stored as 0, which means no growth.
    deque->setGrowFactor(-1.0f);
    EXPECT_EQ(deque->growFactor(), 0.0f);
    deque->append(counted(1));
    deque->append(counted(2));
    // The same object is offered six times. The calls run while the array below is initialised, in
    // the order written, and since each is refused they all meet the same full deque.
    Counted* extra = counted(3);
    struct Case {
        const char* name;
        uint32_t status;
    } cases[] = {
        {"append", deque->append(extra)},
        {"append without growth", deque->append_andResizeIfNeeded(extra, false)},
        {"prepend", deque->prepend(extra)},
        {"prepend without growth", deque->prepend_andResizeIfNeeded(extra, false)},
        {"insert", deque->insert_atIndex(extra, 1)},
        {"insert without growth", deque->insert_atIndex_andResizeIfNeeded(extra, 1, false)},
    };
    // The status depends on the operation. Forbidding growth gives "full" for all three, but when
    // growth is allowed and yields nothing, append still says "full" while prepend and insert say
    // "no memory".
    const uint32_t expected[] = {kBUXStatusFull, kBUXStatusFull, kBUXStatusNoMemory,
                                 kBUXStatusFull, kBUXStatusNoMemory, kBUXStatusFull};
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].status, expected[i]) << cases[i].name;
    EXPECT_EQ(deque->count(), 2u);
    EXPECT_EQ(deque->capacity(), 2u);
}

// The slots form a ring; mixed operations at both ends and inside must keep the order, the
// statuses and the grow rule of a flat run.
TEST_F(DequeTest, MixedOperationsMatchAModel) {
    // The pool gives every object its own tag, so a tag identifies an object. With 64 objects
    // drawn at random, the same one can be in the deque several times.
    std::vector<Counted*> pool;
    for (int i = 0; i < 64; ++i) pool.push_back(counted(i));
    // The seed is fixed and the standard defines this generator's output, so a failing step number
    // can be reproduced.
    std::mt19937 random(7);
    BUXCObjectDeque* deque = BUXCObjectDeque::dequeWithCapacity(4);
    std::deque<int32_t> model;
    // The expected capacity is tracked apart from the deque. It only rises, because none of the
    // removals below gives slots back.
    uint64_t capacity = 4;
    for (int step = 0; step < 20000; ++step) {
        const uint64_t n = model.size();
        Counted* object = pool[random() % pool.size()];
        // Three of the nine values insert and five remove, so the deque keeps running nearly empty
        // and the empty cases come up often.
        const int op = static_cast<int>(random() % 9);
        // Always a valid index when there are elements. For an empty deque it is 0, which
        // insertion and removal by index must then refuse.
        const uint64_t index = n ? random() % n : 0;
        // Must run before the operation, as growth is decided by the count beforehand. The
        // capacity starts at 4 and never reaches 0, so the refused insertion into an empty deque
        // cannot trigger it. A full deque of 4 goes to 5.
        if ((op <= 2) && n == capacity) capacity = BUXFContainerGrownCapacity(capacity, 0.25f);
        switch (op) {
            case 0:
                ASSERT_EQ(deque->append(object), kBUXStatusOK);
                model.push_back(object->tag);
                break;
            case 1:
                ASSERT_EQ(deque->prepend(object), kBUXStatusOK);
                model.push_front(object->tag);
                break;
            case 2:
                if (!n) {
                    ASSERT_EQ(deque->insert_atIndex(object, 0), kBUXStatusOutOfRange);
                    break;
                }
                ASSERT_EQ(deque->insert_atIndex(object, index), kBUXStatusOK);
                model.insert(model.begin() + static_cast<int64_t>(index), object->tag);
                break;
            case 3:
            case 4:
                ASSERT_EQ(deque->removeHead(), n ? kBUXStatusOK : kBUXStatusNotFound);
                if (n) model.pop_front();
                break;
            case 5:
                ASSERT_EQ(deque->removeTail(), n ? kBUXStatusOK : kBUXStatusNotFound);
                if (n) model.pop_back();
                break;
            case 6:
                ASSERT_EQ(deque->removeAtIndex(index), n ? kBUXStatusOK : kBUXStatusOutOfRange);
                if (n) model.erase(model.begin() + static_cast<int64_t>(index));
                break;
            case 7:
                // Rotation moves towards the head: the element at index becomes the new head, as
                // with std::rotate. Index 2 turns {1, 2, 3} into {3, 1, 2}.
                deque->rotateBy(index);
                if (index) std::rotate(model.begin(), model.begin() + static_cast<int64_t>(index), model.end());
                break;
            case 8:
                if (n) {
                    BUXBObject* held = deque->atIndex(index);
                    // The object at index may also occur earlier, and remove takes the first
                    // occurrence. The model therefore erases the first equal tag and not the one
                    // at index.
                    auto first = std::find(model.begin(), model.end(), tagOf(held));
                    ASSERT_EQ(deque->remove(held), kBUXStatusOK);
                    model.erase(first);
                }
                break;
        }
        ASSERT_EQ(deque->count(), model.size()) << "step " << step;
        ASSERT_EQ(deque->capacity(), capacity) << "step " << step;
        // The full comparison costs a pass over the deque, so it runs on every 97th step and
        // whenever fewer than three elements remain, where head and tail meet.
        if (step % 97 == 0 || deque->count() < 3) {
            ASSERT_EQ(tags(deque), std::vector<int32_t>(model.begin(), model.end())) << "step " << step;
            if (!model.empty()) {
                ASSERT_EQ(tagOf(deque->head()), model.front());
                ASSERT_EQ(tagOf(deque->tail()), model.back());
            }
        }
    }
    // Sorting and encoding see the same order as indexing.
    deque->sortWithFunction_andContext(
        [](BUXBObject* a, BUXBObject* b, void*) { return static_cast<Counted*>(a)->tag - static_cast<Counted*>(b)->tag; },
        nullptr);
    // Equal tags belong to the same object, so the order among duplicates cannot make the two
    // sorted lists differ.
    std::sort(model.begin(), model.end());
    EXPECT_EQ(tags(deque), std::vector<int32_t>(model.begin(), model.end()));
}

// Takes one deque through explicit capacity changes. Resize sets a capacity but keeps room for the
// elements, reserve asks for free slots beyond the count, and compact trims to the count.
TEST_F(DequeTest, ResizeReserveCompact) {
    BUXCObjectDeque* deque = make({1, 2, 3});
    EXPECT_EQ(deque->resize(1), kBUXStatusOK);
    EXPECT_EQ(deque->capacity(), 3u);  // never cut below the count
    // Reserve counts free slots, not total capacity: 3 held plus 2 wanted makes 5. The second call
    // finds those two still free and changes nothing.
    EXPECT_EQ(deque->reserve(2), kBUXStatusOK);
    EXPECT_EQ(deque->capacity(), 5u);
    EXPECT_EQ(deque->reserve(2), kBUXStatusOK);
    EXPECT_EQ(deque->capacity(), 5u);  // already two free
    deque->compact();
    EXPECT_EQ(deque->capacity(), 3u);
    // Clearing drops the objects but keeps the slots; only the compact that follows gives them
    // back.
    deque->clear();
    EXPECT_EQ(deque->capacity(), 3u);
    deque->compact();
    EXPECT_EQ(deque->capacity(), 1u);  // 0 counts as 1
    // A request this large cannot be met and must come back as a status.
    EXPECT_EQ(deque->reserve(UINT64_MAX), kBUXStatusNoMemory);
    EXPECT_EQ(tags(deque), std::vector<int32_t>{});
}

// Small runs of slots and large ones are made differently (up to 1 KiB of slots from the small
// blocks, more from the C library): a ring that wraps keeps its order through resizes across
// that size, up and down.
TEST_F(DequeTest, ResizesAcrossTheSmallBlockBoundKeepTheRing) {
    // The number of slot pointers that fit in 1 KiB, which is 128 with 8-byte pointers.
    const uint64_t bound = 1024 / sizeof(BUXBObject*);
    // With a bound of 128 the counts are 3, 64, 127 and 131, so the elements alone lie well below,
    // just below or just above the limit.
    for (uint64_t count : {uint64_t{3}, bound / 2, bound - 1, bound + 3}) {
        SCOPED_TRACE(count);
        BUXCObjectDeque* deque = BUXCObjectDeque::dequeWithCapacity(count + 1);
        std::deque<int32_t> model;
        for (uint64_t i = 0; i < count; ++i) {
            deque->append(counted(static_cast<int32_t>(i)));
            model.push_back(static_cast<int32_t>(i));
        }
        // Taken from the head and put back at the tail: the elements wrap around the ring.
        for (uint64_t i = 0; i < count / 2 + 1; ++i) {
            BUXBObject* first = deque->head();
            ASSERT_NE(first, nullptr);
            // Removing the head drops the deque's hold on the object, so the test keeps its own
            // until append has taken a new one.
            first->retain();
            deque->removeHead();
            deque->append(first);
            first->release();
            model.push_back(model.front());
            model.pop_front();
        }
        // The order jumps up and down over the bound. A capacity of 1 is below every count here
        // and so asks for the tightest fit: 131 elements stay at 131 slots.
        for (uint64_t capacity : {bound, bound + 1, 3 * bound, bound - 1, uint64_t{1}, 2 * bound, count + 1}) {
            ASSERT_EQ(deque->resize(capacity), kBUXStatusOK);
            EXPECT_EQ(deque->capacity(), std::max(capacity, count));
            EXPECT_EQ(tags(deque), std::vector<int32_t>(model.begin(), model.end())) << "capacity " << capacity;
            // The head moves back a slot, so the next resize starts from a wrapped ring again.
            deque->prepend(counted(-5));
            // Prepend and removal cancel out, so the model needs no change. If the last resize
            // left the ring full, the prepend also grows it, but the next resize sets the capacity
            // anew.
            deque->removeHead();
        }
    }
}

// Rotation has one right answer for each k. Scramble is random, so it is checked on sizes where
// only one result is possible and then by its properties on ten elements.
TEST_F(DequeTest, RotateAndScramble) {
    struct Case {
        uint64_t k;
        std::vector<int32_t> expected;
    } cases[] = {{0, {1, 2, 3}}, {1, {2, 3, 1}}, {2, {3, 1, 2}}, {3, {1, 2, 3}}, {7, {1, 2, 3}}};
    // A k equal to or above the count leaves the order alone and is not reduced modulo the count:
    // 7 modulo 3 would be 1 and give {2, 3, 1}, but {1, 2, 3} is expected.
    for (const Case& c : cases) {
        BUXCObjectDeque* deque = make({1, 2, 3});
        deque->rotateBy(c.k);
        EXPECT_EQ(tags(deque), c.expected) << "k = " << c.k;
    }

    // No seed is set for these two, so their results must hold for any random numbers. The last
    // object stays put, which leaves a pair nothing to swap, while three objects always have their
    // first two exchanged.
    BUXCObjectDeque* two = make({1, 2});
    two->scramble();
    EXPECT_EQ(tags(two), (std::vector<int32_t>{1, 2}));
    BUXCObjectDeque* three = make({1, 2, 3});
    three->scramble();
    EXPECT_EQ(tags(three), (std::vector<int32_t>{2, 1, 3}));

    // A permutation that never moves the last object and follows the C library's generator.
    std::vector<int32_t> first;
    for (int round = 0; round < 2; ++round) {
        // Seeding again in each round restarts the generator, so both rounds must produce the same
        // permutation.
        BUXFRandomSeed(4242);
        BUXCObjectDeque* deque = make({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
        deque->scramble();
        std::vector<int32_t> got = tags(deque);
        EXPECT_EQ(got.back(), 9);
        std::vector<int32_t> sorted = got;
        // Sorting a copy shows that no element was lost or doubled, whatever order came out.
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
        if (round == 0) first = got; else EXPECT_EQ(got, first);
    }
}

// The comparison function and its context both reach the sort: the reversed difference gives
// descending order, and the counter proves that the caller's pointer was handed through.
TEST_F(DequeTest, SortsWithTheCallersFunction) {
    BUXCObjectDeque* deque = make({5, 3, 9, 1, 7});
    int calls = 0;
    deque->sortWithFunction_andContext(
        [](BUXBObject* a, BUXBObject* b, void* context) -> int32_t {
            ++*static_cast<int*>(context);
            return static_cast<Counted*>(b)->tag - static_cast<Counted*>(a)->tag;  // descending
        },
        &calls);
    EXPECT_EQ(tags(deque), (std::vector<int32_t>{9, 7, 5, 3, 1}));
    EXPECT_GT(calls, 0);
}

// Removes by predicate, first one match and then all the rest, and checks the boolean result, the
// surviving order and the reported releases. It then iterates while the deque shrinks.
TEST_F(DequeTest, MatchRemovalAndIteration) {
    BUXCObjectDeque* deque = make({1, 2, 3, 4, 5, 6});
    // Set after the deque is filled, so the log holds no store events from make.
    deque->setChangeCallback_withContext(&ChangeLog::record, &log);
    auto even = [](BUXBObject* o, void*) { return static_cast<Counted*>(o)->tag % 2 == 0; };
    EXPECT_TRUE(deque->removeFirstMatchWithFunction_andContext(even, nullptr));
    EXPECT_EQ(tags(deque), (std::vector<int32_t>{1, 3, 4, 5, 6}));
    EXPECT_TRUE(deque->removeEachMatchWithFunction_andContext(even, nullptr));
    EXPECT_EQ(tags(deque), (std::vector<int32_t>{1, 3, 5}));
    EXPECT_FALSE(deque->removeEachMatchWithFunction_andContext(even, nullptr));
    // One release for tag 2 from the first-match call, then two for tags 4 and 6. The call that
    // found nothing added none.
    ASSERT_EQ(log.count(kBUXChangeReleasing), 3);
    for (const ChangeLog::Event& e : log.events) EXPECT_GE(e.retainCount, 2u) << "released before the call";
    EXPECT_EQ(tagOf(deque->iterateUntilMatchWithFunction_andContext(
                  [](BUXBObject* o, void*) { return static_cast<Counted*>(o)->tag > 2; }, nullptr)),
              3);

    // Iteration reads the count again after every call.
    struct Visit {
        BUXCObjectDeque* deque;
        std::vector<int32_t> seen;
    } visit{deque, {}};
    deque->iterateWithFunction_andContext(
        [](BUXBObject* o, void* context) {
            auto* v = static_cast<Visit*>(context);
            v->seen.push_back(static_cast<Counted*>(o)->tag);
            // Removes tag 5 during the visit to tag 1. The count falls from 3 to 2, so iteration
            // ends after tag 3.
            if (v->seen.size() == 1) v->deque->removeTail();
        },
        &visit);
    EXPECT_EQ(visit.seen, (std::vector<int32_t>{1, 3}));

    auto always = [](BUXBObject*, void*) { return true; };
    // The tail removed during iteration was logged as well, so the log is emptied before counting
    // the last two releases.
    log.events.clear();
    EXPECT_TRUE(deque->removeEachMatchWithFunction_andContext(always, nullptr));
    EXPECT_EQ(deque->count(), 0u);
    EXPECT_EQ(log.count(kBUXChangeReleasing), 2);
    EXPECT_FALSE(deque->removeEachMatchWithFunction_andContext(always, nullptr));
}

// Follows two objects, one of them stored twice, through stores, a removal and destruction, and
// compares the logged objects with the order of the calls.
TEST_F(DequeTest, ChangeCallbacksOnEveryStoreAndRelease) {
    BUXCObjectDeque* deque = BUXCObjectDeque::new_();
    Counted* a = counted(1);
    Counted* b = counted(2);
    deque->setCallback_withContext(&ChangeLog::record, &log);
    deque->append(a);
    deque->prepend(b);
    deque->insert_atIndex(a, 1);
    EXPECT_EQ(log.objects(kBUXChangeStored), (std::vector<BUXBObject*>{a, b, a}));
    // The deque's two holds plus the one that exists outside it.
    EXPECT_EQ(a->retainCount(), 3u);  // held twice
    // The deque is {b, a, a} at this point. One call removes one occurrence and leaves {b, a}.
    deque->remove(a);
    EXPECT_EQ(log.objects(kBUXChangeReleasing), (std::vector<BUXBObject*>{a}));
    EXPECT_EQ(log.events.back().retainCount, 3u);  // still held during the call
    EXPECT_EQ(tags(deque), (std::vector<int32_t>{2, 1}));

    // Setting a null callback stops the calls.
    deque->setChangeCallback_withContext(nullptr, nullptr);
    deque->append(b);
    // Three stores and one release were logged before; the append of b adds nothing.
    EXPECT_EQ(log.events.size(), 4u);

    // Destruction reports every held object, in index order.
    deque->setChangeCallback_withContext(&ChangeLog::record, &log);
    log.events.clear();
    deque->release();
    EXPECT_EQ(log.objects(kBUXChangeReleasing), (std::vector<BUXBObject*>{b, a, b}));
}

// Object lists end at the first nullptr, and the capacity is made to fit the list. A repeated
// object takes a slot for each mention.
TEST_F(DequeTest, ArgumentListsAndFactories) {
    Counted* a = counted(1);
    Counted* b = counted(2);
    BUXCObjectDeque* deque = BUXCObjectDeque::dequeWithObjects(a, b, a, nullptr);
    EXPECT_EQ(deque->capacity(), 3u);
    EXPECT_EQ(tags(deque), (std::vector<int32_t>{1, 2, 1}));
    BUXCObjectDeque* empty = BUXCObjectDeque::dequeWithObjects(nullptr, nullptr);
    EXPECT_EQ(empty->count(), 0u);
    // The factories never go below one slot, for an empty list or a requested capacity of 0. Only
    // new_() starts with none.
    EXPECT_EQ(empty->capacity(), 1u);
    BUXCObjectDeque* owned = BUXCObjectDeque::alloc()->initWithObjects(b, nullptr);
    EXPECT_EQ(tags(owned), std::vector<int32_t>{2});
    owned->release();
    EXPECT_EQ(BUXCObjectDeque::deque()->capacity(), 16u);
    EXPECT_EQ(BUXCObjectDeque::dequeWithCapacity(0)->capacity(), 1u);
}

// Both kinds of copy keep the order. A shallow copy shares the objects and adds a hold to each,
// while a deep copy holds new objects with equal tags.
TEST_F(DequeTest, ShallowAndDeepCopies) {
    BUXCObjectDeque* empty = BUXCObjectDeque::dequeWithCapacity(7);
    empty->setGrowFactor(0.5f);
    empty->setCallback_withContext(&ChangeLog::record, &log);
    BUXCObjectDeque* copy = empty->copy();
    ASSERT_NE(copy, nullptr);
    // Capacity and grow factor are carried over even though there is no element to copy.
    EXPECT_EQ(copy->capacity(), 7u);
    EXPECT_EQ(copy->growFactor(), 0.5f);
    copy->append(counted(1));
    EXPECT_TRUE(log.events.empty()) << "copies start without callbacks";

    BUXCObjectDeque* deque = make({1, 2});
    BUXCObjectDeque* shallow = deque->copy();
    EXPECT_EQ(shallow->atIndex(0), deque->atIndex(0));
    // One hold outside, one by the original and one by the shallow copy.
    EXPECT_EQ(deque->atIndex(0)->retainCount(), 3u);
    BUXCObjectDeque* deep = deque->deepCopy();
    ASSERT_NE(deep, nullptr);
    EXPECT_NE(deep->atIndex(0), deque->atIndex(0));
    EXPECT_EQ(tags(deep), (std::vector<int32_t>{1, 2}));

    // An element that cannot be copied fails a deep copy; what was copied so far is released.
    for (BUXBObject* odd : std::initializer_list<BUXBObject*>{opaque(), Uncopyable::new_()}) {
        // The copyable object comes first, so the deep copy has already made one element when it
        // meets the one that fails.
        BUXCObjectDeque* mixed = make({1});
        mixed->append(odd);
        EXPECT_EQ(mixed->deepCopy(), nullptr) << odd->className();
        EXPECT_NE(mixed->copy(), nullptr);
        // Only the Uncopyable came from new_(), so only that one is the test's to release.
        if (odd->isOfClass(Uncopyable::staticClass())) odd->release();
    }
}

// Pins the exact sequence of coder calls in both directions, since a stream depends on it.
TEST_F(DequeTest, CoderFormCallOrder) {
    BUXCObjectDeque* deque = make({1});
    deque->append(opaque());  // not encodable: left out
    // The object left out is not counted either: three are held, but the stream says 2, which
    // matches the objects a decoder will find.
    deque->append(counted(2));
    TraceEncoder* encoder = TraceEncoder::new_();
    EXPECT_TRUE(deque->encodeWithCoder(encoder));
    const std::vector<std::string> expected = {"object Counted", "object Counted", "real32 growFactor 0.25",
                                               "uint32 count 2", "uint32 capacity 16"};
    EXPECT_EQ(encoder->calls, expected);

    // Every failing call ends the encoding with false, the failing call being the last made.
    for (size_t fail = 0; fail < expected.size(); ++fail) {
        TraceEncoder* failing = TraceEncoder::new_();
        // The index of the call that is to fail, counted from 0. Failing at 2 must leave three
        // recorded calls, the third being the grow factor.
        failing->failAtCall = static_cast<int64_t>(fail);
        EXPECT_FALSE(deque->encodeWithCoder(failing)) << "failing at " << fail;
        EXPECT_EQ(failing->calls.size(), fail + 1);
        failing->release();
    }

    TraceDecoder* decoder = TraceDecoder::over(encoder->records);
    BUXCObjectDeque* decoded = BUXCObjectDeque::alloc()->initWithCoder(decoder);
    ASSERT_NE(decoded, nullptr);
    // Encoding writes the objects first, but decoding asks for the keyed numbers first, so the
    // count and capacity are known before any object is read.
    EXPECT_EQ(decoder->calls, (std::vector<std::string>{"real32 growFactor", "uint32 count", "uint32 capacity",
                                                        "object", "object"}));
    EXPECT_EQ(tags(decoded), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(decoded->capacity(), 16u);
    EXPECT_EQ(decoded->growFactor(), 0.25f);
    decoded->release();
    decoder->release();
    encoder->release();
}

// Streams written by hand: {growFactor, count, capacity, number of objects present}.
struct StreamCase {
    const char* name;
    // When false, the key is left out of the stream and growFactor is ignored.
    bool hasGrowFactor;
    float growFactor;
    int64_t count;  // -1: missing
    int64_t capacity;
    // How many objects are really written, which may differ from the count the stream claims.
    int objects;
    // Whether initWithCoder must return a deque. The two fields after it are compared only in that
    // case.
    bool decodes;
    uint64_t capacityAfter;
    float growFactorAfter;
};

// Builds a stream for each case and decodes it. A missing count or capacity, a count above the
// capacity and too few objects all give null, whereas a missing or negative grow factor is
// replaced by 0.25 or 0. A huge spare capacity is cut to a fixed allowance above the count.
TEST_F(DequeTest, DecodingRefusesImpossibleStreams) {
    const StreamCase cases[] = {
        {"well formed", true, 0.5f, 2, 4, 2, true, 4, 0.5f},
        {"no grow factor", false, 0, 1, 1, 1, true, 1, 0.25f},
        {"negative grow factor", true, -3.0f, 0, 2, 0, true, 2, 0.0f},
        {"empty with no slots", true, 0.25f, 0, 0, 0, true, 0, 0.25f},
        {"count missing", true, 0.25f, -1, 4, 0, false, 0, 0},
        {"capacity missing", true, 0.25f, 0, -1, 0, false, 0, 0},
        {"count above capacity", true, 0.25f, 3, 2, 3, false, 0, 0},
        {"objects missing", true, 0.25f, 3, 3, 2, false, 0, 0},
        {"huge count, no objects", true, 0.25f, 4000000000, 4000000000, 1, false, 0, 0},
        {"huge spare capacity", true, 0.25f, 1, 4000000000, 1, true, 1 + kBUXContainerDecodedSpareMax, 0.25f},
    };
    for (const StreamCase& c : cases) {
        TraceEncoder* stream = TraceEncoder::new_();
        for (int i = 0; i < c.objects; ++i) stream->encodeObject(counted(10 + i));
        if (c.hasGrowFactor) stream->encodeReal32_forKey(c.growFactor, BUXFContainerKeyGrowFactor());
        // The 64-bit field holds both -1 for "missing" and 4000000000, which still fits the 32-bit
        // value written here.
        if (c.count >= 0) stream->encodeUint32_forKey(static_cast<uint32_t>(c.count), BUXFContainerKeyCount());
        if (c.capacity >= 0) stream->encodeUint32_forKey(static_cast<uint32_t>(c.capacity), BUXFContainerKeyCapacity());
        TraceDecoder* decoder = TraceDecoder::over(stream->records);
        BUXCObjectDeque* deque = BUXCObjectDeque::alloc()->initWithCoder(decoder);
        EXPECT_EQ(deque != nullptr, c.decodes) << c.name;
        if (deque) {
            EXPECT_EQ(deque->capacity(), c.capacityAfter) << c.name;
            EXPECT_EQ(deque->growFactor(), c.growFactorAfter) << c.name;
            EXPECT_EQ(deque->count(), static_cast<uint64_t>(c.count)) << c.name;
            deque->release();
        }
        decoder->release();
        stream->release();
        drain();
    }
}

// A deque without slots must survive coding as such and still accept an object afterwards, growing
// from 0 to 1 like one made by new_().
TEST_F(DequeTest, DecodedEmptyDequeGrowsFromNothing) {
    TraceEncoder* stream = TraceEncoder::new_();
    BUXCObjectDeque* bare = BUXCObjectDeque::new_();
    ASSERT_TRUE(bare->encodeWithCoder(stream));
    TraceDecoder* decoder = TraceDecoder::over(stream->records);
    BUXCObjectDeque* deque = BUXCObjectDeque::alloc()->initWithCoder(decoder);
    ASSERT_NE(deque, nullptr);
    EXPECT_EQ(deque->capacity(), 0u);
    EXPECT_EQ(deque->append(counted(1)), kBUXStatusOK);
    EXPECT_EQ(deque->capacity(), 1u);
    deque->release();
    decoder->release();
    bare->release();
    stream->release();
}

}  // namespace
