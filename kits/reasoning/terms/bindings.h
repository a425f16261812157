// DUVCVariables: the binding table that unification fills and substitution reads. Keys are
// variable names (BUXCString: a label, or the identifier of a variable pinned to another table),
// values the bound terms, in insertion order; two keys are the same name when their texts are.
// The random pinning identifies the table: a variable that substitution makes for this table
// carries it.
//
// A table belongs to the one thread that works with it; it takes no lock.
#pragma once

#include <cstdint>

#include "bux/string.h"
#include "reasoning/terms/term.h"

class DUVCVariable;

class DUVCVariables : public BUXBObject {
    BUX_CLASS(DUVCVariables, BUXBObject)

public:
    // Binds the key, replacing an earlier binding (which keeps its position): 0, 2 when there is
    // no room to be had, 24 for a missing term or key.
    uint32_t store_forLabel(DUVBTerm* term, BUXCString* key);
    // As store_forLabel, for a binding taken back (truncateToCount) before its term, or its key
    // when lendKey, can go: the table takes no count on what is lent, so a goal that binds an
    // answer held by its caller and gives the binding back at once touches no count. A key bound
    // already is replaced as store_forLabel replaces it (counted). A copy of the table counts
    // every binding it takes.
    uint32_t lend_forLabel(DUVBTerm* term, BUXCString* key, bool lendKey);
    DUVBTerm* fetchForLabel(BUXCString* key) const {
        uint32_t at = find(key);
        return at == kNone ? nullptr : termAt(at);
    }
    bool containsLabel(BUXCString* key) const { return find(key) != kNone; }
    // The term bound under the key of this text (no NUL needed), for a key not made as a string.
    DUVBTerm* fetchForText(const char* text, uint64_t length) const;
    // False when no key of this length starting with the prefix is bound, told by a scan of a
    // table of a few bindings (a larger one answers true): a look-up by a text that would have
    // to be written first is then spared.
    bool mayHoldKey(uint64_t length, const char* prefix, uint64_t prefixLength) const;
    // 0, or 5 when the key is not bound. The bindings after it keep their order.
    uint32_t removeLabel(BUXCString* key);
    // Removes every binding; the pinning stays.
    void clear() { truncateToCount(0); }
    // Removes the bindings made after the first n, the latest first (a goal taking an answer in
    // place gives its new bindings back this way: unification only ever adds bindings). Told
    // inline when there is nothing to do (a look-up or an answer that bound nothing), and so is
    // one last binding of a table without an index when it was lent (nothing to let go of: a goal
    // that took an answer in place gives it back so).
    void truncateToCount(uint64_t n) {
        if (iCount == n + 1 && !iIndex && lent(iSlots[n].mKey) && lent(iSlots[n].mTerm)) {
            iCount = static_cast<uint32_t>(n);
            return;
        }
        if (iCount > n || (iIndex && iCount <= kLinear)) truncateAbove(n);
    }
    uint64_t pinning() const { return iPinning; }
    uint64_t count() const { return iCount; }
    // The key and bound term of the i-th binding in insertion order; nothing out of range.
    DUVBTerm* fetchAtIndex_label(uint64_t index, BUXCString** key) const;

    // The variable substitution makes for an unbound variable of this label (not a wildcard, no
    // constraint): the label pinned to this table. A table that keeps them (keepFreshVariables)
    // makes each once and hands the same one out again, also to the tables copied from it (a
    // goal's branches share the pinning): a premise substituted for every answer of a branching
    // goal then makes no new variable each time. Nothing when the table does not keep them or
    // memory runs out (the caller makes one).
    DUVCVariable* freshVariableForLabel(BUXCString* label);
    void keepFreshVariables() { iKeepsFresh = true; }
    // Lets go of the fresh variables the table keeps (its copies keep theirs): those made later
    // are named as they were, pinned to the same table. A goal that will substitute no premise
    // for a while lets them go rather than keep them until its question ends.
    void forgetFreshVariables() {
        letGo(iFresh);
        iFresh = nullptr;
    }

    // Logs "<pinning in hexadecimal>:" and one line "\t<key> = <term>" per binding.
    void dump();

