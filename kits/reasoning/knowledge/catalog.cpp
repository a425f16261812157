#include "reasoning/knowledge/catalog.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "bux/number.h"
#include "reasoning/terms/atoms.h"
#include "reasoning/terms/globals.h"
#include "reasoning/terms/terms.h"

BUX_IMPLEMENT_CLASS(DUVCCatalog);

// ---------------------------------------------------------------------------------------------
// Keyable terms

namespace {

// Whole numbers up to this magnitude are exact in a double, so every kind of number compares
// them by their integer value.
constexpr double kExactWhole = 9007199254740992.0;  // 2^53

bool numberIsKeyable(DUVCNumber* number) {
    // Two whole numbers closer than the epsilon would compare equal across different hashes.
    if (!(DUVKGlobals.mEpsilon < 0.5)) return false;
    const DUVCNumber* value = number;
    switch (value->type()) {
        case kBUXValueTypeBool: return true;
        case kBUXValueTypeSint: {
            int64_t v = value->sint();
            return v >= -static_cast<int64_t>(kExactWhole) && v <= static_cast<int64_t>(kExactWhole);
        }
        case kBUXValueTypeUint: return value->uint() <= static_cast<uint64_t>(kExactWhole);
        case kBUXValueTypeReal: {
            double v = value->real();
            return std::isfinite(v) && std::fabs(v) <= kExactWhole && std::trunc(v) == v;
        }
        default: return false;
    }
}

bool listIsKeyable(DUVCList* list) {
    for (uint64_t i = 0, n = list->count(); i < n; ++i) {
        if (!DUVFCatalogIsKeyable(list->fetchAtIndex(i))) return false;
    }
    return true;
}

}  // namespace

