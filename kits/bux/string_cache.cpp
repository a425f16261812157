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

// The lowest address bit marks a slot that holds a holder of its string (objects are aligned).
constexpr uint64_t kHolderBit = 1;

uint64_t tagOf(uint32_t hash) { return kTagged ? uint64_t(hash >> 16) << kTagShift : 0; }
BUXBObject* objectOf(uint64_t slot) {
    return reinterpret_cast<BUXBObject*>(uintptr_t(slot & kAddressMask & ~kHolderBit));
}

// The home slot among n: the high word of the mixed hash times n, so any number of slots serves.
uint32_t homeOf(uint32_t hash, uint32_t n) {
    hash ^= hash >> 16;
    hash *= 0x9E3779B1u;
    return uint32_t((uint64_t(hash ^ (hash >> 15)) * n) >> 32);
}

bool hasChars(BUXCString* string, const char* chars, size_t length) {
    return string->length() == length && std::memcmp(string->chars(), chars, length) == 0;
}

bool matchesChars(BUXBObject* object, void* chars) {
    const char* text = static_cast<const char*>(chars);
    return hasChars(static_cast<BUXCString*>(object), text, std::strlen(text));
}

}  // namespace

BUXCString* BUXCStringCache::stringOf(uint64_t slot) const {
    BUXBObject* object = objectOf(slot);
    return (slot & kHolderBit) ? iHolderName(object) : static_cast<BUXCString*>(object);
}

