/*
 * Answers whether a statement repeats an already cached fact, by going from its hash to a chain of
 * records and along that chain to the matching one. Both caching paths call find first and hand
 * its `last` result to appendRecord, which keeps a fact from getting two records. The chain hangs
 * together through iNext alone, with the table holding just its head, so clean and expire_at must
 * re-home the successors whenever a head goes. Each init that fails releases the object and
 * returns null, so callers carry on with the returned pointer only.
 */
#include "reasoning/terms/statement_cache.h"

#include <cmath>

#include "bux/toolbox.h"

BUX_IMPLEMENT_CLASS(DUVCStatementCacheRecord);
BUX_IMPLEMENT_CLASS(DUVCStatementCache, &BUXPEncodable);

// --- records ---

DUVCStatementCacheRecord* DUVCStatementCacheRecord::initWithStatement(DUVCStatement* statement) {
    if (!statement || !super::init()) {
        release();
        return nullptr;
    }
    iStatement.reset(statement);
    return this;
}

DUVCStatementCacheRecord* DUVCStatementCacheRecord::initWithStatement_andLifetime(DUVCStatement* statement,
                                                                                double lifetime) {
    // The failed init has already released this object, so a second release here would be one too
    // many.
    if (!initWithStatement(statement)) return nullptr;
    iTimeStamp = BUXFNowInS();
    iLifetime = lifetime;
    return this;
}

DUVCStatementCacheRecord* DUVCStatementCacheRecord::recordWithStatement(DUVCStatement* statement) {
    DUVCStatementCacheRecord* record = alloc();
    return record ? BUXFAutorelease(record->initWithStatement(statement)) : nullptr;
}

DUVCStatementCacheRecord* DUVCStatementCacheRecord::recordWithStatement_andLifetime(DUVCStatement* statement,
                                                                                  double lifetime) {
    DUVCStatementCacheRecord* record = alloc();
    return record ? BUXFAutorelease(record->initWithStatement_andLifetime(statement, lifetime)) : nullptr;
}

void DUVCStatementCacheRecord::replaceWithStatement(DUVCStatement* statement) {
    // The old lifetime may stay because the zero stamp alone makes hasExpiredAt answer false.
    iStatement.reset(statement);
    iTimeStamp = 0.0;
}

void DUVCStatementCacheRecord::replaceWithStatement_andLifetime(DUVCStatement* statement, double lifetime) {
    iStatement.reset(statement);
    iLifetime = lifetime;
    iTimeStamp = BUXFNowInS();
}

bool DUVCStatementCacheRecord::hasExpiredAt(double now) const {
    // Expiry is strict: stamped at 100 with a lifetime of 5, a record is still live at 105 and
    // expired at 105.5. A stamp of 0 means the record never expires, whatever its lifetime.
    return iTimeStamp != 0.0 && iLifetime > 0.0 && now - iTimeStamp > iLifetime;
}

// Reads a mark that is only as fresh as the last sweep. clean sets it on each record it leaves in
// a chain before this function is asked, so a mark from an earlier sweep does no harm.
bool DUVFStatementCacheDiscard(BUXBObject* record, void*) {
    return static_cast<DUVCStatementCacheRecord*>(record)->isDiscarded();
}

// --- cache ---

DUVCStatementCache* DUVCStatementCache::initWithLabel_andCapacity(BUXCString* label, uint64_t capacity) {
    if (!label || !super::init()) {
        release();
        return nullptr;
    }
    BUXCObjectTable* table = BUXCObjectTable::alloc();
    if (table) table = table->initWithCapacity(capacity);
    // One test covers both a failed alloc and a failed init. The other methods use iTable without
    // checking it, so a cache without a table must not get out of here.
    if (!table) {
        release();
        return nullptr;
    }
    iLabel.reset(label);
    iTable = BUXTRef<BUXCObjectTable>::adopt(table);
    return this;
}

DUVCStatementCache* DUVCStatementCache::cacheWithLabel_andCapacity(BUXCString* label, uint64_t capacity) {
    DUVCStatementCache* cache = alloc();
    return cache ? BUXFAutorelease(cache->initWithLabel_andCapacity(label, capacity)) : nullptr;
}

// The hash only picks the chain; isSameFactAs decides. After a miss `last` is the tail, or null
// when the hash has no entry yet; after a hit it is the record before the match, and is not a
// place to append.
DUVCStatementCacheRecord* DUVCStatementCache::find(DUVCStatement* statement, DUVCStatementCacheRecord** last) {
    auto* record = static_cast<DUVCStatementCacheRecord*>(iTable->fetchForKey(statement->hashCode()));
    if (last) *last = nullptr;
    for (; record; record = record->iNext.get()) {
        if (record->iStatement->isSameFactAs(statement)) return record;
        if (last) *last = record;
    }
    return nullptr;
}

bool DUVCStatementCache::cacheRecord(DUVCStatement* statement, bool expires, double lifetime) {
    if (!statement) return false;
    DUVCStatementCacheRecord* last = nullptr;
    if (DUVCStatementCacheRecord* record = find(statement, &last)) {
        if (expires) {
            record->replaceWithStatement_andLifetime(statement, lifetime);
        } else {
            record->replaceWithStatement(statement);
        }
        return true;
    }
    return appendRecord(statement, last, expires, lifetime);
}

