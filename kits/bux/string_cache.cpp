#include "bux/string_cache.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bux/hash.h"
#include "bux/list.h"
#include "bux/object_memory.h"
#include "bux/string.h"

BUX_IMPLEMENT_CLASS(BUXCStringCache);

namespace {

constexpr unsigned kTagShift = 48;
constexpr uint64_t kAddressMask = (uint64_t(1) << kTagShift) - 1;
#if BUX_SMALL_BLOCKS_DIRECT
// The leak checker of the sanitizer builds knows a held string only by its plain address: no hash
// bits beside it there (every probe then looks at the string).
constexpr bool kTagged = false;
#else
constexpr bool kTagged = true;
#endif

uint64_t tagOf(uint32_t hash) { return kTagged ? uint64_t(hash >> 16) << kTagShift : 0; }
BUXCString* stringOf(uint64_t slot) { return reinterpret_cast<BUXCString*>(uintptr_t(slot & kAddressMask)); }

uint32_t homeOf(uint32_t hash, uint32_t mask) {
    hash ^= hash >> 16;
    hash *= 0x9E3779B1u;
    return (hash ^ (hash >> 15)) & mask;
}

bool hasChars(BUXCString* string, const char* chars, size_t length) {
    return string->length() == length && std::memcmp(string->chars(), chars, length) == 0;
}

bool matchesChars(BUXBObject* object, void* chars) {
    const char* text = static_cast<const char*>(chars);
    return hasChars(static_cast<BUXCString*>(object), text, std::strlen(text));
}

}  // namespace

void BUXCStringCache::clear() {
    for (uint64_t i = 0; iSlots && i <= iMask; ++i) {
        if (iSlots[i]) stringOf(iSlots[i])->release();
        iSlots[i] = 0;
    }
    iUsed = 0;
    iSpill = nullptr;
}

void BUXCStringCache::dealloc() {
    clear();
    std::free(iSlots);
    iSlots = nullptr;
    super::dealloc();
}

uint64_t BUXCStringCache::count() const { return uint64_t(iUsed) + (iSpill ? iSpill->count() : 0); }

BUXCString* BUXCStringCache::fetch(const char* chars) { return lookup(chars, false); }

BUXCString* BUXCStringCache::store(const char* chars) { return lookup(chars, true); }

// Doubles the index (256 slots to start with).
bool BUXCStringCache::grow() {
    uint64_t slots = iSlots ? (uint64_t(iMask) + 1) * 2 : 256;
    if (slots > (uint64_t(1) << 31) || slots > SIZE_MAX / sizeof(uint64_t)) return false;
    uint64_t* grown = static_cast<uint64_t*>(std::calloc(size_t(slots), sizeof(uint64_t)));
    if (!grown) return false;
    uint32_t mask = uint32_t(slots - 1);
    for (uint64_t i = 0; iSlots && i <= iMask; ++i) {
        if (!iSlots[i]) continue;
        uint32_t at = homeOf(stringOf(iSlots[i])->hashCode(), mask);
        while (grown[at]) at = (at + 1) & mask;
        grown[at] = iSlots[i];
    }
    std::free(iSlots);
    iSlots = grown;
    iMask = mask;
    return true;
}

bool BUXCStringCache::remember(BUXCString* string, uint32_t hash) {
    uint64_t address = uint64_t(uintptr_t(string));
    if (address & ~kAddressMask) return false;
    if (!iSlots || 4 * (uint64_t(iUsed) + 1) > 3 * (uint64_t(iMask) + 1)) {
        if (!grow()) return false;
    }
    uint32_t at = homeOf(hash, iMask);
    while (iSlots[at]) at = (at + 1) & iMask;
    iSlots[at] = address | tagOf(hash);
    ++iUsed;
    return true;
}

BUXCString* BUXCStringCache::lookup(const char* chars, bool add) {
    if (!chars) return nullptr;
    size_t length = std::strlen(chars);
    uint32_t hash = BUXFComputeHashcode32(chars, length);
    if (iSlots) {
        const uint64_t tag = tagOf(hash);
        for (uint32_t at = homeOf(hash, iMask);; at = (at + 1) & iMask) {
            uint64_t slot = iSlots[at];
            if (!slot) break;
            if ((slot & ~kAddressMask) == tag) {
                BUXCString* string = stringOf(slot);
                if (string->hashCode() == hash && hasChars(string, chars, length)) return string;
            }
        }
    }
    if (iSpill) {
        BUXBObject* found = iSpill->iterateUntilMatchWithFunction_andContext(matchesChars, const_cast<char*>(chars));
        if (found) return static_cast<BUXCString*>(found);
    }
    if (!add) return nullptr;
    BUXCString* string = BUXCString::newCompactWithBytes_length(chars, length);
    if (!string) return nullptr;
    if (remember(string, hash)) return string;
    // The index cannot take it: the string waits on the spill list.
    if (!iSpill) iSpill = BUXTRef<BUXCObjectList>::retain(BUXCObjectList::listWithCapacity(4));
    bool kept = iSpill && iSpill->append(string) == kBUXStatusOK;
    string->release();
    return kept ? string : nullptr;
}

BUXCStringCache* BUXCStringCache::init() {
    if (!super::init()) return nullptr;
    return this;
}

BUXCStringCache* BUXCStringCache::cache() {
    BUXCStringCache* cache = alloc();
    return cache ? BUXFAutorelease(cache->init()) : nullptr;
}
