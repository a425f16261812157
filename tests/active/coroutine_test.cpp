// Active coroutines on a real scheduler: bodies that wait for codes on their object's worker and
// are resumed by the scheduler's deliveries, the object's hook for codes nobody waits for,
// labels, ceasing, and detachment that tells every waiter to quit.
#include <mutex>
#include <string>
#include <vector>

#include "active/coroutine.h"
#include "active_support.h"

namespace {

BUXTCode code(uint32_t uid) { return BUXTCode::make(uid, 0, 0); }

// Lines written by bodies and hooks on the worker and read by the test.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<pthread_t> workers;
    bool offWorker = false;

    void note(const std::string& line) {
        std::lock_guard<std::mutex> guard(mutex);
        lines.push_back(line);
        bool onWorker = false;
        for (pthread_t worker : workers) onWorker = onWorker || pthread_equal(pthread_self(), worker);
        if (!onWorker) offWorker = true;
    }
    void addWorker() {
        std::lock_guard<std::mutex> guard(mutex);
        workers.push_back(pthread_self());
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<std::string> out;
        out.swap(lines);
        return out;
    }
};

class Talker;
typedef void (*TalkerScript)(Talker* self);

// A coroutine that runs a script in its own release pool and notes what happens.
class Talker : public TUJBActiveCoroutine {
    BUX_CLASS(Talker, TUJBActiveCoroutine)

public:
    Journal* journal = nullptr;
    TalkerScript script = nullptr;
    std::string name;

    uint32_t* deallocCount = nullptr;

    void note(const std::string& line) { journal->note(name + ":" + line); }
    void dealloc() override {
        if (deallocCount) ++*deallocCount;
        super::dealloc();
    }
    bool main() override {
        BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
        script(this);
        if (pool) pool->release();
        return true;
    }

    static Talker* make(Journal* journal, const char* name, TalkerScript script) {
        Talker* talker = alloc();
        if (!talker) return nullptr;
        talker->journal = journal;
        talker->name = name;
        talker->script = script;
        return static_cast<Talker*>(talker->initWithStackSize(256 * 1024));
    }
};
BUX_IMPLEMENT_CLASS(Talker);

// Notes every code that reaches its hook.
class Host : public TUJBActiveObject {
    BUX_CLASS(Host, TUJBActiveObject)

public:
    Journal* journal = nullptr;
    void onScheduledBy_as_withCode_argument_andAncillary(TUJCActiveScheduler*, BUXBObject*, BUXTCode delivered,
                                                         BUXBObject*, BUXCDictionary*) override {
        journal->note("hook:" + std::to_string(delivered.mUid));
    }
    void onScheduledBy_as_withCode_argument_andAncillary_in(TUJCActiveScheduler*, BUXBObject*, BUXTCode delivered,
                                                            BUXBObject*, BUXCDictionary*, BUXBObject*) override {
        journal->note("group:" + std::to_string(delivered.mUid));
    }
};
BUX_IMPLEMENT_CLASS(Host);

// Carries a plain function and its context into a function delivery.
class Step : public BUXBObject {
    BUX_CLASS(Step, BUXBObject)

public:
    void (*run)(Host* host, void* context) = nullptr;
    void* context = nullptr;
};
BUX_IMPLEMENT_CLASS(Step);

class ActiveCoroutineTest : public ::testing::Test {
protected:
    void SetUp() override {
        iScheduler = makeScheduler(1);
        ASSERT_NE(iScheduler, nullptr);
        iHost = BUXFAutorelease(Host::new_());
        iHost->journal = &iJournal;
        ASSERT_TRUE(iScheduler->attach_as_withAncillary(iHost, str("h"), nullptr));
        onWorker([](Host* host, void*) { host->journal->addWorker(); }, nullptr);
    }
    void TearDown() override {
        EXPECT_FALSE(iJournal.offWorker);
        for (Talker* talker : iTalkers) talker->release();
    }

