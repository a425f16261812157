/*
 * Runs the object stack and the object queue side by side, pushing the same objects into both so
 * that differences in order, null handling and copying stand out. Objects carry a tag, and the tag
 * read back from a pop shows which one came out. A change log records what the containers do with
 * their references. In the coder test, records written by a TraceEncoder are handed to a
 * TraceDecoder, so the order of the calls matters there as well as the content.
 */
#include <gtest/gtest.h>

#include "bux/container_support.h"
#include "bux/stack_queue.h"

namespace {

class StackQueueTest : public ContainerTest {};

TEST_F(StackQueueTest, LastInFirstOutAndFirstInFirstOut) {
    BUXCObjectStack* stack = BUXCObjectStack::stack();
    BUXCObjectQueue* queue = BUXCObjectQueue::queue();
    for (int32_t tag : {1, 2, 3}) {
        Counted* c = counted(tag);
        EXPECT_EQ(stack->push(c), kBUXStatusOK);
        EXPECT_EQ(queue->push(c), kBUXStatusOK);
    }
    EXPECT_EQ(tagOf(stack->pop()), 3);
    EXPECT_EQ(tagOf(stack->pop()), 2);
    // Two pops leave tag 1 on top; peek reads it without removing it, so the count stays at 1 and
    // the next pop returns the same object.
    EXPECT_EQ(tagOf(stack->peek()), 1);
    EXPECT_EQ(stack->count(), 1u);
    EXPECT_EQ(tagOf(stack->pop()), 1);
    EXPECT_EQ(stack->pop(), nullptr);
    EXPECT_EQ(stack->peek(), nullptr);
    for (int32_t tag : {1, 2, 3}) EXPECT_EQ(tagOf(queue->pop()), tag);
    EXPECT_EQ(queue->pop(), nullptr);

    // Null: the stack refuses it, the queue ignores it.
    EXPECT_EQ(stack->push(nullptr), kBUXStatusMissingArgument);
    EXPECT_EQ(queue->push(nullptr), kBUXStatusOK);
    EXPECT_EQ(stack->remove(nullptr), kBUXStatusMissingArgument);
    EXPECT_EQ(queue->remove(nullptr), kBUXStatusOK);
    EXPECT_EQ(stack->count() + queue->count(), 0u);
}

TEST_F(StackQueueTest, PoppedObjectSurvivesItsCallback) {
    // The callback sees the object while the container still holds it; the popped object stays
    // valid until the pool is drained even when nothing else holds it.
    BUXCObjectStack* stack = BUXCObjectStack::stack();
    BUXCObjectQueue* queue = BUXCObjectQueue::queue();
    stack->setCallback_withContext(&ChangeLog::record, &log);
    queue->setChangeCallback_withContext(&ChangeLog::record, &log);
    Counted* lone = Counted::make(5);
    stack->push(lone);
    queue->push(lone);
    // Making the object and pushing it twice leaves three references. Dropping the test's own
    // leaves just the two containers as holders, so each pop must hand its reference to the pool
    // or the object would be gone.
    lone->release();
    BUXBObject* popped = stack->pop();
    EXPECT_EQ(tagOf(popped), 5);
    popped = queue->pop();
    EXPECT_EQ(tagOf(popped), 5);
    EXPECT_EQ(popped->retainCount(), 2u);  // two pooled references
    // Both containers report to the same log, so one push and one pop on each side give two
    // entries of each kind.
    EXPECT_EQ(log.count(kBUXChangeStored), 2);
    EXPECT_EQ(log.count(kBUXChangeReleasing), 2);
}

TEST_F(StackQueueTest, IterationContainsRemoveClear) {
    BUXCObjectStack* stack = BUXCObjectStack::stackWithCapacity(2);
    BUXCObjectQueue* queue = BUXCObjectQueue::queueWithCapacity(2);
    Counted* a = counted(1);
    Counted* b = counted(2);
    for (BUXBObject* o : {a, b}) {
        stack->push(o);
        queue->push(o);
    }
    auto second = [](BUXBObject* o, void*) { return static_cast<Counted*>(o)->tag == 2; };
    EXPECT_EQ(stack->iterateUntilMatchWithFunction_andContext(second, nullptr), b);
    EXPECT_EQ(queue->iterateUntilMatchWithFunction_andContext(second, nullptr), b);
    std::vector<BUXBObject*> order;
    auto collect = [](BUXBObject* o, void* c) { static_cast<std::vector<BUXBObject*>*>(c)->push_back(o); };
    stack->iterateWithFunction_andContext(collect, &order);
    queue->iterateWithFunction_andContext(collect, &order);
    EXPECT_EQ(order, (std::vector<BUXBObject*>{a, b, a, b}));  // bottom to top, oldest first
    // Removing a different object on each side leaves b in the stack and a in the queue, so the
    // contains checks below must answer differently.
    EXPECT_EQ(stack->remove(a), kBUXStatusOK);
    EXPECT_EQ(queue->remove(b), kBUXStatusOK);
    EXPECT_FALSE(stack->contains(a));
    EXPECT_TRUE(queue->contains(a));
    EXPECT_EQ(stack->remove(a), kBUXStatusNotFound);
    stack->clear();
    queue->clear();
    EXPECT_EQ(stack->count() + queue->count(), 0u);
}

TEST_F(StackQueueTest, CopiesAndCoderForms) {
    BUXCObjectStack* stack = BUXCObjectStack::stack();
    BUXCObjectQueue* queue = BUXCObjectQueue::queueWithCapacity(5);
    // The list names its element type so that Counted pointers convert to the base pointer the
    // loop variable expects.
    for (BUXBObject* o : std::initializer_list<BUXBObject*>{counted(1), opaque(), counted(2)}) {
        stack->push(o);
        queue->push(o);
    }
    EXPECT_EQ(stack->deepCopy(), nullptr);  // the deque refuses what cannot be copied
    // Unlike the stack, the queue deep-copies with the opaque object among its entries, and the
    // copy still counts three.
    BUXCObjectQueue* deep = queue->deepCopy();
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(deep->count(), 3u);
    BUXCObjectStack* shallow = stack->copy();
    ASSERT_NE(shallow, nullptr);
    EXPECT_EQ(tagOf(shallow->pop()), 2);
    // Popping from the shallow copy left the original at three entries, so the two do not share
    // their storage.
    EXPECT_EQ(stack->count(), 3u);

    TraceEncoder* encoder = TraceEncoder::new_();
    EXPECT_TRUE(stack->encodeWithCoder(encoder));
    // The opaque object is left out, so the count written is 2 although the stack holds 3. Count
    // and capacity follow the objects, and the decoder asks for capacity first, then the count,
    // then the objects.
    EXPECT_EQ(encoder->calls,
              (std::vector<std::string>{"object Counted", "object Counted", "uint32 count 2", "uint32 capacity 16"}));
    TraceDecoder* decoder = TraceDecoder::over(encoder->records);
    BUXCObjectStack* decoded = BUXCObjectStack::alloc()->initWithCoder(decoder);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoder->calls, (std::vector<std::string>{"uint32 capacity", "uint32 count", "object", "object"}));
    EXPECT_EQ(tagOf(decoded->pop()), 2);
    EXPECT_EQ(tagOf(decoded->pop()), 1);
    decoded->release();
    decoder->release();
    encoder->release();

