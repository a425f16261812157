#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bux/loop.h"
#include "bux/release_pool.h"
#include "thread_support.h"

namespace {

using namespace threaded;

struct Event {
    char kind;  // S starting, N nudge, F flash, C cable, T tick, O time-out, G signal, E stopping
    uint32_t value;
    int64_t at;
    BUXTCode code;
    bool onLoopThread;
};

// What a recording loop saw, and what it is asked to do from its hooks.
struct Recording {
    std::mutex mutex;
    std::vector<Event> events;
    pthread_t loopThread{};
    std::atomic<bool> started{false};
    std::atomic<bool> writeOnTimeout{false};
    std::atomic<int> writesOnTimeout{0};
    std::atomic<int>* tokenDeallocs = nullptr;
    BUXCEvent* signal = nullptr;  // reset by the signal hook

    void add(char kind, int64_t at, uint32_t value = 0, BUXTCode code = BUXTCode{}) {
        std::lock_guard<std::mutex> guard(mutex);
        events.push_back({kind, value, at, code, pthread_equal(loopThread, pthread_self()) != 0});
    }
    std::vector<Event> snapshot() {
        std::lock_guard<std::mutex> guard(mutex);
        return events;
    }
    size_t count(char kind) {
        std::lock_guard<std::mutex> guard(mutex);
        size_t n = 0;
        for (const Event& e : events) n += e.kind == kind;
        return n;
    }
};

// A loop class that records every hook call.
#define LOOP_TEST_RECORDER(Name, Base)                                                      \
    class Name : public Base {                                                              \
        BUX_CLASS(Name, Base)                                                               \
                                                                                            \
    public:                                                                                 \
        Recording* rec = nullptr;                                                           \
        void onStarting() override {                                                        \
            rec->loopThread = pthread_self();                                               \
            rec->add('S', 0);                                                               \
            rec->started = true;                                                            \
        }                                                                                   \
        void onNudgedAt(int64_t at) override { rec->add('N', at); }                         \
        void onFlashed_at(uint32_t value, int64_t at) override {                            \
            rec->add('F', at, value);                                                       \
            if (rec->tokenDeallocs) autoreleaseCountedToken(rec->tokenDeallocs);            \
        }                                                                                   \
        void onCabled_at(BUXTCode code, int64_t at) override { rec->add('C', at, 0, code); } \
        void onTickedAt(int64_t at) override { rec->add('T', at); }                         \
        void onTimedOutAt(int64_t at) override {                                            \
            rec->add('O', at);                                                              \
            if (rec->writeOnTimeout.exchange(false)) {                                      \
                BUXBThread::stop(); /* the flag only: the loop ends after this pass */     \
                rec->writesOnTimeout += cable(BUXTCode::make(7, 8, 9));                     \
                rec->writesOnTimeout += flash(99);                                          \
                rec->writesOnTimeout += nudge();                                            \
            }                                                                               \
        }                                                                                   \
        void onStopping() override { rec->add('E', 0); }                                    \
    };                                                                                      \
    BUX_IMPLEMENT_CLASS(Name)

LOOP_TEST_RECORDER(LoopTestListener, BUXBListener);
LOOP_TEST_RECORDER(LoopTestOperative, BUXBOperative);
LOOP_TEST_RECORDER(LoopTestSpinner, BUXBSpinner);

// Implements one hook only.
class LoopTestFlashOnly : public BUXBSpinner {
    BUX_CLASS(LoopTestFlashOnly, BUXBSpinner)

public:
    void onFlashed_at(uint32_t, int64_t) override {}
};
BUX_IMPLEMENT_CLASS(LoopTestFlashOnly);

// Signals are the listener's: it records them and resets the event.
class LoopTestSignalListener : public LoopTestListener {
    BUX_CLASS(LoopTestSignalListener, LoopTestListener)

public:
    void onSignaledAt(int64_t at) override {
        rec->add('G', at);
        if (rec->signal) rec->signal->reset();
    }
};
BUX_IMPLEMENT_CLASS(LoopTestSignalListener);

template <class L>
class LoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        loop = BUXTRef<L>::adopt(static_cast<L*>(L::alloc()->init()));
        ASSERT_TRUE(loop);
        loop->rec = &rec;
    }
    void TearDown() override {
        if (loop) loop->stopAndJoin();
    }
    void startAndWait() {
        ASSERT_TRUE(loop->start());
        ASSERT_TRUE(waitFor([&] { return rec.started.load(); }));
    }

    Recording rec;
    BUXTRef<L> loop;
};

