#include "reasoning/terms/bindings.h"

#include <cinttypes>
#include <cstring>

#include <sys/random.h>

#include "bux/hash.h"
#include "bux/log.h"
#include "bux/object_map.h"
#include "bux/object_memory.h"
#include "bux/toolbox.h"
#include "reasoning/terms/term_support.h"
#include "reasoning/terms/variables.h"

namespace {

// A table's pinning: a random 64-bit number that keeps the variables of different rule
// applications apart. Each thread draws from a generator of its own (splitmix64, seeded once from
// the kernel's random source, the clock and the thread), so making tables neither takes the C
// library's lock nor moves the stream that the random built-ins draw from.
uint64_t drawPinning() {
    thread_local uint64_t state = 0;
    if (state == 0) {
        int here = 0;
        uint64_t seed = 0;
        if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) seed = 0;
        state = seed ^ (BUXFNowInUS() << 20) ^ reinterpret_cast<uintptr_t>(&here);
        if (state == 0) state = 0x9e3779b97f4a7c15ull;
    }
    for (;;) {
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        if (z != 0) return z;  // a pinning of 0 means none
    }
}

}  // namespace

BUX_IMPLEMENT_CLASS(DUVCVariables, &BUXPEncodable, &BUXPCopyable);

using duv_terms::decodeObjectOfClass;
using duv_terms::failed;

namespace {

// Whether the key `a` names what `b` (of hash `hashB`) names: the same string, or the same text
// (a string keeps its hash once computed).
bool sameKey(BUXCString* a, BUXCString* b, uint32_t hashB) {
    if (a == b) return true;
    return a->length() == b->length() && a->hashCode() == hashB &&
           std::memcmp(a->chars(), b->chars(), a->length()) == 0;
}

// Whether the two strings have the same text, told without hashing either: the length and the
// first and last characters part most keys that differ (labels differ mostly in front, the
// identifiers of one label pinned to different tables at the end).
bool sameText(BUXCString* a, BUXCString* b) {
    if (a == b) return true;
    uint64_t length = a->length();
    if (b->length() != length) return false;
    if (length == 0) return true;
    const char* x = a->chars();
    const char* y = b->chars();
    return x[0] == y[0] && x[length - 1] == y[length - 1] && std::memcmp(x, y, length) == 0;
}

}  // namespace

uint32_t DUVCVariables::findByText(BUXCString* key) const {
    for (uint32_t i = 0; i < iCount; ++i)
        if (sameText(keyAt(i), key)) return i;
    return kNone;
}

uint32_t DUVCVariables::findHashed(BUXCString* key, uint32_t hash) const {
    if (iCount > kLinear && (iIndex || makeIndex())) {
        const uint32_t mask = indexMask();
        for (uint32_t i = hash & mask;; i = (i + 1) & mask) {
            uint32_t place = iIndex[i];
            if (place == 0) return kNone;
            if (sameKey(keyAt(place - 1), key, hash)) return place - 1;
        }
    }
    for (uint32_t i = 0; i < iCount; ++i)
        if (sameKey(keyAt(i), key, hash)) return i;
    return kNone;
}

// As findHashed, for a key given as its text.
uint32_t DUVCVariables::findText(const char* text, uint64_t length, uint32_t hash) const {
    auto same = [&](BUXCString* key) {
        return key->length() == length && key->hashCode() == hash && std::memcmp(key->chars(), text, length) == 0;
    };
    if (iCount > kLinear && (iIndex || makeIndex())) {
        const uint32_t mask = indexMask();
        for (uint32_t i = hash & mask;; i = (i + 1) & mask) {
            uint32_t place = iIndex[i];
            if (place == 0) return kNone;
            if (same(keyAt(place - 1))) return place - 1;
        }
    }
    for (uint32_t i = 0; i < iCount; ++i)
        if (same(keyAt(i))) return i;
    return kNone;
}

DUVBTerm* DUVCVariables::fetchForText(const char* text, uint64_t length) const {
    if (!text || iCount == 0) return nullptr;
    uint32_t at = findText(text, length, BUXFComputeHashcode32(text, length));
    return at == kNone ? nullptr : termAt(at);
}

