/*
 * Exercises a looper on its own thread: payloads served through its pipe, queued selector
 * invocations, posted and sent messages, and signal slots. A recording subclass turns hook calls
 * into short strings under a mutex. The test thread waits until enough strings have arrived, then
 * compares a snapshot with the expected order. The fixture starts a fresh looper before each of
 * its tests and stops it afterwards, while the plain tests at the end manage their own.
 */
#include "bux/looper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "bux/number.h"
#include "bux/release_pool.h"
#include "thread_support.h"

namespace {

using namespace threaded;

// A looper that writes down what it was handed.
class RecordingLooper : public BUXBLooper {
    BUX_CLASS(RecordingLooper, BUXBLooper)

public:
    std::mutex mutex;
    std::vector<std::string> events;
    uint64_t servedLength = 0;
    std::vector<uint8_t> served;

    // Runs on the loop thread while the test thread reads, so the list is touched only under the
    // mutex.
    void add(const std::string& event) {
        std::lock_guard<std::mutex> guard(mutex);
        events.push_back(event);
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> guard(mutex);
        return events;
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(mutex);
        return events.size();
    }

    void onFlashed_at(uint32_t value, int64_t) override { add("flash " + std::to_string(value)); }
    // The bytes and their event are stored under one lock, so a test that has seen the event also
    // finds the payload. Each call replaces the previous payload.
    void onServed_bytes_at(uint64_t n, const void* bytes, int64_t) override {
        std::lock_guard<std::mutex> guard(mutex);
        served.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + n);
        events.push_back("served " + std::to_string(n));
    }
    // The sender is rendered as "null", as the value of a number object, or as "other", so one
    // string shows both the message's uid and who sent it.
    void onMessaged_sender_at(BUXCMessage* message, BUXBObject* sender, int64_t) override {
        std::string from = !sender ? "null" : sender->isSubclassOfClass(BUXCNumber::staticClass())
                                                  ? std::to_string(static_cast<BUXCNumber*>(sender)->uint())
                                                  : "other";
        add("message " + std::to_string(message->code().mUid) + " from " + from);
    }
    // Invoked by selector. The argument must be a number object or null, because the cast is
    // unchecked; null records a bare "mark".
    BUXBObject* mark(BUXBObject* object) {
        add(object ? "mark " + std::to_string(static_cast<BUXCNumber*>(object)->uint()) : "mark");
        return nullptr;
    }
    static void buxRegisterMethods(BUXTClass* cls) { BUX_ADD_METHOD(cls, RecordingLooper, mark); }
};
BUX_IMPLEMENT_CLASS(RecordingLooper);

// A looper without hooks of its own.
class PlainLooper : public BUXBLooper {
    BUX_CLASS(PlainLooper, BUXBLooper)
};
BUX_IMPLEMENT_CLASS(PlainLooper);

struct LooperTest : ::testing::Test {
    RecordingLooper* looper = RecordingLooper::new_();
    void SetUp() override {
        ASSERT_NE(looper, nullptr);
        ASSERT_TRUE(looper->start());
        // A looper that is not running refuses posts, so no test body may begin before the loop
        // executes.
        ASSERT_TRUE(waitFor([&] { return looper->isExecuting(); }));
    }
    void TearDown() override {
        looper->stopAndJoin();
        looper->release();
    }
    // Accepts more than n events, so a surplus one shows up in the exact comparison that follows.
    bool waitForEvents(size_t n) { return waitFor([&] { return looper->count() >= n; }); }
};

TEST_F(LooperTest, ServedPayloadsGrowTheBufferAndKeepRecordsAligned) {
    std::vector<uint8_t> payload(100);
    // The pattern wraps at 256: index 36 gives 252 and index 37 gives 3.
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(looper->serve_bytesFrom(payload.size(), payload.data()), 100u);
    looper->flash(5);  // a record right behind the payload
    std::vector<uint8_t> big(200000, 0xA5);  // more than the pipe holds: the writer waits
    EXPECT_EQ(looper->serve_bytesFrom(big.size(), big.data()), big.size());
    looper->flash(6);
    ASSERT_TRUE(waitForEvents(4));
    EXPECT_EQ(looper->snapshot(), (std::vector<std::string>{"served 100", "flash 5", "served 200000", "flash 6"}));
    // The loop thread writes this buffer too, so the comparison holds the lock. Only the second
    // payload is left in it.
    std::lock_guard<std::mutex> guard(looper->mutex);
    EXPECT_EQ(looper->served, big);
}

