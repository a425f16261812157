/*
 * Runs tickers against real timers and checks what they deliver: a 4-byte uid or a data record
 * written to a pipe, or a selector performed on a target. The pipe tests share one path: enable a
 * ticker, gather bytes with collect, cancel, then drain what is left and check that only whole
 * records came through. Ticks arrive on another thread, so the tests wait for a minimum amount and
 * never for an exact number of ticks.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bux/release_pool.h"
#include "bux/ticker.h"
#include "thread_support.h"

namespace {

using namespace threaded;

// Everything waiting in the pipe.
std::vector<uint8_t> drain(BUXCPipe* pipe) {
    std::vector<uint8_t> bytes;
    // The pipe is emptied in pieces of up to 512 bytes, and a read of 0 ends the loop. A ticker
    // that is still enabled may add bytes right after that, so the result is final only after
    // cancel.
    uint8_t buffer[512];
    while (uint64_t n = pipe->recv_bytesInto(sizeof(buffer), buffer)) bytes.insert(bytes.end(), buffer, buffer + n);
    return bytes;
}

// Collects what arrives in the pipe until at least `count` bytes are there.
std::vector<uint8_t> collect(BUXCPipe* pipe, size_t count) {
    std::vector<uint8_t> bytes;
    // The result of waitFor is dropped here. If the wait ends early, the caller gets fewer than
    // `count` bytes, so callers check the size themselves. More than `count` is also normal, since
    // each drain takes all it finds.
    waitFor([&] {
        std::vector<uint8_t> more = drain(pipe);
        bytes.insert(bytes.end(), more.begin(), more.end());
        return bytes.size() >= count;
    });
    return bytes;
}

TEST(Ticker, UidTickerWaitsForItsPipe) {
    BUXCTicker* ticker = BUXCTicker::tickerWithUid(0xA1B2C3D4u);
    ASSERT_NE(ticker, nullptr);
    EXPECT_EQ(ticker->getPipe(), nullptr);
    ticker->enable(5);  // nowhere to deliver: nothing happens
    EXPECT_FALSE(ticker->isEnabled());

    BUXCPipe* pipe = BUXCPipe::pipe();
    ticker->setPipe(pipe);
    EXPECT_EQ(ticker->getPipe(), pipe);
    ticker->enable(5);
    EXPECT_TRUE(ticker->isEnabled());
    std::vector<uint8_t> bytes = collect(pipe, 12);
    ticker->cancel();
    EXPECT_FALSE(ticker->isEnabled());
    // Ticks may land between the end of collect and cancel. Adding them keeps the total a whole
    // number of records.
    std::vector<uint8_t> rest = drain(pipe);
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    ASSERT_GE(bytes.size(), 12u);
    ASSERT_EQ(bytes.size() % 4, 0u) << "every tick writes exactly 4 bytes";
    for (size_t i = 0; i < bytes.size(); i += 4) {
        uint32_t uid;
        // The four bytes are copied out because a byte vector's elements need not be aligned for a
        // uint32_t. The comparison also shows that the uid is written in the machine's own byte
        // order.
        memcpy(&uid, &bytes[i], 4);
        EXPECT_EQ(uid, 0xA1B2C3D4u);
    }
}

TEST(Ticker, DataTickerWritesTheWholeRecordAndStopsWhenCancelled) {
    BUXCPipe* pipe = BUXCPipe::pipe();
    uint8_t record[5] = {1, 2, 3, 4, 5};
    BUXCData* data = BUXCData::alloc()->initWithBytesNoCopy_length(record, sizeof(record));
    BUXCTicker* ticker = BUXCTicker::alloc()->initWithData_andPipe(data, pipe);
    ASSERT_NE(ticker, nullptr);
    // From here the test holds no reference to the data, so the ticks depend on the ticker's. The
    // record array itself stays on the stack past the ticker's release.
    data->release();
    ticker->enable(4);
    std::vector<uint8_t> bytes = collect(pipe, 15);
    ticker->cancel();
    // Nothing is delivered after cancel has returned.
    std::vector<uint8_t> rest = drain(pipe);
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_TRUE(drain(pipe).empty());
    ASSERT_EQ(bytes.size() % 5, 0u);
    // Records follow each other without gaps, so the position modulo 5 gives the expected byte:
    // byte 7 is record[2], which is 3.
    for (size_t i = 0; i < bytes.size(); i++) EXPECT_EQ(bytes[i], record[i % 5]) << i;
    ticker->release();

    EXPECT_EQ(BUXCTicker::tickerWithData_andPipe(nullptr, pipe), nullptr);
    EXPECT_EQ(BUXCTicker::tickerWithUid_andPipe(1, nullptr), nullptr);
}

TEST(Ticker, EnableAndCancelEdges) {
    BUXCPipe* pipe = BUXCPipe::pipe();
    BUXCTicker* ticker = BUXCTicker::tickerWithUid_andPipe(9, pipe);
    ticker->cancel();  // never enabled: nothing changes
    EXPECT_FALSE(ticker->isEnabled());
    ticker->enable(0);  // a zero expiry leaves the timer disarmed, yet it counts as enabled
    EXPECT_TRUE(ticker->isEnabled());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(drain(pipe).empty());

    // A second enable restarts the count with the new period.
    ticker->enable(10000);
    // If the first period stayed in force, the next tick would be ten seconds away. The bytes
    // collected below come from the 5 ms period.
    ticker->enable(5);
    EXPECT_GE(collect(pipe, 8).size(), 8u);
    ticker->cancel();
}

TEST(Ticker, FullPipeDropsTicksUntilDrained) {
    BUXCPipe* pipe = BUXCPipe::pipe();
    uint8_t block[4096] = {};
    while (pipe->send_bytesFrom(sizeof(block), block) > 0) {
    }
    // The block loop can stop with less than 4096 bytes of room left. Single bytes fill that
    // remainder, so not even a 4-byte uid fits.
    while (pipe->send_bytesFrom(1, block) > 0) {
    }
    BUXCTicker* ticker = BUXCTicker::tickerWithUid_andPipe(0x01020304u, pipe);
    ticker->enable(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));  // ticks fall on a full pipe
    drain(pipe);
    std::vector<uint8_t> bytes = collect(pipe, 8);
    ticker->cancel();
    ASSERT_GE(bytes.size(), 8u);
    uint32_t uid;
    // The first four bytes after the drain must be a complete uid. A tick written in part while
    // the pipe was full would shift every later record.
    memcpy(&uid, bytes.data(), 4);
    EXPECT_EQ(uid, 0x01020304u);
}

// Counts the ticks it performs and the objects it hands to the current pool.
class TickerTestTarget : public BUXBObject {
    BUX_CLASS(TickerTestTarget, BUXBObject)

public:
    // The counters are atomic because the ticks run on a different thread from the one that reads
    // them.
    std::atomic<int> ticks{0};
    std::atomic<int> pooled{0};
    std::atomic<bool> onTestThread{false};
    pthread_t testThread{};
    // A plain pointer, written before ticks is raised. The test reads it only after it has seen
    // ticks move.
    BUXBObject* received = nullptr;

    BUXBObject* tickWith(BUXBObject* object) {
        received = object;
        if (pthread_equal(testThread, pthread_self())) onTestThread = true;
        if (BUXCAutoreleasePool::localPool()) {
            // The new object is left to the tick's pool, so no one here releases it. Without a
            // current pool this step is skipped and pooled falls behind ticks, which the test
            // would notice.
            BUXBObject::new_()->autorelease();
            pooled++;
        }
        // Raised last, so a thread that sees the new count also sees the received object and the
        // pool count of that tick.
        ticks++;
        return nullptr;
    }
    // Makes tickWith reachable by selector, which is how the ticker is told to call it.
    static void buxRegisterMethods(BUXTClass* cls) { BUX_ADD_METHOD(cls, TickerTestTarget, tickWith); }
};
BUX_IMPLEMENT_CLASS(TickerTestTarget);

TEST(Ticker, SelectorTicksRunInAPoolOfTheirOwn) {
    TickerTestTarget* target = TickerTestTarget::alloc();
    // Must be set before enable, because every tick compares its own thread with this one.
    target->testThread = pthread_self();
    BUXBObject* object = BUXBObject::new_();
    BUXCTicker* ticker = BUXCTicker::alloc()->initWithTarget_selector_object(target, BUX_SEL(tickWith), object);
    ASSERT_NE(ticker, nullptr);
    ticker->setPipe(BUXCPipe::pipe());  // a ticker with a target keeps no pipe
    EXPECT_EQ(ticker->getPipe(), nullptr);
    ticker->enable(5);
    EXPECT_TRUE(waitFor([&] { return target->ticks.load() >= 3; }));
    ticker->cancel();
    EXPECT_EQ(target->received, object);
    EXPECT_FALSE(target->onTestThread);
    EXPECT_EQ(target->pooled.load(), target->ticks.load());
    ticker->release();
    // A notification already under way when the ticker went still holds both for a moment.
    EXPECT_TRUE(waitFor([&] { return target->retainCount() == 1u && object->retainCount() == 1u; }))
        << target->retainCount() << " " << object->retainCount();
    target->release();
    object->release();
}

TEST(Ticker, DestroyingTickersThatAreFiringIsSafe) {
    // Tickers firing every millisecond are destroyed at once; notifications still on their way
    // must find nothing to touch.
    BUXCPipe* pipe = BUXCPipe::pipe();
    for (int round = 0; round < 20; round++) {
        std::vector<BUXCTicker*> tickers;
        for (int i = 0; i < 10; i++) {
            // Built with alloc and init so that the test owns the reference, and the release below
            // is what lets the ticker go while its timer is still armed.
            BUXCTicker* ticker = BUXCTicker::alloc()->initWithUid_andPipe(static_cast<uint32_t>(i), pipe);
            ASSERT_NE(ticker, nullptr);
            ticker->enable(1);
            tickers.push_back(ticker);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        for (BUXCTicker* ticker : tickers) ticker->release();
        drain(pipe);
    }
    // The first pause lets late notifications finish and the drain removes what they wrote. The
    // second pause must then stay silent, as no ticker is left.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    drain(pipe);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(drain(pipe).empty());
}

}  // namespace
