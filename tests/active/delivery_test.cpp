// The delivery path under pressure: wake-ups of workers that sleep or spin, the order of items
// that reach a worker by different roads, work items reused from earlier deliveries, and the
// remembered lookups of identifiers.
#include <thread>

#include "active_support.h"
#include "bux/number.h"
#include "bux/pointer.h"

namespace {

BUXTCode code(uint32_t uid, uint32_t ctx = 0) { return BUXTCode::make(uid, 0, ctx); }

// Hands a code on to the object after it (in a ring) until its count runs out: one delivery in
// flight per chain, so a wake-up that got lost stops the chain for good.
class Relay : public TUJBActiveObject {
    BUX_CLASS(Relay, TUJBActiveObject)

public:
    void onScheduledBy_as_withCode_argument_andAncillary(TUJCActiveScheduler* scheduler, BUXBObject*, BUXTCode code,
                                                         BUXBObject*, BUXCDictionary*) override {
        mHops++;
        if (code.mCtx == 0) {
            (*mEnded)++;
            return;
        }
        code.mCtx--;
        if (!scheduler->schedule_withCode_argument_andAncillary_async(mNext, code, nullptr, nullptr, true)) (*mRefused)++;
    }

    BUXTRef<BUXBObject> mNext;
    std::atomic<uint32_t> mHops{0};
    std::atomic<uint32_t>* mEnded = nullptr;
    std::atomic<uint32_t>* mRefused = nullptr;
};

BUX_IMPLEMENT_CLASS(Relay);

TEST(ActiveDelivery, ChainsOfDeliveriesNeverStallWhetherWorkersSleepOrSpin) {
    constexpr uint32_t kObjects = 8;
    constexpr uint32_t kChains = 4;
    constexpr uint32_t kHops = 3000;
    // No window: each worker goes back to poll after every item. A short one: it spins, and
    // goes to sleep now and then between two deliveries.
    for (uint32_t spins : {0u, 30u}) {
        SCOPED_TRACE(spins);
        ScopedPool pool;
        TUJCActiveScheduler* scheduler = makeScheduler(4, spins);
        ASSERT_NE(scheduler, nullptr);
        std::atomic<uint32_t> ended{0};
        std::atomic<uint32_t> refused{0};
        std::vector<Relay*> relays;
        for (uint32_t i = 0; i < kObjects; i++) {
            relays.push_back(BUXFAutorelease(Relay::new_()));
            relays[i]->mEnded = &ended;
            relays[i]->mRefused = &refused;
            // The next object is on another worker (attachment goes round the workers).
            relays[i]->mNext.reset(strf("r", (i + 1) % kObjects));
            ASSERT_TRUE(scheduler->attach_as_withAncillary(relays[i], strf("r", i), nullptr));
        }
        for (uint32_t c = 0; c < kChains; c++) {
            ASSERT_TRUE(scheduler->schedule_withCode_argument_andAncillary_async(strf("r", c * 2), code(1, kHops),
                                                                                 nullptr, nullptr, true));
        }
        EXPECT_TRUE(eventually([&] { return ended.load() == kChains; }, 60)) << ended.load() << " chains ended";
        uint32_t hops = 0;
        for (Relay* relay : relays) hops += relay->mHops.load();
        EXPECT_EQ(hops, kChains * (kHops + 1));
        EXPECT_EQ(refused.load(), 0u);
    }
}

// Items of one priority reach the object in the order they were dispatched, whether they went
// to one object (through the worker's intake) or to every object (straight into every ready
// queue), also when they pile up behind a busy worker.
TEST(ActiveDelivery, OneTargetAndEveryObjectItemsKeepTheirOrder) {
    TUJCActiveScheduler* scheduler = makeScheduler(2);
    Probe* first = Probe::probe();
    Probe* second = Probe::probe();
    ASSERT_TRUE(scheduler->attach_as_withAncillary(first, str("first"), nullptr));
    ASSERT_TRUE(scheduler->attach_as_withAncillary(second, str("second"), nullptr));
    ASSERT_NE(scheduler->workerIndexOf(str("first")), scheduler->workerIndexOf(str("second")));
    for (bool held : {true, false}) {
        SCOPED_TRACE(held);
        first->mCodes.clear();
        const uint32_t before = first->mDirect.load();
        Gate gate;
        if (held) {
            ASSERT_TRUE(scheduler->schedule_withCode_function_argument_async(str("first"), kNullActiveCode, Gate::hold,
                                                                             GateBox::with(&gate), true));
            ASSERT_TRUE(gate.waitHeld());
        }
        std::vector<uint32_t> expected;
        for (uint32_t n = 1; n <= 60; n++) {
            // Runs of one road and of the other, of changing lengths.
            if ((n / 3 + n / 7) % 2 == 0) {
                ASSERT_TRUE(scheduler->schedule_withCode_argument_andAncillary_async_priority(str("first"), code(n),
                                                                                              nullptr, nullptr, true, 9));
            } else {
                ASSERT_TRUE(scheduler->scheduleAllWithCode_argument_andAncillary_async_priority(code(n), nullptr,
                                                                                                nullptr, true, 9));
            }
            expected.push_back(n);
        }
        gate.open();
        ASSERT_TRUE(eventually([&] { return first->mDirect.load() == before + expected.size(); }));
        // Read on the worker that writes it.
        std::vector<uint32_t> seen;
        ASSERT_TRUE(scheduler->schedule_withCode_function_argument_async(
            str("first"), kNullActiveCode,
            [](TUJCActiveScheduler*, TUJBActiveObject* object, BUXBObject*, BUXTCode, BUXBObject* argument,
               BUXCDictionary*, BUXBObject*) {
                auto* out = static_cast<std::vector<uint32_t>*>(static_cast<BUXCPointer*>(argument)->value());
                *out = static_cast<Probe*>(object)->mCodes;
                return true;
            },
            BUXCPointer::pointerWithValue(&seen), false));
        EXPECT_EQ(seen, expected);
    }
    EXPECT_EQ(first->mFaults.load(), 0u);
    EXPECT_EQ(second->mFaults.load(), 0u);
}

// What one delivery left in its work item never reaches the next one made from it.
struct Seen {
    bool mFunction = false;
    bool mArgument = false;
    bool mAncillary = false;
    bool mGroup = false;
    uint32_t mUid = 0;
};

std::vector<Seen>* gSeen = nullptr;

bool seenByFunction(TUJCActiveScheduler*, TUJBActiveObject*, BUXBObject*, BUXTCode code, BUXBObject* argument,
                    BUXCDictionary* ancillary, BUXBObject* group) {
    gSeen->push_back({true, argument != nullptr, ancillary != nullptr, group != nullptr, code.mUid});
    return true;
}

class Witness : public TUJBActiveObject {
    BUX_CLASS(Witness, TUJBActiveObject)

public:
    void onScheduledBy_as_withCode_argument_andAncillary(TUJCActiveScheduler*, BUXBObject*, BUXTCode code,
                                                         BUXBObject* argument, BUXCDictionary* ancillary) override {
        gSeen->push_back({false, argument != nullptr, ancillary != nullptr, false, code.mUid});
    }
    void onScheduledBy_as_withCode_argument_andAncillary_in(TUJCActiveScheduler*, BUXBObject*, BUXTCode code,
                                                            BUXBObject* argument, BUXCDictionary* ancillary,
                                                            BUXBObject* group) override {
        gSeen->push_back({false, argument != nullptr, ancillary != nullptr, group != nullptr, code.mUid});
    }
};

BUX_IMPLEMENT_CLASS(Witness);

TEST(ActiveDelivery, ReusedWorkItemsCarryNothingOver) {
    // One worker and synchronous deliveries. Items are let go of on the worker and come back to
    // this thread a batch at a time, each having served one case or another before. Of the two
    // objects only "w" is in the group.
    TUJCActiveScheduler* scheduler = makeScheduler(1);
    std::vector<Seen> seen;
    gSeen = &seen;
    ASSERT_TRUE(scheduler->attach_as_withAncillary(BUXFAutorelease(Witness::new_()), str("w"), nullptr));
    ASSERT_TRUE(scheduler->attach_as_withAncillary(BUXFAutorelease(Witness::new_()), str("v"), nullptr));
    ASSERT_TRUE(scheduler->join_into(str("w"), str("group")));
    BUXCDictionary* ancillary = BUXCDictionary::dictionaryWithCapacity(1);
    struct Case {
        const char* name;
        bool (*deliver)(TUJCActiveScheduler*, BUXCDictionary*);
        size_t calls;
        Seen expected;  // of the first call
    };
    const Case cases[] = {
        {"function, argument and ancillary to a group",
         [](TUJCActiveScheduler* s, BUXCDictionary* a) {
             return s->coalesce_withFunction_argument_andAncillary_sequentially_async(str("group"), seenByFunction,
                                                                                     str("x"), a, false, false);
         },
         1, {true, true, true, true, 0}},
        {"bare code",
         [](TUJCActiveScheduler* s, BUXCDictionary*) {
             return s->schedule_withCode_argument_andAncillary_async(str("w"), code(2), nullptr, nullptr, false);
         },
         1, {false, false, false, false, 2}},
        {"function with argument",
         [](TUJCActiveScheduler* s, BUXCDictionary*) {
             return s->schedule_withCode_function_argument_async(str("w"), code(3), seenByFunction, str("x"), false);
         },
         1, {true, true, false, false, 3}},
        {"code with ancillary",
         [](TUJCActiveScheduler* s, BUXCDictionary* a) {
             return s->schedule_withCode_argument_andAncillary_async(str("w"), code(4), nullptr, a, false);
         },
         1, {false, false, true, false, 4}},
        {"code to every object",
         [](TUJCActiveScheduler* s, BUXCDictionary*) {
             return s->scheduleAllWithCode_argument_andAncillary_async(code(5), nullptr, nullptr, false);
         },
         2, {false, false, false, false, 5}},
        {"code to a group, relayed",
         [](TUJCActiveScheduler* s, BUXCDictionary*) {
             return s->coalesce_withCode_argument_andAncillary_sequentially_async(str("group"), code(6), nullptr,
                                                                                 nullptr, true, false);
         },
         1, {false, false, false, true, 6}},
        {"function to every object",
         [](TUJCActiveScheduler* s, BUXCDictionary*) {
             return s->scheduleAllWithCode_function_argument_async(code(7), seenByFunction, nullptr, false);
         },
         2, {true, false, false, false, 7}},
        {"function relayed over a group",
         [](TUJCActiveScheduler* s, BUXCDictionary*) {
             return s->sprinkle_withFunction_argument_async(str("group"), seenByFunction, nullptr, false);
         },
         1, {true, false, false, true, 0}},
    };
    for (int round = 0; round < 40; round++) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            seen.clear();
            ASSERT_TRUE(c.deliver(scheduler, ancillary));
            ASSERT_EQ(seen.size(), c.calls);
            EXPECT_EQ(seen[0].mFunction, c.expected.mFunction);
            EXPECT_EQ(seen[0].mArgument, c.expected.mArgument);
            EXPECT_EQ(seen[0].mAncillary, c.expected.mAncillary);
            EXPECT_EQ(seen[0].mGroup, c.expected.mGroup);
            EXPECT_EQ(seen[0].mUid, c.expected.mUid);
        }
    }
    scheduler->detachAll();
    gSeen = nullptr;
}

