/*
 * Checks three small holders of objects: a tuple with a fixed number of slots, a pair of a head
 * and an optional tail, and a keeper that counts how often its object is checked out. The tests
 * follow who holds a reference after each step, using tags, retain counts and a log of change
 * callbacks. Copies and encoded forms are compared slot by slot, because empty slots count as
 * content.
 */
#include <gtest/gtest.h>

#include "bux/container_support.h"
#include "bux/hash.h"
#include "bux/string.h"
#include "bux/tuple.h"

namespace {

class TupleTest : public ContainerTest {
protected:
    // Shows the slots as numbers so a whole tuple can be compared at once: an object's tag, -1 for
    // an empty slot and -2 for an Opaque.
    std::vector<int32_t> slots(BUXCObjectTuple* tuple) {
        std::vector<int32_t> result;
        for (uint64_t i = 0; i < tuple->capacity(); ++i) result.push_back(tagOf(tuple->fetchAtIndex(i)));
        return result;
    }
};

TEST_F(TupleTest, SlotsNeverGrow) {
    BUXCObjectTuple* none = BUXCObjectTuple::tupleWithCapacity(0);
    // A capacity of 0 gives a real, empty tuple and not null. Its lookups find nothing and its
    // changes are refused.
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->head(), nullptr);
    EXPECT_EQ(none->tail(), nullptr);
    EXPECT_EQ(none->fetchAtIndex(0), nullptr);
    EXPECT_FALSE(none->stach(counted(1)));
    EXPECT_FALSE(none->removeAtIndex(0));

