/*
 * Tests a service whose loop runs on its own thread. Test threads post, send, submit, cancel,
 * flash and nudge; the hooks of two recording subclasses then write what they were handed into one
 * shared, mutex-guarded event log. The fixture owns both log and service and links them before the
 * loop starts. Many tests first park the loop thread inside a hook behind a closed gate, queue
 * commands meanwhile, and then open it, so that the order of the events shows how one wake-up is
 * served. Progress is awaited by polling atomics and the log, seldom by sleeping.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bux/number.h"
#include "bux/release_pool.h"
#include "bux/service.h"
#include "thread_support.h"

namespace {

using namespace threaded;

// A routine that counts its deallocations.
class ServiceTestRoutine : public BUXCRoutine {
    BUX_CLASS(ServiceTestRoutine, BUXCRoutine)

public:
    // Shared by the whole test run and not reset, so a test reads it first and compares with that:
    // before + 1 means that its own routine has gone.
    static std::atomic<int> deallocs;
    void dealloc() override {
        deallocs++;
        super::dealloc();
    }
    // Owned by the caller.
    static ServiceTestRoutine* make(uint32_t uid) {
        // alloc and init leave one reference with the caller and none in an autorelease pool, so a
        // test's own release() can be the one that frees the routine.
        return static_cast<ServiceTestRoutine*>(ServiceTestRoutine::alloc()->initWithCode_andInput(BUXTCode::make(uid, 0, 0), nullptr));
    }
};
BUX_IMPLEMENT_CLASS(ServiceTestRoutine);
std::atomic<int> ServiceTestRoutine::deallocs{0};

// What a recording service saw, and what it is asked to do.
struct Recording {
    // Guards events only: the hooks append on the loop thread while a test thread reads.
    std::mutex mutex;
    std::vector<std::string> events;
    std::atomic<bool> started{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> gate{true};         // the gated hooks wait while it is closed (false)
    std::atomic<bool> inGate{false};
    std::atomic<bool> gateTimeOut{false}; // onTimedOut waits at the gate too
    std::atomic<int> requeueFirst{0};     // routines with this uid are requeued when first handed over
    std::atomic<bool> gate98{true};       // flash 98 waits while it is closed
    std::atomic<bool> inGate98{false};
    std::atomic<int> flashTokens{0};      // tokens that onFlashed left in the loop's pool, drained
    std::atomic<bool> holdRoutines{false};
    // Stays -1 until a cancel is served, so it can't be mistaken for a real count.
    std::atomic<int> cancelledAlive{-1};  // deallocs of test routines when a cancel was served
    // Borrowed pointers: the test owns the events. Fill this before the loop starts, since
    // onStarting reads it without the lock.
    std::vector<BUXCEvent*> events7and8;  // attached by onStarting with uids 7 and 8
    pthread_t loopThread{};

    void add(const std::string& event) {
        std::lock_guard<std::mutex> guard(mutex);
        events.push_back(event);
    }
    // Gives a copy, so the caller can compare it while the loop goes on recording.
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> guard(mutex);
        return events;
    }
    // Matches by prefix: "message" counts the messages of every uid, and "message 1" also counts
    // "message 100000". Choose uids so that no other event starts with the same text.
    size_t count(const std::string& prefix) {
        std::lock_guard<std::mutex> guard(mutex);
        size_t n = 0;
        for (const std::string& e : events) n += e.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
    void waitAtGate() { wait(gate, inGate); }
    static void wait(std::atomic<bool>& open, std::atomic<bool>& in) {
        in = true;
        // Gives up after its limit even if the gate is still closed, so a test that fails early
        // can't hold the loop thread for ever.
        waitFor([&] { return open.load(); }, 20000);
        in = false;
    }
};

// Overrides only the hooks for starting, flashing and stopping, so a test can see how posts fare
// in a service that has no message hook of its own.
class ServiceTestQuiet : public BUXBService {
    BUX_CLASS(ServiceTestQuiet, BUXBService)

public:
    Recording* rec = nullptr;
    void onStarting() override {
        rec->loopThread = pthread_self();
        for (size_t i = 0; i < rec->events7and8.size(); i++) {
            // The uid encodes the index: event 0 gets 7 and event 1 gets 8.
            // ServiceTestRecorder::onSignaled subtracts 7 to find the event again.
            attachSignal_withUid(rec->events7and8[i], static_cast<uint32_t>(7 + i));
        }
        // Set last, because startAndWait returns on it: by then loopThread is known and the
        // channels are attached.
        rec->started = true;
    }
    void onFlashed(uint32_t value) override {
        // Recorded before the wait at the gate, which is why "flash 99" heads the expected lists
        // of the tests that call closeGate.
        rec->add("flash " + std::to_string(value));
        if (value == 99) rec->waitAtGate();
        // A second gate of its own lets a test stop the loop again later in the same wake-up,
        // after the first gate has been opened.
        if (value == 98) Recording::wait(rec->gate98, rec->inGate98);
        // Drained at the end of this wake-up, after the loop has served every command it read.
        autoreleaseCountedToken(&rec->flashTokens);
    }
    void onStopping() override {
        rec->add("stopping");
        rec->stopping = true;
    }
};
BUX_IMPLEMENT_CLASS(ServiceTestQuiet);

// Adds the remaining hooks that the tests observe, and settles routines according to the switches
// in Recording.
class ServiceTestRecorder : public ServiceTestQuiet {
    BUX_CLASS(ServiceTestRecorder, ServiceTestQuiet)

public:
    void onNudged() override { rec->add("nudge"); }
    void onSignaled(uint32_t uid) override {
        rec->add("signal " + std::to_string(uid));
        // Takes the signal back. Otherwise the channel would stay readable and the loop would
        // report it again and again.
        rec->events7and8[uid - 7]->reset();
    }
    void onTicked(uint32_t uid) override { rec->add("tick " + std::to_string(uid)); }
    void onLooped() override { rec->add("looped"); }
    void onTimedOut() override {
        rec->add("timeout");
        if (rec->gateTimeOut) rec->waitAtGate();
    }
    void onMessageReceived(BUXCMessage* message) override {
        EXPECT_TRUE(pthread_equal(rec->loopThread, pthread_self()));
        rec->add("message " + std::to_string(message->uid()));
    }
    void onRoutineSubmitted(BUXCRoutine* routine) override {
        rec->add("routine " + std::to_string(routine->uid()));
        // exchange(0) clears the request at the first routine handed over, whatever its uid, so
        // the one to be requeued must be submitted first. With requeueFirst at 1, routine 1 is
        // requeued once; on its next turn the value is 0 and it is resolved.
        if (static_cast<int>(routine->uid()) == rec->requeueFirst.exchange(0)) {
            EXPECT_TRUE(requeue(routine));
            return;
        }
        // The status is derived from the uid, so routine 3 ends with 30 and a test can tell which
        // routine was resolved. With holdRoutines set, it stays unresolved until it is cancelled
        // or the test resolves it.
        if (!rec->holdRoutines) resolve_withStatus(routine, static_cast<int32_t>(routine->uid()) * 10);
    }
    void onRoutineCancelled(BUXCRoutine* routine) override {
        // Read before the resolve below, so it shows whether the routine was still alive when the
        // cancel was handed over.
        rec->cancelledAlive = ServiceTestRoutine::deallocs.load();
        rec->add("cancelled " + std::to_string(routine->uid()));
        resolve_withStatus(routine, -1);
    }
};
BUX_IMPLEMENT_CLASS(ServiceTestRecorder);

template <class S>
class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // adopt takes over the reference that alloc and init return, without adding another.
        service = BUXTRef<S>::adopt(static_cast<S*>(S::alloc()->init()));
        ASSERT_TRUE(service);
        // Must come before start(): onStarting writes through this pointer on the loop thread.
        service->rec = &rec;
    }
    void TearDown() override {
        // Opened before the join, because stopAndJoin waits for a thread that may still be held in
        // a hook when a test ended early.
        rec.gate = true;
        if (service) service->stopAndJoin();
        service = nullptr;
    }
    void startAndWait() {
        ASSERT_TRUE(service->start());
        ASSERT_TRUE(waitFor([&] { return rec.started.load(); }));
    }
    // Holds the loop thread inside a hook until `open`.
    void closeGate() {
        rec.gate = false;
        // Value 99 is the one that makes onFlashed wait. Once inGate is seen, whatever the test
        // queues stays behind this flash until open().
        service->flash(99);
        ASSERT_TRUE(waitFor([&] { return rec.inGate.load(); }));
    }
    void open() { rec.gate = true; }
    // Opens the gate a little later, from another thread, for a caller about to block.
    std::function<void()> openLater = [this] {
        // Gives the calling thread time to enter its wait. If the gate opened first, the routine
        // could be resolved before the wait began, and the wait would then report false.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        open();
    };

    // Declared before the service and so destroyed after it, since the service keeps a bare
    // pointer to it.
    Recording rec;
    BUXTRef<S> service;
};

using ServiceTest = ServiceFixture<ServiceTestRecorder>;
using QuietServiceTest = ServiceFixture<ServiceTestQuiet>;

// Context for noteInvocation. It lives on the test's stack, so it must outlast the invocation that
// points to it.
struct InvocationLog {
    Recording* rec;
    BUXBObject* object = nullptr;
};

void noteInvocation(BUXBObject* object, void* context) {
    auto* log = static_cast<InvocationLog*>(context);
    // Stored before the event is added. A test that has seen "invocation" in the log, under its
    // mutex, can then read object without a race.
    log->object = object;
    log->rec->add("invocation");
}

// The gate collects three posts behind flash 99. Each invocation must run straight after its own
// message, not after the whole batch; message 1 has none, so message 2 follows it directly.
TEST_F(ServiceTest, PostsWaitingForOneWakeUpAreDeliveredInOrderWithTheirInvocations) {
    startAndWait();
    closeGate();
    BUXCNumber* payload = BUXCNumber::numberWithSint(5);
    BUXCMessage* first = BUXCMessage::messageWithCode(BUXTCode::make(1, 0, 0));
    BUXCMessage* second = BUXCMessage::messageWithCode_andPayload(BUXTCode::make(2, 0, 0), payload);
    BUXCMessage* third = BUXCMessage::messageWithCode(BUXTCode::make(3, 0, 0));
    InvocationLog withPayload{&rec}, withMessage{&rec};
    EXPECT_TRUE(service->post(first));
    EXPECT_TRUE(service->post_withInvocation(second, BUXCInvocation::invocationWithFunction_andContext(&noteInvocation, &withPayload)));
    EXPECT_TRUE(service->post_withInvocation(third, BUXCInvocation::invocationWithFunction_andContext(&noteInvocation, &withMessage)));
    EXPECT_FALSE(service->post(nullptr));
    open();
    // The second invocation is the last event expected, so the snapshot below is complete.
    ASSERT_TRUE(waitFor([&] { return rec.count("invocation") == 2; }));
    const std::vector<std::string> expected = {"flash 99",  "message 1", "message 2",
                                               "invocation", "message 3", "invocation"};
    EXPECT_EQ(rec.snapshot(), expected);
    EXPECT_EQ(withPayload.object, payload) << "the message's payload, when it has one";
    EXPECT_EQ(withMessage.object, third) << "else the message itself";
}

TEST_F(QuietServiceTest, PostsWithoutTheHookAreTakenAndDropped) {
    startAndWait();
    InvocationLog log{&rec};
    BUXCMessage* message = BUXCMessage::messageWithCode(BUXTCode::make(1, 0, 0));
    // Baseline for the queue's own references: the count returns to it once the entry has been let
    // go.
    uint32_t before = message->retainCount();
    EXPECT_TRUE(service->post_withInvocation(message, BUXCInvocation::invocationWithFunction_andContext(&noteInvocation, &log)));
    // The dropped post records nothing, so a later flash supplies an event that shows the loop has
    // been running since.
    service->flash(1);
    ASSERT_TRUE(waitFor([&] { return rec.count("flash 1") == 1; }));
    ASSERT_TRUE(waitFor([&] { return message->retainCount() == before; })) << "the entry was released";
    EXPECT_EQ(rec.count("invocation"), 0u);
}

TEST_F(ServiceTest, EverythingIsRefusedWhileTheLoopIsNotExecuting) {
    BUXCMessage* message = BUXCMessage::messageWithCode(BUXTCode::make(1, 0, 0));
    BUXCRoutine* routine = BUXCRoutine::routineWithCode(BUXTCode::make(2, 0, 0));
    // Run 0 asks a service that was never started, run 1 one that has run and was stopped. Both
    // must refuse alike.
    for (int run = 0; run < 2; run++) {
        // At once: with no loop to serve them, a send or a wait that blocked would hold the test
        // until its watchdog ends it.
        EXPECT_FALSE(service->post(message)) << run;
        EXPECT_FALSE(service->send(message)) << run;
        EXPECT_FALSE(service->send_withTimeout(message, 3600 * 1000)) << run;
        EXPECT_FALSE(service->submit(routine)) << run;
        EXPECT_FALSE(service->cancel(routine)) << run;
        EXPECT_FALSE(service->awaits(routine)) << run;
        if (run == 0) {
            startAndWait();
            service->stopAndJoin();
            ASSERT_TRUE(rec.stopping.load());
        }
    }
    EXPECT_EQ(rec.count("message"), 0u);
}

TEST_F(ServiceTest, NudgeAndFlashReachTheirHooksAndStopServesTheNudgeFirst) {
    startAndWait();
    service->flash(7);
    service->nudge();
    ASSERT_TRUE(waitFor([&] { return rec.count("nudge") == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it block in poll again
    service->stopAndJoin();
    // The test sends one nudge. The second comes from stopAndJoin, which wakes the loop out of its
    // poll, and it is served before onStopping.
    EXPECT_EQ(rec.snapshot(), (std::vector<std::string>{"flash 7", "nudge", "nudge", "stopping"}));
}

TEST_F(ServiceTest, SendBlocksUntilTheLoopHasDeliveredTheMessage) {
    startAndWait();
    closeGate();
    // Three states: -1 while the send is blocked, 0 when it returned false, 1 when it returned
    // true.
    std::atomic<int> answer{-1};
    std::thread sender([&] {
        // The message is autoreleased, so a thread that makes one needs a pool of its own.
        ThreadPool pool;
        answer = service->send(BUXCMessage::messageWithCode(BUXTCode::make(4, 0, 0))) ? 1 : 0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(answer.load(), -1) << "still waiting for the loop";
    open();
    sender.join();
    EXPECT_EQ(answer.load(), 1);
    EXPECT_EQ(rec.count("message 4"), 1u);
}

TEST_F(ServiceTest, TimedOutSendIsWithdrawnAndNeverDelivered) {
    startAndWait();
    closeGate();
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(service->send_withTimeout(BUXCMessage::messageWithCode(BUXTCode::make(5, 0, 0)), 100));
    // Never before its time-out; the gate is closed, so without one it would wait for ever.
    int64_t waited = msSince(start);
    // Allows 10 ms less than the 100 asked for, to tolerate rounding. No upper bound is checked,
    // as a busy machine may wake the thread late.
    EXPECT_GE(waited, 90);
    open();
    // The next send announces itself again and is delivered; the withdrawn one never is.
    EXPECT_TRUE(service->send_withTimeout(BUXCMessage::messageWithCode(BUXTCode::make(6, 0, 0)), 10000));
    EXPECT_EQ(rec.count("message 5"), 0u);
    EXPECT_EQ(rec.count("message 6"), 1u);
}

TEST_F(ServiceTest, SenderStillWaitingWhenTheLoopEndsGetsFalse) {
    // Makes the loop reach onTimedOut on its own and stop there. Held in a flash, it could still
    // read the send's command in the same wake-up and deliver the message.
    service->setTimeout(20);
    rec.gateTimeOut = true;
    rec.gate = false;
    startAndWait();
    ASSERT_TRUE(waitFor([&] { return rec.inGate.load(); }));  // held in onTimedOut
    std::atomic<int> answer{-1};
    std::thread sender([&] {
        ThreadPool pool;
        answer = service->send(BUXCMessage::messageWithCode(BUXTCode::make(8, 0, 0))) ? 1 : 0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(answer.load(), -1);
    // The qualified name picks the base class's stop() even if the service overrides it. An
    // ordinary stop would also have the loop serve what is waiting.
    service->BUXBThread::stop();  // the flag only: the loop ends when the hook returns
    open();
    sender.join();
    // The send had no time-out, so the end of the loop itself must have released the sender.
    EXPECT_EQ(answer.load(), 0);
    service->stopAndJoin();
    EXPECT_EQ(rec.count("message"), 0u);
}

TEST_F(ServiceTest, SubmittedRoutineIsHandedOverResolvedAndAwaited) {
    startAndWait();
    closeGate();  // a routine resolved before the wait begins is no longer registered
    InvocationLog log{&rec};
    BUXCRoutine* routine = BUXCRoutine::routineWithCode(BUXTCode::make(3, 0, 0));
    EXPECT_TRUE(service->submit_withInvocation(routine, BUXCInvocation::invocationWithFunction_andContext(&noteInvocation, &log)));
    std::thread opener(openLater);
    EXPECT_TRUE(service->awaits_withTimeout(routine, 10000));
    opener.join();
    // Uid 3 times 10, set by onRoutineSubmitted.
    EXPECT_EQ(routine->status(), 30);
    EXPECT_EQ(log.object, routine);
    EXPECT_EQ(rec.snapshot(), (std::vector<std::string>{"flash 99", "routine 3", "invocation"}));
    EXPECT_FALSE(service->awaits(routine)) << "resolved routines are no longer registered";
    EXPECT_FALSE(service->cancel(routine));
    EXPECT_FALSE(service->cancel(BUXCRoutine::routineWithCode(BUXTCode::make(9, 0, 0)))) << "never submitted";
    EXPECT_FALSE(service->cancel(nullptr));
}

TEST_F(ServiceTest, CancelReachesTheServiceWhichResolves) {
    // Keeps the routine registered after it has been handed over, so there is still something to
    // cancel.
    rec.holdRoutines = true;
    startAndWait();
    BUXCRoutine* routine = BUXCRoutine::routineWithCode(BUXTCode::make(4, 0, 0));
    ASSERT_TRUE(service->submit(routine));
    EXPECT_FALSE(service->submit(routine)) << "submitted already";
    ASSERT_TRUE(waitFor([&] { return rec.count("routine 4") == 1; }));
    // A wait that times out leaves the routine registered: the cancel and the second wait below
    // still find it.
    EXPECT_FALSE(service->awaits_withTimeout(routine, 30)) << "held by the service";
    closeGate();  // the cancel is served only once the wait has begun
    EXPECT_TRUE(service->cancel(routine));
    std::thread opener(openLater);
    EXPECT_TRUE(service->awaits_withTimeout(routine, 10000));
    opener.join();
    EXPECT_EQ(routine->status(), -1);
}

// The cancel record carries the routine's address: the routine lives until it was served,
// and no longer.
TEST_F(ServiceTest, RoutineTravellingInACancelRecordIsKeptAliveUntilServed) {
    rec.holdRoutines = true;
    startAndWait();
    // Baseline, since other tests also count up this total.
    int before = ServiceTestRoutine::deallocs.load();
    ServiceTestRoutine* routine = ServiceTestRoutine::make(6);
    ASSERT_TRUE(service->submit(routine));
    ASSERT_TRUE(waitFor([&] { return rec.count("routine 6") == 1; }));
    closeGate();
    ASSERT_TRUE(service->cancel(routine));
    // Resolved here by the test, in place of the service, while the gate keeps the cancel record
    // from being served.
    service->resolve(routine);  // the works let it go
    routine->release();         // and so does the submitter: the record holds the last reference
    EXPECT_EQ(ServiceTestRoutine::deallocs.load(), before);
    open();
    ASSERT_TRUE(waitFor([&] { return rec.count("cancelled 6") == 1; }));
    EXPECT_EQ(rec.cancelledAlive.load(), before) << "alive while served";
    // Polled, because the loop thread drops the record's reference some time after the hook has
    // recorded its event.
    EXPECT_TRUE(waitFor([&] { return ServiceTestRoutine::deallocs.load() == before + 1; })) << "released after";
}

TEST_F(ServiceTest, CancelRecordsLeftInThePipeAreReleased) {
    rec.holdRoutines = true;
    int before = ServiceTestRoutine::deallocs.load();
    startAndWait();
    ServiceTestRoutine* routine = ServiceTestRoutine::make(6);
    ASSERT_TRUE(service->submit(routine));
    ASSERT_TRUE(waitFor([&] { return rec.count("routine 6") == 1; }));
    service->setTimeout(10);
    service->nudge();  // the new time-out counts from the next poll
    rec.gateTimeOut = true;
    // Closed only after the routine was handed over. The loop is then held in onTimedOut, where it
    // isn't reading commands, so the cancel below stays in the pipe.
    rec.gate = false;
    ASSERT_TRUE(waitFor([&] { return rec.inGate.load(); }));
    ASSERT_TRUE(service->cancel(routine));
    service->resolve(routine);
    routine->release();
    // With the flag set while the hook is held, the loop ends on its return instead of polling
    // again and serving the cancel.
    service->BUXBThread::stop();
    open();
    service->stopAndJoin();
    EXPECT_EQ(rec.count("cancelled"), 0u) << "records left at the end are not served";
    // Needs no polling: stopAndJoin has returned, so the loop thread is finished.
    EXPECT_EQ(ServiceTestRoutine::deallocs.load(), before + 1) << "but their routines are released";
}

TEST_F(ServiceTest, RequeuedRoutineWaitsForALaterSubmitCommand) {
    startAndWait();
    closeGate();
    BUXCRoutine* first = BUXCRoutine::routineWithCode(BUXTCode::make(1, 0, 0));
    BUXCRoutine* second = BUXCRoutine::routineWithCode(BUXTCode::make(2, 0, 0));
    // Set before the first submit, as the first routine handed over uses the request up.
    rec.requeueFirst = 1;
    ASSERT_TRUE(service->submit(first));
    ASSERT_TRUE(service->submit(second));
    open();
    // Not awaits: it gives false for a routine that the loop has resolved already.
    ASSERT_TRUE(waitFor([&] { return second->status() == 20; }));
    service->flash(5);
    // The next submit command must come in a later wake-up: one that the loop reads while
    // still serving this one belongs to the same wake-up. Both flashes' tokens drained: the
    // wake-up that served flash 5 has ended.
    ASSERT_TRUE(waitFor([&] { return rec.flashTokens == 2; }));
    EXPECT_EQ(rec.count("routine 1"), 1u) << "not handed over again in the wake-up that requeued it";
    BUXCRoutine* third = BUXCRoutine::routineWithCode(BUXTCode::make(3, 0, 0));
    ASSERT_TRUE(service->submit(third));
    ASSERT_TRUE(waitFor([&] { return third->status() == 30; }));
    EXPECT_EQ(first->status(), 10);
    // The third submit brings the requeued routine back, and ahead of the new one: "routine 1"
    // appears again before "routine 3".
    EXPECT_EQ(rec.snapshot(), (std::vector<std::string>{"flash 99", "routine 1", "routine 2", "flash 5", "routine 1",
                                                        "routine 3"}));
}

TEST_F(ServiceTest, RoutineSubmittedBehindARequeuedOneInTheSameWakeUpIsHandedOver) {
    startAndWait();
    closeGate();
    BUXCRoutine* first = BUXCRoutine::routineWithCode(BUXTCode::make(1, 0, 0));
    BUXCRoutine* second = BUXCRoutine::routineWithCode(BUXTCode::make(2, 0, 0));
    rec.requeueFirst = 1;
    // Closed before the first gate opens, so the loop can't run past flash 98.
    rec.gate98 = false;
    ASSERT_TRUE(service->submit(first));
    service->flash(98);
    open();
    // The loop has served the first submit command, which requeued the first routine, and is
    // held by flash 98 in the same wake-up, with the first routine at the head of the queue.
    ASSERT_TRUE(waitFor([&] { return rec.inGate98.load(); }));
    // Arrives while the requeued routine waits at the head of the queue. The loop must look past
    // that one and hand over this one.
    ASSERT_TRUE(service->submit(second));
    rec.gate98 = true;
    ASSERT_TRUE(waitFor([&] { return second->status() == 20; })) << "its submit command was used up without it";
    // A later wake-up offers the requeued one again.
    ASSERT_TRUE(waitFor([&] { return rec.flashTokens == 2; }));
    EXPECT_EQ(rec.count("routine 1"), 1u);
    ASSERT_TRUE(service->submit(BUXCRoutine::routineWithCode(BUXTCode::make(3, 0, 0))));
    EXPECT_TRUE(waitFor([&] { return first->status() == 10; }));
    EXPECT_EQ(rec.snapshot(), (std::vector<std::string>{"flash 99", "routine 1", "flash 98", "routine 2", "routine 1",
                                                        "routine 3"}));
}

// Checks the slot limits and reference counts on a service that is never started, so no loop
// thread is involved.
TEST(ServiceSlots, ThirtyTwoChannelsAndSixteenTickers) {
    BUXTRef<BUXBService> service = BUXTRef<BUXBService>::adopt(BUXBService::new_());
    ASSERT_TRUE(service);
    std::vector<BUXTRef<BUXCEvent>> events;
    // One event more than there are slots, so that the last attach has to fail.
    for (int i = 0; i < 33; i++) events.push_back(BUXTRef<BUXCEvent>::adopt(BUXCEvent::new_()));
    for (int i = 0; i < 32; i++) EXPECT_TRUE(service->attachSignal_withUid(events[i], i)) << i;
    EXPECT_FALSE(service->attachSignal_withUid(events[32], 32));
    EXPECT_FALSE(service->attachSignal_withUid(nullptr, 0));
    EXPECT_TRUE(service->detachSignal(events[3]));
    EXPECT_FALSE(service->detachSignal(events[3]));
    // Detaching events[3] freed one of the 32 slots, and this takes it. The slots are counted, not
    // the distinct channels.
    EXPECT_TRUE(service->attachSignal_withUid(events[0], 99)) << "the same channel into a second slot";
    // One reference held by the vector and one by each of the two slots.
    EXPECT_EQ(events[0]->retainCount(), 3u);
    service->detachAllSignals();
    EXPECT_EQ(events[0]->retainCount(), 1u);

    std::vector<BUXTRef<BUXCTicker>> tickers;
    for (int i = 0; i < 17; i++) tickers.push_back(BUXTRef<BUXCTicker>::adopt(BUXCTicker::alloc()->initWithUid(i)));
    for (int i = 0; i < 16; i++) EXPECT_TRUE(service->attachTicker(tickers[i])) << i;
    // Succeeds although all 16 slots are taken, since nothing new has to be stored; tickers[16] is
    // refused next.
    EXPECT_TRUE(service->attachTicker(tickers[0])) << "attached already: no second slot";
    EXPECT_FALSE(service->attachTicker(tickers[16]));
    EXPECT_NE(tickers[0]->getPipe(), nullptr);
    EXPECT_TRUE(service->detachTicker(tickers[0]));
    EXPECT_EQ(tickers[0]->getPipe(), nullptr);
    EXPECT_FALSE(service->detachTicker(tickers[0]));
    EXPECT_TRUE(service->attachTicker(tickers[16]));
    service = nullptr;  // detaches the rest
    // One reference left means that only the vector still holds the ticker. The null pipe means
    // that no ticker can write to a service that has gone.
    for (auto& ticker : tickers) {
        EXPECT_EQ(ticker->retainCount(), 1u);
        EXPECT_EQ(ticker->getPipe(), nullptr);
    }
}

TEST_F(ServiceTest, ReadableChannelsCallOnSignaledThenOnLooped) {
    BUXTRef<BUXCEvent> seven = BUXTRef<BUXCEvent>::adopt(BUXCEvent::new_());
    BUXTRef<BUXCEvent> eight = BUXTRef<BUXCEvent>::adopt(BUXCEvent::new_());
    rec.events7and8 = {seven.get(), eight.get()};
    startAndWait();
    ASSERT_TRUE(eight->signal());
    ASSERT_TRUE(waitFor([&] { return rec.count("looped") == 1; }));
    // Hold the loop in its time-out hook while both channels and the pipe become readable.
    rec.gateTimeOut = true;
    rec.gate = false;
    service->setTimeout(10);
    service->nudge();
    ASSERT_TRUE(waitFor([&] { return rec.inGate.load(); }));
    // Set back while the loop is still held, so that no second "timeout" gets into the expected
    // list.
    service->setTimeout(0);
    ASSERT_TRUE(seven->signal());
    ASSERT_TRUE(eight->signal());
    service->flash(3);
    open();
    ASSERT_TRUE(waitFor([&] { return rec.count("looped") == 2; }));
    // One wake-up: the channels in slot order, then the commands, then onLooped.
    EXPECT_EQ(rec.snapshot(), (std::vector<std::string>{"signal 8", "looped", "nudge", "timeout", "signal 7",
                                                        "signal 8", "flash 3", "looped"}));
}

TEST_F(ServiceTest, PollTimeOutCallsOnTimedOut) {
    service->setTimeout(20);
    EXPECT_EQ(service->getTimeout(), 20u);
    startAndWait();
    EXPECT_TRUE(waitFor([&] { return rec.count("timeout") >= 3; }));
}

TEST_F(ServiceTest, AttachedTickersReachOnTicked) {
    BUXTRef<BUXCTicker> ticker = BUXTRef<BUXCTicker>::adopt(BUXCTicker::alloc()->initWithUid(5));
    ASSERT_TRUE(service->attachTicker(ticker));
    startAndWait();
    ticker->enable(15);
    // Two ticks from a single enable show that the ticker repeats.
    EXPECT_TRUE(waitFor([&] { return rec.count("tick 5") >= 2; }));
    ticker->cancel();
}

// Posters, senders and submitters hammer one service at once; every message and routine is
// delivered or resolved exactly once, and every waiting caller gets its answer.
TEST_F(ServiceTest, StressEveryMessageAndRoutineAccountedFor) {
    constexpr int kThreads = 3;
    constexpr int kEach = 400;
    rec.holdRoutines = false;
    startAndWait();
    std::atomic<int> failures{0};
    // One counter for each routine, passed as the context of its invocation, so a second resolve
    // would show as 2.
    struct RoutineRun {
        std::atomic<int> runs{0};
    };
    std::unique_ptr<RoutineRun[]> runs(new RoutineRun[kThreads * kEach]);
    auto ran = [](BUXBObject*, void* context) { static_cast<RoutineRun*>(context)->runs++; };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {  // poster
            ThreadPool pool;
            for (int i = 0; i < kEach; i++) {
                // The leading digit gives the kind and the rest is unique: for t = 2 and i = 399
                // the uid is 101199. Posts start at 100000, sends at 200000 and routines at
                // 300000.
                uint32_t uid = 100000 + t * kEach + i;
                if (!service->post(BUXCMessage::messageWithCode(BUXTCode::make(uid, 0, 0)))) failures++;
                // Drains the autoreleased messages now and then, so they don't pile up until the
                // thread ends.
                if (i % 32 == 0) pool.pool->sink();
            }
        });
        threads.emplace_back([&, t] {  // sender
            ThreadPool pool;
            for (int i = 0; i < kEach; i++) {
                uint32_t uid = 200000 + t * kEach + i;
                if (!service->send_withTimeout(BUXCMessage::messageWithCode(BUXTCode::make(uid, 0, 0)), 20000)) failures++;
                if (i % 32 == 0) pool.pool->sink();
            }
        });
        threads.emplace_back([&, t] {  // submitter
            ThreadPool pool;
            for (int i = 0; i < kEach; i++) {
                int index = t * kEach + i;
                BUXCRoutine* routine = BUXCRoutine::routineWithCode(BUXTCode::make(300000 + index, 0, 0));
                if (!service->submit_withInvocation(routine, BUXCInvocation::invocationWithFunction_andContext(ran, &runs[index]))) {
                    failures++;
                    continue;
                }
                // Some are cancelled at once: the service may resolve them first or on the cancel.
                if (i % 5 == 0) service->cancel(routine);
                // awaits also gives false for a routine that is resolved already, so false counts
                // as a failure only if its invocation hasn't run either.
                if (i % 3 == 0 && !service->awaits_withTimeout(routine, 20000) && runs[index].runs == 0) failures++;
                if (i % 32 == 0) pool.pool->sink();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // The prefixes separate posts from sends by their leading digit; 3 threads times 400 makes
    // 1200 of each.
    ASSERT_TRUE(waitFor([&] {
        return rec.count("message 1") == static_cast<size_t>(kThreads * kEach) &&
               rec.count("message 2") == static_cast<size_t>(kThreads * kEach);
    }, 30000)) << "every post and send delivered";
    for (int i = 0; i < kThreads * kEach; i++) {
        ASSERT_TRUE(waitFor([&] { return runs[i].runs.load() >= 1; }, 20000)) << i;
        EXPECT_EQ(runs[i].runs.load(), 1) << "resolved once: " << i;
    }
    // Joined before the log is read and before runs goes out of scope, so no late event or
    // invocation can follow.
    service->stopAndJoin();
    // Each message exactly once.
    std::vector<std::string> events = rec.snapshot();
    std::vector<int> seen(3 * kThreads * kEach, 0);
    for (const std::string& e : events) {
        if (e.compare(0, 8, "message ") != 0) continue;
        int uid = std::stoi(e.substr(8));
        // Folds the uid ranges into one array: uid 200405 gives (2 - 1) * 1200 + 405 = slot 1605.
        int slot = (uid / 100000 - 1) * kThreads * kEach + uid % 100000;
        seen[slot]++;
    }
    // Covers the 2400 slots of posts and sends. Routines record no "message" event and were
    // checked through runs.
    for (int i = 0; i < 2 * kThreads * kEach; i++) EXPECT_EQ(seen[i], 1) << i;
}

}  // namespace
