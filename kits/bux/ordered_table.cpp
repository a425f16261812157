#include "bux/ordered_table.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "bux/coder.h"
#include "bux/keyed_coding.h"
#include "bux/object_memory.h"
#include "bux/status.h"

namespace {

// Positions are 32-bit in the index.
constexpr uint64_t kMaxRoom = uint64_t(1) << 30;
constexpr uint32_t kMinSlots = 4;

uint32_t slotsFor(uint64_t room) {
    uint32_t slots = kMinSlots;
    while (uint64_t(slots) < 2 * room) slots *= 2;
    return slots;
}

uint32_t log2Of(uint32_t powerOfTwo) {
    uint32_t bits = 0;
    while ((uint32_t(1) << bits) < powerOfTwo) ++bits;
    return bits;
}

}  // namespace

BUXTOrderedTable::~BUXTOrderedTable() {
    // Entries left here (a teardown that did not run) are not released: the owner's dealloc
    // calls destroy first.
    if (iBlock) BUXFSmallBlockFree(iBlock, blockBytes(iRoom, iMask + 1));
}

size_t BUXTOrderedTable::blockBytes(uint64_t room, uint32_t slots) {
    return size_t(room) * sizeof(Entry) + size_t(slots) * sizeof(Slot);
}

bool BUXTOrderedTable::reserve(uint64_t room) {
    if (room < iCount) room = iCount;
    if (room == iRoom) return true;
    if (room > kMaxRoom) return false;
    void* block = nullptr;
    uint32_t slots = 0;
    if (room > 0) {
        slots = slotsFor(room);
        // The block's size must fit a size_t (32-bit processors).
        if (room * sizeof(Entry) + uint64_t(slots) * sizeof(Slot) > SIZE_MAX / 2) return false;
        block = BUXFSmallBlockAlloc(blockBytes(room, slots));
        if (!block) return false;
        if (iCount) std::memcpy(block, iEntries, size_t(iCount) * sizeof(Entry));
    }
    if (iBlock) BUXFSmallBlockFree(iBlock, blockBytes(iRoom, iMask + 1));
    iBlock = block;
    iRoom = room;
    iEntries = static_cast<Entry*>(block);
    iSlots = block ? reinterpret_cast<Slot*>(static_cast<char*>(block) + size_t(room) * sizeof(Entry)) : nullptr;
    iMask = slots ? slots - 1 : 0;
    iShift = slots ? 32 - log2Of(slots) : 32;
    rebuildIndex();
    return true;
}

void BUXTOrderedTable::forgetIndex() {
    if (iSlots) std::memset(static_cast<void*>(iSlots), 0, (size_t(iMask) + 1) * sizeof(Slot));
}

void BUXTOrderedTable::rebuildIndex() {
    forgetIndex();
    for (uint64_t p = 0; p < iCount; ++p) place(iEntries[p].mHash, uint32_t(p));
}

void BUXTOrderedTable::place(uint32_t hash, uint32_t position) {
    uint32_t i = homeOf(hash);
    while (iSlots[i].mPlace) i = (i + 1) & iMask;
    iSlots[i] = Slot{hash, position + 1};
}

void BUXTOrderedTable::unindex(uint32_t hash, uint32_t position) {
    uint32_t hole = homeOf(hash);
    while (iSlots[hole].mPlace != position + 1) hole = (hole + 1) & iMask;
    for (uint32_t i = (hole + 1) & iMask; iSlots[i].mPlace; i = (i + 1) & iMask) {
        uint32_t home = homeOf(iSlots[i].mHash);
        // The slot may move into the hole when its home does not lie in (hole, i].
        if (((i - home) & iMask) >= ((i - hole) & iMask)) {
            iSlots[hole] = iSlots[i];
            hole = i;
        }
    }
    iSlots[hole].mPlace = 0;
}

// Stamps order buckets only among the entries present: when they run out they are given again
// from 1 in the same order.
uint32_t BUXTOrderedTable::newStamp() {
    if (iCount == 0) iStamp = 0;
    if (iStamp == UINT32_MAX) {
        uint64_t* sorted = sortedByStamp();
        uint32_t rank = 0;
        uint32_t last = 0;
        for (uint64_t k = 0; k < iCount; ++k) {
            uint32_t stamp = uint32_t(sorted[k] >> 32);
            if (k == 0 || stamp != last) ++rank;
            last = stamp;
            iEntries[uint32_t(sorted[k])].mStamp = rank;
        }
        iStamp = rank;
        rebuildIndex();
    }
    return ++iStamp;
}

