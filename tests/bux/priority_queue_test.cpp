/*
 * Checks a queue of counted objects that serves the highest priority first and, within one
 * priority, the oldest first. Objects carry tags, so the tests can compare the order of service as
 * strings such as "4@255", gathered by popping until nothing is left. Looking for an object,
 * filtering and clearing go through the levels from the lowest upwards, while popping, iterating
 * and encoding go downwards, and the expected lists depend on that difference. The last two tests
 * pin down the encoded layout and the streams that decoding must refuse.
 */
#include <gtest/gtest.h>

#include "bux/container_support.h"
#include "bux/priority_queue.h"

namespace {

class PriorityQueueTest : public ContainerTest {
protected:
    // Pops everything, as "tag@priority".
    std::vector<std::string> drainQueue(BUXCObjectPriorityQueue* queue) {
        // Empties the queue it is given. A null result can serve as the end mark because pushing
        // null stores nothing.
        std::vector<std::string> result;
        uint8_t priority = 0;
        while (BUXBObject* o = queue->popAndGivePriority(&priority)) {
            result.push_back(std::to_string(tagOf(o)) + "@" + std::to_string(priority));
        }
        return result;
    }
};

TEST_F(PriorityQueueTest, ServesHighestFirstOldestWithin) {
    BUXCObjectPriorityQueue* queue = BUXCObjectPriorityQueue::queue();
    // An empty queue answers 0, the same as one whose best object has priority 0, as the check
    // after the first push shows. Only the count tells the two apart.
    EXPECT_EQ(queue->peekAtPriority(), 0);
    EXPECT_EQ(queue->pop(), nullptr);
    EXPECT_EQ(queue->push(nullptr), kBUXStatusOK);
    EXPECT_EQ(queue->count(), 0u);
    queue->push(counted(1));
    EXPECT_EQ(queue->peekAtPriority(), 0);
    queue->push_withPriority(counted(2), 7);
    queue->push_withPriority(counted(3), 7);
    queue->push_withPriority(counted(4), 255);
    queue->push_withPriority(counted(5), 64);
    queue->push_withPriority(counted(6), 63);
    EXPECT_EQ(queue->peekAtPriority(), 255);
    EXPECT_EQ(tagOf(queue->peek()), 4);
    EXPECT_EQ(queue->count(), 6u);
    EXPECT_EQ(queue->capacity(), 16u);
    // 2 and 3 share priority 7 and come out in the order they were pushed. 1 was pushed without a
    // priority, which means 0, so it comes last. Popping does not shrink the capacity.
    EXPECT_EQ(drainQueue(queue), (std::vector<std::string>{"4@255", "5@64", "6@63", "2@7", "3@7", "1@0"}));
    EXPECT_EQ(queue->capacity(), 16u);
}

TEST_F(PriorityQueueTest, TakingWithinBoundsAndAtALevel) {
    BUXCObjectPriorityQueue* queue = BUXCObjectPriorityQueue::queue();
    queue->push_withPriority(counted(1), 2);
    queue->push_withPriority(counted(2), 5);
    queue->push_withPriority(counted(3), 11);
    // Bounds are inclusive and may be given in either order, and the highest level between them
    // wins. With levels 2, 5 and 11, both 3..10 and 10..3 give 5, and 0..255 gives 11. When
    // nothing lies between them, as in 6..10, the priority keeps its 99.
    struct Case {
        uint8_t low, high;
        int32_t tag;  // -1: nothing
        uint8_t priority;
    } peeks[] = {{3, 10, 2, 5}, {10, 3, 2, 5}, {0, 255, 3, 11}, {6, 10, -1, 99}, {11, 11, 3, 11}, {0, 1, -1, 99}};
    for (const Case& c : peeks) {
        uint8_t priority = 99;
        // The plus turns the uint8_t into an int, so a failure message shows a number and not a
        // character.
        EXPECT_EQ(tagOf(queue->peekWithin_and_andGivePriority(c.low, c.high, &priority)), c.tag) << +c.low << ".." << +c.high;
        EXPECT_EQ(priority, c.priority);
    }
    uint8_t priority = 99;
    EXPECT_EQ(tagOf(queue->popWithin_and_andGivePriority(10, 3, &priority)), 2);
    EXPECT_EQ(priority, 5);
    priority = 99;
    // Level 5 was emptied by the pop above, and the levels left, 2 and 11, lie on either side of
    // 3..10.
    EXPECT_EQ(queue->popWithin_and_andGivePriority(3, 10, &priority), nullptr);
    EXPECT_EQ(priority, 99);  // left alone
    EXPECT_EQ(queue->popWithPriority(5), nullptr);
    EXPECT_EQ(tagOf(queue->peekWithPriority(2)), 1);
    EXPECT_EQ(tagOf(queue->popWithPriority(2)), 1);
    EXPECT_EQ(queue->count(), 1u);
}

TEST_F(PriorityQueueTest, PoppedObjectOutlivesTheQueuesReference) {
    BUXCObjectPriorityQueue* queue = BUXCObjectPriorityQueue::queue();
    queue->setCallback_withContext(&ChangeLog::record, &log);
    Counted* a = counted(1);
    queue->push_withPriority(a, 3);
    // One reference was there before the push and the queue added its own.
    EXPECT_EQ(a->retainCount(), 2u);
    EXPECT_EQ(queue->pop(), a);
    // The queue's reference went to the pool.
    ASSERT_EQ(log.events.size(), 2u);
    EXPECT_EQ(log.events[1].kind, kBUXChangeReleasing);
    // Still 2 after the pop: the queue's reference is not dropped at once, so the caller can use
    // the popped object without retaining it first, until the pool is drained.
    EXPECT_EQ(a->retainCount(), 2u);
    drain();
}

TEST_F(PriorityQueueTest, RemovalByIdentityAndFilter) {
    BUXCObjectPriorityQueue* queue = BUXCObjectPriorityQueue::queueWithCapacity(0);
    Counted* a = counted(1);
    queue->push_withPriority(a, 9);
    // The same object may be in the queue more than once. Looking for it starts at the lowest
    // level, so `contains` reports 2 and `remove` takes that entry, leaving the one at 9.
    queue->push_withPriority(a, 2);
    queue->push_withPriority(counted(2), 4);
    uint8_t priority = 0;
    EXPECT_TRUE(queue->contains_priority(a, &priority));
    EXPECT_EQ(priority, 2);
    EXPECT_EQ(queue->remove(a), kBUXStatusOK);  // the one at 2
    EXPECT_TRUE(queue->contains_priority(a, &priority));
    EXPECT_EQ(priority, 9);
    EXPECT_EQ(queue->remove(counted(7)), kBUXStatusNotFound);
    // A queue created with capacity 0 grew to hold the three pushes; the removal has not made it
    // smaller.
    EXPECT_EQ(queue->capacity(), 3u);

    queue->setChangeCallback_withContext(&ChangeLog::record, &log);
    struct Seen {
        std::vector<std::string> calls;
    } seen;
    // Returning true removes the object. Of the two left, 2@4 stays and 1@9 goes, which gives the
    // single release counted below.
    auto filter = [](BUXBObject* o, uint8_t p, void* c) {
        static_cast<Seen*>(c)->calls.push_back(std::to_string(static_cast<Counted*>(o)->tag) + "@" + std::to_string(p));
        return p > 5;
    };
    EXPECT_TRUE(queue->removeWithFilter_context(filter, &seen));
    EXPECT_EQ(seen.calls, (std::vector<std::string>{"2@4", "1@9"}));  // levels upwards
    EXPECT_EQ(log.count(kBUXChangeReleasing), 1);
    EXPECT_TRUE(queue->removeWithFilter_context([](BUXBObject*, uint8_t, void*) { return true; }, nullptr));
    EXPECT_EQ(queue->count(), 0u);
    // The result tells whether something was removed, so the same filter answers false once the
    // queue is empty.
    EXPECT_FALSE(queue->removeWithFilter_context([](BUXBObject*, uint8_t, void*) { return true; }, nullptr));
}

TEST_F(PriorityQueueTest, IterationCopiesAndClear) {
    BUXCObjectPriorityQueue* queue = BUXCObjectPriorityQueue::queueWithCapacity(20);
    queue->push_withPriority(counted(1), 1);
    queue->push_withPriority(opaque(), 200);
    queue->push_withPriority(counted(3), 200);
    // Plain pointers without references, valid because the queue still holds the objects; draining
    // the deep copy below does not touch them.
    std::vector<BUXBObject*> order;
    queue->iterateWithFunction_andContext(
        [](BUXBObject* o, void* c) { static_cast<std::vector<BUXBObject*>*>(c)->push_back(o); }, &order);
    ASSERT_EQ(order.size(), 3u);
    // Iteration follows the order of service: the opaque object, then 3, both at 200, then 1.
    EXPECT_EQ(tagOf(order[2]), 1);
    EXPECT_EQ(tagOf(order[1]), 3);

    BUXCObjectPriorityQueue* deep = queue->deepCopy();
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(deep->capacity(), 20u);
    EXPECT_EQ(deep->peek(), order[0]);  // the opaque object is shared
    EXPECT_EQ(drainQueue(deep), (std::vector<std::string>{"-2@200", "3@200", "1@1"}));

    queue->setCallback(&ChangeLog::record);
    // Gives the callback the log as its context, which the events counted below need, so it has to
    // come before `clear`.
    queue->setCallback_withContext(&ChangeLog::record, &log);
    queue->clear();
    EXPECT_EQ(log.count(kBUXChangeReleasing), 3);
    // Clearing starts at the lowest level, so the object iterated last is the first to be
    // released.
    EXPECT_EQ(log.objects(kBUXChangeReleasing)[0], order[2]);  // levels upwards
    EXPECT_EQ(queue->capacity(), 20u);
}

TEST_F(PriorityQueueTest, CoderFormWritesLevelsDownwards) {
    BUXCObjectPriorityQueue* queue = BUXCObjectPriorityQueue::queue();
    queue->push_withPriority(counted(1), 3);
    queue->push_withPriority(counted(2), 200);
    queue->push_withPriority(opaque(), 100);  // left out, with its level
    queue->push_withPriority(counted(3), 200);
    TraceEncoder* encoder = TraceEncoder::new_();
    EXPECT_TRUE(queue->encodeWithCoder(encoder));
    // Each level is written as its priority, its number of objects and the objects, and the two
    // keyed totals come last. They count only what was written: 3 of the 4 objects and 2 of the 3
    // levels.
    EXPECT_EQ(encoder->calls,
              (std::vector<std::string>{"uint32 - 200", "uint32 - 2", "object Counted", "object Counted",
                                        "uint32 - 3", "uint32 - 1", "object Counted", "uint32 capacity 3",
                                        "uint32 priorities 2"}));
    TraceDecoder* decoder = TraceDecoder::over(encoder->records);
    BUXCObjectPriorityQueue* decoded = BUXCObjectPriorityQueue::alloc()->initWithCoder(decoder);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->capacity(), 3u);  // exactly as many nodes as objects
    EXPECT_EQ(drainQueue(decoded), (std::vector<std::string>{"2@200", "3@200", "1@3"}));
    // Made with alloc and init, so this reference belongs to the test and has to be released here.
    decoded->release();
    decoder->release();
    encoder->release();