    // A new table with the same bindings (the terms shared) and the same pinning, pooled.
    DUVCVariables* copy() override;
    DUVCVariables* deepCopy() override;
    DUVCVariables* initWithCopy_deep(BUXBObject* source, bool deep) override;
    // Written as a map of the keys to their terms; a decoded table draws a fresh pinning.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCVariables* initWithCoder(BUXBDecoder* coder) override;
    void dealloc() override;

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
    // A table is copied for every branch a goal takes and usually holds a handful of bindings:
    // they sit in the object itself (one allocation for a copy, no map and no index), found by a
    // scan of their keys (the very string first, then the text). A larger table takes a block
    // from the small-block lists and, past kLinear bindings, an index of positions by hash (open
    // addressing, kept up to date as bindings come and go from the end, made again after a
    // removal from the middle).
    // A key or term whose lowest address bit is set is lent (not retained); objects are at
    // least 8-byte aligned, so the bit is free. Read them through keyAt/termAt.
    struct Binding {
        BUXCString* mKey;  // retained unless lent
        DUVBTerm* mTerm;   // retained unless lent
    };
    static constexpr uintptr_t kLent = 1;
    template <typename T>
    static T* plain(T* p) {
        return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(p) & ~kLent);
    }
    template <typename T>
    static bool lent(T* p) {
        return (reinterpret_cast<uintptr_t>(p) & kLent) != 0;
    }
    template <typename T>
    static T* markLent(T* p) {
        return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(p) | kLent);
    }
    BUXCString* keyAt(uint32_t i) const { return plain(iSlots[i].mKey); }
    DUVBTerm* termAt(uint32_t i) const { return plain(iSlots[i].mTerm); }
    static void letGoBinding(Binding b) {
        if (!lent(b.mKey)) b.mKey->release();
        if (!lent(b.mTerm)) b.mTerm->release();
    }
    uint32_t bind(DUVBTerm* term, BUXCString* key, bool lendTerm, bool lendKey);
    void truncateAbove(uint64_t n);
    static constexpr uint32_t kNone = UINT32_MAX;
    static constexpr uint32_t kInline = 4;
    static constexpr uint32_t kLinear = 8;

    // The key is most often the very string bound (a rule's variable asked again): found by a
    // scan of the first few, inline, without hashing. A small table compares the other keys by
    // their length and text, unhashed too: a variable not bound yet is told so at little cost.
    uint32_t find(BUXCString* key) const {
        if (!key || iCount == 0) return kNone;
        for (uint32_t i = 0; i < iCount && i < kLinear; ++i)
            if (keyAt(i) == key) return i;
        return iCount <= kLinear ? findByText(key) : findHashed(key, key->hashCode());
    }
    uint32_t findByText(BUXCString* key) const;
    uint32_t findHashed(BUXCString* key, uint32_t hash) const;
    uint32_t findText(const char* text, uint64_t length, uint32_t hash) const;
    bool reserve(uint32_t room);
    bool makeIndex() const;
    void indexInsert(uint32_t position) const;
    void indexErase(uint32_t position) const;
    void dropIndex() const;
    void releaseAll();
    bool makeFresh();

    // The fresh variables of a pinning, shared by a table and its copies (one thread works with
    // them all). Counted by hand: a few per table lineage.
    // The first few sit in the record itself: one block for most rules, of 32 bytes (a solver
    // keeps one for each goal's table lineage until the question ends). Past them the record
    // holds where they went instead.
    struct Fresh {
        static constexpr uint16_t kInline = 3;
        uint32_t mRefs;
        uint16_t mCount;
        uint16_t mRoom;
        union {
            DUVCVariable* mInline[kInline];  // retained, while mRoom is kInline
            DUVCVariable** mItems;           // retained, once mRoom is larger
        };
        DUVCVariable** items() { return mRoom > kInline ? mItems : mInline; }
    };
    static_assert(sizeof(Fresh) <= 32, "the fresh variables' record fits a 32-byte block");
    static void letGo(Fresh* fresh);

    // The index's slots - 1 (its size is a power of two), 0 without an index.
    uint32_t indexMask() const { return (uint32_t(1) << iIndexBits) - 1u; }

    // A table is made for every goal and every branch: its fields are laid out so that it takes
    // 128 bytes on 64-bit processors (the count in the root object's tail padding, the index's
    // size as a power of two beside the flag), a block of 128 rather than 144.
    uint32_t iCount = 0;
    Binding* iSlots = iInline;
    uint32_t iRoom = kInline;
    mutable uint8_t iIndexBits = 0;  // log2 of the index's slots, 0 without an index
    bool iKeepsFresh = false;
    mutable uint32_t* iIndex = nullptr;  // positions + 1 by hash, 0 for a free slot
    Fresh* iFresh = nullptr;
    uint64_t iPinning = 0;
    Binding iInline[kInline];
};
static_assert(sizeof(void*) != 8 || sizeof(DUVCVariables) == 128, "a table of bindings fits a 128-byte block");