    BUXCObjectTuple* tuple = BUXCObjectTuple::tupleWithCapacity(3);
    tuple->setCallback_withContext(&ChangeLog::record, &log);
    EXPECT_FALSE(tuple->stach(nullptr));
    EXPECT_TRUE(tuple->stach(counted(1)));
    Counted* three = counted(3);
    EXPECT_EQ(tuple->store_atIndex(three, 2), three);
    EXPECT_EQ(tuple->tail(), three);
    // stach fills the first empty slot. Object 1 took slot 0 and object 3 was put into slot 2, so
    // object 2 lands in slot 1, and object 4 then finds no room.
    EXPECT_TRUE(tuple->stach(counted(2)));
    EXPECT_FALSE(tuple->stach(counted(4)));
    EXPECT_EQ(slots(tuple), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(tuple->store_atIndex(counted(9), 3), nullptr);
    // Only the three accepted objects are reported. The refused stach and the store past the end
    // make no callback.
    EXPECT_EQ(log.count(kBUXChangeStored), 3);

    // Storing null releases the old object with one kind-1 call and gives null.
    log.events.clear();
    EXPECT_EQ(tuple->store_atIndex(nullptr, 1), nullptr);
    EXPECT_EQ(slots(tuple), (std::vector<int32_t>{1, -1, 3}));
    ASSERT_EQ(log.events.size(), 1u);
    EXPECT_EQ(log.events[0].kind, kBUXChangeReleasing);
    // A search for null succeeds as soon as one slot is empty.
    EXPECT_TRUE(tuple->contains(nullptr));

    // clear calls for every slot, empty ones with null.
    log.events.clear();
    tuple->store_atIndex(nullptr, 0);
    // Emptying slot 0 made an event of its own. It is dropped so that only the calls made by clear
    // are counted.
    log.events.clear();
    tuple->clear();
    ASSERT_EQ(log.events.size(), 3u);
    EXPECT_EQ(log.objects(kBUXChangeReleasing)[0], nullptr);
    EXPECT_EQ(log.objects(kBUXChangeReleasing)[1], nullptr);
    EXPECT_NE(log.objects(kBUXChangeReleasing)[2], nullptr);
}

TEST_F(TupleTest, RemovalHandsTheObjectToThePool) {
    Counted* lone = Counted::make(4);
    // The null ends the argument list and takes no slot, so the capacity is 2.
    BUXCObjectTuple* tuple = BUXCObjectTuple::tupleWithObjects(lone, counted(5), nullptr);
    // Leaves the tuple as the only holder, so the count checked after the removal is the pool's
    // alone.
    lone->release();
    EXPECT_EQ(tuple->capacity(), 2u);
    EXPECT_TRUE(tuple->remove(lone));
    EXPECT_EQ(lone->retainCount(), 1u);  // the pool's: still usable
    EXPECT_EQ(lone->tag, 4);
    EXPECT_FALSE(tuple->remove(lone));
    EXPECT_TRUE(tuple->remove(nullptr));  // finds the emptied slot
    EXPECT_TRUE(tuple->removeAtIndex(1));
    EXPECT_FALSE(tuple->removeAtIndex(2));
    EXPECT_EQ(slots(tuple), (std::vector<int32_t>{-1, -1}));
}

TEST_F(TupleTest, CopiesAndCoderForm) {
    Opaque* o = opaque();
    BUXCObjectTuple* tuple = BUXCObjectTuple::tupleWithCapacity(4);
    tuple->store_atIndex(counted(1), 0);
    tuple->store_atIndex(o, 1);
    tuple->store_atIndex(counted(3), 3);
    BUXCObjectTuple* deep = tuple->deepCopy();
    ASSERT_NE(deep, nullptr);
    // An Opaque is carried over as the same object, while a Counted is duplicated.
    EXPECT_EQ(deep->fetchAtIndex(1), o);  // shared
    EXPECT_NE(deep->fetchAtIndex(0), tuple->fetchAtIndex(0));
    EXPECT_EQ(slots(deep), (std::vector<int32_t>{1, -2, -1, 3}));
    tuple->store_atIndex(Uncopyable::new_(), 2);
    // Gives up the reference from new_, reached through the slot because no variable holds it. The
    // tuple's own keeps the object alive.
    tuple->fetchAtIndex(2)->release();
    // One object that fails to copy makes the whole copy fail. No tuple with a gap is returned.
    EXPECT_EQ(tuple->deepCopy(), nullptr);
    tuple->store_atIndex(nullptr, 2);

    TraceEncoder* encoder = TraceEncoder::new_();
    // Each slot writes a flag, followed by the object if the flag is 1. The Opaque in slot 1
    // writes 0 like an empty slot, and so comes back as -1 when decoded below. The capacity is
    // written last, after the slots it describes.
    EXPECT_TRUE(tuple->encodeWithCoder(encoder));
    EXPECT_EQ(encoder->calls, (std::vector<std::string>{"bool - 1", "object Counted", "bool - 0", "bool - 0",
                                                        "bool - 1", "object Counted", "uint32 capacity 4"}));
    encoder->release();
    auto* decoded = static_cast<BUXCObjectTuple*>(binaryRoundTrip(tuple));
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(slots(decoded), (std::vector<int32_t>{1, -1, -1, 3}));

    // A capacity the stream's slots do not back gives nothing.
    for (uint32_t capacity : {3u, 4000000000u}) {
        // The stream holds two empty slots and then claims more: 3 is just one too many, and
        // 4000000000 is huge but still fits the 32-bit field.
        TraceEncoder* stream = TraceEncoder::new_();
        stream->encodeBool(false);
        stream->encodeBool(false);
        stream->encodeUint32_forKey(capacity, BUXFContainerKeyCapacity());
        TraceDecoder* reader = TraceDecoder::over(stream->records);
        EXPECT_EQ(BUXCObjectTuple::alloc()->initWithCoder(reader), nullptr) << capacity;
        reader->release();
        stream->release();
    }
}

// Short tuples keep their slots in themselves, longer ones in a block of their own: both hold,
// copy, code and release their objects alike.
TEST_F(TupleTest, ShortAndLongTuplesHoldAlike) {
    for (uint64_t capacity : {1u, 2u, 3u, 9u}) {
        // Adds the capacity to any failure message, since all sizes run through the same checks.
        SCOPED_TRACE(capacity);
        BUXCObjectTuple* tuple = BUXCObjectTuple::tupleWithCapacity(capacity);
        ASSERT_NE(tuple, nullptr);
        std::vector<int32_t> expected;
        for (uint64_t i = 0; i < capacity; ++i) {
            int32_t tag = static_cast<int32_t>(10 + i);
            tuple->store_atIndex(counted(tag), i);
            expected.push_back(tag);
        }
        EXPECT_EQ(tuple->head(), tuple->fetchAtIndex(0));
        EXPECT_EQ(tuple->tail(), tuple->fetchAtIndex(capacity - 1));
        EXPECT_EQ(tuple->fetchAtIndex(capacity), nullptr);
        BUXCObjectTuple* copy = tuple->copy();
        ASSERT_NE(copy, nullptr);
        // copy shares the objects, while the slots are separate. That is why emptying slot 0 of
        // the original below leaves the copy complete.
        EXPECT_EQ(copy->fetchAtIndex(capacity - 1), tuple->fetchAtIndex(capacity - 1));  // shared
        auto* decoded = static_cast<BUXCObjectTuple*>(binaryRoundTrip(tuple));
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(slots(decoded), expected);
        // The copy's slots are its own.
        tuple->store_atIndex(nullptr, 0);
        EXPECT_EQ(slots(copy), expected);
        expected[0] = -1;
        EXPECT_EQ(slots(tuple), expected);
    }
}

TEST_F(TupleTest, PairPrintsComparesAndHashes) {
    BUXCString* a = BUX_STR("a");
    BUXCObjectPair* ab = BUXCObjectPair::pairWithHead_andTail(a, BUX_STR("b"));
    ASSERT_NE(ab, nullptr);
    EXPECT_STREQ(ab->toString()->chars(), "a.b");
    // The two text forms differ: toString puts a dot between head and tail, the builder joins them
    // directly.
    EXPECT_STREQ(ab->toStringBuilder()->chars(), "ab");
    BUXCObjectPair* alone = BUXCObjectPair::pairWithHead_andTail(a, nullptr);
    EXPECT_STREQ(alone->toString()->chars(), "a");
    EXPECT_STREQ(alone->toStringBuilder()->chars(), "a");
    // The head is required, while the tail may be missing.
    EXPECT_EQ(BUXCObjectPair::pairWithHead_andTail(nullptr, a), nullptr);
    EXPECT_TRUE(ab->conformsToProtocol(&BUXPKeyable));

    BUXCObjectPair* ac = BUXCObjectPair::pairWithHead_andTail(a, BUX_STR("c"));
    EXPECT_LT(ab->compareTo(ac), 0);
    EXPECT_GT(ac->compareTo(ab), 0);
    // With equal heads, a missing tail on one side leaves nothing to compare and gives 0. A result
    // of 0 therefore does not mean that both pairs hold the same objects.
    EXPECT_EQ(ab->compareTo(alone), 0);
    EXPECT_EQ(ab->compareTo(a), a->compareTo(a));  // not a pair: the head decides

    // The hash feeds head then tail into one running state.
    uint32_t state;
    BUXFHashMaPrime32Init(&state);
    BUXFHashMaPrime32Feed(&state, "a", 1);
    // Each feed returns the hash of everything fed so far, so the last result covers both parts.
    // The order matters, and the state has to be initialised before the first feed.
    uint32_t expected = BUXFHashMaPrime32Feed(&state, "b", 1);
    EXPECT_EQ(ab->hashCode(), expected);
    // Without a tail the hash is simply that of the head's text.
    EXPECT_EQ(alone->hashCode(), BUXFComputeHashcode32("a", 1));

    BUXCObjectPair* copy = ab->deepCopy();
    ASSERT_NE(copy, nullptr);
    // The head is duplicated too, so the equality checked next comes from the content and not from
    // shared objects.
    EXPECT_NE(copy->head(), ab->head());
    EXPECT_EQ(copy->compareTo(ab), 0);
    auto* decoded = static_cast<BUXCObjectPair*>(binaryRoundTrip(ab));
    ASSERT_NE(decoded, nullptr);
    EXPECT_STREQ(decoded->toString()->chars(), "a.b");
    auto* decodedAlone = static_cast<BUXCObjectPair*>(binaryRoundTrip(alone));
    ASSERT_NE(decodedAlone, nullptr);
    // A missing tail survives encoding as missing. It does not become an empty string.
    EXPECT_EQ(decodedAlone->tail(), nullptr);
}

TEST_F(TupleTest, KeeperCountsCheckOuts) {
    Counted* a = counted(1);
    Counted* b = counted(2);
    BUXCObjectKeeper* keeper = BUXCObjectKeeper::keeperWithObject(a);
    EXPECT_FALSE(keeper->isCheckedOut());
    EXPECT_EQ(keeper->checkOut(), a);
    // Every checkOut needs a checkIn of its own. The count is 2 here, ignores b, and falls to 1
    // and then 0 with the two returns of a.
    EXPECT_EQ(keeper->checkOut(), a);
    keeper->checkIn(b);  // not the held one: nothing
    keeper->checkIn(a);
    EXPECT_TRUE(keeper->isCheckedOut());
    keeper->checkIn(a);
    EXPECT_FALSE(keeper->isCheckedOut());
    keeper->checkIn(a);  // never below 0
    // This shows that the extra checkIn did not count. At -1 this call would only bring the count
    // back to 0, and the keeper would look free.
    keeper->checkOut();
    EXPECT_TRUE(keeper->isCheckedOut());
    EXPECT_EQ(keeper->replace(b), a);
    // Replacing resets the count although one checkOut was still open, because that count belonged
    // to the old object.
    EXPECT_FALSE(keeper->isCheckedOut());
    EXPECT_EQ(keeper->object(), b);
    // The replaced object is handed to the pool and not dropped at once, so the caller can still
    // use what replace returned.
    EXPECT_EQ(a->retainCount(), 2u);  // ours and the pool's
}

}  // namespace