using LoopTypes = ::testing::Types<LoopTestListener, LoopTestOperative, LoopTestSpinner>;
TYPED_TEST_SUITE(LoopTest, LoopTypes);

TYPED_TEST(LoopTest, CommandsWrittenBeforeStartShareTheFirstWakeUp) {
    auto& loop = this->loop;
    BUXTCode code = BUXTCode::make(10, 1, 7);
    ASSERT_TRUE(loop->flash(7));
    ASSERT_TRUE(loop->nudge());
    ASSERT_TRUE(loop->cable(code));
    ASSERT_TRUE(loop->flash(8));
    this->startAndWait();
    ASSERT_TRUE(waitFor([&] { return this->rec.count('F') == 2; }));
    std::vector<Event> events = this->rec.snapshot();
    ASSERT_EQ(events.size(), 5u);
    const char kinds[] = {'S', 'F', 'N', 'C', 'F'};
    for (size_t i = 0; i < events.size(); i++) {
        EXPECT_EQ(events[i].kind, kinds[i]) << i;
        EXPECT_TRUE(events[i].onLoopThread) << i;
        if (i > 1) {
            EXPECT_EQ(events[i].at, events[1].at) << "one wake-up, one time stamp";
        }
    }
    EXPECT_EQ(events[1].value, 7u);
    EXPECT_EQ(events[4].value, 8u);
    EXPECT_TRUE(events[3].code == code);
    EXPECT_GE(events[1].at, 0);
}

TYPED_TEST(LoopTest, StopWakesABlockedPollAndServesTheNudgeFirst) {
    auto& loop = this->loop;
    this->startAndWait();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // let it block in poll
    EXPECT_EQ(loop->getTimeout(), 0u);
    EXPECT_TRUE(loop->stopAndJoinWithTimeout(20000));
    EXPECT_FALSE(loop->isExecuting());
    std::vector<Event> events = this->rec.snapshot();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, 'S');
    EXPECT_EQ(events[1].kind, 'N');
    EXPECT_EQ(events[2].kind, 'E');
    EXPECT_EQ(this->rec.count('O'), 0u);  // time-out 0: never timed out

    // Ended: commands are refused and written nowhere.
    EXPECT_FALSE(loop->nudge());
    EXPECT_FALSE(loop->flash(1));
    EXPECT_FALSE(loop->cable(BUXTCode::make(1, 2, 3)));
}

TYPED_TEST(LoopTest, CableLeftInThePipeArrivesAfterStoppingOthersAreDropped) {
    auto& loop = this->loop;
    loop->setTimeout(20);
    this->startAndWait();
    // The next time-out raises the stop flag (without a nudge) and writes commands from the
    // loop thread after its last read; the loop then ends.
    this->rec.writeOnTimeout = true;
    ASSERT_TRUE(loop->joinWithTimeout(20000));
    EXPECT_EQ(this->rec.writesOnTimeout, 3);
    std::vector<Event> events = this->rec.snapshot();
    ASSERT_GE(events.size(), 4u);
    const Event& stopping = events[events.size() - 2];
    const Event& cable = events.back();
    EXPECT_EQ(stopping.kind, 'E');
    EXPECT_EQ(cable.kind, 'C');
    EXPECT_EQ(cable.at, -1);
    EXPECT_TRUE(cable.code == BUXTCode::make(7, 8, 9));
    EXPECT_EQ(this->rec.count('F'), 0u);
    EXPECT_EQ(this->rec.count('N'), 0u);
}

