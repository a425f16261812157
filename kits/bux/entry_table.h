// The storage shared by the object table (64-bit keys) and the object index (code keys): an
// insertion-ordered map from fixed-size keys to retained objects.
//
// Entry records are found through an open-addressing index over the key's bytes (linear probing,
// backward-shift deletion; each slot keeps the key's hash beside the record, so a probe rarely
// touches a record that does not match) and are also linked in insertion order, so that the
// table can be walked, addressed by position and rotated.
// Removed records wait on a free list. A positional cursor remembers the entry last reached by
// position so that walking positions upward or downward costs one step per access.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bux/container.h"
#include "bux/object.h"

template <class Key>
struct BUXTTableEntry {
    Key mKey;
    BUXBObject* mValue;  // retained; null while the record is free
    BUXTTableEntry* mPrevious;
    BUXTTableEntry* mNext;
};

// The index of an entry table: records by the bytes of their key. Adding a key that cannot get
// room fails (false) and leaves the index as it was.
template <class Entry, class Key>
class BUXTKeyIndex {
public:
    BUXTKeyIndex() = default;
    ~BUXTKeyIndex() { std::free(iSlots); }
    BUXTKeyIndex(const BUXTKeyIndex&) = delete;
    BUXTKeyIndex& operator=(const BUXTKeyIndex&) = delete;

    bool isEmpty() const { return iCount == 0; }

    Entry* find(const Key& key) const {
        if (iCount == 0) return nullptr;
        uint32_t hash = hashOf(key);
        for (uint32_t i = hash & iMask;; i = (i + 1) & iMask) {
            const Slot& s = iSlots[i];
            if (!s.mEntry) return nullptr;
            if (s.mHash == hash && std::memcmp(&s.mEntry->mKey, &key, sizeof(Key)) == 0) return s.mEntry;
        }
    }

    // Adds a record under the key it holds (not present yet).
    bool add(Entry* entry) {
        if (2 * (uint64_t(iCount) + 1) > uint64_t(iMask) + 1 && !grow()) return false;
        place(entry, hashOf(entry->mKey));
        ++iCount;
        return true;
    }

    void remove(const Entry* entry) {
        uint32_t hash = hashOf(entry->mKey);
        uint32_t hole = hash & iMask;
        while (iSlots[hole].mEntry != entry) hole = (hole + 1) & iMask;
        for (uint32_t i = (hole + 1) & iMask; iSlots[i].mEntry; i = (i + 1) & iMask) {
            uint32_t home = iSlots[i].mHash & iMask;
            // The slot may move into the hole when its home does not lie in (hole, i].
            if (((i - home) & iMask) >= ((i - hole) & iMask)) {
                iSlots[hole] = iSlots[i];
                hole = i;
            }
        }
        iSlots[hole].mEntry = nullptr;
        --iCount;
    }

    // Forgets every record (the records themselves are left alone) but keeps the slots, so that
    // a table cleared and filled again does not grow its index from the start each time (its
    // records stay on the free list likewise).
    void forgetAll() {
        if (iSlots) std::memset(static_cast<void*>(iSlots), 0, (size_t(iMask) + 1) * sizeof(Slot));
        iCount = 0;
    }

    // Forgets every record (the records themselves are left alone) and frees the slots.
    void clear() {
        std::free(iSlots);
        iSlots = nullptr;
        iMask = 0;
        iCount = 0;
    }

private:
    struct Slot {
        uint32_t mHash;
        Entry* mEntry;  // nothing: empty
    };

    // The key's bytes, mixed so that keys differing in any bit spread over the whole index.
    static uint32_t hashOf(const Key& key) {
        uint64_t h = 0x9E3779B97F4A7C15ull;
        unsigned char bytes[sizeof(Key)];
        std::memcpy(bytes, &key, sizeof(Key));
        for (size_t at = 0; at < sizeof(Key); at += 8) {
            uint64_t word = 0;
            std::memcpy(&word, bytes + at, sizeof(Key) - at < 8 ? sizeof(Key) - at : 8);
            h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
            h ^= h >> 31;
        }
        h *= 0x94D049BB133111EBull;
        return uint32_t(h >> 32);
    }