    // Runs the function on the host's worker and waits for it.
    void onWorker(void (*run)(Host*, void*), void* context, TUJCActiveScheduler* scheduler = nullptr,
                  const char* identifier = "h") {
        Step* step = BUXFAutorelease(Step::new_());
        step->run = run;
        step->context = context;
        ASSERT_TRUE((scheduler ? scheduler : iScheduler)->schedule_withCode_function_argument_async(
            str(identifier),
            kNullActiveCode,
            [](TUJCActiveScheduler*, TUJBActiveObject* object, BUXBObject*, BUXTCode, BUXBObject* argument,
               BUXCDictionary*, BUXBObject*) {
                auto* s = static_cast<Step*>(argument);
                s->run(static_cast<Host*>(object), s->context);
                return true;
            },
            step, false));
    }
    // Delivers a code to the host and waits until it was served.
    void deliver(uint32_t uid, BUXBObject* argument = nullptr, BUXCDictionary* ancillary = nullptr) {
        ASSERT_TRUE(iScheduler->schedule_withCode_argument_andAncillary_async(str("h"), code(uid), argument,
                                                                                ancillary, false));
    }
    Talker* talker(const char* name, TalkerScript script) {
        Talker* t = Talker::make(&iJournal, name, script);
        if (t) iTalkers.push_back(t);
        return t;
    }
    // Starts the coroutine under the label on the worker; the result of the start.
    bool start(Talker* t, const char* label, TUJCActiveScheduler* scheduler = nullptr, const char* identifier = "h") {
        struct Start {
            Talker* talker;
            const char* label;
            bool started;
        } s = {t, label, false};
        onWorker([](Host* host, void* c) {
            auto* s = static_cast<Start*>(c);
            s->started = host->startCoroutine_withLabel(s->talker, str(s->label));
        }, &s, scheduler, identifier);
        return s.started;
    }
    void detach() { ASSERT_TRUE(iScheduler->detach_withAncillary(str("h"), nullptr)); }

    typedef std::vector<std::string> Lines;

    Journal iJournal;
    TUJCActiveScheduler* iScheduler = nullptr;
    Host* iHost = nullptr;
    std::vector<Talker*> iTalkers;
};

// A conversation: one code with its argument and ancillary, then any of two codes, then a wait
// that the detachment ends.
void converse(Talker* self) {
    self->note(self->object() ? "bound" : "unbound");
    BUXBObject* argument = nullptr;
    BUXCDictionary* ancillary = nullptr;
    bool ok = self->await_argument_andAncillary(code(10), &argument, &ancillary);
    self->note("10:" + std::to_string(ok) + ":" + (argument ? argument->toChars() : "-") + ":" +
               std::to_string(ancillary ? ancillary->uintForKey(str("n")) : 0));
    const BUXTCode either[] = {code(20), code(30), code(20)};
    BUXTCode got{};
    ok = self->await_in_count_argument_andAncillary(&got, either, 3, nullptr, nullptr);
    self->note("any:" + std::to_string(ok) + ":" + std::to_string(got.mUid));
    ok = self->await_argument_andAncillary(code(40), nullptr, nullptr);
    self->note("40:" + std::to_string(ok) + ":" + (self->object() ? "bound" : "unbound"));
}

TEST_F(ActiveCoroutineTest, AWaitingCoroutineTakesTheDeliveryInsteadOfTheHook) {
    Talker* t = talker("t", converse);
    ASSERT_NE(t, nullptr);
    deliver(10);  // nobody waits yet
    ASSERT_TRUE(start(t, "talk"));
    EXPECT_EQ(t->scheduler(), iScheduler);
    EXPECT_EQ(t->object(), iHost);
    EXPECT_STREQ(t->label()->chars(), "talk");
    EXPECT_STREQ(static_cast<BUXCString*>(t->identifier())->chars(), "h");

    deliver(5);
    BUXCDictionary* ancillary = BUXCDictionary::dictionaryWithCapacity(1);
    ancillary->storeUint_forKey(7, str("n"));
    deliver(10, str("hello"), ancillary);
    deliver(20);  // given twice in the wait, and still taken once
    deliver(30);  // its other code: no longer waited for
    EXPECT_EQ(iJournal.take(), (Lines{"hook:10", "t:bound", "hook:5", "t:10:1:hello:7", "t:any:1:20", "hook:30"}));

    // Detachment tells the waiter to quit: its wait returns false, and it ends unbound.
    detach();
    EXPECT_EQ(iJournal.take(), (Lines{"t:40:0:bound"}));
    EXPECT_FALSE(t->isAlive());
    EXPECT_EQ(t->object(), nullptr);
    EXPECT_EQ(t->scheduler(), nullptr);
    EXPECT_EQ(t->label(), nullptr);
    EXPECT_EQ(t->identifier(), nullptr);
}

// Waits for code 7 again and again until told to quit.
void repeat(Talker* self) {
    while (self->await_argument_andAncillary(code(7), nullptr, nullptr)) self->note("7");
    self->note("quit");
}

TEST_F(ActiveCoroutineTest, OneDeliveryResumesEveryWaiterInOrderAndDetachmentQuitsThemAll) {
    Talker* a = talker("a", repeat);
    Talker* b = talker("b", repeat);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(start(a, "a"));
    ASSERT_TRUE(start(b, "b"));
    deliver(7);
    deliver(7);
    EXPECT_EQ(iJournal.take(), (Lines{"a:7", "b:7", "a:7", "b:7"}));
    detach();
    EXPECT_EQ(iJournal.take(), (Lines{"a:quit", "b:quit"}));
    EXPECT_FALSE(a->isAlive());
    EXPECT_FALSE(b->isAlive());
    EXPECT_EQ(a->object(), nullptr);
    EXPECT_EQ(b->object(), nullptr);
}

