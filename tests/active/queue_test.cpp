// The active queue and mailbox: deposits, collection, registrations and the notices that a
// queue going from empty to one item sends through the scheduler.
#include <thread>

#include "active/message.h"
#include "active/queue.h"
#include "bux/list.h"
#include "bux/number.h"
#include "runtime_support.h"

namespace {

// Does nothing by design; settle() only needs something to send through the scheduler.
bool idle(TUJCActiveScheduler*, TUJBActiveObject*, BUXBObject*, BUXTCode, BUXBObject*, BUXCDictionary*, BUXBObject*) {
    return true;
}

class ActiveQueue : public testing::Test {
protected:
    void SetUp() override {
        iScheduler = makeScheduler(2);
        ASSERT_NE(iScheduler, nullptr);
        iQueue = TUJCActiveQueue::queueWithScheduler(iScheduler);
        ASSERT_NE(iQueue, nullptr);
        // The loop variable is a reference to the pointer, so the array's own slots are filled.
        for (ActiveRecorder*& recorder : iRecorders) recorder = ActiveRecorder::recorder();
        ASSERT_TRUE(iScheduler->attach_as_withAncillary(iRecorders[0], str("a"), nullptr));
        ASSERT_TRUE(iScheduler->attach_as_withAncillary(iRecorders[1], str("b"), nullptr));
    }

    // Waits until every delivery dispatched so far has been served.
    void settle() {
        // The last argument turns off asynchronous dispatch, so the call comes back only after the
        // function has been served, behind the deliveries sent earlier. A failed ASSERT in here
        // leaves only settle(), not the test that called it.
        ASSERT_TRUE(iScheduler->scheduleAllWithCode_function_argument_async(codeOf(0), idle, nullptr, false));
    }