    void place(Entry* entry, uint32_t hash) {
        uint32_t i = hash & iMask;
        while (iSlots[i].mEntry) i = (i + 1) & iMask;
        iSlots[i] = Slot{hash, entry};
    }

    bool grow() {
        uint64_t size = iSlots ? (uint64_t(iMask) + 1) * 2 : 16;
        if (size > (uint64_t(1) << 31) || size > SIZE_MAX / sizeof(Slot)) return false;
        Slot* slots = static_cast<Slot*>(std::calloc(size_t(size), sizeof(Slot)));
        if (!slots) return false;
        Slot* old = iSlots;
        uint64_t oldSize = iSlots ? uint64_t(iMask) + 1 : 0;
        iSlots = slots;
        iMask = uint32_t(size - 1);
        for (uint64_t i = 0; i < oldSize; ++i) {
            if (old[i].mEntry) place(old[i].mEntry, old[i].mHash);
        }
        std::free(old);
        return true;
    }

    Slot* iSlots = nullptr;
    uint32_t iMask = 0;
    uint32_t iCount = 0;
};

template <class Key>
class BUXTEntryTable {
public:
    typedef BUXTTableEntry<Key> Entry;

    BUXTEntryTable() = default;
    ~BUXTEntryTable() { destroy(); }
    BUXTEntryTable(const BUXTEntryTable&) = delete;
    BUXTEntryTable& operator=(const BUXTEntryTable&) = delete;

    uint64_t count() const { return iUsed.mSize; }
    uint64_t capacity() const { return iUsed.mSize + iFree.mSize; }
    Entry* head() const { return iUsed.mHead; }

    void setCallback(BUXTChangeCallback callback, void* context) {
        iCallback = callback;
        iContext = context;
    }

    Entry* find(const Key& key) const { return iIndex.find(key); }

    // Stores or replaces (a null object changes nothing). On replacement the entry keeps its
    // position; `callbackOnReplace` says whether the change callback hears of it.
    uint32_t store(BUXBObject* value, const Key& key, bool callbackOnReplace) {
        if (!value) return kBUXStatusOK;
        Entry* entry = find(key);
        if (entry) {
            BUXBObject* old = entry->mValue;
            if (callbackOnReplace && iCallback) iCallback(kBUXChangeReleasing, old, iContext);
            value->retain();
            entry->mValue = value;
            if (callbackOnReplace && iCallback) iCallback(kBUXChangeStored, value, iContext);
            if (old) old->release();
            return kBUXStatusOK;
        }
        entry = iFree.mHead;
        bool fresh = entry == nullptr;
        if (entry) {
            iFree.unlink(entry);
        } else {
            entry = static_cast<Entry*>(std::calloc(1, sizeof(Entry)));
            if (!entry) return kBUXStatusNoMemory;
        }
        entry->mKey = key;
        if (!iIndex.add(entry)) {
            if (fresh) std::free(entry);
            else iFree.linkHead(entry);
            return kBUXStatusNoMemory;
        }
        entry->mValue = value->retain();
        if (iCallback) iCallback(kBUXChangeStored, value, iContext);
        iUsed.linkTail(entry);
        return kBUXStatusOK;
    }

    // The entry at a position, moving the cursor; nothing past the end.
    Entry* walkTo(uint64_t n) {
        uint64_t c = count();
        if (n >= c) return nullptr;
        if (n == 0) return setCursor(iUsed.mHead, 0);
        if (n == c - 1) return setCursor(iUsed.mTail, c - 1);
        if (!iCursor) setCursor(iUsed.mHead, 0);
        uint64_t p = iCursorIndex;
        Entry* entry;
        if (p > n) {
            entry = p - n < n ? stepBack(iCursor, p - n) : stepForward(iUsed.mHead, n);
        } else if (p == n) {
            entry = iCursor;
        } else {
            entry = n - p < (c - 1) - n ? stepForward(iCursor, n - p) : stepBack(iUsed.mTail, (c - 1) - n);
        }
        return setCursor(entry, n);
    }

