// The substrate's roots of questions: which question each solver's record works for, which
// questions were given up or ran out of time.
//
// Every worker asks here for every query it serves and every reply it takes, so the common case
// (a record of a question still going) takes no lock that all of them share and writes no cache
// line that the others read: the records' roots are kept in shards, each under its own lock, and
// the roots given up (few, seldom written) are read from a copy each thread keeps, taken again
// under the root lock only when their version moved.
#include <mutex>
#include <new>
#include <unordered_set>

#include "bux/toolbox.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/substrate/substrate_parts.h"

namespace {

using DUVTGuidKeySet = std::unordered_set<DUVTGuidKey, DUVTGuidKeyHash>;

// This thread's copy of one substrate's roots given up, as of `mVersion`.
struct DUVTAbandonedCopy {
    uint64_t mSerial = 0;
    uint64_t mVersion = 0;
    DUVTGuidKeySet mRoots;
};
thread_local DUVTAbandonedCopy tAbandoned;

// The roots this thread found records filed under, by the record: many workers ask for the
// queries and replies of one record at once (a record asking several providers, a reply heard by
// every consumer of its label), and each asks again for every run of them, so the record's
// shard would be their lock. A record's root never changes while it is filed, and once it went,
// its root tells as well as the records noted as gone whether its queries work for a question
// given up. (What is not found is not kept: a record is filed before its queries leave.)
struct DUVTRootMemo {
    uint64_t mSerial = 0;
    DUVTGuidKey mRecord{};
    DUVTGuidKey mRoot{};
};
constexpr size_t kRootMemos = 256;
thread_local DUVTRootMemo tRootMemos[kRootMemos];

bool notedKey(const DUVTNotedRoots& roots, const DUVTGuidKey& key) {
    return !roots.mWhen.empty() && roots.mWhen.count(key) != 0;
}

// Forgets the roots noted longer ago than twice the ttl; under the lock of `roots`.
void forgetOldKeys(DUVTSubstratePrivate* p, DUVTNotedRoots& roots, double now) {
    double keep = 2.0 * static_cast<double>(p->mConfigs.mTTL + p->mConfigs.mGrace);
    while (!roots.mOrder.empty() && now - roots.mOrder.front().second > keep) {
        roots.mWhen.erase(roots.mOrder.front().first);
        roots.mOrder.pop_front();
    }
}

// Notes the key (once), forgetting keys noted longer ago than twice the ttl; under the lock of
// `roots`. Whether anything changed.
bool noteKey(DUVTSubstratePrivate* p, DUVTNotedRoots& roots, const DUVTGuidKey& key) {
    if (roots.mWhen.count(key) != 0) return false;
    double now = BUXFNowInS();
    forgetOldKeys(p, roots, now);
    try {
        roots.mWhen.emplace(key, now);
        roots.mOrder.emplace_back(key, now);
    } catch (const std::bad_alloc&) {
        roots.mWhen.erase(key);
    }
    return true;
}

// Whether the root is given up: read from this thread's copy, taken again when the version
// moved. The version is read under the lock with the roots it is kept with, so a copy is never
// older than the version it claims; one that could not be made leaves the answer to the lock.
bool abandonedKey(DUVTSubstratePrivate* p, const DUVTGuidKey& key) {
    DUVTAbandonedCopy& copy = tAbandoned;
    if (copy.mSerial != p->mSerial || copy.mVersion != p->mAbandonedVersion.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(p->mRootLock);
        copy.mSerial = 0;
        try {
            copy.mRoots.clear();
            for (const auto& each : p->mAbandoned.mWhen) copy.mRoots.insert(each.first);
        } catch (const std::bad_alloc&) {
            return notedKey(p->mAbandoned, key);
        }
        copy.mVersion = p->mAbandonedVersion.load(std::memory_order_relaxed);
        copy.mSerial = p->mSerial;
    }
    return !copy.mRoots.empty() && copy.mRoots.count(key) != 0;
}

}  // namespace