// Waits for nothing at all: only a quit ends the wait.
void waitForNothing(Talker* self) {
    BUXTCode got = code(99);
    bool ok = self->await_in_count_argument_andAncillary(&got, nullptr, 0, nullptr, nullptr);
    self->note("none:" + std::to_string(ok));
}

TEST_F(ActiveCoroutineTest, LabelsStayInUseUntilTheCoroutineIsForgotten) {
    Talker* a = talker("a", repeat);
    Talker* b = talker("b", waitForNothing);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(start(a, "job"));
    EXPECT_FALSE(start(b, "job"));    // label in use
    EXPECT_FALSE(start(a, "other"));  // coroutine started already
    EXPECT_FALSE(b->isAlive());       // refused: neither bound nor booted
    EXPECT_EQ(b->object(), nullptr);

    // Ceasing every waiter quits and unbinds it, but its label stays taken.
    onWorker([](Host* host, void*) { host->ceaseAllCoroutines(); }, nullptr);
    EXPECT_EQ(iJournal.take(), (Lines{"a:quit"}));
    EXPECT_EQ(a->object(), nullptr);
    EXPECT_FALSE(start(b, "job"));
    struct Cease {
        const char* label;
        bool result;
    } cease = {"job", false};
    auto ceaseLabel = [](Host* host, void* c) {
        auto* k = static_cast<Cease*>(c);
        k->result = host->ceaseCoroutineWithLabel(str(k->label));
    };
    onWorker(ceaseLabel, &cease);
    EXPECT_TRUE(cease.result);
    onWorker(ceaseLabel, &cease);
    EXPECT_FALSE(cease.result);  // forgotten already

    // A wait for no code at all: deliveries pass it by, only ceasing ends it.
    ASSERT_TRUE(start(b, "job"));
    deliver(7);
    EXPECT_EQ(iJournal.take(), (Lines{"hook:7"}));
    EXPECT_TRUE(b->isAlive());
    onWorker(ceaseLabel, &cease);
    EXPECT_TRUE(cease.result);
    EXPECT_EQ(iJournal.take(), (Lines{"b:none:0"}));
    EXPECT_FALSE(b->isAlive());
}

// Waits for 7; once resumed, ceases the coroutine labelled "b", then tries to cease itself.
void ceaseTheOther(Talker* self) {
    bool ok = self->await_argument_andAncillary(code(7), nullptr, nullptr);
    TUJBActiveObject* host = self->object();
    bool other = host->ceaseCoroutineWithLabel(str("b"));
    bool byLabel = host->ceaseCoroutineWithLabel(self->label());
    bool itself = host->ceaseCoroutine(self);
    self->note("7:" + std::to_string(ok) + std::to_string(other) + std::to_string(byLabel) + std::to_string(itself));
}

// Waits for 7 and, told to quit, goes on to wait for 8.
void persist(Talker* self) {
    bool ok = self->await_argument_andAncillary(code(7), nullptr, nullptr);
    self->note("7:" + std::to_string(ok));
    BUXTCode got{};
    const BUXTCode eight[] = {code(8)};
    ok = self->await_in_count_argument_andAncillary(&got, eight, 1, nullptr, nullptr);
    self->note("8:" + std::to_string(ok) + ":" + std::to_string(got.mUid));
}

// Both wait for 7, delivered to a group of the host. The first resumed ceases the second, which
// then waits for 8: the rest of that delivery of 7 is not for it. A body cannot cease itself.
TEST_F(ActiveCoroutineTest, AWaiterCeasedDuringADeliveryIsNotResumedByItsRest) {
    Talker* a = talker("a", ceaseTheOther);
    Talker* b = talker("b", persist);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(start(a, "a"));
    ASSERT_TRUE(start(b, "b"));
    ASSERT_TRUE(iScheduler->join_into(str("h"), str("g")));
    auto group = [this](uint32_t uid) {
        ASSERT_TRUE(iScheduler->coalesce_withCode_argument_andAncillary_sequentially_async(str("g"), code(uid),
                                                                                           nullptr, nullptr, false,
                                                                                           false));
    };
    group(7);
    EXPECT_EQ(iJournal.take(), (Lines{"b:7:0", "a:7:1100"}));
    EXPECT_FALSE(a->isAlive());
    EXPECT_TRUE(b->isAlive());
    // Ceased, b was forgotten with its waits: 8 reaches the hook, and only a quit ends b's wait.
    group(8);
    EXPECT_EQ(iJournal.take(), (Lines{"group:8"}));
    onWorker([](Host*, void* c) { static_cast<Talker*>(c)->quit(); }, b);
    EXPECT_EQ(iJournal.take(), (Lines{"b:8:0:0"}));
    EXPECT_FALSE(b->isAlive());
}

