// The inside of the substrate: its private record, the channel of a label, the burst of a label
// and the operative thread that flushes bursts. For the substrate's own sources and its tests.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "active/pacer.h"
#include "bux/loop.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/terms/knowledge.h"

class DUVCSubstrateOperative;

// A GUID's 16 bytes as a hash key.
using DUVTGuidKey = std::array<uint8_t, 16>;
struct DUVTGuidKeyHash {
    size_t operator()(const DUVTGuidKey& key) const {
        uint64_t a, b;
        std::memcpy(&a, key.data(), 8);
        std::memcpy(&b, key.data() + 8, 8);
        return static_cast<size_t>(a * 0x9E3779B97F4A7C15ull ^ b);
    }
};
inline DUVTGuidKey DUVFGuidKey(const BUXCGuid* guid) {
    DUVTGuidKey key;
    std::memcpy(key.data(), guid->bytes(), key.size());
    return key;
}

// Roots noted at a time, found by key; the order they were noted in lets the oldest go first. A
// script revokes one question for each line it asks, so the set is looked up by hash.
struct DUVTNotedRoots {
    std::unordered_map<DUVTGuidKey, double, DUVTGuidKeyHash> mWhen;
    std::deque<std::pair<DUVTGuidKey, double>> mOrder;
};

// One shard of the records' roots: the records filed, each with its root, and the records that
// went while their root was given up, kept as long as such a root (their queries may still wait
// to be served); both under the shard's lock. A shard has its cache lines to itself.
struct alignas(64) DUVTRootShard {
    std::mutex mLock;
    std::unordered_map<DUVTGuidKey, BUXTRef<BUXCGuid>, DUVTGuidKeyHash, std::equal_to<DUVTGuidKey>,
                       BUXTSmallBlockAllocator<std::pair<const DUVTGuidKey, BUXTRef<BUXCGuid>>>>
        mRoots;
    DUVTNotedRoots mGone;
};
constexpr size_t kDUVRootShards = 64;