// Every entry's (stamp, position) in increasing order, written over the index (which has room
// for twice the entries); the index must be rebuilt or forgotten afterwards.
uint64_t* BUXTOrderedTable::sortedByStamp() {
    uint64_t* keys = reinterpret_cast<uint64_t*>(iSlots);
    for (uint64_t p = 0; p < iCount; ++p) keys[p] = (uint64_t(iEntries[p].mStamp) << 32) | p;
    std::sort(keys, keys + iCount);
    return keys;
}

uint32_t BUXTOrderedTable::store(BUXBObject* key, BUXBObject* value) {
    if (!key) return kBUXStatusMissingArgument;
    uint32_t hash = key->hashCode();
    uint32_t stamp = 0;
    if (iCount) {
        for (uint32_t i = homeOf(hash); iSlots[i].mPlace; i = (i + 1) & iMask) {
            if (iSlots[i].mHash != hash) continue;
            Entry& entry = iEntries[iSlots[i].mPlace - 1];
            if (entry.mKey->compareTo(key) == 0) {
                BUXBObject* old = entry.mValue;
                if (old != value) {
                    if (value) value->retain();
                    entry.mValue = value;
                    if (old) old->release();
                }
                return kBUXStatusOK;
            }
            stamp = entry.mStamp;  // the bucket of this hash code is in use
        }
    }
    if (iCount == iRoom && !reserve(iRoom < 2 ? 2 : iRoom * 2) && !reserve(iRoom + 1)) return kBUXStatusNoMemory;
    if (!stamp) stamp = newStamp();
    key->retain();
    if (value) value->retain();
    iEntries[iCount] = Entry{key, value, hash, stamp};
    place(hash, uint32_t(iCount));
    ++iCount;
    ++iCapacity;
    if (iCallback) iCallback(kBUXChangeStored, value, iContext);
    return kBUXStatusOK;
}

void BUXTOrderedTable::removeAt(uint64_t position) {
    if (iCallback) iCallback(kBUXChangeReleasing, iEntries[position].mValue, iContext);
    Entry gone = iEntries[position];
    unindex(gone.mHash, uint32_t(position));
    uint64_t after = iCount - position - 1;
    if (after) {
        std::memmove(static_cast<void*>(iEntries + position), iEntries + position + 1, size_t(after) * sizeof(Entry));
        // The entries behind it moved down by one. A few (a removal near the end, as a teardown
        // in reverse order makes them) are found through their own hash codes; many are cheaper
        // in one sweep over the index, which is at least twice as long as the entries.
        uint32_t moved = uint32_t(position) + 1;
        if (after * 4 < uint64_t(iMask) + 1) {
            for (uint64_t p = position; p < position + after; ++p) {
                uint32_t old = uint32_t(p) + 2;  // the place the entry had before it moved
                uint32_t i = homeOf(iEntries[p].mHash);
                while (iSlots[i].mPlace != old) i = (i + 1) & iMask;
                iSlots[i].mPlace = old - 1;
            }
        } else {
            for (uint32_t i = 0; i <= iMask; ++i)
                if (iSlots[i].mPlace > moved) --iSlots[i].mPlace;
        }
    }
    --iCount;
    gone.mKey->release();
    if (gone.mValue) gone.mValue->release();
}

uint32_t BUXTOrderedTable::removeAtIndex(uint64_t position) {
    if (position >= iCount) return kBUXStatusOutOfRange;
    removeAt(position);
    return kBUXStatusOK;
}

uint32_t BUXTOrderedTable::removeKey(BUXBObject* key) {
    uint64_t position = find(key);
    if (position == kNone) return kBUXStatusNotFound;
    removeAt(position);
    return kBUXStatusOK;
}

uint64_t BUXTOrderedTable::positionOfValue(BUXBObject* value) const {
    for (uint64_t p = 0; p < iCount; ++p)
        if (iEntries[p].mValue == value) return p;
    return kNone;
}