TYPED_TEST(LoopTest, TimeOutsComeAboutEveryPeriod) {
    auto& loop = this->loop;
    loop->setTimeout(25);
    this->startAndWait();
    ASSERT_TRUE(waitFor([&] { return this->rec.count('O') >= 3; }));
    loop->setTimeout(0);
    loop->nudge();  // the new time-out counts from the next poll
    ASSERT_TRUE(waitFor([&] { return this->rec.count('N') == 1; }));
    size_t timeouts = this->rec.count('O');
    // Polling without a time-out from the nudge on: no more come.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(this->rec.count('O'), timeouts);
    // Each poll waits its whole period: a busy machine may space them further apart, never closer
    // (the stamps are whole milliseconds, hence one less).
    std::vector<Event> events = this->rec.snapshot();
    int64_t last = -1;
    for (const Event& e : events) {
        if (e.kind != 'O') continue;
        if (last >= 0) {
            EXPECT_GE(e.at - last, 24) << e.at;
        }
        last = e.at;
    }
}

TYPED_TEST(LoopTest, TicksFollowTheTickPeriod) {
    auto& loop = this->loop;
    this->startAndWait();
    // Ticks are bounded by the time that really passed, which a loaded machine stretches well
    // beyond the sleep asked for: one per whole period, and two for the ends of the span. Such a
    // machine may also run the timer's thread so late that overdue expirations merge into one
    // tick, so the ticks that must come are awaited rather than expected by a fixed time.
    auto started = Clock::now();
    loop->setTick(20);
    EXPECT_EQ(loop->getTick(), 20u);
    EXPECT_TRUE(waitFor([&] { return this->rec.count('T') >= 4; }));
    loop->setTick(0);
    const int64_t elapsed = msSince(started);
    // Cancelled: the ticker writes no more, and a flash written now comes after every tick
    // already in the pipe.
    ASSERT_TRUE(loop->flash(1));
    ASSERT_TRUE(waitFor([&] { return this->rec.count('F') == 1; }));
    size_t ticks = this->rec.count('T');
    EXPECT_GE(ticks, 4u);
    EXPECT_LE(ticks, static_cast<size_t>(elapsed / 20 + 2)) << elapsed << " ms";
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(this->rec.count('T'), ticks);
}

TYPED_TEST(LoopTest, ReleasePoolIsDrainedAfterEveryWakeUp) {
    std::atomic<int> deallocs{0};
    this->rec.tokenDeallocs = &deallocs;
    this->startAndWait();
    ASSERT_TRUE(this->loop->flash(1));
    EXPECT_TRUE(waitFor([&] { return deallocs.load() == 1; }));
    ASSERT_TRUE(this->loop->flash(2));
    EXPECT_TRUE(waitFor([&] { return deallocs.load() == 2; }));
    EXPECT_TRUE(this->loop->isExecuting());
}

TYPED_TEST(LoopTest, HooksAreProbedFromTheClass) {
    const char* hooks[] = {"onStarting", "onNudgedAt", "onFlashed_at", "onCabled_at",
                           "onTickedAt", "onTimedOutAt", "onStopping"};
    for (const char* hook : hooks) {
        EXPECT_TRUE(this->loop->respondsToSelector(BUXFSelectorNamed(hook))) << hook;
        EXPECT_FALSE(TypeParam::super::staticClass()->respondsToSelector(BUXFSelectorNamed(hook))) << hook;
        EXPECT_EQ(LoopTestFlashOnly::staticClass()->respondsToSelector(BUXFSelectorNamed(hook)),
                  strcmp(hook, "onFlashed_at") == 0)
            << hook;
    }
}

// A bare loop implements no hook and still reads and discards every command.
template <class L>
void discardsEverything() {
    BUXTRef<L> loop = BUXTRef<L>::adopt(static_cast<L*>(L::alloc()->init()));
    ASSERT_TRUE(loop);
    // Not started: the pipe fills up and then refuses.
    int accepted = 0;
    while (loop->flash(1) && accepted < 1000000) accepted++;
    EXPECT_GT(accepted, 100);
    EXPECT_FALSE(loop->nudge());
    ASSERT_TRUE(loop->start());
    // Several pipes full of commands get through, so they are being read.
    int sent = 0;
    auto end = Clock::now() + std::chrono::seconds(20);
    while (sent < 3 * accepted && Clock::now() < end) {
        if (loop->cable(BUXTCode::make(1, 2, 3))) {
            sent++;
        } else {
            std::this_thread::yield();
        }
    }
    EXPECT_EQ(sent, 3 * accepted);
    EXPECT_TRUE(loop->stopAndJoinWithTimeout(20000));
}

