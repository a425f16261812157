// The statement cache: statements remembered by their hash so that a repeated conclusion is
// recognised, compared by truth value within a margin. A solver's query record keeps one so as not
// to send an answer twice; the console's questioner keeps one for the answers it printed, whose
// records expire after a lifetime and are swept by `clean`.
//
// The table is keyed by the statement's 32-bit hash, but a record answers only for the same fact
// (same label and terms, `DUVCStatement::isSameFactAs`): different facts whose hashes collide get
// records of their own, chained behind the first record of that hash. Entries keep the order in
// which their hashes were first cached.
//
// A cache belongs to the one worker that uses it and takes no lock.
#pragma once

#include <cstdint>

#include "bux/object_table.h"
#include "reasoning/terms/statement.h"

class DUVCStatementCacheRecord : public BUXBObject {
    BUX_CLASS(DUVCStatementCacheRecord, BUXBObject)

public:
    // No expiry: stamp 0, lifetime 0.
    static DUVCStatementCacheRecord* recordWithStatement(DUVCStatement* statement);
    DUVCStatementCacheRecord* initWithStatement(DUVCStatement* statement);
    // Stamped now, with the lifetime (only a lifetime above 0 ever expires).
    static DUVCStatementCacheRecord* recordWithStatement_andLifetime(DUVCStatement* statement, double lifetime);
    DUVCStatementCacheRecord* initWithStatement_andLifetime(DUVCStatement* statement, double lifetime);

    // Holds the new statement and clears the stamp: the record no longer expires (the lifetime
    // value stays).
    void replaceWithStatement(DUVCStatement* statement);
    // Holds the new statement with the lifetime, stamped now.
    void replaceWithStatement_andLifetime(DUVCStatement* statement, double lifetime);

    DUVCStatement* statement() const { return iStatement.get(); }
    double timeStamp() const { return iTimeStamp; }
    double lifetime() const { return iLifetime; }
    bool isDiscarded() const { return iDiscard; }
    // Whether the record has outlived its lifetime at `now` (seconds).
    bool hasExpiredAt(double now) const;

private:
    friend class DUVCStatementCache;

    BUXTRef<DUVCStatement> iStatement;
    double iTimeStamp = 0.0;
    double iLifetime = 0.0;
    bool iDiscard = false;
    // The next record whose statement has the same hash but is another fact.
    BUXTRef<DUVCStatementCacheRecord> iNext;
};

// A record's discard mark (the sweep's match function).
bool DUVFStatementCacheDiscard(BUXBObject* record, void* context);

class DUVCStatementCache : public BUXBObject {
    BUX_CLASS(DUVCStatementCache, BUXBObject)

public:
    // An empty cache whose table pools n nodes; nothing when the label is missing or the table
    // cannot be made.
    static DUVCStatementCache* cacheWithLabel_andCapacity(BUXCString* label, uint64_t capacity);
    DUVCStatementCache* initWithLabel_andCapacity(BUXCString* label, uint64_t capacity);

    BUXCString* label() const { return iLabel.get(); }
    // Caches without expiry; a record of the same fact takes the statement and stops expiring.
    // False when a record cannot be made or stored (the cache is then as it was).
    bool cache(DUVCStatement* statement);
    // Caches with a lifetime; a record of the same fact takes the statement and restarts.
    bool cache_withLifetime(DUVCStatement* statement, double lifetime);
    // Whether the same fact is cached with a truth value nearer than the margin (strictly: the
    // single-precision difference, widened, must be below it). An expired record still answers
    // until the next `clean`.
    bool check_withMargin(DUVCStatement* statement, double margin);
    // Both of the above with one lookup: true when the same fact is cached within the margin
    // (nothing changes), else the statement is cached without expiry and the answer is false
    // (also when the record cannot be made).
    bool checkOrCache_withMargin(DUVCStatement* statement, double margin);
    // Removes the records whose lifetime has run out, reading the clock once.
    void clean();
    // Removes the record of the same fact when its lifetime has run out at `now` (seconds), as
    // `clean` would; true when one went. A cache whose expiring records are each noted in a
    // due-time queue expires them one by one instead of sweeping the whole table.
    bool expire_at(DUVCStatement* statement, double now);
    void clear();
    // Number of cached facts.
    uint64_t count();

    // The cache is not persisted: encoding answers false and decoding gives nothing.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCStatementCache* initWithCoder(BUXBDecoder* coder) override;

private:
    // The record of the same fact, or nothing; `last` receives the last record of the hash's chain.
    DUVCStatementCacheRecord* find(DUVCStatement* statement, DUVCStatementCacheRecord** last);
    bool cacheRecord(DUVCStatement* statement, bool expires, double lifetime);
    // Stores a record of a fact not cached yet, behind `last` of its hash's chain or in the table.
    bool appendRecord(DUVCStatement* statement, DUVCStatementCacheRecord* last, bool expires, double lifetime);

    BUXTRef<BUXCString> iLabel;
    BUXTRef<BUXCObjectTable> iTable;
};
