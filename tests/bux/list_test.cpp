/*
 * Tests the object list: its status codes, node capacity, indexed access through a remembered
 * position, removal order, copies and coded form. Lists are built from tagged objects, and the
 * tags are read back by iteration, so the order is checked without the remembered position that
 * atIndex relies on. Change callbacks go to the fixture's log, which also shows retain counts at
 * the moment of release. The coder test records the calls on both sides and then feeds the decoder
 * streams that must be refused.
 */
#include <gtest/gtest.h>

#include "bux/container_support.h"
#include "bux/list.h"

namespace {

class ListTest : public ContainerTest {
protected:
    // The cast to Counted is unchecked, so lists passed here must hold nothing else. The result
    // travels through the context pointer because the lambda captures nothing.
    std::vector<int32_t> tags(BUXCObjectList* list) {
        std::vector<int32_t> result;
        list->iterateWithFunction_andContext(
            [](BUXBObject* o, void* c) {
                static_cast<std::vector<int32_t>*>(c)->push_back(static_cast<Counted*>(o)->tag);
            },
            &result);
        return result;
    }
    BUXCObjectList* make(std::initializer_list<int32_t> values) {
        BUXCObjectList* list = BUXCObjectList::list();
        // EXPECT is used because ASSERT returns without a value and so cannot stand in a function
        // that returns a list.
        for (int32_t v : values) EXPECT_EQ(list->append(counted(v)), kBUXStatusOK);
        return list;
    }
};

TEST_F(ListTest, StatusesAndPool) {
    BUXCObjectList* list = BUXCObjectList::listWithCapacity(0);
    Counted* a = counted(1);
    // A null object is accepted with an OK status but adds no entry and takes no node, so the
    // capacity is still 0 for the next call.
    EXPECT_EQ(list->append(nullptr), kBUXStatusOK);
    EXPECT_EQ(list->count(), 0u);
    EXPECT_EQ(list->capacity(), 0u);
    EXPECT_EQ(list->append_andResizeIfNeeded(a, false), kBUXStatusPoolEmpty);
    // An index equal to the count is refused, here on an empty list and below with one entry, so
    // adding at the end has to go through append.
    EXPECT_EQ(list->insert_atIndex(a, 0), kBUXStatusOutOfRange);
    EXPECT_EQ(list->removeHead(), kBUXStatusNotFound);
    EXPECT_EQ(list->removeTail(), kBUXStatusNotFound);
    EXPECT_EQ(list->remove(nullptr), kBUXStatusOK);
    EXPECT_EQ(list->remove(a), kBUXStatusNotFound);
    EXPECT_EQ(list->prepend(a), kBUXStatusOK);
    EXPECT_EQ(list->capacity(), 1u);  // one node per growth
    EXPECT_EQ(list->insert_atIndex(counted(2), 1), kBUXStatusOutOfRange);
    // A removal past the end reports not found, whereas an insertion there reports out of range.
    EXPECT_EQ(list->removeAtIndex(1), kBUXStatusNotFound);
    EXPECT_EQ(list->atIndex(1), nullptr);

    // While the pool has nodes the capacity does not move.
    BUXCObjectList* warm = BUXCObjectList::list();
    for (int i = 0; i < 100; ++i) {
        warm->append(a);
        warm->append(a);
        warm->removeHead();
        warm->removeHead();
        ASSERT_EQ(warm->capacity(), 16u);
    }
    EXPECT_EQ(a->retainCount(), 2u);  // held by the first list only
}

TEST_F(ListTest, CursorFollowsInsertionsAndRemovals) {
    BUXCObjectList* list = make({1, 2, 3, 4});
    // Leaves the cursor on the node tagged 3 at index 2; the prepend then moves that node to index
    // 3. A cursor that kept its old index would return 3 for index 2 instead of 2.
    EXPECT_EQ(tagOf(list->atIndex(2)), 3);
    list->prepend(counted(0));
    EXPECT_EQ(tagOf(list->atIndex(2)), 2);
    EXPECT_EQ(tagOf(list->atIndex(3)), 3);
    list->insert_atIndex(counted(9), 1);  // before the cursor's node
    EXPECT_EQ(tags(list), (std::vector<int32_t>{0, 9, 1, 2, 3, 4}));
    EXPECT_EQ(tagOf(list->atIndex(3)), 2);
    // The list is 0, 9, 1, 2, 3, 4 here; taking out the node tagged 2 puts 3 at index 3.
    list->removeAtIndex(3);  // the cursor's node: the cursor takes the next one
    EXPECT_EQ(tagOf(list->atIndex(3)), 3);
    BUXBObject* first = list->atIndex(0);
    // Puts the cursor back on index 3 after the read at 0, so the next removal happens below it
    // and its node slides to index 2.
    EXPECT_EQ(tagOf(list->atIndex(3)), 3);
    list->remove(first);  // below the cursor
    EXPECT_EQ(tags(list), (std::vector<int32_t>{9, 1, 3, 4}));
    EXPECT_EQ(tagOf(list->atIndex(2)), 3);
    // Removes 4 and then 3, the node the cursor was on, which leaves 9, 1.
    list->removeTail();
    list->removeTail();
    EXPECT_EQ(tagOf(list->atIndex(1)), 1);

    // Every position read through every starting cursor, against the plain walk.
    BUXCObjectList* long_ = make({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    for (uint64_t from = 0; from < 12; ++from) {
        for (uint64_t to = 0; to < 12; ++to) {
            // The result is ignored: the call only moves the cursor to its starting place.
            long_->atIndex(from);
            ASSERT_EQ(tagOf(long_->atIndex(to)), static_cast<int32_t>(to)) << from << " -> " << to;
        }
    }
}

TEST_F(ListTest, RemoveTakesTheNodeNearerTheHead) {
    Counted* a = counted(1);
    BUXCObjectList* list = BUXCObjectList::listWithObjects(counted(0), a, counted(2), a, nullptr);
    list->setChangeCallback_withContext(&ChangeLog::record, &log);
    EXPECT_EQ(list->remove(a), kBUXStatusOK);
    EXPECT_EQ(tags(list), (std::vector<int32_t>{0, 2, 1}));
    ASSERT_EQ(log.events.size(), 1u);
    EXPECT_EQ(log.events[0].retainCount, 3u);  // ours, and the list's two
    EXPECT_TRUE(list->contains(a));
    EXPECT_EQ(tagOf(list->head()), 0);
    EXPECT_EQ(tagOf(list->tail()), 1);

    log.events.clear();
    // The log was emptied just before, so the three releases counted come from this call alone.
    // The four nodes stay as capacity.
    list->clear();
    EXPECT_EQ(log.count(kBUXChangeReleasing), 3);
    EXPECT_EQ(list->count(), 0u);
    EXPECT_EQ(list->capacity(), 4u);
    // On the empty list resize lowers the capacity as well as raising it.
    EXPECT_EQ(list->resize(1), kBUXStatusOK);
    EXPECT_EQ(list->capacity(), 1u);
    EXPECT_EQ(list->resize(6), kBUXStatusOK);
    EXPECT_EQ(list->capacity(), 6u);
}

TEST_F(ListTest, CopiesShareWhatCannotBeCopied) {
    // A capacity well above the count tells the two copies apart: copy takes just 3 nodes for its
    // 3 entries, while deepCopy keeps 32.
    BUXCObjectList* list = BUXCObjectList::listWithCapacity(32);
    list->append(counted(1));
    Opaque* o = opaque();
    list->append(o);
    list->append(counted(3));
    BUXCObjectList* copy = list->copy();
    EXPECT_EQ(copy->capacity(), 3u);
    EXPECT_EQ(copy->atIndex(1), o);
    BUXCObjectList* deep = list->deepCopy();
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(deep->capacity(), 32u);
    EXPECT_EQ(deep->atIndex(1), o);  // shared
    EXPECT_NE(deep->atIndex(0), list->atIndex(0));
    EXPECT_EQ(tagOf(deep->atIndex(2)), 3);
}

TEST_F(ListTest, CoderForm) {
    BUXCObjectList* list = BUXCObjectList::listWithCapacity(8);
    list->append(counted(1));
    list->append(opaque());
    list->append(counted(2));
    TraceEncoder* encoder = TraceEncoder::new_();
    EXPECT_TRUE(list->encodeWithCoder(encoder));
    // The opaque object is left out, so three entries are written as two and the count says 2. The
    // count follows the objects because it is known only once they have been tried.
    EXPECT_EQ(encoder->calls,
              (std::vector<std::string>{"object Counted", "object Counted", "uint32 count 2", "uint32 capacity 8"}));
    TraceDecoder* decoder = TraceDecoder::over(encoder->records);
    BUXCObjectList* decoded = BUXCObjectList::alloc()->initWithCoder(decoder);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoder->calls, (std::vector<std::string>{"uint32 capacity", "uint32 count", "object", "object"}));
    EXPECT_EQ(tags(decoded), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(decoded->capacity(), 8u);
    // This list came from alloc, so the test owns it and must release it.
    decoded->release();
    decoder->release();
    encoder->release();

    auto* binary = static_cast<BUXCObjectList*>(binaryRoundTrip(list));
    ASSERT_NE(binary, nullptr);
    EXPECT_EQ(tags(binary), (std::vector<int32_t>{1, 2}));

    // A count above the capacity, or objects missing, give nothing.
    for (uint32_t count : {3u, 9u}) {
        TraceEncoder* stream = TraceEncoder::new_();
        stream->encodeObject(counted(5));
        stream->encodeUint32_forKey(count, BUXFContainerKeyCount());
        // With count 3 the capacity is 8 but the stream has one object, so reading runs out. With
        // count 9 the capacity is 4, so the count itself is too large.
        stream->encodeUint32_forKey(count == 3 ? 8 : 4, BUXFContainerKeyCapacity());
        TraceDecoder* reader = TraceDecoder::over(stream->records);
        EXPECT_EQ(BUXCObjectList::alloc()->initWithCoder(reader), nullptr) << count;
        reader->release();
        stream->release();
    }
}

}  // namespace