TEST(Loop, BareLoopsDiscardEveryCommand) {
    discardsEverything<BUXBListener>();
    discardsEverything<BUXBOperative>();
    discardsEverything<BUXBSpinner>();
}

TEST(Loop, ReleasingARunningLoopStopsIt) {
    Recording rec;
    LoopTestOperative* loop = static_cast<LoopTestOperative*>(LoopTestOperative::alloc()->init());
    loop->rec = &rec;
    ASSERT_TRUE(loop->start());
    ASSERT_TRUE(waitFor([&] { return rec.started.load(); }));
    loop->release();
    EXPECT_EQ(rec.count('E'), 1u);
}

TEST(Listener, SignalComesBeforeTheCommandsOfItsWakeUp) {
    Recording rec;
    BUXTRef<BUXCEvent> event = BUXTRef<BUXCEvent>::retain(BUXCEvent::event());
    rec.signal = event;
    auto loop = BUXTRef<LoopTestSignalListener>::adopt(
        static_cast<LoopTestSignalListener*>(LoopTestSignalListener::alloc()->init()));
    loop->rec = &rec;
    EXPECT_FALSE(loop->detachSignal());
    EXPECT_FALSE(loop->attachSignal(nullptr));
    uint32_t count = event->retainCount();
    ASSERT_TRUE(loop->attachSignal(event.get()));
    EXPECT_EQ(event->retainCount(), count + 1);
    EXPECT_FALSE(loop->attachSignal(event.get()));  // one channel at a time
    EXPECT_TRUE(LoopTestSignalListener::staticClass()->respondsToSelector(BUX_SEL(onSignaledAt)));
    EXPECT_FALSE(LoopTestListener::staticClass()->respondsToSelector(BUX_SEL(onSignaledAt)));

    ASSERT_TRUE(event->signal());
    ASSERT_TRUE(loop->flash(5));
    ASSERT_TRUE(loop->start());
    ASSERT_TRUE(waitFor([&] { return rec.count('F') == 1; }));
    std::vector<Event> events = rec.snapshot();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].kind, 'G');
    EXPECT_EQ(events[2].kind, 'F');
    EXPECT_EQ(events[1].at, events[2].at);

    // Signals alone wake it too.
    ASSERT_TRUE(event->signal());
    ASSERT_TRUE(waitFor([&] { return rec.count('G') == 2; }));
    loop->stopAndJoin();
    EXPECT_TRUE(loop->detachSignal());
    EXPECT_EQ(event->retainCount(), count);
}

