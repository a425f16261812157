// The storage shared by the object map and the keyring: key objects identified by their 32-bit
// hash code and, among keys with the same hash code, by `compareTo` giving 0 (the stored key
// receiving, the probe as argument).
//
// One block holds the entries, in insertion order (so a position is an index into them), and an
// open-addressing index over them: linear probing on the mixed hash code, backward-shift
// deletion, never more than half full. An entry holds its key and value (both retained), the
// key's hash code and the stamp of its "bucket": keys sharing a hash code share the stamp taken
// when that hash code came into use, so that clear and teardown can tell the change callback of
// the values bucket by bucket, in the order the buckets came into use, as the map's contract asks.
//
// The capacity counter starts at the initial capacity, grows by one with every entry added, is
// raised by a growing `resize` and never lowered. The block has room for at least the capacity
// given at creation or by `resize`, and for the most entries held at once: a map used within
// its capacity allocates nothing. No lock.
#pragma once

#include <cstdint>

#include "bux/container.h"
#include "bux/object.h"

class BUXTOrderedTable {
public:
    struct Entry {
        BUXBObject* mKey;    // retained; never nothing
        BUXBObject* mValue;  // retained; may be nothing (always nothing in a keyring)
        uint32_t mHash;      // the key's hash code
        uint32_t mStamp;     // when the key's hash code came into use
    };
    static constexpr uint64_t kNone = UINT64_MAX;

    BUXTOrderedTable() = default;
    ~BUXTOrderedTable();
    BUXTOrderedTable(const BUXTOrderedTable&) = delete;
    BUXTOrderedTable& operator=(const BUXTOrderedTable&) = delete;

    void setCallback(BUXTChangeCallback callback, void* context) {
        iCallback = callback;
        iContext = context;
    }

    uint64_t count() const { return iCount; }
    uint64_t capacity() const { return iCapacity; }
    void setCapacity(uint64_t capacity) { iCapacity = capacity; }
    const Entry* entryAt(uint64_t position) const { return position < iCount ? &iEntries[position] : nullptr; }

    // Makes room for `room` entries in all (not below the count); false when memory runs out,
    // the table then being as it was.
    bool reserve(uint64_t room);

    // A new table's start: room for `capacity` entries and the counter at it; false when memory
    // runs out.
    bool prepare(uint64_t capacity) {
        if (!reserve(capacity)) return false;
        iCapacity = capacity;
        return true;
    }

    // The position of the key equal to the probe, or kNone.
    uint64_t find(BUXBObject* key) const {
        if (!key || iCount == 0) return kNone;
        uint32_t hash = key->hashCode();
        for (uint32_t i = homeOf(hash);; i = (i + 1) & iMask) {
            const Slot& slot = iSlots[i];
            if (!slot.mPlace) return kNone;
            if (slot.mHash == hash && iEntries[slot.mPlace - 1].mKey->compareTo(key) == 0) return slot.mPlace - 1;
        }
    }

    // Adds the key with its value or, for a present key, replaces the value in place without
    // telling the change callback. 0, 2 when there is no room to be had, 24 for a null key.
    uint32_t store(BUXBObject* key, BUXBObject* value);

    // Removes the entry at a position (below the count). The callback hears of the value (kind 1)
    // while the entry is still in place; the entry then leaves the index and the order before
    // its key and value are released, so that what their release runs finds the table whole.
    void removeAt(uint64_t position);
    // The same by position: 0, 15 when the position is not below the count.
    uint32_t removeAtIndex(uint64_t position);
    // Removes the entry of the key equal to the probe: 0, 5 when there is none.
    uint32_t removeKey(BUXBObject* key);

    // The position of the first entry whose value is that very object, or kNone.
    uint64_t positionOfValue(BUXBObject* value) const;

    // Removes each entry whose value the function accepts, in entry order; true when one went.
    bool removeMatches(BUXTMatchFunction function, void* context);

    // Removes every entry. The callback hears of every value first (kind 1), bucket by bucket in
    // the order the buckets came into use and in entry order within a bucket; then the whole
    // order is taken out before any key or value is released, so that what their release runs
    // finds an empty table, and what it stores stays after the clear.
    void clear();

    // The counter rules of `resize`: growing makes room up to n and sets the capacity (2 when
    // memory runs out, nothing changed); shrinking gives back spare room, the counter staying.
    uint32_t resize(uint64_t n);

    // The coder form of the entries, keys only or each key followed by its value, closed by the
    // count written and the capacity. An entry with a part missing or not encodable is passed
    // over; false when the coder fails.
    bool encode(BUXBEncoder* coder, bool values) const;
    // Reads that form into a table just made, restoring the capacity counter (within the spare
    // limit, from the entries held); false on a short, null or unstorable entry.
    bool decode(BUXBDecoder* coder, bool values);

    // Teardown: clears until nothing is left (entries stored while keys and values are released
    // are cleared in turn) and frees the block.
    void destroy();

private:
    struct Slot {
        uint32_t mHash;
        uint32_t mPlace;  // position + 1; 0: empty
    };

    uint32_t homeOf(uint32_t hash) const { return uint32_t((hash * 0x9E3779B1u) >> iShift) & iMask; }
    void place(uint32_t hash, uint32_t position);
    void unindex(uint32_t hash, uint32_t position);
    void forgetIndex();
    void rebuildIndex();
    uint32_t newStamp();
    uint64_t* sortedByStamp();
    void tellCleared();
    static size_t blockBytes(uint64_t room, uint32_t slots);

    void* iBlock = nullptr;  // the entries, then the index slots
    Entry* iEntries = nullptr;
    Slot* iSlots = nullptr;
    uint32_t iMask = 0;      // slots - 1
    uint32_t iShift = 32;    // 32 - log2(slots)
    uint64_t iRoom = 0;
    uint64_t iCount = 0;
    uint64_t iCapacity = 0;
    uint32_t iStamp = 0;     // the last stamp given
    BUXTChangeCallback iCallback = nullptr;
    void* iContext = nullptr;
};