    auto* binary = static_cast<BUXCObjectQueue*>(binaryRoundTrip(queue));
    ASSERT_NE(binary, nullptr);
    // The round trip drops the opaque object in the middle and keeps the order of the others,
    // giving 1, 2 and then nothing.
    EXPECT_EQ(tagOf(binary->pop()), 1);
    EXPECT_EQ(tagOf(binary->pop()), 2);
    EXPECT_EQ(binary->pop(), nullptr);

    // A stack written with capacity 0 holds a deque of one slot.
    TraceEncoder* stream = TraceEncoder::new_();
    // Count goes before capacity, as in the records a stack writes itself.
    stream->encodeUint32_forKey(0, BUXFContainerKeyCount());
    stream->encodeUint32_forKey(0, BUXFContainerKeyCapacity());
    TraceDecoder* reader = TraceDecoder::over(stream->records);
    BUXCObjectStack* empty = BUXCObjectStack::alloc()->initWithCoder(reader);
    ASSERT_NE(empty, nullptr);
    TraceEncoder* again = TraceEncoder::new_();
    empty->encodeWithCoder(again);
    EXPECT_EQ(again->calls.back(), "uint32 capacity 1");
    // These four came from alloc or new_, so the test owns them and must release them.
    for (BUXBObject* o : std::initializer_list<BUXBObject*>{empty, again, reader, stream}) o->release();
}

}  // namespace