bool DUVCSubstrate::fileRoot_forRecord(BUXCGuid* root, BUXCGuid* record) {
    if (!iPrivate || !root || !record) return false;
    const DUVTGuidKey key = DUVFGuidKey(record);
    DUVTRootShard& shard = iPrivate->rootShard(key);
    try {
        std::lock_guard<std::mutex> guard(shard.mLock);
        shard.mRoots[key] = BUXTRef<BUXCGuid>::retain(root);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

BUXTRef<BUXCGuid> DUVCSubstrate::rootForRecord(BUXCGuid* record) {
    if (!iPrivate || !record) return nullptr;
    const DUVTGuidKey key = DUVFGuidKey(record);
    DUVTRootShard& shard = iPrivate->rootShard(key);
    std::lock_guard<std::mutex> guard(shard.mLock);
    if (shard.mRoots.empty()) return nullptr;
    auto found = shard.mRoots.find(key);
    return found == shard.mRoots.end() ? nullptr : found->second;
}

void DUVCSubstrate::forgetRootForRecord(BUXCGuid* record) {
    if (!iPrivate || !record) return;
    DUVTSubstratePrivate* p = iPrivate;
    const DUVTGuidKey key = DUVFGuidKey(record);
    DUVTRootShard& shard = p->rootShard(key);
    BUXTRef<BUXCGuid> gone;  // let go of outside the lock
    // The record goes and, where its root is given up, is noted in one step, so that no query of
    // it is taken for live in between. (The root lock may be taken inside a shard's, never the
    // other way round.)
    std::lock_guard<std::mutex> guard(shard.mLock);
    auto found = shard.mRoots.find(key);
    if (found == shard.mRoots.end()) return;
    gone = std::move(found->second);
    shard.mRoots.erase(found);
    if (!gone || iAbandonedCount.load(std::memory_order_acquire) == 0 || !abandonedKey(p, DUVFGuidKey(gone.get())))
        return;
    // Its queries still queued at providers are known for what they are, as far as a few of
    // them go (a runaway through several solvers lets go of a record for each of its levels).
    constexpr size_t kRecordsNoted = 65536 / kDUVRootShards;
    DUVTNotedRoots& records = shard.mGone;
    if (records.mWhen.size() >= kRecordsNoted) forgetOldKeys(p, records, BUXFNowInS());
    if (records.mWhen.size() < kRecordsNoted) noteKey(p, records, key);
}

void DUVCSubstrate::abandonRoot(BUXCGuid* root) {
    if (!iPrivate || !root) return;
    DUVTSubstratePrivate* p = iPrivate;
    std::lock_guard<std::mutex> guard(p->mRootLock);
    if (!noteKey(p, p->mAbandoned, DUVFGuidKey(root))) return;
    p->mAbandonedVersion.fetch_add(1, std::memory_order_release);
    iAbandonedCount.store(static_cast<uint32_t>(p->mAbandoned.mWhen.size()), std::memory_order_release);
    iAbandonings.fetch_add(1, std::memory_order_acq_rel);
}

bool DUVCSubstrate::isNotedAbandoned(BUXCGuid* root) {
    return iPrivate && abandonedKey(iPrivate, DUVFGuidKey(root));
}

bool DUVCSubstrate::isNotedAbandonedAsker(BUXCGuid* record) {
    if (!iPrivate) return false;
    DUVTSubstratePrivate* p = iPrivate;
    const DUVTGuidKey key = DUVFGuidKey(record);
    if (abandonedKey(p, key)) return true;
    const size_t hash = DUVTGuidKeyHash()(key);
    DUVTRootMemo& memo = tRootMemos[hash % kRootMemos];
    if (memo.mSerial == p->mSerial && memo.mRecord == key) return abandonedKey(p, memo.mRoot);
    DUVTRootShard& shard = p->rootShard(key);
    DUVTGuidKey rootKey;
    {
        std::lock_guard<std::mutex> guard(shard.mLock);
        if (notedKey(shard.mGone, key)) return true;
        if (shard.mRoots.empty()) return false;
        auto found = shard.mRoots.find(key);
        if (found == shard.mRoots.end() || !found->second) return false;
        rootKey = DUVFGuidKey(found->second.get());
    }
    memo.mSerial = p->mSerial;
    memo.mRecord = key;
    memo.mRoot = rootKey;
    return abandonedKey(p, rootKey);
}

void DUVCSubstrate::noteRootOutOfTime(BUXCGuid* root) {
    if (!iPrivate || !root) return;
    std::lock_guard<std::mutex> guard(iPrivate->mRootLock);
    noteKey(iPrivate, iPrivate->mOutOfTime, DUVFGuidKey(root));
}

bool DUVCSubstrate::isRootOutOfTime(BUXCGuid* root) {
    if (!iPrivate || !root) return false;
    std::lock_guard<std::mutex> guard(iPrivate->mRootLock);
    return notedKey(iPrivate->mOutOfTime, DUVFGuidKey(root));
}