bool DUVCVariables::mayHoldKey(uint64_t length, const char* prefix, uint64_t prefixLength) const {
    if (iCount > kLinear) return true;
    for (uint32_t i = 0; i < iCount; ++i) {
        BUXCString* key = keyAt(i);
        if (key->length() == length && std::memcmp(key->chars(), prefix, prefixLength) == 0) return true;
    }
    return false;
}

bool DUVCVariables::reserve(uint32_t room) {
    if (room <= iRoom) return true;
    uint32_t grown = iRoom * 2;
    if (grown < room) grown = room;
    auto* slots = static_cast<Binding*>(BUXFSmallBlockAlloc(static_cast<size_t>(grown) * sizeof(Binding)));
    if (!slots) return false;
    std::memcpy(static_cast<void*>(slots), iSlots, static_cast<size_t>(iCount) * sizeof(Binding));
    if (iSlots != iInline) BUXFSmallBlockFree(iSlots, static_cast<size_t>(iRoom) * sizeof(Binding));
    iSlots = slots;
    iRoom = grown;
    return true;
}

// The index has room for twice the bindings, rounded up to a power of two.
bool DUVCVariables::makeIndex() const {
    dropIndex();
    uint32_t size = 16;
    while (size < iCount * 2u) size *= 2;
    auto* index = static_cast<uint32_t*>(BUXFSmallBlockAlloc(static_cast<size_t>(size) * sizeof(uint32_t)));
    if (!index) return false;
    std::memset(index, 0, static_cast<size_t>(size) * sizeof(uint32_t));
    iIndex = index;
    iIndexBits = static_cast<uint8_t>(__builtin_ctz(size));
    for (uint32_t i = 0; i < iCount; ++i) indexInsert(i);
    return true;
}

void DUVCVariables::indexInsert(uint32_t position) const {
    const uint32_t mask = indexMask();
    uint32_t i = keyAt(position)->hashCode() & mask;
    while (iIndex[i] != 0) i = (i + 1) & mask;
    iIndex[i] = position + 1;
}

// Takes a position out of the index. Positions leave it latest first (a removal from the middle
// drops the whole index), and a position filled later than every other in its probe run ends
// that run: emptying its slot breaks no other run.
void DUVCVariables::indexErase(uint32_t position) const {
    const uint32_t mask = indexMask();
    for (uint32_t i = keyAt(position)->hashCode() & mask; iIndex[i] != 0; i = (i + 1) & mask) {
        if (iIndex[i] == position + 1) {
            iIndex[i] = 0;
            return;
        }
    }
}

void DUVCVariables::dropIndex() const {
    if (!iIndex) return;
    BUXFSmallBlockFree(iIndex, (static_cast<size_t>(indexMask()) + 1u) * sizeof(uint32_t));
    iIndex = nullptr;
    iIndexBits = 0;
}

// Made part of each of its two callers, whose calls are the hot ones.
[[gnu::always_inline]] inline uint32_t DUVCVariables::bind(DUVBTerm* term, BUXCString* key, bool lendTerm, bool lendKey) {
    static_assert(alignof(BUXCString) > kLent && alignof(DUVBTerm) > kLent, "a lent binding is marked in the low bit");
    if (!term || !key) return kBUXStatusMissingArgument;
    uint32_t at = kNone;
    for (uint32_t i = 0; i < iCount && i < kLinear; ++i)
        if (keyAt(i) == key) {
            at = i;
            break;
        }
    // A key of a small table that is not the very string bound is compared by its text.
    if (at == kNone && iCount > 0) at = iCount <= kLinear ? findByText(key) : findHashed(key, key->hashCode());
    if (at != kNone) {
        // A replacement is counted: it may outlive what the caller holds.
        DUVBTerm* old = iSlots[at].mTerm;
        iSlots[at].mTerm = term;
        term->retain();
        if (!lent(old)) old->release();
        return kBUXStatusOK;
    }
    if (iCount == UINT32_MAX - 1 || !reserve(iCount + 1)) return kBUXStatusNoMemory;
    if (lendKey)
        key = markLent(key);
    else
        key->retain();
    if (lendTerm)
        term = markLent(term);
    else
        term->retain();
    iSlots[iCount] = {key, term};
    ++iCount;
    if (iIndex) {
        if ((iCount * 2u) > indexMask() + 1)
            makeIndex();
        else
            indexInsert(iCount - 1);
    }
    return kBUXStatusOK;
}