TEST(Spinner, AStreamOfCommandsWithinTheWindowSharesOneTimeStamp) {
    Recording rec;
    auto loop = BUXTRef<LoopTestSpinner>::adopt(static_cast<LoopTestSpinner*>(LoopTestSpinner::alloc()->init()));
    loop->rec = &rec;
    loop->setSpinning(2000000);  // 2 s of empty reads before it polls again
    EXPECT_EQ(loop->spinning(), 2000000u);
    ASSERT_TRUE(loop->start());
    ASSERT_TRUE(waitFor([&] { return rec.started.load(); }));
    // Feed it for well over a millisecond, a flash every few microseconds.
    auto end = Clock::now() + std::chrono::milliseconds(60);
    uint32_t sent = 0;
    while (Clock::now() < end) {
        if (loop->flash(sent)) sent++;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    ASSERT_TRUE(waitFor([&] { return rec.count('F') == sent; }));
    std::vector<Event> events = rec.snapshot();
    int64_t at = events[1].at;
    for (size_t i = 1; i < events.size(); i++) {
        ASSERT_EQ(events[i].kind, 'F');
        EXPECT_EQ(events[i].value, i - 1);
        EXPECT_EQ(events[i].at, at) << i;
    }
    loop->stopAndJoin();  // wakes the spin as well
}

TEST(Spinner, TicksGetThroughWhileItSpins) {
    Recording rec;
    auto loop = BUXTRef<LoopTestSpinner>::adopt(static_cast<LoopTestSpinner*>(LoopTestSpinner::alloc()->init()));
    loop->rec = &rec;
    loop->setSpinning(50000);
    ASSERT_TRUE(loop->start());
    ASSERT_TRUE(waitFor([&] { return rec.started.load(); }));
    loop->setTick(10);
    // Flashes keep it spinning; ticks arrive in between, from another writer.
    auto end = Clock::now() + std::chrono::milliseconds(200);
    uint32_t sent = 0;
    while (Clock::now() < end) {
        if (loop->flash(sent)) sent++;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(waitFor([&] { return rec.count('T') >= 5; }));
    loop->setTick(0);
    EXPECT_TRUE(waitFor([&] { return rec.count('F') == sent; }));
}

// A spinner whose flash hook also wakes another loop, when it is given one.
class WakingSpinner : public LoopTestSpinner {
    BUX_CLASS(WakingSpinner, LoopTestSpinner)

public:
    BUXBSpinner* other = nullptr;
    void onFlashed_at(uint32_t value, int64_t at) override {
        LoopTestSpinner::onFlashed_at(value, at);
        if (other) other->wake(1);
    }
};
BUX_IMPLEMENT_CLASS(WakingSpinner);

TEST(Spinner, ASpinThatGivesWayEndsAfterWakingALoopThatSlept) {
    // Flashes 20 ms apart within a 2 s window: one spin serves them all under one time stamp,
    // unless the spin ended between them (the loop slept, and each came through the pipe).
    struct Case {
        const char* what;
        bool givesWay;
        bool busyNeighbour;  // a thread that never sleeps, on the loop's one processor
        bool wakesSleeper;   // the hook wakes a loop that sleeps
        bool oneSpin;
    };
    const Case cases[] = {
        {"a spinner that does not give way keeps a shared processor", false, true, false, true},
        {"nor does one that gives way, when it woke nobody", true, true, false, true},
        {"one that does not give way spins on after a wake", false, false, true, true},
        {"one that gives way sleeps after waking a sleeper", true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto sleeper = BUXTRef<BUXBSpinner>::adopt(BUXBSpinner::alloc()->init());
        ASSERT_TRUE(sleeper && sleeper->start());
        Recording rec;
        auto loop = BUXTRef<WakingSpinner>::adopt(static_cast<WakingSpinner*>(WakingSpinner::alloc()->init()));
        loop->rec = &rec;
        loop->other = c.wakesSleeper ? sleeper.get() : nullptr;
        loop->setSpinning(2000000);
        loop->setGivesWay(c.givesWay);
        EXPECT_EQ(loop->givesWay(), c.givesWay);
        // The loop and its neighbour start on one processor (threads take their maker's).
        cpu_set_t own, one;
        ASSERT_EQ(sched_getaffinity(0, sizeof(own), &own), 0);
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
            if (CPU_ISSET(cpu, &own)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        if (c.busyNeighbour) {
            ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
        }
        std::atomic<bool> done{false};
        std::thread neighbour;
        if (c.busyNeighbour) neighbour = std::thread([&] {
            while (!done.load(std::memory_order_relaxed)) {
            }
        });
        ASSERT_TRUE(loop->start());
        ASSERT_EQ(sched_setaffinity(0, sizeof(own), &own), 0);
        ASSERT_TRUE(waitFor([&] { return rec.started.load(); }));
        for (uint32_t i = 0; i < 3; i++) {
            ASSERT_TRUE(loop->flash(i));
            ASSERT_TRUE(waitFor([&] { return rec.count('F') == i + 1; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        loop->stopAndJoin();
        done = true;
        if (neighbour.joinable()) neighbour.join();
        sleeper->stopAndJoin();
        std::vector<int64_t> stamps;
        for (const Event& e : rec.snapshot())
            if (e.kind == 'F') stamps.push_back(e.at);
        ASSERT_EQ(stamps.size(), 3u);
        EXPECT_EQ(stamps[0] == stamps[1] && stamps[1] == stamps[2], c.oneSpin);
        if (!c.oneSpin) {
            EXPECT_LT(stamps[0], stamps[2]);
        }
    }
}

// Counts what each producer asked for and what the flash hook has taken.
class WakeCounter : public BUXBSpinner {
    BUX_CLASS(WakeCounter, BUXBSpinner)

public:
    static constexpr int kProducers = 3;
    void onFlashed_at(uint32_t, int64_t) override {
        for (int p = 0; p < kProducers; p++) mServed[p] += mPending[p].exchange(0);
    }
    std::atomic<uint32_t> mPending[kProducers] = {};
    std::atomic<uint32_t> mServed[kProducers] = {};
};
BUX_IMPLEMENT_CLASS(WakeCounter);

TEST(Spinner, WakesAreNeverLostWhetherTheLoopSleepsOrSpins) {
    // Each producer asks, wakes the loop and waits until its request was taken, over and over:
    // its next wake comes while the loop is on its way back to poll. With one value every wake
    // but the first of a burst finds one pending; with two, wakes also meet one of another value
    // (which takes the pipe).
    struct Case {
        uint32_t window;
        uint32_t values[WakeCounter::kProducers];
    };
    const Case cases[] = {{0, {5, 5, 5}}, {20, {5, 5, 5}}, {0, {5, 5, 7}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "window " << c.window << ", last value " << c.values[2]);
        auto loop = BUXTRef<WakeCounter>::adopt(static_cast<WakeCounter*>(WakeCounter::alloc()->init()));
        loop->setSpinning(c.window);
        ASSERT_TRUE(loop->start());
        std::atomic<int> stalled{0};
        auto producer = [&](int p) {
            for (uint32_t n = 1; n <= 3000 && stalled.load() == 0; n++) {
                loop->mPending[p]++;
                if (!loop->wake(c.values[p])) stalled++;
                // Looks again at once: the next wake should meet the loop still in its hook.
                auto end = Clock::now() + std::chrono::seconds(10);
                while (loop->mServed[p].load() != n) {
                    if (Clock::now() > end) {
                        stalled++;
                        break;
                    }
                    std::this_thread::yield();
                }
            }
        };
        std::vector<std::thread> threads;
        for (int p = 0; p < WakeCounter::kProducers; p++) threads.emplace_back(producer, p);
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(stalled.load(), 0);
        loop->stopAndJoin();
    }
}

TEST(Spinner, WakeBeforeTheStartArrivesAndAfterTheEndIsRefused) {
    Recording rec;
    auto loop = BUXTRef<LoopTestSpinner>::adopt(static_cast<LoopTestSpinner*>(LoopTestSpinner::alloc()->init()));
    loop->rec = &rec;
    ASSERT_TRUE(loop->wake(3));
    ASSERT_TRUE(loop->start());
    ASSERT_TRUE(waitFor([&] { return rec.count('F') == 1; }));
    EXPECT_EQ(rec.snapshot()[1].value, 3u);
    EXPECT_TRUE(rec.snapshot()[1].onLoopThread);
    loop->stopAndJoin();
    EXPECT_FALSE(loop->wake(3));
    EXPECT_EQ(rec.count('F'), 1u);
}

TEST(Spinner, WithoutAWindowEachWakeUpHasItsOwnTimeStamp) {
    Recording rec;
    auto loop = BUXTRef<LoopTestSpinner>::adopt(static_cast<LoopTestSpinner*>(LoopTestSpinner::alloc()->init()));
    loop->rec = &rec;
    ASSERT_TRUE(loop->start());
    ASSERT_TRUE(waitFor([&] { return rec.started.load(); }));
    for (uint32_t i = 0; i < 3; i++) {
        ASSERT_TRUE(loop->flash(i));
        ASSERT_TRUE(waitFor([&] { return rec.count('F') == i + 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    std::vector<Event> events = rec.snapshot();
    EXPECT_LT(events[1].at, events[2].at);
    EXPECT_LT(events[2].at, events[3].at);
}

}  // namespace