// A number no other substrate of the process had.
inline uint64_t DUVFNextSubstrateSerial() {
    static std::atomic<uint64_t> serials{0};
    return serials.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The three scheduler groups of one label and how many disclosures each has that were not yet
// withheld. The group labels never change after initialization, so a holder of the channel may
// read them without a lock; the counts are read and written under the substrate's channel lock.
class DUVCSubstrateChannel : public BUXBObject {
    BUX_CLASS(DUVCSubstrateChannel, BUXBObject)

public:
    static DUVCSubstrateChannel* channelWithLabel(BUXCString* label);
    DUVCSubstrateChannel* initWithLabel(BUXCString* label);

    // The group of a kind: 2 consumers (also when several bits are given), 1 providers,
    // 4 observers; nothing for another kind.
    BUXCString* groupOfKind(uint8_t kind) const;

    BUXTRef<BUXCString> iPLabel;  // label ".p": providers
    BUXTRef<BUXCString> iCLabel;  // label ".c": consumers
    BUXTRef<BUXCString> iOLabel;  // label ".o": observers
    uint32_t iPCount = 0;
    uint32_t iCCount = 0;
    uint32_t iOCount = 0;
    uint32_t iQuietCount = 0;  // consumers noted as acting only on replies to their own queries
    // Providers that answer from their knowledge alone (DUVBElemental::answersFromKnowledgeAlone):
    // a query to a label with any other provider counts as a change of knowledge.
    uint32_t iSteadyCount = 0;
    // Provider joins so far, and each present provider's stamp (the count at its latest join):
    // a solver told late of a join can tell whether its routed query already reached it.
    uint64_t iJoins = 0;
    std::unordered_map<DUVTGuidKey, uint64_t, DUVTGuidKeyHash> iJoinStamps;
};

// The statements of one label bundled so far, and when the last one came.
class DUVCSubstrateKBurst : public BUXBObject {
    BUX_CLASS(DUVCSubstrateKBurst, BUXBObject)

public:
    static DUVCSubstrateKBurst* burstWithLabel(BUXCString* label);
    DUVCSubstrateKBurst* initWithLabel(BUXCString* label);

    BUXTRef<BUXCString> iLabel;
    BUXTRef<DUVCKnowledge> iKnowledge;  // nothing once handed on
    double iLastTouch = 0.0;            // s since the epoch
};

struct DUVTSubstratePrivate {
    DUVCSubstrate* mSubstrate = nullptr;  // back pointer, not owned
    BUXTRef<TUJBActiveRuntime> mRuntime;
    TUJCActiveScheduler* mScheduler = nullptr;  // the runtime's
    BUXTRef<TUJCActivePacer> mPacer;
    BUXTRef<BUXCDictionary> mAncillary;  // {"substrate" -> the substrate}
    BUXTRef<BUXCDictionary> mGlobals;
    BUXTRef<BUXCString> mPulseGroup;
    BUXTRef<BUXCString> mBroadcastGroup;
    BUXTRef<BUXCPointerMap> mPrimitives;
    BUXTRef<BUXCPointerMap> mVolatiles;
    BUXTRef<BUXCObjectMap> mConstants;  // under its own lock
    BUXTRef<BUXCObjectMap> mChannels;   // under mChannelLock
    BUXTRef<BUXCObjectMap> mBursts;     // under its own lock
    BUXTRef<DUVCSubstrateOperative> mOperative;
    double mStartTime = 0.0;
    bool mPacing = false;
    std::atomic<bool> mShutDown{false};
    std::atomic<bool> mProgramEnding{false};

    // Membership changes take it exclusively; routed sends share it to find their groups.
    std::shared_mutex mChannelLock;

    // Traffic counters: each change also raises the dirty flag, which queryStats takes down.
    std::atomic<uint64_t> mQueries{0};
    std::atomic<uint64_t> mReplies{0};
    std::atomic<uint64_t> mPublished{0};
    std::atomic<uint64_t> mScrapped{0};
    std::atomic<uint64_t> mBleeps{0};
    std::atomic<uint64_t> mFlashes{0};
    std::atomic<uint32_t> mElementals{0};
    std::atomic<uint64_t> mAttaches{0};  // every attach accepted
    std::atomic<bool> mDirty{false};
    // Offer relays under way: started, not yet stopped by a provider nor ended by a final call.
    std::atomic<int32_t> mRelays{0};

    DUVTSubstrateConfigs mConfigs{};

    // Where elementals attach: by label, the GUID of the latest elemental attached with it
    // (mHomes) and of the latest one whose neighbour label it is (mSeekers); under mNearLock.
    // An entry may name an elemental that has left: the scheduler then places as usual.
    std::mutex mNearLock;
    std::unordered_map<std::string, BUXTRef<BUXCGuid>> mHomes;
    std::unordered_map<std::string, BUXTRef<BUXCGuid>> mSeekers;

    // The rule each solver made by a define was made for, kept until the solver leaves the
    // providers of its label; under mDefinedLock. A define that no provider took looks here
    // before it makes a solver: a solver of the same rule that the define's offer could not have
    // asked (it had not joined the providers when the offer began) holds it already, so no
    // second one is made (two defines of one rule in one question, say).
    struct DefinedRule {
        BUXTRef<BUXCString> mLabel;
        BUXTRef<BUXBObject> mRule;  // the DUVCPrototype
        DUVTGuidKey mSolver;
        BUXTRef<BUXCGuid> mGuid;
    };
    std::mutex mDefinedLock;
    std::vector<DefinedRule> mDefined;

    // The fact holder last spawned for each label (the GUID, by the label's text), kept until it
    // leaves the label's providers; under mSpawnedLock. What no provider of a label took goes to
    // that holder when the offer could not have asked it (it had not joined the providers when
    // the offer began), so asserts made at once on several workers for a new label (a trigger's,
    // over many rows) share one holder instead of each spawning its own.
    std::mutex mSpawnedLock;
    std::unordered_map<std::string, BUXTRef<BUXCGuid>> mSpawned;

    // The question each solver's record for an asker solves, by the record's GUID (the root: the
    // GUID of the question's first record), so that a solver asked by another solver's record
    // knows the question; in shards by the GUID's hash, each under its own lock, so that workers
    // filing and reading records of different questions (or of one) seldom meet on a lock.
    DUVTRootShard& rootShard(const DUVTGuidKey& key) {
        return mRootShards[(DUVTGuidKeyHash()(key) >> 20) % kDUVRootShards];
    }
    std::array<DUVTRootShard, kDUVRootShards> mRootShards;
    // Roots of questions given up, and of questions some record of which ran out of time, each
    // with the time it was noted, under mRootLock; the count of the first is the substrate's
    // (`iAbandonedCount`), read without the lock, so that a sub-query pays one load while no
    // question is given up. The roots given up are read without the lock too, from a copy each
    // thread keeps of them while `mAbandonedVersion` (moved under the lock on each change) stays.
    std::mutex mRootLock;
    DUVTNotedRoots mAbandoned;
    DUVTNotedRoots mOutOfTime;
    // Tells this substrate's copies on a thread from those of a substrate before it.
    uint64_t mSerial = DUVFNextSubstrateSerial();
    alignas(64) std::atomic<uint64_t> mAbandonedVersion{0};
    char mAbandonedVersionLine[64 - sizeof(std::atomic<uint64_t>)] = {};

    void relayStarted() { mRelays.fetch_add(1, std::memory_order_acq_rel); }
    void relayEnded() { mRelays.fetch_sub(1, std::memory_order_acq_rel); }
    // The sum of the traffic counters and the elementals count: it changes whenever anything
    // is sent or attached.
    uint64_t traffic() const {
        return mQueries.load(std::memory_order_acquire) + mReplies.load(std::memory_order_acquire) +
               mPublished.load(std::memory_order_acquire) + mScrapped.load(std::memory_order_acquire) +
               mBleeps.load(std::memory_order_acquire) + mFlashes.load(std::memory_order_acquire) +
               mAttaches.load(std::memory_order_acquire);
    }

    void count(std::atomic<uint64_t>* counter, uint64_t n) {
        counter->fetch_add(n, std::memory_order_relaxed);
        mDirty.store(true, std::memory_order_release);
    }
};

// Flushes the bursts: while any burst exists it ticks every 100 ms and injects the knowledge of
// every burst that has been idle for the burst time-out; a burst found empty leaves the map.
// It keeps time with its poll time-out (no ticker thread): the substrate sets the time-out and
// nudges it when the first burst appears, and the tick sets it back to 0 (wait for a command)
// when the map is empty.
class DUVCSubstrateOperative : public BUXBOperative {
    BUX_CLASS(DUVCSubstrateOperative, BUXBOperative)

public:
    DUVCSubstrateOperative* initWithPrivate(DUVTSubstratePrivate* internals);
    // Marks the thread as one the substrate's teardown waits for (active/teardown.h).
    void onStarting() override;
    void onTimedOutAt(int64_t now) override;
    // One flush pass (the operative's tick); also called by tests.
    void onTickedAt(int64_t now) override;
    // Starts the 100 ms ticks.
    void wake();
    // Injects the knowledge of every burst now, whatever its age, and empties the map.
    void flushAll();

    DUVTSubstratePrivate* mPrivate = nullptr;  // not owned
    BUXTRef<BUXCObjectDeque> mKnowledges;       // taken out of bursts during one tick
};

// The period of the operative while bursts exist, in ms.
constexpr uint32_t kDUVSubstrateBurstTickMS = 100;
