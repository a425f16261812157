#include "bux/string_cache.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bux/hash.h"
#include "bux/list.h"
#include "bux/object_table.h"
#include "bux/string.h"

BUX_IMPLEMENT_CLASS(BUXCStringCache);

namespace {

bool hasChars(BUXBObject* object, void* chars) {
    return std::strcmp(static_cast<BUXCString*>(object)->chars(), static_cast<const char*>(chars)) == 0;
}

}  // namespace

void BUXCStringCache::clear() {
    if (iTable) iTable->clear();
    if (iSlots) std::memset(static_cast<void*>(iSlots), 0, (size_t(iMask) + 1) * sizeof(Slot));
    iUsed = 0;
    iComplete = true;
}

void BUXCStringCache::dealloc() {
    std::free(iSlots);
    iSlots = nullptr;
    super::dealloc();
}

BUXCString* BUXCStringCache::fetch(const char* chars) { return lookup(chars, false); }

BUXCString* BUXCStringCache::store(const char* chars) { return lookup(chars, true); }

namespace {

uint32_t homeOf(uint32_t hash, uint32_t mask) {
    hash ^= hash >> 16;
    hash *= 0x9E3779B1u;
    return (hash ^ (hash >> 15)) & mask;
}

}  // namespace

// Notes a cached string in the index, which grows to keep at most half its slots in use. A
// string the index cannot take (memory ran out) is still found through the table.
void BUXCStringCache::remember(BUXCString* string, uint32_t hash, uint32_t length) {
    if (2 * (uint64_t(iUsed) + 1) > uint64_t(iMask) + 1 || !iSlots) {
        uint64_t slots = iSlots ? (uint64_t(iMask) + 1) * 2 : 256;
        Slot* grown = nullptr;
        if (slots <= (uint64_t(1) << 31) && slots * sizeof(Slot) <= SIZE_MAX / 2)
            grown = static_cast<Slot*>(std::calloc(size_t(slots), sizeof(Slot)));
        if (!grown) {
            iComplete = false;
            return;
        }
        uint32_t mask = uint32_t(slots - 1);
        for (uint64_t i = 0; iSlots && i <= iMask; ++i) {
            if (!iSlots[i].string) continue;
            uint32_t at = homeOf(iSlots[i].hash, mask);
            while (grown[at].string) at = (at + 1) & mask;
            grown[at] = iSlots[i];
        }
        std::free(iSlots);
        iSlots = grown;
        iMask = mask;
    }
    uint32_t at = homeOf(hash, iMask);
    while (iSlots[at].string) at = (at + 1) & iMask;
    iSlots[at] = Slot{hash, length, string};
    ++iUsed;
}

BUXCString* BUXCStringCache::lookup(const char* chars, bool add) {
    if (!chars || !iTable) return nullptr;
    size_t length = std::strlen(chars);
    uint32_t hash = BUXFComputeHashcode32(chars, length);
    uint32_t shortLength = length < UINT32_MAX ? uint32_t(length) : UINT32_MAX;
    if (iSlots) {
        for (uint32_t at = homeOf(hash, iMask);; at = (at + 1) & iMask) {
            const Slot& slot = iSlots[at];
            if (!slot.string) break;
            if (slot.hash == hash && slot.length == shortLength && slot.string->length() == length &&
                std::memcmp(slot.string->chars(), chars, length) == 0) {
                return slot.string;
            }
        }
    }
    if (!iComplete) {
        // The index missed a string once: the table may still have the text.
        BUXBObject* held = iTable->fetchForKey(hash);
        if (held && held->class_() != BUXCObjectList::staticClass()) {
            if (hasChars(held, const_cast<char*>(chars))) return static_cast<BUXCString*>(held);
        } else if (held) {
            BUXBObject* found = static_cast<BUXCObjectList*>(held)->iterateUntilMatchWithFunction_andContext(
                hasChars, const_cast<char*>(chars));
            if (found) return static_cast<BUXCString*>(found);
        }
    }
    if (!add) return nullptr;
    BUXCString* string = insert(chars, hash);
    if (string) remember(string, hash, shortLength);
    return string;
}

// Adds a string with the text to the table (the text is known not to be there yet).
BUXCString* BUXCStringCache::insert(const char* chars, uint32_t hash) {
    BUXBObject* held = iTable->fetchForKey(hash);
    BUXCString* string = BUXCString::stringWithChars(chars);
    if (!string) return nullptr;
    if (!held) return iTable->store_forKey(string, hash) == kBUXStatusOK ? string : nullptr;
    // The cache holds only the strings and lists it made itself.
    if (held->class_() != BUXCObjectList::staticClass()) {
        // A second text with the same hash: both go into a list under the hash.
        BUXCObjectList* list = BUXCObjectList::listWithCapacity(2);
        if (!list || list->append(held) != kBUXStatusOK || list->append(string) != kBUXStatusOK ||
            iTable->store_forKey(list, hash) != kBUXStatusOK) {
            return nullptr;
        }
        return string;
    }
    return static_cast<BUXCObjectList*>(held)->append(string) == kBUXStatusOK ? string : nullptr;
}

BUXCStringCache* BUXCStringCache::init() {
    if (!super::init()) return nullptr;
    BUXCObjectTable* table = BUXCObjectTable::alloc();
    iTable = BUXTRef<BUXCObjectTable>::adopt(table ? table->initWithCapacity(128) : nullptr);
    if (!iTable) {
        release();
        return nullptr;
    }
    return this;
}

BUXCStringCache* BUXCStringCache::cache() {
    BUXCStringCache* cache = alloc();
    return cache ? BUXFAutorelease(cache->init()) : nullptr;
}