    auto* binary = static_cast<BUXCObjectPriorityQueue*>(binaryRoundTrip(queue));
    ASSERT_NE(binary, nullptr);
    EXPECT_EQ(drainQueue(binary), (std::vector<std::string>{"2@200", "3@200", "1@3"}));
}

TEST_F(PriorityQueueTest, DecodingRefusesImpossibleStreams) {
    struct Case {
        const char* name;
        uint32_t total, levels;
        std::vector<uint32_t> groups;  // priority, n pairs
        int objects;
        bool decodes;
    } cases[] = {
        {"well formed", 2, 1, {7, 2}, 2, true},
        {"priority taken modulo 256", 1, 1, {263, 1}, 1, true},
        {"more levels than exist", 1, 257, {7, 1}, 1, false},
        {"level above the total", 1, 1, {7, 2}, 2, false},
        {"objects missing", 3, 1, {7, 3}, 2, false},
        {"level missing", 1, 2, {7, 1}, 1, false},
    };
    for (const Case& c : cases) {
        // Builds the stream by hand in the encoder's layout, so that the totals can disagree with
        // the groups and objects in it. Only the first pair of `groups` is written; "level
        // missing" promises two levels and supplies one.
        TraceEncoder* stream = TraceEncoder::new_();
        stream->encodeUint32(c.groups[0]);
        stream->encodeUint32(c.groups[1]);
        for (int i = 0; i < c.objects; ++i) stream->encodeObject(counted(i));
        stream->encodeUint32_forKey(c.total, BUXFContainerKeyCapacity());
        stream->encodeUint32_forKey(c.levels, BUXFContainerKeyPriorities());
        TraceDecoder* decoder = TraceDecoder::over(stream->records);
        BUXCObjectPriorityQueue* queue = BUXCObjectPriorityQueue::alloc()->initWithCoder(decoder);
        EXPECT_EQ(queue != nullptr, c.decodes) << c.name;
        if (queue) {
            uint8_t priority = 0;
            EXPECT_NE(queue->popAndGivePriority(&priority), nullptr);
            // Both streams that decode end up at 7, the second because 263 - 256 = 7.
            EXPECT_EQ(priority, 7) << c.name;
            queue->release();
        }
        decoder->release();
        stream->release();
        drain();
    }
}

}  // namespace
