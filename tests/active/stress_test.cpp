// Many objects in many groups fed by many producer threads: every object must see its work on
// its own worker, one item at a time, each producer's deliveries in the order sent, and every
// delivery exactly once.
#include <random>

#include "active_support.h"
#include "bux/deque.h"

namespace {

// Four threads send a seeded random mix of direct, group, relayed and broadcast work to 200 named
// objects and tally each send the scheduler accepts. The probes count what arrives and note a
// fault on a wrong thread or a stale sequence number. Once the producers are joined their tallies
// are final, so the test can wait for the received counts to catch up. A blocking touch of the
// "churn" group then checks membership, before everything is detached.
constexpr uint32_t kProducers = 4;
constexpr uint32_t kObjects = 200;
constexpr uint32_t kGroups = 12;
constexpr uint32_t kRounds = 4000;

// Adds order checking and self-made group changes to the probe. Its two fields are not atomic:
// only the handler writes them, and the handler must not overlap itself.
class StressProbe : public Probe {
    BUX_CLASS(StressProbe, Probe)

public:
    void onScheduledBy_as_withCode_argument_andAncillary(TUJCActiveScheduler* scheduler, BUXBObject* identifier,
                                                         BUXTCode code, BUXBObject*, BUXCDictionary*) override {
        enter();
        if (TUJCActiveScheduler::current() != scheduler) mFaults++;
        // tag: producer; ctx: the producer's sequence number for this object.
        if (code.mTag < kProducers) {
            // Sequence numbers start at 1, so the first one passes against the initial 0. After 5,
            // another 5 or a 4 is a fault but a 7 is not; a lost delivery shows up in the final
            // count instead.
            if (code.mCtx <= mLastSeen[code.mTag]) mFaults++;
            mLastSeen[code.mTag] = code.mCtx;
        }
        mDirect++;
        // Now and then the object changes a group of its own, at once on its worker.
        if ((code.mCtx & 7) == 0) {
            // Joining is tried first and a refusal leads to the drop, so membership toggles: a
            // producer's number 8 may join, 16 leave and 24 join again. mChurn moves only when the
            // scheduler reports success.
            if (scheduler->join_into(identifier, BUX_STR("churn"))) {
                mChurn++;
            } else if (scheduler->drop_from(identifier, BUX_STR("churn"))) {
                mChurn--;
            }
        }
        leave();
    }