    // The position of an entry, counted from the head.
    uint64_t positionOf(const Entry* entry) const {
        uint64_t position = 0;
        for (Entry* e = iUsed.mHead; e && e != entry; e = e->mNext) ++position;
        return position;
    }

    // The first entry, in order, whose value is that very object, and its position.
    Entry* findValue(const BUXBObject* value, uint64_t* position) const {
        uint64_t p = 0;
        for (Entry* e = iUsed.mHead; e; e = e->mNext, ++p) {
            if (e->mValue == value) {
                if (position) *position = p;
                return e;
            }
        }
        return nullptr;
    }

    uint32_t removeForKey(const Key& key) {
        Entry* entry = find(key);
        if (!entry) return kBUXStatusNotFound;
        removeEntry(entry, iCursor ? positionOf(entry) : 0);
        return kBUXStatusOK;
    }

    uint32_t removeAtIndex(uint64_t n) {
        Entry* entry = walkTo(n);
        if (!entry) return kBUXStatusNotFound;
        removeEntry(entry, n);
        return kBUXStatusOK;
    }

    uint32_t remove(BUXBObject* value) {
        if (!value) return kBUXStatusOK;
        uint64_t position = 0;
        Entry* entry = findValue(value, &position);
        if (!entry) return kBUXStatusNotFound;
        removeEntry(entry, position);
        return kBUXStatusOK;
    }

    // Removes the entries whose values the function accepts (only the first with `firstOnly`).
    bool removeMatches(BUXTMatchFunction function, void* context, bool firstOnly) {
        if (!function) return false;
        bool removed = false;
        for (Entry* entry = iUsed.mHead; entry;) {
            Entry* following = entry->mNext;
            if (function(entry->mValue, context)) {
                unlinkAndRecycle(entry);
                removed = true;
                if (firstOnly) break;
            }
            entry = following;
        }
        if (removed) {
            iCursor = nullptr;
            iCursorIndex = 0;
        }
        return removed;
    }

    BUXBObject* iterateUntilMatch(BUXTMatchFunction function, void* context) const {
        if (!function) return nullptr;
        for (Entry* entry = iUsed.mHead; entry; entry = entry->mNext) {
            if (function(entry->mValue, context)) return entry->mValue;
        }
        return nullptr;
    }

    void iterate(BUXTIterateFunction function, void* context) const {
        if (!function) return;
        for (Entry* entry = iUsed.mHead; entry; entry = entry->mNext) function(entry->mValue, context);
    }

    // Moves the head to the tail n times. Rotating by a multiple of the count changes nothing,
    // so only the remainder is walked.
    void rotateBy(uint64_t n) {
        uint64_t c = count();
        if (c == 0) return;
        for (n %= c; n > 0; --n) {
            Entry* entry = iUsed.mHead;
            iUsed.unlink(entry);
            iUsed.linkTail(entry);
        }
        setCursor(iUsed.mHead, 0);
    }

    void clear() {
        iIndex.forgetAll();
        while (Entry* entry = iUsed.mHead) {
            iUsed.unlink(entry);
            if (iCallback) iCallback(kBUXChangeReleasing, entry->mValue, iContext);
            BUXBObject* value = entry->mValue;
            entry->mValue = nullptr;
            iFree.linkHead(entry);
            if (value) value->release();
        }
        iCursor = nullptr;
        iCursorIndex = 0;
    }

