// DUVCVariables: the binding table that unification fills and substitution reads. Keys are
// variable names (BUXCString: a label, or the identifier of a variable pinned to another table),
// values the bound terms, in insertion order. The random pinning identifies the table: a
// variable that substitution makes for this table carries it.
//
// A table belongs to the one thread that works with it; it takes no lock.
#pragma once

#include <cstdint>

#include "bux/object_map.h"
#include "bux/string.h"
#include "reasoning/terms/term.h"

class DUVCVariables : public BUXBObject {
    BUX_CLASS(DUVCVariables, BUXBObject)

public:
    // Binds the key, replacing an earlier binding (which keeps its position): the map's status;
    // 24 for a missing term or key.
    uint32_t store_forLabel(DUVBTerm* term, BUXCString* key) {
        if (!term || !key) return kBUXStatusMissingArgument;
        return iTable->store_forKey(term, key);
    }
    DUVBTerm* fetchForLabel(BUXCString* key) const {
        return key ? static_cast<DUVBTerm*>(iTable->fetchForKey(key)) : nullptr;
    }
    bool containsLabel(BUXCString* key) const { return key && iTable->containsKey(key); }
    // 0, or 5 when the key is not bound.
    uint32_t removeLabel(BUXCString* key) { return key ? iTable->removeForKey(key) : kBUXStatusNotFound; }
    // Removes every binding; the pinning stays.
    void clear() { iTable->clear(); }
    // Removes the bindings made after the first n, the latest first (a goal taking an answer in
    // place gives its new bindings back this way: unification only ever adds bindings).
    void truncateToCount(uint64_t n) {
        for (uint64_t i = iTable->count(); i > n; --i) iTable->removeAtIndex(i - 1);
    }
    uint64_t pinning() const { return iPinning; }
    uint64_t count() const { return iTable->count(); }
    // The key and bound term of the i-th binding in insertion order; nothing out of range.
    DUVBTerm* fetchAtIndex_label(uint64_t index, BUXCString** key) const;
    BUXCObjectMap* table() const { return iTable.get(); }

    // Logs "<pinning in hexadecimal>:" and one line "\t<key> = <term>" per binding.
    void dump();

    // A new table over a copy of the map (the terms shared) with the same pinning, pooled.
    DUVCVariables* copy() override;
    DUVCVariables* deepCopy() override;
    DUVCVariables* initWithCopy_deep(BUXBObject* source, bool deep) override;
    // Only the map is written; a decoded table draws a fresh pinning.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCVariables* initWithCoder(BUXBDecoder* coder) override;

    // Room for 8 bindings.
    DUVCVariables* init() override;
    DUVCVariables* initWithCapacity(uint64_t n);
    // Takes the pinning of a table that went (a record kept in a compact form and made again), so
    // that variables made for this one are named as they were. Only for a table nothing was
    // substituted from yet.
    void adoptPinning(uint64_t pinning) { iPinning = pinning; }
    static DUVCVariables* variables();
    static DUVCVariables* variablesWithCapacity(uint64_t n);

private:
    BUXTRef<BUXCObjectMap> iTable;
    uint64_t iPinning = 0;
};
