#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bux/release_pool.h"
#include "bux/works.h"
#include "thread_support.h"

// What the tests see of a works' insides: the references that an object's item has (a waiter
// takes one before it waits).
struct BUXCObjectWorksProbe {
    static uint32_t itemReferences(BUXCObjectWorks* works, BUXBObject* object) {
        BUXTObjectLockGuard guard(works);
        BUXBObject* item = works->itemFor(object);
        return item ? item->retainCount() : 0;
    }
};

namespace {

// A tagged object that counts the instances alive; made and released on any thread.
class WorksTestObject : public BUXBObject {
    BUX_CLASS(WorksTestObject, BUXBObject)

public:
    static std::atomic<int64_t> alive;
    int32_t tag = 0;
    // Owned by the caller.
    static WorksTestObject* make(int32_t tag) {
        WorksTestObject* object = WorksTestObject::new_();
        object->tag = tag;
        alive++;
        return object;
    }
    void dealloc() override {
        alive--;
        super::dealloc();
    }
};
BUX_IMPLEMENT_CLASS(WorksTestObject);
std::atomic<int64_t> WorksTestObject::alive{0};

using Counted = WorksTestObject;

using namespace threaded;

class WorksTest : public ::testing::Test {
protected:
    void SetUp() override {
        countedBefore = Counted::alive;
        works = BUXTRef<BUXCObjectWorks>::adopt(BUXCObjectWorks::alloc()->initWithCapacity(4));
        ASSERT_TRUE(works);
    }
    void TearDown() override {
        works = nullptr;
        objects.clear();
        if (BUXCAutoreleasePool* pool = BUXCAutoreleasePool::localPool()) pool->sink();
        EXPECT_EQ(Counted::alive, countedBefore) << "every item and object released";
    }
    Counted* object(int32_t tag) {
        objects.push_back(BUXTRef<Counted>::adopt(Counted::make(tag)));
        return objects.back().get();
    }
    static int32_t tagOf(BUXBObject* object) { return object ? static_cast<Counted*>(object)->tag : -1; }