// Expects a find that has just missed. `last` must be the tail, since assigning its iNext would
// otherwise drop the records behind it.
bool DUVCStatementCache::appendRecord(DUVCStatement* statement, DUVCStatementCacheRecord* last, bool expires,
                                      double lifetime) {
    DUVCStatementCacheRecord* fresh = DUVCStatementCacheRecord::alloc();
    if (fresh) {
        fresh = expires ? fresh->initWithStatement_andLifetime(statement, lifetime) : fresh->initWithStatement(statement);
    }
    if (!fresh) return false;
    // Takes over the reference from alloc, so the record is freed again if the table refuses it.
    BUXTRef<DUVCStatementCacheRecord> record = BUXTRef<DUVCStatementCacheRecord>::adopt(fresh);
    if (last) {
        last->iNext = record;
        return true;
    }
    // Only the first record of a hash goes into the table. Storing a later one under the same key
    // would displace the head and the chain it owns.
    return iTable->store_forKey(record, statement->hashCode()) == kBUXStatusOK;
}

bool DUVCStatementCache::cache(DUVCStatement* statement) { return cacheRecord(statement, false, 0.0); }

bool DUVCStatementCache::cache_withLifetime(DUVCStatement* statement, double lifetime) {
    return cacheRecord(statement, true, lifetime);
}

bool DUVCStatementCache::check_withMargin(DUVCStatement* statement, double margin) {
    if (!statement) return false;
    DUVCStatementCacheRecord* record = find(statement, nullptr);
    if (!record) return false;
    float difference = std::fabs(record->iStatement->value() - statement->value());
    // With cached value 0.5 and new value 0.75 the difference is 0.25: a margin of 0.3 matches, a
    // margin of 0.25 does not. A margin of 0 never matches, not even for equal values.
    return margin > static_cast<double>(difference);
}

bool DUVCStatementCache::checkOrCache_withMargin(DUVCStatement* statement, double margin) {
    if (!statement) return false;
    DUVCStatementCacheRecord* last = nullptr;
    if (DUVCStatementCacheRecord* record = find(statement, &last)) {
        float difference = std::fabs(record->iStatement->value() - statement->value());
        // A hit leaves the record untouched, so its older value remains the reference. Small
        // drifts therefore add up against that value until one reaches the margin and replaces it.
        if (margin > static_cast<double>(difference)) return true;
        record->replaceWithStatement(statement);
        return false;
    }
    appendRecord(statement, last, false, 0.0);
    return false;
}

// Sweeps in two phases: chains are repaired first, then marked heads leave the table together, so
// indexes do not shift during the loop. For a chain of A expired, B expired and C live, A is
// marked, B is unlinked, C is visited and left unmarked, and C is then stored under A's key. An
// expired head without a successor keeps its mark and goes in the last step.
void DUVCStatementCache::clean() {
    uint64_t count = iTable->count();
    if (!count) return;
    double now = BUXFNowInS();
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t key = 0;
        auto* head = static_cast<DUVCStatementCacheRecord*>(iTable->fetchAtIndex_key(i, &key));
        // Unlink the expired records behind the head of the chain.
        for (DUVCStatementCacheRecord* record = head; record; record = record->iNext.get()) {
            record->iDiscard = record->hasExpiredAt(now);
            // A loop rather than a single test, because several expired records may follow one
            // another.
            while (record->iNext && record->iNext->hasExpiredAt(now)) {
                // The local reference keeps the unlinked record alive until its own successor has
                // been moved out of it.
                BUXTRef<DUVCStatementCacheRecord> gone = std::move(record->iNext);
                record->iNext = std::move(gone->iNext);
            }
        }
        // An expired head with a live successor hands its place in the table over.
        if (head && head->iDiscard && head->iNext) {
            // The head owns its successor, so this reference must exist before the table lets go
            // of the head.
            BUXTRef<DUVCStatementCacheRecord> next = head->iNext;
            iTable->store_forKey(next, key);
        }
    }
    iTable->removeEachMatchWithFunction_andContext(DUVFStatementCacheDiscard, nullptr);
}

bool DUVCStatementCache::expire_at(DUVCStatement* statement, double now) {
    if (!statement) return false;
    const uint64_t key = statement->hashCode();
    auto* head = static_cast<DUVCStatementCacheRecord*>(iTable->fetchForKey(key));
    DUVCStatementCacheRecord* previous = nullptr;
    // A fact has at most one record, so the first match settles the answer.
    for (DUVCStatementCacheRecord* record = head; record; previous = record, record = record->iNext.get()) {
        if (!record->iStatement->isSameFactAs(statement)) continue;
        // Covers a record cached again since the caller noted its due time: stamped at 100 with
        // lifetime 5 and restarted at 103, it is only 2.5 seconds old at 105.5 and stays.
        if (!record->hasExpiredAt(now)) return false;
        if (previous) {
            BUXTRef<DUVCStatementCacheRecord> gone = std::move(previous->iNext);
            previous->iNext = std::move(gone->iNext);
        } else if (record->iNext) {
            // The next record of the chain takes the head's place in the table.
            BUXTRef<DUVCStatementCacheRecord> next = record->iNext;
            iTable->store_forKey(next, key);
        } else {
            iTable->removeForKey(key);
        }
        return true;
    }
    return false;
}

void DUVCStatementCache::clear() { iTable->clear(); }

// Walks the chains because the table counts hashes, not facts: two entries, one of them with a
// chain of three, give 4.
uint64_t DUVCStatementCache::count() {
    uint64_t facts = 0;
    uint64_t entries = iTable->count();
    for (uint64_t i = 0; i < entries; ++i) {
        for (auto* record = static_cast<DUVCStatementCacheRecord*>(iTable->fetchAtIndex(i)); record;
             record = record->iNext.get())
            ++facts;
    }
    return facts;
}

bool DUVCStatementCache::encodeWithCoder(BUXBEncoder*) { return false; }

DUVCStatementCache* DUVCStatementCache::initWithCoder(BUXBDecoder*) {
    // Gives up the allocated object, as the other inits do when they fail.
    release();
    return nullptr;
}