    TUJCActiveScheduler* iScheduler = nullptr;
    TUJCActiveQueue* iQueue = nullptr;
    ActiveRecorder* iRecorders[2] = {};
};

TEST_F(ActiveQueue, OneNoticePerRefillOfAnEmptyQueue) {
    BUXCString* argument = str("arg");
    ASSERT_TRUE(iQueue->notify_for_withSelector_argument(str("a"), str("inbox"), BUX_SEL(itemsWaiting), argument));
    ASSERT_TRUE(iQueue->notify_for_withCode_argument_andPriority(str("b"), str("inbox"), codeOf(12), argument, 3));
    // Only the first deposit finds the queue empty, so the three together cause one notice for
    // each registered object.
    for (uint32_t i = 0; i < 3; i++) ASSERT_TRUE(iQueue->deposit_for(BUXCNumber::numberWithUint(i), str("inbox")));
    settle();
    EXPECT_EQ(iRecorders[0]->count('q'), 1u);
    EXPECT_EQ(iRecorders[1]->count('c'), 1u);
    EXPECT_EQ(iRecorders[0]->arrivals()[0].mArgument, argument);
    EXPECT_EQ(iRecorders[1]->arrivals()[0].mUid, 12u);
    EXPECT_FALSE(iRecorders[1]->arrivals()[0].mAncillary);

    // Collecting everything empties the queue, in deposit order. That is what makes the next
    // deposit a refill and brings the second notice.
    BUXCObjectList* items = iQueue->collectAllFor(str("inbox"));
    ASSERT_NE(items, nullptr);
    ASSERT_EQ(items->count(), 3u);
    for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(static_cast<BUXCNumber*>(items->atIndex(i))->uint(), i);

    ASSERT_TRUE(iQueue->deposit_for(str("again"), str("inbox")));
    settle();
    EXPECT_EQ(iRecorders[0]->count('q'), 2u);
    EXPECT_EQ(iRecorders[1]->count('c'), 2u);

    // A recalled registration hears nothing more; the other one still does.
    EXPECT_TRUE(iQueue->recall_for(str("b"), str("inbox")));
    EXPECT_FALSE(iQueue->recall_for(str("b"), str("inbox")));
    EXPECT_FALSE(iQueue->recall_for(str("a"), str("elsewhere")));
    // The item "again" is still in the queue. Without this call "third" would join it, the queue
    // would not go from empty to one, and no notice would be sent.
    iQueue->deplete(str("inbox"));
    ASSERT_TRUE(iQueue->deposit_for(str("third"), str("inbox")));
    settle();
    EXPECT_EQ(iRecorders[0]->count('q'), 3u);
    EXPECT_EQ(iRecorders[1]->count('c'), 2u);
}

TEST_F(ActiveQueue, ARegistrationOfTheSameObjectReplacesTheEarlierOne) {
    ASSERT_TRUE(iQueue->notify_for_withCode_argument(str("a"), str("inbox"), codeOf(1), nullptr));
    // Same object and same queue, only a different code. Had both registrations been kept, two
    // notices would arrive; the single one carries the later code, 2.
    ASSERT_TRUE(iQueue->notify_for_withCode_argument(str("a"), str("inbox"), codeOf(2), nullptr));
    ASSERT_TRUE(iQueue->deposit_for(str("x"), str("inbox")));
    settle();
    std::vector<Arrival> arrivals = iRecorders[0]->arrivals();
    ASSERT_EQ(arrivals.size(), 1u);
    EXPECT_EQ(arrivals[0].mUid, 2u);
}

TEST_F(ActiveQueue, CollectingFromEmptyAndUnknownQueues) {
    // Starts as a real object, so the null seen afterwards must have been written by
    // collect_for().
    BUXBObject* item = str("stale");
    EXPECT_FALSE(iQueue->collect_for(&item, str("unknown")));
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(iQueue->collectAllFor(str("unknown")), nullptr);

    // A registration makes the entry: it exists and is empty.
    ASSERT_TRUE(iQueue->notify_for_withSelector_argument(str("a"), str("known"), BUX_SEL(itemsWaiting), nullptr));
    item = str("stale");
    // The result says whether the queue is known, not whether an item was found: here it is true
    // with a null item. Callers must check the item before using it.
    EXPECT_TRUE(iQueue->collect_for(&item, str("known")));
    EXPECT_EQ(item, nullptr);
    BUXCObjectList* none = iQueue->collectAllFor(str("known"));
    // The same distinction for collectAllFor(): null for an unknown queue, an empty list for a
    // known one with nothing in it.
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->count(), 0u);

    ASSERT_TRUE(iQueue->deposit_for(str("first"), str("known")));
    ASSERT_TRUE(iQueue->deposit_for(str("second"), str("known")));
    EXPECT_TRUE(iQueue->collect_for(&item, str("known")));
    EXPECT_STREQ(item->toChars(), "first");
    EXPECT_TRUE(iQueue->collect_for(&item, str("known")));
    EXPECT_STREQ(item->toChars(), "second");

    EXPECT_FALSE(iQueue->deposit_for(str("x"), nullptr));
    EXPECT_EQ(iQueue->collectAllFor(nullptr), nullptr);
}

TEST_F(ActiveQueue, ANoticeForAnObjectThatIsNotAttachedIsDropped) {
    // The name is accepted although nothing is attached under it. The failed delivery must neither
    // keep the notice from "a" nor cost the deposited item.
    ASSERT_TRUE(iQueue->notify_for_withSelector_argument(str("ghost"), str("inbox"), BUX_SEL(itemsWaiting), nullptr));
    ASSERT_TRUE(iQueue->notify_for_withSelector_argument(str("a"), str("inbox"), BUX_SEL(itemsWaiting), nullptr));
    ASSERT_TRUE(iQueue->deposit_for(str("x"), str("inbox")));
    settle();
    EXPECT_EQ(iRecorders[0]->count('q'), 1u);
    BUXBObject* item = nullptr;
    EXPECT_TRUE(iQueue->collect_for(&item, str("inbox")));
    EXPECT_STREQ(item->toChars(), "x");
}