bool DUVFCatalogIsKeyable(DUVBTerm* term) {
    if (!term) return false;
    DUVTTermDepthGuard depth;
    if (!depth.ok()) return false;
    switch (term->ttid()) {
        case kDUVTtidSymbol:
        case kDUVTtidString:
        case kDUVTtidGuid: return true;
        case kDUVTtidNumber: return numberIsKeyable(static_cast<DUVCNumber*>(term));
        case kDUVTtidList: return listIsKeyable(static_cast<DUVCList*>(term));
        case kDUVTtidFunc: return listIsKeyable(static_cast<DUVCFunc*>(term)->terms());
        default: return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Bucket

bool DUVTCatalogBucket::appendStatement_ordinal(DUVCStatement* statement, uint64_t ordinal) {
    if (!statement) return false;
    const uint64_t n = count();
    if (n == UINT32_MAX) return false;
    if (n == 0 && ordinal <= UINT32_MAX) {
        mHeld = reinterpret_cast<uintptr_t>(statement);
        mWord = static_cast<uint32_t>(ordinal);
    } else {
        if (!(mHeld & kMany)) {
            // From one statement (or none) in place to an array.
            auto* made = static_cast<Array*>(std::malloc(arrayBytes(2)));
            if (!made) return false;
            made->mRoom = 2;
            if (n) reinterpret_cast<Item*>(made + 1)[0] = Item{reinterpret_cast<DUVCStatement*>(mHeld), mWord};
            mHeld = reinterpret_cast<uintptr_t>(made) | kMany;
        } else if (n == array()->mRoom) {
            uint64_t room = array()->mRoom * 2;
            auto* grown = static_cast<Array*>(std::realloc(array(), arrayBytes(room)));
            if (!grown) return false;
            grown->mRoom = room;
            mHeld = reinterpret_cast<uintptr_t>(grown) | kMany;
        }
        items()[n] = Item{statement, ordinal};
        mWord = static_cast<uint32_t>(n + 1);
    }
    statement->retain();
    return true;
}

bool DUVTCatalogBucket::containsStatement(DUVCStatement* statement) const {
    for (uint64_t i = 0, n = count(); i < n; ++i) {
        if (fetchAtIndex(i) == statement) return true;
    }
    return false;
}

bool DUVTCatalogBucket::removeStatement(DUVCStatement* statement) {
    const uint64_t n = count();
    if (!statement || n == 0) return false;
    if (!(mHeld & kMany)) {
        if (reinterpret_cast<DUVCStatement*>(mHeld) != statement) return false;
        mHeld = 0;
        mWord = 0;
    } else {
        Item* all = items();
        uint64_t at = 0;
        while (at < n && all[at].mStatement != statement) ++at;
        if (at == n) return false;
        std::memmove(all + at, all + at + 1, (n - at - 1) * sizeof(Item));
        mWord = static_cast<uint32_t>(n - 1);
        if (n - 1 == 0 || (n - 1 == 1 && all[0].mOrdinal <= UINT32_MAX)) {
            // Back in place (or empty).
            Item last = all[0];
            std::free(array());
            mHeld = n - 1 ? reinterpret_cast<uintptr_t>(last.mStatement) : 0;
            mWord = n - 1 ? static_cast<uint32_t>(last.mOrdinal) : 0;
        }
    }
    statement->release();
    return true;
}

void DUVTCatalogBucket::clear() {
    for (uint64_t i = 0, n = count(); i < n; ++i) fetchAtIndex(i)->release();
    if (mHeld & kMany) std::free(array());
    mHeld = 0;
    mWord = 0;
}

// ---------------------------------------------------------------------------------------------
// Statement table

namespace {

// Spreads a key over the slots: every bit of the key reaches the low bits that pick the slot
// (term hashes of similar texts or small numbers differ in few bits).
inline uint32_t spread(uint32_t key) {
    key ^= key >> 16;
    key *= 0x85EBCA6Bu;
    key ^= key >> 13;
    key *= 0xC2B2AE35u;
    key ^= key >> 16;
    return key;
}

}  // namespace

namespace {

// The home slot of a key among n slots: the high word of the spread key times n, so any number
// of slots serves (a table sized to its keys wastes no power-of-two rounding).
inline uint32_t homeOf(uint32_t key, uint32_t n) { return uint32_t((uint64_t(spread(key)) * n) >> 32); }

// Slots for n keys at most three in four full, a multiple of 16 and at least 16.
inline uint64_t slotsFor(uint64_t n) {
    uint64_t slots = (n * 4 + 2) / 3;
    return slots < 16 ? 16 : (slots + 15) & ~uint64_t(15);
}

}  // namespace

namespace {

// A table of at least this many bytes lies on large pages where the system gives them: its look-ups
// land anywhere in it, and on small pages nearly each of them would also miss the processor's
// table of pages (a million keys take 5,000 small pages, 11 large ones). Only its whole large
// pages are advised so; the rest of it stays on small ones, so that it takes no more memory than
// its slots (which are mostly used: at most four times its keys, see `fit`).
constexpr size_t kLargePage = size_t(2) << 20;
constexpr size_t kSmallPage = 4096;

size_t mappedBytes(uint64_t slots) {
    return (size_t(slots) * sizeof(DUVTCatalogBucket) + kSmallPage - 1) & ~(kSmallPage - 1);
}

bool onLargePages(uint64_t slots) { return size_t(slots) * sizeof(DUVTCatalogBucket) >= kLargePage; }

// Zeroed slots: from the C library, or mapped aligned to a large page and advised to use them.
DUVTCatalogBucket* allocSlots(uint64_t slots) {
    if (!onLargePages(slots))
        return static_cast<DUVTCatalogBucket*>(std::calloc(size_t(slots), sizeof(DUVTCatalogBucket)));
    size_t bytes = mappedBytes(slots);
    void* raw = mmap(nullptr, bytes + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    uintptr_t aligned = (start + kLargePage - 1) & ~uintptr_t(kLargePage - 1);
    if (aligned > start) munmap(raw, aligned - start);
    uintptr_t end = start + bytes + kLargePage;
    if (end > aligned + bytes) munmap(reinterpret_cast<void*>(aligned + bytes), end - (aligned + bytes));
#ifdef MADV_HUGEPAGE
    madvise(reinterpret_cast<void*>(aligned), bytes & ~(kLargePage - 1), MADV_HUGEPAGE);
#endif
    return reinterpret_cast<DUVTCatalogBucket*>(aligned);
}

void freeSlots(DUVTCatalogBucket* table, uint64_t slots) {
    if (!table) return;
    if (onLargePages(slots))
        munmap(table, mappedBytes(slots));
    else
        std::free(table);
}

}  // namespace

uint32_t DUVTStatementTable::slotOf(uint32_t key) const {
    uint32_t i = homeOf(key, iSlotCount);
    while (iSlots[i].used() && iSlots[i].mKey != key) i = next(i);
    return i;
}

void DUVTStatementTable::prefetch(uint32_t key) const {
    if (iSlots) __builtin_prefetch(&iSlots[homeOf(key, iSlotCount)], 1);
}

const DUVTCatalogBucket* DUVTStatementTable::find(uint32_t key) const {
    if (iCount == 0) return nullptr;
    const DUVTCatalogBucket* slot = &iSlots[slotOf(key)];
    return slot->used() ? slot : nullptr;
}

bool DUVTStatementTable::grow(uint64_t slots) {
    if (slots > (uint64_t(1) << 31)) return false;
    DUVTCatalogBucket* grown = allocSlots(slots);
    if (!grown) return false;
    DUVTCatalogBucket* old = iSlots;
    uint64_t oldSlots = iSlotCount;
    iSlots = grown;
    iSlotCount = uint32_t(slots);
    for (uint64_t i = 0; i < oldSlots; ++i) {
        if (old[i].used()) std::memcpy(static_cast<void*>(&iSlots[slotOf(old[i].mKey)]), &old[i], sizeof(DUVTCatalogBucket));
    }
    freeSlots(old, oldSlots);
    return true;
}

bool DUVTStatementTable::reserve(uint64_t n) {
    // At most three keys in four slots.
    if (iSlots && n * 4 <= uint64_t(iSlotCount) * 3) return true;
    return grow(slotsFor(n));
}

void DUVTStatementTable::fit() {
    uint64_t slots = slotsFor(iCount);
    // Only a table at least four times too large is rehashed.
    if (iSlots && slots * 4 <= iSlotCount) grow(slots);
}

bool DUVTStatementTable::add(uint32_t key, DUVCStatement* statement, uint64_t ordinal) {
    if (!statement) return false;
    // Growing one key at a time doubles the room, so filing keys one by one stays linear.
    if (!iSlots || (uint64_t(iCount) + 1) * 4 > uint64_t(iSlotCount) * 3) {
        uint64_t slots = slotsFor(uint64_t(iCount) + 1);
        if (!grow(slots > 2 * uint64_t(iSlotCount) ? slots : 2 * uint64_t(iSlotCount))) return false;
    }
    DUVTCatalogBucket* slot = &iSlots[slotOf(key)];
    bool fresh = !slot->used();
    if (!slot->appendStatement_ordinal(statement, ordinal)) return false;
    if (fresh) {
        slot->mKey = key;
        ++iCount;
    }
    return true;
}

bool DUVTStatementTable::remove(uint32_t key, DUVCStatement* statement) {
    if (iCount == 0) return false;
    uint32_t hole = slotOf(key);
    DUVTCatalogBucket* slot = &iSlots[hole];
    if (!slot->used() || !slot->removeStatement(statement)) return false;
    if (slot->used()) return true;
    // The bucket went empty: shift the slots that follow back over it.
    --iCount;
    for (uint32_t i = next(hole); iSlots[i].used(); i = next(i)) {
        if (distance(homeOf(iSlots[i].mKey, iSlotCount), i) >= distance(hole, i)) {
            std::memcpy(static_cast<void*>(&iSlots[hole]), &iSlots[i], sizeof(DUVTCatalogBucket));
            hole = i;
        }
    }
    std::memset(static_cast<void*>(&iSlots[hole]), 0, sizeof(DUVTCatalogBucket));
    return true;
}

void DUVTStatementTable::forEach(void (*fn)(DUVCStatement* statement, void* context), void* context) const {
    for (uint64_t i = 0; iCount && i < iSlotCount; ++i) {
        for (uint64_t j = 0, n = iSlots[i].count(); j < n; ++j) fn(iSlots[i].fetchAtIndex(j), context);
    }
}

void DUVTStatementTable::clear(bool keepRoom) {
    if (!iSlots) return;
    for (uint64_t i = 0; iCount && i < iSlotCount; ++i) iSlots[i].clear();
    iCount = 0;
    if (keepRoom) return;
    freeSlots(iSlots, iSlotCount);
    iSlots = nullptr;
    iSlotCount = 0;
}

// ---------------------------------------------------------------------------------------------
// Catalog

DUVCCatalog* DUVCCatalog::initWithIndex(uint32_t index) {
    if (!super::init()) return nullptr;
    iIndex = index;
    return this;
}

DUVCCatalog* DUVCCatalog::catalogWithIndex(uint32_t index) {
    DUVCCatalog* catalog = alloc();
    catalog = catalog ? catalog->initWithIndex(index) : nullptr;
    return catalog ? BUXFAutorelease(catalog) : nullptr;
}

void DUVCCatalog::dealloc() {
    iTable.clear();
    iLoose.clear();
    super::dealloc();
}

uint32_t DUVCCatalog::count() { return iTable.count(); }

bool DUVCCatalog::file(DUVCStatement* statement, bool keyable, uint32_t key) {
    bool filed = keyable ? iTable.add(key, statement, iNextOrdinal) : iLoose.appendStatement_ordinal(statement, iNextOrdinal);
    if (!filed) return false;
    ++iNextOrdinal;
    ++iHeld;
    return true;
}

bool DUVCCatalog::append(DUVCStatement* statement) {
    if (!statement) return false;
    DUVBTerm* term = statement->terms()->fetchAtIndex(iIndex);
    const bool keyable = DUVFCatalogIsKeyable(term);
    return file(statement, keyable, keyable ? term->hashCode() : 0);
}

bool DUVCCatalog::appendAll(BUXCObjectDeque* statements) {
    if (!statements) return false;
    // Room for as many keys as statements at once, so that the table is not rehashed step by
    // step on the way; a table left mostly empty (few distinct terms) is made smaller after.
    iTable.reserve(uint64_t(iTable.count()) + statements->count());
    struct Fit {
        DUVTStatementTable* table;
        ~Fit() { table->fit(); }
    } fit{&iTable};
    // A large table's slots are mostly out of the processor's caches: each statement's home slot
    // is asked for some statements ahead, so that the waits overlap instead of adding up. The key
    // found then is kept for the filing (a ring of the statements ahead), not found again.
    constexpr uint64_t kAhead = 8;
    struct Ahead {
        DUVCStatement* statement;
        uint32_t key;
        bool keyable;
    } ring[kAhead];
    const uint64_t n = statements->count();
    auto ahead = [&](uint64_t i) {
        Ahead& next = ring[i % kAhead];
        next.statement = static_cast<DUVCStatement*>(statements->fetchAtIndex(i));
        DUVBTerm* term = next.statement ? next.statement->terms()->fetchAtIndex(iIndex) : nullptr;
        // A symbol or a string is keyable without asking.
        const uint32_t kind = term ? term->ttid() : 0;
        next.keyable = term && (kind == kDUVTtidSymbol || kind == kDUVTtidString || DUVFCatalogIsKeyable(term));
        next.key = next.keyable ? term->hashCode() : 0;
        if (next.keyable) iTable.prefetch(next.key);
    };
    for (uint64_t i = 0; i < kAhead && i < n; ++i) ahead(i);
    bool all = true;
    for (uint64_t i = 0; i < n; ++i) {
        const Ahead at = ring[i % kAhead];
        if (i + kAhead < n) ahead(i + kAhead);
        if (!at.statement || !file(at.statement, at.keyable, at.key)) all = false;
    }
    return all;
}

bool DUVCCatalog::remove(DUVCStatement* statement) {
    if (!statement) return false;
    DUVBTerm* term = statement->terms()->fetchAtIndex(iIndex);
    // Look where the statement would be filed now, then in the other place: the epsilon may have
    // changed since it was filed, and with it whether a number is keyable.
    bool keyable = DUVFCatalogIsKeyable(term);
    for (int attempt = 0; attempt < 2; ++attempt, keyable = !keyable) {
        bool removed = keyable ? term && iTable.remove(term->hashCode(), statement) : iLoose.removeStatement(statement);
        if (!removed) continue;
        --iHeld;
        return true;
    }
    return false;
}

bool DUVCCatalog::removeAll(BUXCObjectDeque* statements) {
    if (!statements) return false;
    bool all = true;
    for (uint64_t i = 0, n = statements->count(); i < n; ++i) {
        if (!remove(static_cast<DUVCStatement*>(statements->fetchAtIndex(i)))) all = false;
    }
    return all;
}

const DUVTCatalogBucket* DUVCCatalog::locateWithValue(DUVBTerm* term) {
    if (!term) return nullptr;
    return iTable.find(term->hashCode());
}

namespace {

bool appendToDeque(DUVCStatement* statement, void* context) {
    return static_cast<BUXCObjectDeque*>(context)->append(statement) == kBUXStatusOK;
}

}  // namespace

bool DUVCCatalog::locate_withValue(BUXCObjectDeque* deque, DUVBTerm* term) {
    if (!deque || !DUVFCatalogIsKeyable(term)) return false;
    const DUVTCatalogBucket* bucket = locateWithValue(term);
    uint64_t n = (bucket ? bucket->count() : 0) + iLoose.count();
    if (n == 0 || deque->reserve(n) != kBUXStatusOK) return false;
    return DUVFCatalogWalk(bucket, &iLoose, appendToDeque, deque);
}

bool DUVFCatalogWalk(const DUVTCatalogBucket* bucket, const DUVTCatalogBucket* loose, DUVTCatalogWalkFunction fn,
                     void* context) {
    uint64_t nb = bucket ? bucket->count() : 0, nl = loose ? loose->count() : 0;
    uint64_t b = 0, l = 0;
    while (b < nb || l < nl) {
        bool fromBucket = l >= nl || (b < nb && bucket->ordinalAtIndex(b) < loose->ordinalAtIndex(l));
        DUVCStatement* statement = fromBucket ? bucket->fetchAtIndex(b++) : loose->fetchAtIndex(l++);
        if (!fn(statement, context)) return false;
    }
    return true;
}
