#include "reasoning/knowledge/catalog.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "bux/number.h"
#include "reasoning/terms/atoms.h"
#include "reasoning/terms/globals.h"
#include "reasoning/terms/terms.h"

BUX_IMPLEMENT_CLASS(DUVCCatalogBucket);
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
    BUXCNumber* value = number->value();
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

uint32_t DUVCCatalogBucket::appendStatement_ordinal(DUVCStatement* statement, uint64_t ordinal) {
    if (!statement) return kBUXStatusMissingArgument;
    uint64_t n = count();
    if (n == iRoom) {
        uint64_t room = iRoom ? iRoom * 2 : 2;
        auto* grown = static_cast<uint64_t*>(std::realloc(iOrdinals, room * sizeof(uint64_t)));
        if (!grown) return kBUXStatusNoMemory;
        iOrdinals = grown;
        iRoom = room;
    }
    if (uint32_t status = append(statement)) return status;
    iOrdinals[n] = ordinal;
    return kBUXStatusOK;
}

bool DUVCCatalogBucket::removeStatement(DUVCStatement* statement) {
    uint64_t at = 0;
    if (!statement || !contains_atIndex(statement, &at)) return false;
    if (removeAtIndex(at) != kBUXStatusOK) return false;
    std::memmove(iOrdinals + at, iOrdinals + at + 1, (count() - at) * sizeof(uint64_t));
    return true;
}

void DUVCCatalogBucket::dealloc() {
    std::free(iOrdinals);
    iOrdinals = nullptr;
    iRoom = 0;
    super::dealloc();
}

namespace {

DUVCCatalogBucket* makeBucket(uint64_t capacity) {
    DUVCCatalogBucket* bucket = DUVCCatalogBucket::alloc();
    return bucket ? static_cast<DUVCCatalogBucket*>(bucket->initWithCapacity(capacity)) : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Catalog

DUVCCatalog* DUVCCatalog::initWithIndex(uint32_t index) {
    if (!super::init()) return nullptr;
    BUXCObjectTable* table = BUXCObjectTable::alloc();
    if (table) table = table->initWithCapacity(16);
    DUVCCatalogBucket* loose = makeBucket(1);
    iTable = BUXTRef<BUXCObjectTable>::adopt(table);
    iLoose = BUXTRef<DUVCCatalogBucket>::adopt(loose);
    if (!table || !loose) {
        release();
        return nullptr;
    }
    iIndex = index;
    return this;
}

DUVCCatalog* DUVCCatalog::catalogWithIndex(uint32_t index) {
    DUVCCatalog* catalog = alloc();
    catalog = catalog ? catalog->initWithIndex(index) : nullptr;
    return catalog ? BUXFAutorelease(catalog) : nullptr;
}

uint32_t DUVCCatalog::count() { return static_cast<uint32_t>(iTable->count()); }

bool DUVCCatalog::append(DUVCStatement* statement) {
    if (!statement) return false;
    DUVBTerm* term = statement->terms()->fetchAtIndex(iIndex);
    uint64_t ordinal = iNextOrdinal;
    if (!DUVFCatalogIsKeyable(term)) {
        if (iLoose->appendStatement_ordinal(statement, ordinal) != kBUXStatusOK) return false;
    } else {
        uint64_t key = term->hashCode();
        auto* bucket = static_cast<DUVCCatalogBucket*>(iTable->fetchForKey(key));
        if (!bucket) {
            BUXTRef<DUVCCatalogBucket> made = BUXTRef<DUVCCatalogBucket>::adopt(makeBucket(1));
            if (!made || made->appendStatement_ordinal(statement, ordinal) != kBUXStatusOK ||
                iTable->store_forKey(made, key) != kBUXStatusOK) {
                return false;
            }
        } else if (bucket->appendStatement_ordinal(statement, ordinal) != kBUXStatusOK) {
            return false;
        }
    }
    ++iNextOrdinal;
    ++iHeld;
    return true;
}

bool DUVCCatalog::appendAll(BUXCObjectDeque* statements) {
    if (!statements) return false;
    bool all = true;
    for (uint64_t i = 0, n = statements->count(); i < n; ++i) {
        auto* statement = static_cast<DUVCStatement*>(statements->fetchAtIndex(i));
        if (!append(statement)) all = false;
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
        if (!keyable) {
            if (!iLoose->removeStatement(statement)) continue;
        } else {
            uint64_t key = term ? term->hashCode() : 0;
            auto* bucket = term ? static_cast<DUVCCatalogBucket*>(iTable->fetchForKey(key)) : nullptr;
            if (!bucket || !bucket->removeStatement(statement)) continue;
            if (bucket->count() == 0) iTable->removeForKey(key);
        }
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

DUVCCatalogBucket* DUVCCatalog::locateWithValue(DUVBTerm* term) {
    if (!term) return nullptr;
    return static_cast<DUVCCatalogBucket*>(iTable->fetchForKey(term->hashCode()));
}

namespace {

bool appendToDeque(DUVCStatement* statement, void* context) {
    return static_cast<BUXCObjectDeque*>(context)->append(statement) == kBUXStatusOK;
}

}  // namespace

bool DUVCCatalog::locate_withValue(BUXCObjectDeque* deque, DUVBTerm* term) {
    if (!deque || !DUVFCatalogIsKeyable(term)) return false;
    DUVCCatalogBucket* bucket = locateWithValue(term);
    uint64_t n = (bucket ? bucket->count() : 0) + iLoose->count();
    if (n == 0 || deque->reserve(n) != kBUXStatusOK) return false;
    return DUVFCatalogWalk(bucket, iLoose, appendToDeque, deque);
}

bool DUVFCatalogWalk(DUVCCatalogBucket* bucket, DUVCCatalogBucket* loose, DUVTCatalogWalkFunction fn, void* context) {
    uint64_t nb = bucket ? bucket->count() : 0, nl = loose ? loose->count() : 0;
    uint64_t b = 0, l = 0;
    while (b < nb || l < nl) {
        bool fromBucket = l >= nl || (b < nb && bucket->ordinalAtIndex(b) < loose->ordinalAtIndex(l));
        auto* statement = static_cast<DUVCStatement*>(fromBucket ? bucket->fetchAtIndex(b++) : loose->fetchAtIndex(l++));
        if (!fn(statement, context)) return false;
    }
    return true;
}