// A key whose hash code is given: keys that differ may share one.
class HashedKey : public BUXBObject {
    BUX_CLASS(HashedKey, BUXBObject)

public:
    static HashedKey* key(uint32_t value, uint32_t hash) {
        HashedKey* key = BUXFAutorelease(HashedKey::new_());
        key->mValue = value;
        key->mHash = hash;
        return key;
    }
    uint32_t hashCode() override { return mHash; }
    BUXCString* toString() override { return strf("k", mValue); }
    int32_t compareTo(BUXBObject* other) override {
        auto* that = static_cast<HashedKey*>(other);
        return mValue == that->mValue ? 0 : mValue < that->mValue ? -1 : 1;
    }
    uint32_t mValue = 0;
    uint32_t mHash = 0;
};

BUX_IMPLEMENT_CLASS(HashedKey);

// Lookups of an identifier are remembered between deliveries; whatever changes what a key names
// is seen at once.
TEST(ActiveDelivery, KeysNameWhatTheyNameNowNotWhatTheyNamedBefore) {
    TUJCActiveScheduler* scheduler = makeScheduler(2);
    Probe* a = Probe::probe();
    Probe* b = Probe::probe();
    BUXCNumber* one = BUXCNumber::numberWithUint(1);
    ASSERT_TRUE(scheduler->attach_as_withAncillary(a, one, nullptr));
    ASSERT_TRUE(scheduler->attach_as_withAncillary(b, BUXCNumber::numberWithUint(2), nullptr));
    // Delivers once to the key and tells which probe heard it.
    auto reached = [&](BUXBObject* key) -> Probe* {
        const uint32_t seenA = a->mDirect.load();
        const uint32_t seenB = b->mDirect.load();
        if (!scheduler->schedule_withCode_argument_andAncillary_async(key, code(1), nullptr, nullptr, false)) {
            return nullptr;
        }
        if (a->mDirect.load() != seenA) return a;
        return b->mDirect.load() != seenB ? b : nullptr;
    };
    BUXCNumber* probeKey = BUXCNumber::numberWithUint(2);
    EXPECT_EQ(reached(probeKey), b);
    EXPECT_EQ(reached(probeKey), b);
    // The same key object, now holding another value.
    probeKey->setUint(1);
    EXPECT_EQ(reached(probeKey), a);
    // An equal key that is another object.
    EXPECT_EQ(reached(BUXCNumber::numberWithUint(1)), a);
    // An alias comes before an identifier that the key also matches.
    ASSERT_TRUE(scheduler->alias_to(BUXCNumber::numberWithUint(1), BUXCNumber::numberWithUint(2)));
    EXPECT_EQ(reached(probeKey), b);
    ASSERT_TRUE(scheduler->unalias(BUXCNumber::numberWithUint(1)));
    EXPECT_EQ(reached(probeKey), a);
    // Another object attached under the identifier of one that is still leaving: its worker is
    // held, so its record lives on in the queued detachment.
    Gate gate;
    ASSERT_TRUE(scheduler->schedule_withCode_function_argument_async(probeKey, kNullActiveCode, Gate::hold,
                                                                     GateBox::with(&gate), true));
    ASSERT_TRUE(gate.waitHeld());
    ASSERT_TRUE(scheduler->detach_withAncillary_async(one, nullptr, true));
    Probe* c = Probe::probe();
    ASSERT_TRUE(scheduler->attach_as_withAncillary_async(c, BUXCNumber::numberWithUint(1), nullptr, true));
    EXPECT_TRUE(scheduler->schedule_withCode_argument_andAncillary_async(probeKey, code(1), nullptr, nullptr, true));
    gate.open();
    EXPECT_TRUE(eventually([&] { return c->mDirect.load() == 1 && a->mDetached.load() == 1; }));
    const uint32_t seenA = a->mDirect.load();
    for (Probe* p : {a, b, c}) EXPECT_EQ(p->mFaults.load(), 0u);

    // Two identifiers with one hash code, asked for in turn.
    Probe* d = Probe::probe();
    ASSERT_TRUE(scheduler->attach_as_withAncillary(d, HashedKey::key(1, 42), nullptr));
    ASSERT_TRUE(scheduler->attach_as_withAncillary(a, HashedKey::key(2, 42), nullptr));
    for (uint32_t i = 1; i <= 4; i++) {
        ASSERT_TRUE(scheduler->schedule_withCode_argument_andAncillary_async(HashedKey::key(i % 2 + 1, 42), code(1),
                                                                             nullptr, nullptr, false));
    }
    EXPECT_EQ(d->mDirect.load(), 2u);
    EXPECT_EQ(a->mDirect.load(), seenA + 2);
}

}  // namespace