// A coroutine that waits for no code at all is on no waiting list, so a detachment does not tell
// it to quit; but the detachment lets go of it, and as it goes it is told to quit all the same.
TEST_F(ActiveCoroutineTest, DetachmentLetsGoOfACoroutineThatWaitsForNothing) {
    Talker* idle = Talker::make(&iJournal, "idle", waitForNothing);
    ASSERT_NE(idle, nullptr);
    uint32_t deallocs = 0;
    idle->deallocCount = &deallocs;
    bool started = start(idle, "idle");
    idle->release();  // the object holds it now
    ASSERT_TRUE(started);
    detach();
    EXPECT_EQ(iJournal.take(), (Lines{"idle:none:0"}));
    EXPECT_EQ(deallocs, 1u);
}

// Waits for 7 three times, whatever each wait returns.
void stubborn(Talker* self) {
    for (int i = 0; i < 3; i++) {
        self->note("7:" + std::to_string(self->await_argument_andAncillary(code(7), nullptr, nullptr)));
    }
}

// Ceased and let go of, a body that waits on after being told to quit is refused the wait that
// would leave it on the object's lists as it is destroyed.
TEST_F(ActiveCoroutineTest, ACoroutineBeingDestroyedBeginsNoWait) {
    Talker* s = Talker::make(&iJournal, "s", stubborn);
    ASSERT_NE(s, nullptr);
    uint32_t deallocs = 0;
    s->deallocCount = &deallocs;
    bool started = start(s, "s");
    s->release();  // the object holds it now
    ASSERT_TRUE(started);
    onWorker([](Host* host, void*) { EXPECT_TRUE(host->ceaseCoroutineWithLabel(str("s"))); }, nullptr);
    EXPECT_EQ(deallocs, 1u);
    deliver(7);
    EXPECT_EQ(iJournal.take(), (Lines{"s:7:0", "s:7:0", "s:7:0", "hook:7"}));
}

// Attached to two schedulers, the object keeps a context for each: the coroutine operations use
// the one of the worker that calls, there is none for any other thread, and a detachment quits
// only the waiters of its own scheduler.
TEST_F(ActiveCoroutineTest, EachSchedulerKeepsItsOwnCoroutines) {
    TUJCActiveScheduler* other = makeScheduler(1);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(other->attach_as_withAncillary(iHost, str("h2"), nullptr));
    onWorker([](Host* host, void*) { host->journal->addWorker(); }, nullptr, other, "h2");
    Talker* here = talker("here", repeat);
    Talker* there = talker("there", repeat);
    Talker* loose = talker("loose", repeat);
    ASSERT_TRUE(here && there && loose);
    ASSERT_TRUE(start(here, "job"));
    ASSERT_TRUE(start(there, "job", other, "h2"));  // the same label, in the other context
    EXPECT_FALSE(iHost->startCoroutine_withLabel(loose, str("x")));  // from no worker: no context
    EXPECT_FALSE(iHost->ceaseCoroutineWithLabel(str("job")));
    iHost->ceaseAllCoroutines();
    EXPECT_TRUE(here->isAlive() && there->isAlive());

    ASSERT_TRUE(other->detach_withAncillary(str("h2"), nullptr));
    EXPECT_EQ(iJournal.take(), (Lines{"there:quit"}));
    deliver(7);
    EXPECT_EQ(iJournal.take(), (Lines{"here:7"}));
    EXPECT_EQ(here->object(), iHost);
}

TEST(ActiveCoroutine, AWaitOutsideAnyObjectReturnsFalseWithoutSwitching) {
    Journal journal;
    journal.addWorker();
    Talker* t = Talker::make(&journal, "t", [](Talker* self) {
        const BUXTCode one[] = {code(1)};
        bool single = self->await_argument_andAncillary(code(1), nullptr, nullptr);
        bool several = self->await_in_count_argument_andAncillary(nullptr, one, 1, nullptr, nullptr);
        self->note(std::to_string(single) + std::to_string(several));
    });
    ASSERT_NE(t, nullptr);
    // Not attached: the body's waits return at once, so boot runs it to its end.
    t->boot();
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"t:00"}));
    EXPECT_FALSE(t->isAlive());
    EXPECT_EQ(t->object(), nullptr);
    t->release();
}

}  // namespace