uint32_t DUVCVariables::store_forLabel(DUVBTerm* term, BUXCString* key) { return bind(term, key, false, false); }

uint32_t DUVCVariables::lend_forLabel(DUVBTerm* term, BUXCString* key, bool lendKey) {
    return bind(term, key, true, lendKey);
}

uint32_t DUVCVariables::removeLabel(BUXCString* key) {
    uint32_t at = find(key);
    if (at == kNone) return kBUXStatusNotFound;
    if (at + 1 == iCount) {
        truncateToCount(at);
        return kBUXStatusOK;
    }
    // Positions after it move: the index is made again when it is next needed.
    dropIndex();
    Binding gone = iSlots[at];
    std::memmove(static_cast<void*>(iSlots + at), iSlots + at + 1, static_cast<size_t>(iCount - at - 1) * sizeof(Binding));
    --iCount;
    letGoBinding(gone);
    return kBUXStatusOK;
}

void DUVCVariables::truncateAbove(uint64_t n) {
    // Each binding leaves the table before its key and term are released, so that what their
    // release runs finds the table whole.
    while (iCount > n) {
        uint32_t last = iCount - 1;
        if (iIndex) indexErase(last);
        Binding gone = iSlots[last];
        iCount = last;
        letGoBinding(gone);
    }
    if (iCount <= kLinear) dropIndex();
}

void DUVCVariables::releaseAll() {
    truncateToCount(0);
    dropIndex();
    if (iSlots != iInline) BUXFSmallBlockFree(iSlots, static_cast<size_t>(iRoom) * sizeof(Binding));
    iSlots = iInline;
    iRoom = kInline;
}

bool DUVCVariables::makeFresh() {
    if (iFresh) return true;
    auto* fresh = static_cast<Fresh*>(BUXFSmallBlockAlloc(sizeof(Fresh)));
    if (!fresh) return false;
    fresh->mRefs = 1;
    fresh->mCount = 0;
    fresh->mRoom = Fresh::kInline;
    iFresh = fresh;
    return true;
}

void DUVCVariables::letGo(Fresh* fresh) {
    if (!fresh || --fresh->mRefs != 0) return;
    DUVCVariable** items = fresh->items();
    for (uint32_t i = 0; i < fresh->mCount; ++i) items[i]->release();
    if (fresh->mRoom > Fresh::kInline)
        BUXFSmallBlockFree(items, static_cast<size_t>(fresh->mRoom) * sizeof(DUVCVariable*));
    BUXFSmallBlockFree(fresh, sizeof(Fresh));
}

DUVCVariable* DUVCVariables::freshVariableForLabel(BUXCString* label) {
    if (!iKeepsFresh || !label || !makeFresh()) return nullptr;
    Fresh* fresh = iFresh;
    DUVCVariable** items = fresh->items();
    for (uint32_t i = 0; i < fresh->mCount; ++i) {
        if (sameText(items[i]->label(), label)) return items[i];
    }
    if (fresh->mCount == fresh->mRoom) {
        // A rule of more variables than the record counts makes its own for the rest.
        if (fresh->mRoom > UINT16_MAX / 2) return nullptr;
        const uint16_t room = static_cast<uint16_t>(fresh->mRoom * 2);
        auto* grown = static_cast<DUVCVariable**>(BUXFSmallBlockAlloc(static_cast<size_t>(room) * sizeof(DUVCVariable*)));
        if (!grown) return nullptr;
        std::memcpy(grown, items, static_cast<size_t>(fresh->mCount) * sizeof(DUVCVariable*));
        if (fresh->mRoom > Fresh::kInline)
            BUXFSmallBlockFree(items, static_cast<size_t>(fresh->mRoom) * sizeof(DUVCVariable*));
        fresh->mItems = grown;
        fresh->mRoom = room;
        items = grown;
    }
    DUVCVariable* made = DUVCVariable::alloc();
    if (made) made = made->initWithLabel_andPinning(label, iPinning);
    if (!made) return nullptr;
    items[fresh->mCount++] = made;
    return made;
}

void DUVCVariables::dealloc() {
    releaseAll();
    letGo(iFresh);
    iFresh = nullptr;
    super::dealloc();
}