TEST_F(LooperTest, InvocationsRunInOrderAndOnlyTheFirstAnnounces) {
    {
        // Taking the looper's own lock keeps the loop from popping the queue meanwhile.
        BUXTObjectLockGuard guard(looper);
        EXPECT_TRUE(looper->invokeSelector_withObject(BUX_SEL(mark), BUXCNumber::numberWithUint(1)));
        // False here is no refusal: the invocation is queued behind the first, and all three run.
        EXPECT_FALSE(looper->invokeSelector_withObject(BUX_SEL(mark), BUXCNumber::numberWithUint(2)));
        EXPECT_FALSE(looper->invokeSelector(BUX_SEL(mark)));
    }
    ASSERT_TRUE(waitForEvents(3));
    EXPECT_EQ(looper->snapshot(), (std::vector<std::string>{"mark 1", "mark 2", "mark"}));
}

TEST_F(LooperTest, PostsDeliverTheirSenderOrRunTheirInvocation) {
    EXPECT_TRUE(looper->post_from(BUXCMessage::messageWithCode(BUXTCode::make(1, 0, 0)), BUXCNumber::numberWithUint(9)));
    BUXCInvocation* after =
        BUXCInvocation::invocationWithSelector_target_andObject(BUX_SEL(mark), looper, BUXCNumber::numberWithUint(3));
    EXPECT_TRUE(looper->post_with(BUXCMessage::messageWithCode(BUXTCode::make(2, 0, 0)), after));
    EXPECT_TRUE(looper->post(BUXCMessage::messageWithCode(BUXTCode::make(3, 0, 0))));
    EXPECT_TRUE(looper->send(BUXCMessage::messageWithCode(BUXTCode::make(4, 0, 0))));
    ASSERT_TRUE(waitForEvents(5));
    // The invocation's target is the looper itself, which queues it as one of its own
    // invocations: it runs after the message's delivery, on the loop thread.
    std::vector<std::string> events = looper->snapshot();
    // Where the mark lands among messages 3 and 4 is not fixed, so it is found, checked and
    // removed before the rest is compared exactly. An index above 1 puts at least two events ahead
    // of it: in "message 1, message 2, mark 3" it is 2.
    auto mark = std::find(events.begin(), events.end(), "mark 3");
    ASSERT_NE(mark, events.end());
    EXPECT_GT(mark - events.begin(), 1);
    events.erase(mark);
    EXPECT_EQ(events, (std::vector<std::string>{"message 1 from 9", "message 2 from null", "message 3 from null",
                                                "message 4 from null"}));
}

TEST(Looper, RefusalsAndSlots) {
    PlainLooper* looper = PlainLooper::new_();
    ASSERT_NE(looper, nullptr);
    // Not running: posts and sends are refused.
    EXPECT_FALSE(looper->post(BUXCMessage::messageWithCode(BUXTCode::make(1, 0, 0))));
    EXPECT_FALSE(looper->send(BUXCMessage::messageWithCode(BUXTCode::make(1, 0, 0))));
    EXPECT_FALSE(looper->post(nullptr));
    EXPECT_FALSE(looper->invokeInvocation(nullptr));
    std::vector<BUXCEvent*> events;
    // Uids 0 to 15 fill the sixteen slots, so the attach with i = 16 must fail.
    for (int i = 0; i < 17; i++) {
        events.push_back(BUXCEvent::new_());
        EXPECT_EQ(looper->attachSignal_withUid(events.back(), i), i < 16) << i;
    }
    // Freeing one slot lets the event refused above attach, with a uid that no longer matches the
    // slot count.
    EXPECT_TRUE(looper->detachSignal(events[3]));
    EXPECT_TRUE(looper->attachSignal_withUid(events[16], 16));
    looper->detachAllSignals();
    // Drops the test's own references, once the looper has let go of the events.
    for (BUXCEvent* e : events) e->release();
    looper->release();
}

TEST(Looper, InvocationWithoutTargetIsPerformedByTheLooper) {
    RecordingLooper* looper = RecordingLooper::new_();
    ASSERT_TRUE(looper->start());
    ASSERT_TRUE(waitFor([&] { return looper->isExecuting(); }));
    // No target and no object are given, so the looper runs its own method with null and records
    // the bare "mark".
    EXPECT_TRUE(looper->invokeInvocation(BUXCInvocation::invocationWithSelector(BUX_SEL(mark))));
    ASSERT_TRUE(waitFor([&] { return looper->count() == 1; }));
    EXPECT_EQ(looper->snapshot()[0], "mark");
    looper->stopAndJoin();
    looper->release();
}

}  // namespace