    // Allocates up to n free records; returns how many were made.
    uint64_t fill(uint64_t n) {
        uint64_t made = 0;
        for (; made < n; ++made) {
            Entry* entry = static_cast<Entry*>(std::calloc(1, sizeof(Entry)));
            if (!entry) break;
            iFree.linkTail(entry);
        }
        return made;
    }

    uint32_t resize(uint64_t n) {
        uint64_t t = capacity();
        uint64_t m = n > count() ? n : count();
        if (t < m) {
            fill(m - t);
            return capacity() == m ? kBUXStatusOK : kBUXStatusNoMemory;
        }
        for (uint64_t surplus = t - m; surplus > 0 && iFree.mHead; --surplus) {
            Entry* entry = iFree.mHead;
            iFree.unlink(entry);
            std::free(entry);
        }
        return kBUXStatusOK;
    }

    // Teardown: every value hears kind 1 and is released, every record freed.
    void destroy() {
        iIndex.clear();
        while (Entry* entry = iUsed.mHead) {
            iUsed.unlink(entry);
            if (iCallback) iCallback(kBUXChangeReleasing, entry->mValue, iContext);
            if (entry->mValue) entry->mValue->release();
            std::free(entry);
        }
        while (Entry* entry = iFree.mHead) {
            iFree.unlink(entry);
            std::free(entry);
        }
        iCursor = nullptr;
        iCursorIndex = 0;
    }

private:
    struct Chain {
        Entry* mHead = nullptr;
        Entry* mTail = nullptr;
        uint64_t mSize = 0;

        void linkTail(Entry* e) {
            e->mNext = nullptr;
            e->mPrevious = mTail;
            if (mTail) mTail->mNext = e; else mHead = e;
            mTail = e;
            ++mSize;
        }
        void linkHead(Entry* e) {
            e->mPrevious = nullptr;
            e->mNext = mHead;
            if (mHead) mHead->mPrevious = e; else mTail = e;
            mHead = e;
            ++mSize;
        }
        void unlink(Entry* e) {
            if (e->mPrevious) e->mPrevious->mNext = e->mNext; else mHead = e->mNext;
            if (e->mNext) e->mNext->mPrevious = e->mPrevious; else mTail = e->mPrevious;
            e->mPrevious = e->mNext = nullptr;
            --mSize;
        }
    };

    Entry* setCursor(Entry* entry, uint64_t index) {
        iCursor = entry;
        iCursorIndex = index;
        return entry;
    }
    static Entry* stepForward(Entry* from, uint64_t steps) {
        for (; from && steps > 0; --steps) from = from->mNext;
        return from;
    }
    static Entry* stepBack(Entry* from, uint64_t steps) {
        for (; from && steps > 0; --steps) from = from->mPrevious;
        return from;
    }

    // Removal with cursor upkeep; `position` is the entry's position (needed only while the
    // cursor is set).
    void removeEntry(Entry* entry, uint64_t position) {
        if (iCursor) {
            if (entry == iCursor) {
                if (entry->mNext) {
                    iCursor = entry->mNext;
                } else if (entry->mPrevious) {
                    iCursor = entry->mPrevious;
                    --iCursorIndex;
                } else {
                    iCursor = nullptr;
                    iCursorIndex = 0;
                }
            } else if (position < iCursorIndex) {
                --iCursorIndex;
            }
        }
        unlinkAndRecycle(entry);
    }

    void unlinkAndRecycle(Entry* entry) {
        iIndex.remove(entry);
        iUsed.unlink(entry);
        if (iCallback) iCallback(kBUXChangeReleasing, entry->mValue, iContext);
        BUXBObject* value = entry->mValue;
        entry->mValue = nullptr;
        iFree.linkTail(entry);
        if (value) value->release();
    }

    BUXTKeyIndex<Entry, Key> iIndex;
    Chain iUsed;
    Chain iFree;
    Entry* iCursor = nullptr;
    uint64_t iCursorIndex = 0;
    BUXTChangeCallback iCallback = nullptr;
    void* iContext = nullptr;
};