DUVBTerm* DUVCVariables::fetchAtIndex_label(uint64_t index, BUXCString** key) const {
    if (index >= iCount) {
        if (key) *key = nullptr;
        return nullptr;
    }
    if (key) *key = keyAt(static_cast<uint32_t>(index));
    return termAt(static_cast<uint32_t>(index));
}

void DUVCVariables::dump() {
    BUXFLog("%" PRIx64 ":", iPinning);
    for (uint64_t i = 0; i < iCount; i++) {
        BUXCString* key = nullptr;
        DUVBTerm* term = fetchAtIndex_label(i, &key);
        BUXCString* text = term ? term->toString() : nullptr;
        BUXFLog("\t%s = %s", key ? key->chars() : "", text ? text->chars() : "");
    }
}

DUVCVariables* DUVCVariables::copy() {
    DUVCVariables* table = alloc();
    return table ? BUXFAutorelease(table->initWithCopy_deep(this, false)) : nullptr;
}

DUVCVariables* DUVCVariables::deepCopy() { return copy(); }

DUVCVariables* DUVCVariables::initWithCopy_deep(BUXBObject* source, bool) {
    if (!source || !source->isSubclassOfClass(staticClass()) || !super::init()) return failed(this);
    DUVCVariables* other = static_cast<DUVCVariables*>(source);
    if (!reserve(other->iCount)) return failed(this);
    for (uint32_t i = 0; i < other->iCount; ++i) {
        Binding b = {other->keyAt(i), other->termAt(i)};
        b.mKey->retain();
        b.mTerm->retain();
        iSlots[i] = b;
    }
    iCount = other->iCount;
    iPinning = other->iPinning;
    // The copy shares the fresh variables of the pinning (made now, when the source has none yet,
    // so that the copies made from it share them too).
    if (other->iKeepsFresh && other->makeFresh()) {
        iKeepsFresh = true;
        iFresh = other->iFresh;
        ++iFresh->mRefs;
    }
    return this;
}

bool DUVCVariables::encodeWithCoder(BUXBEncoder* coder) {
    if (!coder) return false;
    BUXCObjectMap* map = BUXCObjectMap::alloc();
    BUXTRef<BUXCObjectMap> held = BUXTRef<BUXCObjectMap>::adopt(map ? map->initWithCapacity(iCount ? iCount : 1) : nullptr);
    if (!held) return false;
    for (uint32_t i = 0; i < iCount; ++i)
        if (held->store_forKey(termAt(i), keyAt(i)) != kBUXStatusOK) return false;
    return coder->encodeObject(held.get());
}

DUVCVariables* DUVCVariables::initWithCoder(BUXBDecoder* coder) {
    BUXCObjectMap* map = decodeObjectOfClass<BUXCObjectMap>(coder);
    if (!map || !super::init()) return failed(this);
    // Keys are names and values terms; anything else is not a binding table.
    const uint64_t n = map->count();
    for (uint64_t i = 0; i < n; i++) {
        BUXBObject* key = nullptr;
        BUXBObject* value = map->fetchAtIndex_key(i, &key);
        if (!key || !key->isSubclassOfClass(BUXCString::staticClass()) || !DUVFIsTerm(value)) return failed(this);
        if (store_forLabel(static_cast<DUVBTerm*>(value), static_cast<BUXCString*>(key)) != kBUXStatusOK)
            return failed(this);
    }
    iPinning = drawPinning();
    return this;
}

DUVCVariables* DUVCVariables::init() { return initWithCapacity(8); }

DUVCVariables* DUVCVariables::initWithCapacity(uint64_t n) {
    if (!super::init()) return failed(this);
    if (n > kInline && !reserve(n < kLinear ? static_cast<uint32_t>(n) : kLinear)) return failed(this);
    iPinning = drawPinning();
    return this;
}

DUVCVariables* DUVCVariables::variables() {
    DUVCVariables* table = alloc();
    return table ? BUXFAutorelease(table->init()) : nullptr;
}

DUVCVariables* DUVCVariables::variablesWithCapacity(uint64_t n) {
    DUVCVariables* table = alloc();
    return table ? BUXFAutorelease(table->initWithCapacity(n)) : nullptr;
}