TEST_F(ActiveQueue, MailboxAddressesMailToItsTarget) {
    TUJCActiveMailbox* mailbox = TUJCActiveMailbox::mailboxWithScheduler(iScheduler);
    ASSERT_NE(mailbox, nullptr);
    // The object and the queue are both named "b": a mailbox files mail under its target's name,
    // so an object listens on the queue that bears its own name.
    ASSERT_TRUE(mailbox->notify_for_withCode_argument_andPriority(str("b"), str("b"), codeOf(3), nullptr, 0));
    TUJCActiveMail* mail = TUJCActiveMail::mailWithCode_payload_source_andTarget(codeOf(1), str("p"), str("a"),
                                                                                 str("b"));
    EXPECT_TRUE(mailbox->deposit(mail));
    EXPECT_FALSE(mailbox->deposit(TUJCActiveMail::mailWithCode(codeOf(2))));  // no target
    EXPECT_FALSE(mailbox->deposit(nullptr));
    settle();
    EXPECT_EQ(iRecorders[1]->count('c'), 1u);
    BUXCObjectList* mails = mailbox->collectAllFor(str("b"));
    ASSERT_NE(mails, nullptr);
    ASSERT_EQ(mails->count(), 1u);
    // Compares pointers: the mail comes back as the same object, not as a copy.
    EXPECT_EQ(mails->atIndex(0), mail);
    // The queue of the runtime and a mailbox keep separate entries.
    EXPECT_EQ(iQueue->collectAllFor(str("b")), nullptr);
}

TEST_F(ActiveQueue, NeedsAScheduler) {
    EXPECT_EQ(TUJCActiveQueue::queueWithScheduler(nullptr), nullptr);
    EXPECT_EQ(TUJCActiveMailbox::mailboxWithScheduler(nullptr), nullptr);
}

TEST_F(ActiveQueue, DepositsFromManyThreadsAreAllCollected) {
    ASSERT_TRUE(iQueue->notify_for_withSelector_argument(str("a"), str("inbox"), BUX_SEL(itemsWaiting), nullptr));
    constexpr uint32_t kThreads = 4, kEach = 500;
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; t++) {
        threads.emplace_back([this, t] {
            // Each thread brings its own pool for the temporary objects it makes.
            ScopedPool pool;
            for (uint32_t i = 0; i < kEach; i++) {
                // The ranges don't overlap, so every number from 0 to 1999 is deposited once:
                // thread 3 with i = 499 gives 3 * 500 + 499 = 1999.
                EXPECT_TRUE(iQueue->deposit_for(BUXCNumber::numberWithUint(t * kEach + i), str("inbox")));
            }
        });
    }
    // Touched by the main thread alone, so it needs no lock.
    std::vector<bool> seen(kThreads * kEach, false);
    uint32_t collected = 0;
    // A lost item would leave the count short for good; the deadline turns that into a failure
    // instead of an endless loop.
    double deadline = nowMS() + 10000;
    while (collected < kThreads * kEach && nowMS() < deadline) {
        ScopedPool pool;
        BUXCObjectList* items = iQueue->collectAllFor(str("inbox"));
        for (uint64_t i = 0; items && i < items->count(); i++) {
            uint64_t n = static_cast<BUXCNumber*>(items->atIndex(i))->uint();
            // Finding a number a second time would mean that two collections returned the same
            // item.
            EXPECT_FALSE(seen[n]);
            seen[n] = true;
            collected++;
        }
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(collected, kThreads * kEach);
    settle();
    // How often the queue runs empty depends on how the threads interleave, so no exact count can
    // be asked for. The first deposit finds it empty in any case, which guarantees one notice.
    EXPECT_GE(iRecorders[0]->count('q'), 1u);
}

}  // namespace
