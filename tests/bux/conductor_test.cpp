/*
 * Runs a conductor whose callbacks arrive on another thread, and checks the order and timing of
 * beats, tickers, flashes and messages. A recording subclass counts beats and logs the other
 * callbacks as strings, which the test thread polls through waitFor. The fixture starts the loop
 * and waits until it executes before a test body runs. Two tests close the gate to hold the loop
 * inside a flash while they queue work or stop it.
 */
#include "bux/conductor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bux/release_pool.h"
#include "thread_support.h"

namespace {

using namespace threaded;

class RecordingConductor : public BUXBConductor {
    BUX_CLASS(RecordingConductor, BUXBConductor)

public:
    std::mutex mutex;
    std::vector<std::string> events;
    // Beats are counted apart from events, so the first entry in events can be a flash even after
    // several beats.
    std::atomic<int> beats{0};
    std::atomic<bool> gate{true};
    std::atomic<bool> inGate{false};

    void add(const std::string& event) {
        std::lock_guard<std::mutex> guard(mutex);
        events.push_back(event);
    }
    // Returns a copy, so the caller can inspect it without the lock while callbacks go on adding
    // events.
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> guard(mutex);
        return events;
    }
    void onBeatedAt(int64_t) override { beats++; }
    void onTicker_tickedAt(uint32_t uid, int64_t) override { add("tick " + std::to_string(uid)); }
    void onFlashed_at(uint32_t value, int64_t) override {
        // Set before the wait, so a test that sees inGate knows the loop is held here and cannot
        // handle anything else yet.
        inGate = true;
        waitFor([&] { return gate.load(); }, 20000);
        inGate = false;
        add("flash " + std::to_string(value));
    }
    void onMessaged_at(BUXCMessage* message, int64_t at) override {
        add("message " + std::to_string(message->code().mUid) + (at >= 0 ? "" : " (negative at)"));
    }
};
BUX_IMPLEMENT_CLASS(RecordingConductor);

struct ConductorTest : ::testing::Test {
    RecordingConductor* conductor = RecordingConductor::new_();
    void SetUp() override {
        ASSERT_NE(conductor, nullptr);
        ASSERT_TRUE(conductor->start());
        ASSERT_TRUE(waitFor([&] { return conductor->isExecuting(); }));
    }
    void TearDown() override {
        // The gate must open before the join, or a loop still held in onFlashed_at would keep
        // stopAndJoin waiting.
        conductor->gate = true;
        conductor->stopAndJoin();
        conductor->release();
    }
};

TEST_F(ConductorTest, BeatFollowsItsPeriodAndStops) {
    EXPECT_EQ(conductor->stamp(), 0);
    auto start = Clock::now();
    conductor->setBeat(50);
    EXPECT_EQ(conductor->getBeat(), 50u);
    ASSERT_TRUE(waitFor([&] { return conductor->beats >= 4; }));
    conductor->setBeat(0);
    int64_t elapsed = msSince(start);
    // Stopped: no beat is written any more, and a flash written now comes after those that were.
    conductor->flash(9);
    ASSERT_TRUE(waitFor([&] { return !conductor->snapshot().empty(); }));
    EXPECT_EQ(conductor->snapshot()[0], "flash 9");
    // At most the beats that fit into the time that passed, however late they came.
    int after = conductor->beats;
    // With 210 ms elapsed the limit is 210 / 50 + 1 = 5 beats; late beats must not be made up for
    // with extra ones.
    EXPECT_LE(after, elapsed / 50 + 1);
    EXPECT_GT(conductor->stamp(), 0);
    // Four periods of 50 ms, long enough for a beat that was still running to change the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(conductor->beats.load(), after);
}

TEST_F(ConductorTest, NamedTickers) {
    EXPECT_TRUE(conductor->createTicker_withInterval(7, 20));
    EXPECT_FALSE(conductor->createTicker_withInterval(7, 20));
    conductor->cancelTicker(99);  // names nothing
    ASSERT_TRUE(waitFor([&] { return !conductor->snapshot().empty(); }));
    EXPECT_EQ(conductor->snapshot()[0], "tick 7");
    conductor->cancelTicker(7);
    EXPECT_TRUE(conductor->createTicker_withInterval(7, 1000));  // the uid is free again
}

TEST_F(ConductorTest, PostsAndSendsArriveInOrder) {
    conductor->gate = false;
    conductor->flash(1);
    ASSERT_TRUE(waitFor([&] { return conductor->inGate.load(); }));
    // The loop is held in the flash, so these posts must return without waiting for their messages
    // to be handled.
    for (uint32_t uid = 1; uid <= 3; uid++) EXPECT_TRUE(conductor->post(BUXCMessage::messageWithCode(BUXTCode::make(uid, 0, 0))));
    conductor->gate = true;
    // send waits for its message to be handled, so the gate has to be open first; afterwards the
    // snapshot can be compared at once, without polling.
    EXPECT_TRUE(conductor->send(BUXCMessage::messageWithCode(BUXTCode::make(4, 0, 0))));
    EXPECT_EQ(conductor->snapshot(),
              (std::vector<std::string>{"flash 1", "message 1", "message 2", "message 3", "message 4"}));
}

TEST_F(ConductorTest, SenderStillWaitingWhenTheLoopEndsReturnsFalse) {
    conductor->gate = false;
    conductor->flash(1);
    ASSERT_TRUE(waitFor([&] { return conductor->inGate.load(); }));
    // Starts at -1, which neither outcome of send stores.
    std::atomic<int> result{-1};
    std::thread sender([&] {
        ThreadPool pool;
        result = conductor->send(BUXCMessage::messageWithCode(BUXTCode::make(5, 0, 0))) ? 1 : 0;
    });
    // Stopping while the loop is still held in the flash keeps message 5 from being handled first,
    // which would make send return true.
    conductor->stop();
    conductor->gate = true;
    sender.join();
    EXPECT_EQ(result, 0);
}

}  // namespace