bool BUXTOrderedTable::removeMatches(BUXTMatchFunction function, void* context) {
    if (!function) return false;
    bool removed = false;
    for (uint64_t p = 0; p < iCount;) {
        if (!function(iEntries[p].mValue, context)) {
            ++p;
            continue;
        }
        removeAt(p);
        removed = true;
    }
    return removed;
}

void BUXTOrderedTable::tellCleared() {
    uint64_t* sorted = sortedByStamp();
    for (uint64_t k = 0; k < iCount; ++k) iCallback(kBUXChangeReleasing, iEntries[uint32_t(sorted[k])].mValue, iContext);
}

void BUXTOrderedTable::clear() {
    if (iCount == 0) return;
    if (iCallback) tellCleared();
    forgetIndex();
    // The whole order leaves the table before anything is released.
    void* block = iBlock;
    Entry* entries = iEntries;
    uint64_t count = iCount;
    uint64_t room = iRoom;
    uint32_t slots = iMask + 1;
    iBlock = nullptr;
    iEntries = nullptr;
    iSlots = nullptr;
    iMask = 0;
    iShift = 32;
    iRoom = 0;
    iCount = 0;
    for (uint64_t p = 0; p < count; ++p) {
        entries[p].mKey->release();
        if (entries[p].mValue) entries[p].mValue->release();
    }
    if (!iBlock) {
        // Nothing was stored meanwhile: the block keeps its room for the next entries.
        iBlock = block;
        iEntries = entries;
        iSlots = reinterpret_cast<Slot*>(static_cast<char*>(block) + size_t(room) * sizeof(Entry));
        iMask = slots - 1;
        iShift = 32 - log2Of(slots);
        iRoom = room;
    } else {
        BUXFSmallBlockFree(block, blockBytes(room, slots));
    }
}

uint32_t BUXTOrderedTable::resize(uint64_t n) {
    if (n > iCapacity) {
        if (n > iRoom && !reserve(n)) return kBUXStatusNoMemory;
        iCapacity = n;
        return kBUXStatusOK;
    }
    uint64_t spare = iRoom - iCount;
    uint64_t drop = iCapacity - n;
    if (drop > spare) drop = spare;
    if (drop) reserve(iRoom - drop);  // keeping the room it has when memory runs out
    return kBUXStatusOK;
}

bool BUXTOrderedTable::encode(BUXBEncoder* coder, bool values) const {
    auto encodable = [](BUXBObject* part) { return part && part->conformsToProtocol(&BUXPEncodable); };
    uint32_t written = 0;
    for (uint64_t i = 0; i < iCount; ++i) {
        const Entry& entry = iEntries[i];
        if (!encodable(entry.mKey) || (values && !encodable(entry.mValue))) continue;
        if (!coder->encodeObject(entry.mKey) || (values && !coder->encodeObject(entry.mValue))) return false;
        ++written;
    }
    return BUXFKeyedEncodeCountAndCapacity(coder, written, iCapacity);
}

bool BUXTOrderedTable::decode(BUXBDecoder* coder, bool values) {
    BUXTKeyedDecodedSize size;
    bool ok = BUXFKeyedDecodeCountAndCapacity(coder, &size) && reserve(size.mAhead);
    // The counter restores the stream's capacity; room beyond what was made ahead is made as the
    // entries arrive.
    iCapacity = size.mCapacity;
    for (uint32_t i = 0; ok && i < size.mCount; ++i) {
        BUXBObject* key = nullptr;
        BUXBObject* value = nullptr;
        ok = coder->decodeObject(&key) && key && (!values || (coder->decodeObject(&value) && value)) &&
             store(key, value) == kBUXStatusOK;
    }
    // Equal keys hold one place: the spare limit counts from the entries held (what the table
    // writes back then reads back the same).
    if (ok) iCapacity = BUXFContainerDecodedCapacity(iCount, iCapacity);
    return ok;
}

void BUXTOrderedTable::destroy() {
    while (iCount > 0) clear();
    if (iBlock) BUXFSmallBlockFree(iBlock, blockBytes(iRoom, iMask + 1));
    iBlock = nullptr;
    iEntries = nullptr;
    iSlots = nullptr;
    iMask = 0;
    iShift = 32;
    iRoom = 0;
}