void BUXCStringCache::clear() {
    for (uint64_t i = 0; iSlots && i < iSlotCount; ++i) {
        if (iSlots[i]) objectOf(iSlots[i])->release();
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

BUXCString* BUXCStringCache::lookup(const char* chars, bool add) {
    if (!chars) return nullptr;
    size_t length = std::strlen(chars);
    uint32_t at = 0;
    return lookup(chars, length, BUXFComputeHashcode32(chars, length), add, &at);
}

BUXCString* BUXCStringCache::fetch(const char* chars) { return lookup(chars, false); }

BUXCString* BUXCStringCache::store(const char* chars) { return lookup(chars, true); }

// Grows the index by half (256 slots to start with): at most four in five slots are used, so a
// large cache keeps 10 to 15 bytes of index a string where doubling kept 11 to 21.
bool BUXCStringCache::grow() { return growFor(0); }

bool BUXCStringCache::growFor(uint64_t expected) {
    uint64_t slots = iSlots ? ((uint64_t(iSlotCount) * 3 / 2) + 15) & ~uint64_t(15) : 256;
    // A caller that knows how many strings are coming gets room for them and a 32nd more at four in
    // five slots used, in one step where growing by half would take many (each step re-homes every
    // string held); a guess a little short costs one more step, towards the guess of then.
    if (expected > iUsed) {
        uint64_t wanted = ((expected * 33 / 32 * 5 / 4) + 15) & ~uint64_t(15);
        uint64_t most = iSlots ? uint64_t(iSlotCount) * 64 : wanted;
        if (wanted > iSlotCount) slots = wanted < most ? wanted : most;
    }
    if (slots > (uint64_t(1) << 31) || slots > SIZE_MAX / sizeof(uint64_t)) return false;
    uint64_t* grown = static_cast<uint64_t*>(std::calloc(size_t(slots), sizeof(uint64_t)));
    if (!grown) return false;
    const uint32_t n = uint32_t(slots);
    // Each string's hash lies behind its slot (and a holder's behind the holder): the slots are
    // taken a run at a time, the objects of the run asked for first and their strings next, so
    // that the waits for memory overlap instead of adding up.
    constexpr uint32_t kRun = 16;
    BUXCString* strings[kRun];
    for (uint32_t base = 0; iSlots && base < iSlotCount; base += kRun) {
        const uint32_t count = iSlotCount - base < kRun ? iSlotCount - base : kRun;
        const uint64_t* run = iSlots + base;
        for (uint32_t k = 0; k < count; ++k)
            if (run[k]) __builtin_prefetch(objectOf(run[k]));
        for (uint32_t k = 0; k < count; ++k) {
            strings[k] = run[k] ? stringOf(run[k]) : nullptr;
            if (strings[k]) __builtin_prefetch(strings[k]);
        }
        for (uint32_t k = 0; k < count; ++k) {
            if (!strings[k]) continue;
            uint32_t at = homeOf(strings[k]->hashCode(), n);
            while (grown[at]) at = at + 1 == n ? 0 : at + 1;
            grown[at] = run[k];
        }
    }
    std::free(iSlots);
    iSlots = grown;
    iSlotCount = n;
    return true;
}

bool BUXCStringCache::remember(BUXCString* string, uint32_t hash, uint32_t* slot) {
    uint64_t address = uint64_t(uintptr_t(string));
    if (address & ~kAddressMask) return false;
    if (!iSlots || 5 * (uint64_t(iUsed) + 1) > 4 * uint64_t(iSlotCount)) {
        if (!grow()) return false;
    }
    uint32_t at = homeOf(hash, iSlotCount);
    while (iSlots[at]) at = next(at);
    iSlots[at] = address | tagOf(hash);
    ++iUsed;
    *slot = at;
    return true;
}

uint32_t BUXCStringCache::find(const char* chars, size_t length, uint32_t hash) const {
    if (!iSlots) return iSlotCount;
    const uint64_t tag = tagOf(hash);
    for (uint32_t at = homeOf(hash, iSlotCount);; at = next(at)) {
        uint64_t slot = iSlots[at];
        if (!slot) return iSlotCount;
        if ((slot & ~kAddressMask) == tag) {
            BUXCString* string = stringOf(slot);
            if (string->hashCode() == hash && hasChars(string, chars, length)) return at;
        }
    }
}

BUXCString* BUXCStringCache::lookup(const char* chars, size_t length, uint32_t hash, bool add, uint32_t* at) {
    *at = find(chars, length, hash);
    if (*at != iSlotCount) return stringOf(iSlots[*at]);
    if (iSpill) {
        BUXBObject* found = iSpill->iterateUntilMatchWithFunction_andContext(matchesChars, const_cast<char*>(chars));
        if (found) return static_cast<BUXCString*>(found);
    }
    if (!add) return nullptr;
    BUXCString* string = BUXCString::newCompactWithBytes_length_hash(chars, length, hash);
    if (!string) return nullptr;
    if (remember(string, hash, at)) return string;
    // The index cannot take it: the string waits on the spill list.
    if (!iSpill) iSpill = BUXTRef<BUXCObjectList>::retain(BUXCObjectList::listWithCapacity(4));
    bool kept = iSpill && iSpill->append(string) == kBUXStatusOK;
    string->release();
    return kept ? string : nullptr;
}

BUXBObject* BUXCStringCache::holderAt(uint32_t at, HolderName name, HolderMaker make) {
    uint64_t slot = iSlots[at];
    if (slot & kHolderBit) return objectOf(slot);
    BUXCString* string = static_cast<BUXCString*>(objectOf(slot));
    BUXBObject* holder = make(string);
    if (!holder) return nullptr;
    uint64_t address = uint64_t(uintptr_t(holder));
    if (address & (~kAddressMask | kHolderBit)) {
        holder->release();
        return nullptr;
    }
    // The holder keeps the string: the slot's own hold on it goes.
    iHolderName = name;
    iSlots[at] = address | kHolderBit | (slot & ~kAddressMask);
    string->release();
    return holder;
}

BUXBObject* BUXCStringCache::storeHolder(const char* chars, HolderName name, HolderMaker make) {
    if (!chars || !name || !make || (iHolderName && iHolderName != name)) return nullptr;
    size_t length = std::strlen(chars);
    uint32_t hash = BUXFComputeHashcode32(chars, length);
    uint32_t at = 0;
    if (!lookup(chars, length, hash, true, &at) || at == iSlotCount) return nullptr;  // none, or on the spill list
    return holderAt(at, name, make);
}

uint32_t BUXCStringCache::storeHolders(const Text* texts, uint32_t count, HolderName name, HolderMaker make,
                                       BUXBObject** holders, uint64_t coming) {
    const uint64_t before = count && texts && holders ? this->count() : 0;
    if (!count || !texts || !holders) return 0;
    if (!name || !make || (iHolderName && iHolderName != name)) {
        for (uint32_t k = 0; k < count; ++k) holders[k] = nullptr;
        return 0;
    }
    // The growth a run of new texts would make comes first, towards what is expected.
    if (coming && (!iSlots || 5 * (uint64_t(iUsed) + count) > 4 * uint64_t(iSlotCount)))
        growFor(uint64_t(iUsed) + count + coming);
    constexpr uint32_t kAhead = 8;
    for (uint32_t k = 0; k < count && k < kAhead; ++k)
        if (iSlots) __builtin_prefetch(iSlots + homeOf(texts[k].hash, iSlotCount));
    for (uint32_t k = 0; k < count; ++k) {
        if (k + kAhead < count && iSlots) __builtin_prefetch(iSlots + homeOf(texts[k + kAhead].hash, iSlotCount));
        const Text& text = texts[k];
        // The spill list is matched by NUL-terminated texts: with strings there, the caller asks
        // one text at a time.
        if (iSpill) {
            holders[k] = nullptr;
            continue;
        }
        uint32_t at = 0;
        holders[k] = lookup(text.chars, text.length, text.hash, true, &at) && at != iSlotCount
                         ? holderAt(at, name, make)
                         : nullptr;
    }
    return uint32_t(this->count() - before);
}

BUXBObject* BUXCStringCache::holderOf(BUXCString* string, HolderName name, HolderMaker make) {
    if (!string || !name || !make || (iHolderName && iHolderName != name)) return nullptr;
    uint32_t at = find(string->chars(), string->length(), string->hashCode());
    if (at == iSlotCount || stringOf(iSlots[at]) != string) return nullptr;
    return holderAt(at, name, make);
}

BUXCStringCache* BUXCStringCache::init() {
    if (!super::init()) return nullptr;
    return this;
}

BUXCStringCache* BUXCStringCache::cache() {
    BUXCStringCache* cache = alloc();
    return cache ? BUXFAutorelease(cache->init()) : nullptr;
}