    // Indexed by producer; 0 means that nothing has arrived from that producer yet.
    uint32_t mLastSeen[kProducers] = {};
    int32_t mChurn = 0;
};

BUX_IMPLEMENT_CLASS(StressProbe);

std::atomic<uint32_t> gSprinkled{0};
std::atomic<uint32_t> gFunctionFaults{0};

// Takes the same enter and leave bracket as a direct delivery, so relayed work is held to the same
// one-at-a-time rule. It counts in a global because the relay is sent with a null argument.
bool sprinkled(TUJCActiveScheduler*, TUJBActiveObject* object, BUXBObject*, BUXTCode, BUXBObject*, BUXCDictionary*,
               BUXBObject*) {
    if (!object) {
        gFunctionFaults++;  // every group has members: the relay must not run dry
        return true;
    }
    auto* probe = static_cast<Probe*>(object);
    probe->enter();
    gSprinkled++;
    probe->leave();
    return true;
}

TEST(ActiveStress, EveryObjectSeesItsWorkOneItemAtATimeOnItsWorker) {
    TUJCActiveScheduler* scheduler = makeScheduler(4, 20);
    ASSERT_NE(scheduler, nullptr);
    std::vector<StressProbe*> probes;
    BUXCObjectDeque* identifiers = BUXCObjectDeque::dequeWithCapacity(kObjects);
    BUXCObjectDeque* objects = BUXCObjectDeque::dequeWithCapacity(kObjects);
    // Both deques are filled in step, so position i pairs probe i with the name built from "o" and
    // i, which the producers later use as its address.
    for (uint32_t i = 0; i < kObjects; i++) {
        probes.push_back(BUXFAutorelease(StressProbe::new_()));
        objects->append(probes.back());
        identifiers->append(strf("o", i));
    }
    // The last argument turns async off, so the names are attached before the joins below look for
    // them.
    ASSERT_TRUE(scheduler->attachAll_as_withAncillary_async(objects, identifiers, nullptr, false));
    // Each object is in two groups; members of group g are the objects i with i % kGroups == g
    // or (i * 5 + 1) % kGroups == g.
    std::vector<std::vector<uint32_t>> members(kGroups);
    for (uint32_t g = 0; g < kGroups; g++) {
        BUXCObjectDeque* joining = BUXCObjectDeque::deque();
        for (uint32_t i = 0; i < kObjects; i++) {
            // Object 5 lands in group 5 and, as 26 % 12 is 2, in group 2. The two rules never pick
            // the same group for one object, since 4 * i + 1 is odd and cannot be a multiple of
            // 12.
            if (i % kGroups == g || (i * 5 + 1) % kGroups == g) {
                joining->append(strf("o", i));
                members[g].push_back(i);
            }
        }
        ASSERT_TRUE(scheduler->joinAll_into(joining, strf("g", g)));
    }

    std::vector<std::atomic<uint32_t>> expectedDirect(kObjects);
    std::vector<std::atomic<uint32_t>> expectedGrouped(kObjects);
    std::atomic<uint32_t> expectedSprinkles{0};
    std::atomic<uint32_t> expectedTouches{0};
    std::atomic<uint32_t> refused{0};
    std::atomic<uint32_t> ephemeralAttached{0};

    auto producer = [&](uint32_t p) {
        ScopedPool pool;
        // A fixed seed per producer repeats the same choices on each run; only the interleaving of
        // the threads varies.
        std::mt19937 random(1234 + p);
        std::vector<uint32_t> sequence(kObjects, 0);
        for (uint32_t round = 0; round < kRounds; round++) {
            // Drops each round's temporary objects at once instead of piling up 4000 rounds of
            // them in the outer pool.
            ScopedPool roundPool;
            // Of 16 values, 11 send direct work, 2 address a group, 2 sprinkle, and the last
            // broadcasts on producer 0 or makes a short-lived object on the others.
            const uint32_t pick = random() % 16;
            if (pick < 11) {
                uint32_t i = random() % kObjects;
                BUXTCode c = BUXTCode::make(1, p, ++sequence[i]);
                // One priority per producer keeps its deliveries in order.
                if (scheduler->schedule_withCode_argument_andAncillary_async_priority(strf("o", i), c, nullptr,
                                                                                      nullptr, true, 10 + p)) {
                    // Counted after the send, so a probe may briefly be ahead of this number; the
                    // two are compared only after the producers have ended.
                    expectedDirect[i]++;
                } else {
                    refused++;
                }
            } else if (pick < 13) {
                uint32_t g = random() % kGroups;
                bool sequential = random() & 1;
                if (scheduler->coalesce_withCode_argument_andAncillary_sequentially_async_priority(
                        strf("g", g), BUXTCode::make(2, 99, 0), nullptr, nullptr, sequential, true, 50)) {
                    // The lists are complete before the threads start and no producer changes a
                    // "g" group, so they can be read here without a lock.
                    for (uint32_t i : members[g]) expectedGrouped[i]++;
                }
            } else if (pick < 15) {
                uint32_t g = random() % kGroups;
                if (scheduler->sprinkle_withFunction_argument_async_priority(strf("g", g), sprinkled, nullptr, true,
                                                                            60)) {
                    expectedSprinkles++;
                }
            } else if (p == 0) {
                if (scheduler->scheduleAllWithSelector_argument_async_priority(BUX_SEL(touch), nullptr, true, 5)) {
                    expectedTouches++;
                }
            } else {
                // Objects that come and go meanwhile, in their own group.
                BUXCString* name = strf("e", p * 100000 + round);
                // round stays below 100000, so names never collide between producers: producer 2
                // in round 17 uses 200017.
                Probe* ephemeral = Probe::probe();
                if (scheduler->attach_as_withAncillary_async(ephemeral, name, nullptr, true)) {
                    ephemeralAttached++;
                    scheduler->join_into(name, BUX_STR("ephemeral"));
                    scheduler->coalesce_withSelector_argument_sequentially_async(BUX_STR("ephemeral"), BUX_SEL(touch),
                                                                                nullptr, false, true);
                    scheduler->detach_withAncillary_async(name, nullptr, round & 1);
                }
            }
        }
    };
    std::vector<std::thread> threads;
    for (uint32_t p = 0; p < kProducers; p++) threads.emplace_back(producer, p);
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(refused.load(), 0u);
    for (uint32_t i = 0; i < kObjects; i++) {
        StressProbe* probe = probes[i];
        EXPECT_TRUE(eventually([&] {
            return probe->mDirect.load() == expectedDirect[i].load() &&
                   probe->mGrouped.load() == expectedGrouped[i].load() &&
                   probe->mTouched.load() == expectedTouches.load();
        }, 60))
            << "object " << i << ": direct " << probe->mDirect.load() << "/" << expectedDirect[i].load()
            << ", grouped " << probe->mGrouped.load() << "/" << expectedGrouped[i].load() << ", touched "
            << probe->mTouched.load() << "/" << expectedTouches.load();
        EXPECT_EQ(probe->mFaults.load(), 0u) << "object " << i;
    }
    EXPECT_TRUE(eventually([&] { return gSprinkled.load() == expectedSprinkles.load(); }, 60));
    EXPECT_EQ(gFunctionFaults.load(), 0u);
    EXPECT_GT(ephemeralAttached.load(), 0u);

    // Every object is a member of "churn" exactly when its own count says so.
    ASSERT_TRUE(scheduler->coalesce_withSelector_argument_sequentially_async(BUX_STR("churn"), BUX_SEL(touch), nullptr,
                                                                            false, false));
    for (StressProbe* probe : probes) {
        // The last touch reaches only members of "churn": with 250 broadcasts, a probe whose
        // mChurn is 1 must show 251 and one at 0 must stay at 250.
        EXPECT_EQ(probe->mTouched.load(), expectedTouches.load() + static_cast<uint32_t>(probe->mChurn));
    }
    // The counts are read straight after this call, so the detach notices must have been served by
    // the time it returns.
    scheduler->detachAll();
    for (StressProbe* probe : probes) {
        EXPECT_EQ(probe->mDetached.load(), 1u);
        EXPECT_EQ(probe->mFaults.load(), 0u);
    }
}

}  // namespace