    int64_t countedBefore = 0;
    BUXTRef<BUXCObjectWorks> works;
    std::vector<BUXTRef<Counted>> objects;
};

TEST_F(WorksTest, SubmittingTheSameObjectTwiceKeepsOneItem) {
    Counted* a = object(1);
    EXPECT_TRUE(works->submit(a));
    EXPECT_FALSE(works->submit_withPriority(a, 9));
    EXPECT_FALSE(works->submit(nullptr));
    EXPECT_EQ(works->count(), 1u);
    EXPECT_TRUE(works->submitted(a));
    EXPECT_EQ(works->dequeue(), a);
    EXPECT_EQ(works->dequeue(), nullptr);
}

TEST_F(WorksTest, DequeueFollowsPriorityThenArrivalAndStopsWhileDisabled) {
    const struct {
        int32_t tag;
        uint8_t priority;
    } submissions[] = {{1, 0}, {2, 5}, {3, 255}, {4, 5}, {5, 0}, {6, 1}};
    for (const auto& s : submissions) ASSERT_TRUE(works->submit_withPriority(object(s.tag), s.priority));
    works->enable(false);
    EXPECT_EQ(works->dequeue(), nullptr) << "items are queued, but the works is disabled";
    EXPECT_FALSE(works->submit(object(7)));
    works->enable(true);
    const int32_t expected[] = {3, 2, 4, 6, 1, 5};
    const uint8_t priorities[] = {255, 5, 5, 1, 0, 0};
    for (size_t i = 0; i < 6; i++) {
        uint8_t priority = 77;
        EXPECT_EQ(tagOf(works->dequeueAndPriority(&priority)), expected[i]) << i;
        EXPECT_EQ(priority, priorities[i]) << i;
    }
    EXPECT_EQ(works->dequeue(), nullptr);
    EXPECT_EQ(works->count(), 6u) << "taken items stay registered until resolved";
}

TEST_F(WorksTest, AnItemRequeuedWhileQueuedIsMetTwice) {
    Counted* a = object(1);
    Counted* b = object(2);
    ASSERT_TRUE(works->submit(a));
    ASSERT_TRUE(works->submit(b));
    EXPECT_TRUE(works->requeue(a));  // still queued: now twice
    EXPECT_EQ(works->dequeue(), a);
    EXPECT_EQ(works->dequeue(), b);
    EXPECT_EQ(works->dequeue(), nullptr) << "the second entry of a, already running";
    EXPECT_EQ(works->dequeue(), nullptr);
    // Requeued after being taken, it comes back once.
    EXPECT_TRUE(works->requeue(b));
    EXPECT_EQ(works->dequeue(), b);
    EXPECT_FALSE(works->requeue(object(3))) << "never submitted";
}

TEST_F(WorksTest, CancelDependsOnTheItemsState) {
    struct Case {
        const char* name;
        int taken;  // 0 queued, 1 taken, 2 taken and cancelled once, -1 never submitted
        bool result;
        bool stillRegistered;
    };
    const Case cases[] = {
        {"never submitted", -1, true, false},
        {"queued: withdrawn", 0, true, false},
        {"running: marked", 1, false, true},
        {"cancelled already", 2, false, true},
    };
    for (const Case& c : cases) {
        Counted* a = object(1);
        if (c.taken >= 0) {
            ASSERT_TRUE(works->submit(a));
            if (c.taken >= 1) {
                ASSERT_EQ(works->dequeue(), a);
            }
            if (c.taken == 2) {
                ASSERT_FALSE(works->cancel(a));
            }
        }
        EXPECT_EQ(works->cancel(a), c.result) << c.name;
        EXPECT_EQ(works->submitted(a), c.stillRegistered) << c.name;
        EXPECT_EQ(works->dequeue(), nullptr) << c.name;
        works->resolve(a);
        EXPECT_EQ(works->count(), 0u) << c.name;
    }
}

void countRun(BUXBObject* object, void* context) {
    auto* runs = static_cast<std::vector<BUXBObject*>*>(context);
    runs->push_back(object);
}

TEST_F(WorksTest, ResolvingRunsTheInvocationWithItsOwnObjectOrTheSubmittedOne) {
    std::vector<BUXBObject*> runs;
    Counted* a = object(1);
    Counted* b = object(2);
    Counted* own = object(3);
    ASSERT_TRUE(works->submit(a));
    ASSERT_TRUE(works->submit(b));
    EXPECT_TRUE(works->async_invocation(a, BUXCInvocation::invocationWithFunction_andContext(&countRun, &runs)));
    EXPECT_TRUE(works->async_invocation(
        b, BUXCInvocation::invocationWithFunction_context_andObject(&countRun, &runs, own)));
    EXPECT_FALSE(works->async_invocation(object(4), BUXCInvocation::invocationWithFunction(&countRun)));
    EXPECT_EQ(works->dequeue(), a);
    works->resolve(a);
    works->resolve(b);  // still queued: done, and dropped when met
    works->resolve(a);  // no longer registered: nothing
    EXPECT_EQ(runs, (std::vector<BUXBObject*>{a, own}));
    EXPECT_EQ(works->dequeue(), nullptr);
    EXPECT_EQ(works->count(), 0u);
    EXPECT_TRUE(works->await(a) == false) << "resolved items are no longer registered";
}

TEST_F(WorksTest, AwaitAnswersAtOnceWhenThereIsNothingToWaitFor) {
    Counted* a = object(1);
    EXPECT_FALSE(works->await(a)) << "never submitted";
    ASSERT_TRUE(works->submit(a));
    // Nobody resolves it: a wait that blocked would hold the test until its watchdog ends it.
    EXPECT_FALSE(works->await_withTimeout(a, 0));
    works->enable(false);
    EXPECT_FALSE(works->await(a)) << "disabled";
}

// Waiters on other threads: what wakes them and what they answer.
TEST_F(WorksTest, WaitersWakeOnResolveCancelAndDisable) {
    struct Case {
        const char* name;
        bool take;
        int action;  // 0 resolve, 1 cancel, 2 disable, 3 cancel while running then requeue
        bool result;
    };
    const Case cases[] = {
        {"resolved while running", true, 0, true},
        {"resolved while queued", false, 0, true},
        {"withdrawn while queued", false, 1, true},
        {"disabled", true, 2, false},
        {"cancelled while running, then requeued", true, 3, true},
    };
    for (const Case& c : cases) {
        works = BUXTRef<BUXCObjectWorks>::adopt(BUXCObjectWorks::alloc()->initWithCapacity(4));
        Counted* a = object(1);
        ASSERT_TRUE(works->submit(a));
        if (c.take) {
            ASSERT_EQ(works->dequeue(), a);
        }
        std::atomic<int> answer{-1};
        const uint32_t references = BUXCObjectWorksProbe::itemReferences(works, a);
        std::thread waiter([&] { answer = works->await(a) ? 1 : 0; });
        // A waiter that came after the action would find no item: the action waits until the
        // waiter holds the item (whatever happens to it from then on, the waiter sees it).
        EXPECT_TRUE(waitFor([&] { return BUXCObjectWorksProbe::itemReferences(works, a) > references; }));
        EXPECT_EQ(answer.load(), -1) << c.name << ": waits";
        switch (c.action) {
            case 0: works->resolve(a); break;
            case 1: EXPECT_TRUE(works->cancel(a)); break;
            case 2: works->enable(false); break;
            case 3:
                EXPECT_FALSE(works->cancel(a));
                EXPECT_TRUE(works->requeue(a));
                break;
        }
        waiter.join();
        EXPECT_EQ(answer.load(), c.result ? 1 : 0) << c.name;
        if (c.action == 3) {
            EXPECT_TRUE(works->submitted(a)) << "registered in state 3 until resolved";
            EXPECT_FALSE(works->submit(a));
            EXPECT_EQ(works->dequeue(), nullptr) << "not queued again";
            works->resolve(a);
            EXPECT_TRUE(works->submit(a));
            EXPECT_EQ(works->dequeue(), a);
            works->resolve(a);
        }
        works->resolve(a);
    }
}

TEST_F(WorksTest, CancelledRunningItemIsStillResolvedWithItsInvocation) {
    std::vector<BUXBObject*> runs;
    Counted* a = object(1);
    ASSERT_TRUE(works->submit(a));
    ASSERT_TRUE(works->async_invocation(a, BUXCInvocation::invocationWithFunction_andContext(&countRun, &runs)));
    ASSERT_EQ(works->dequeue(), a);
    EXPECT_FALSE(works->cancel(a));
    works->resolve(a);
    EXPECT_EQ(runs, std::vector<BUXBObject*>{a});
    EXPECT_EQ(works->count(), 0u);
}

// A timed wait ends when its time is up even while other items keep completing.
TEST_F(WorksTest, TimedWaitIsBoundedWhileOtherItemsComplete) {
    Counted* waited = object(1);
    ASSERT_TRUE(works->submit(waited));
    std::atomic<bool> done{false};
    std::thread churn([&] {
        ThreadPool pool;
        int32_t tag = 100;
        while (!done) {
            BUXTRef<Counted> other = BUXTRef<Counted>::adopt(Counted::make(tag++));
            if (works->submit(other)) works->resolve(other);  // wakes every waiter
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // The churn goes on until the wait ends: a wait that took every completion for a fresh start
    // would never end (and the test's watchdog would end it).
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(works->await_withTimeout(waited, 150));
    int64_t waitedMS = msSince(start);
    done = true;
    churn.join();
    EXPECT_GE(waitedMS, 140);
}

// Many submitters, cancellers and waiters against one serving thread: every object ends either
// resolved once (its invocation ran exactly once) or withdrawn, and every waiter returns.
TEST_F(WorksTest, StressEveryItemAccountedFor) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 1500;
    struct Slot {
        std::atomic<int> runs{0};
        std::atomic<bool> withdrawn{false};
    };
    std::unique_ptr<Slot[]> slots(new Slot[kProducers * kPerProducer]);
    std::vector<BUXTRef<Counted>> items;
    for (int i = 0; i < kProducers * kPerProducer; i++) items.push_back(BUXTRef<Counted>::adopt(Counted::make(i)));
    auto run = [](BUXBObject*, void* context) { static_cast<Slot*>(context)->runs++; };

    std::atomic<int> producing{kProducers};
    std::atomic<int> failedWaits{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; p++) {
        producers.emplace_back([&, p] {
            ThreadPool pool;
            for (int k = 0; k < kPerProducer; k++) {
                int i = p * kPerProducer + k;
                Counted* item = items[i].get();
                {
                    // Submitted with its invocation in one step, as the loops do.
                    BUXTObjectLockGuard guard(works);
                    bool submitted = works->submit_withPriority(item, static_cast<uint8_t>(i % 4)) &&
                                     works->async_invocation(item, BUXCInvocation::invocationWithFunction_andContext(run, &slots[i]));
                    EXPECT_TRUE(submitted) << i;
                }
                if (k % 5 == 1 && works->cancel(item) && slots[i].runs == 0) slots[i].withdrawn = true;
                if (k % 7 == 3) {
                    // False only for an item that was no longer registered: done or withdrawn.
                    if (!works->await_withTimeout(item, 20000) && slots[i].runs == 0 && !slots[i].withdrawn) {
                        failedWaits++;
                    }
                }
                if (k % 64 == 0) pool.pool->sink();
            }
            producing--;
        });
    }
    std::atomic<uint64_t> served{0};
    std::thread server([&] {
        ThreadPool pool;
        std::vector<BUXBObject*> requeued;
        while (producing > 0 || works->count() > 0) {
            BUXBObject* item = works->dequeue();
            if (!item) {
                // A requeue of an item cancelled while it ran leaves it registered but not
                // queued: the server that put it back resolves it.
                for (BUXBObject* back : requeued) {
                    if (works->submitted(back)) {
                        works->resolve(back);
                        served++;
                    }
                }
                requeued.clear();
                pool.pool->sink();
                std::this_thread::yield();
                continue;
            }
            // Every third item goes back once before it is resolved.
            if (tagOf(item) % 3 == 0 && std::find(requeued.begin(), requeued.end(), item) == requeued.end()) {
                requeued.push_back(item);
                works->requeue(item);
                continue;
            }
            works->resolve(item);
            served++;
        }
    });
    for (std::thread& t : producers) t.join();
    server.join();

    EXPECT_EQ(failedWaits.load(), 0);
    EXPECT_EQ(works->count(), 0u);
    uint64_t ran = 0, withdrawn = 0;
    for (int i = 0; i < kProducers * kPerProducer; i++) {
        int runs = slots[i].runs.load();
        EXPECT_LE(runs, 1) << i;
        EXPECT_NE(runs == 1, slots[i].withdrawn.load()) << "item " << i << " is resolved or withdrawn, once";
        ran += runs;
        withdrawn += slots[i].withdrawn;
    }
    EXPECT_EQ(ran, served.load());
    EXPECT_EQ(ran + withdrawn, static_cast<uint64_t>(kProducers * kPerProducer));
    EXPECT_GT(withdrawn, 0u);
}

}  // namespace
