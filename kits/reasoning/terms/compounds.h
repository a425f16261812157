// Compound terms: lists, split lists (a list pattern with a tail), functors (a label applied to
// arguments), frames (labelled slots, also the ancillary data of clauses and the properties of
// manifestos) and ranges (a numeric interval, also the usual truth limit of a predicate).
//
// Everything but the caches is fixed when the initializer returns, except for two building
// forms: a list made with a capacity is filled through its tuple, and a frame is stored into.
// Both must be complete before they are hashed, asked for their finality or shared, because the
// caches are not reset by later stores.
#pragma once

#include <atomic>
#include <cstdint>

#include "bux/object_map.h"
#include "bux/tuple.h"
#include "reasoning/terms/atoms.h"
#include "reasoning/terms/term.h"

class BUXCObjectList;
class BUXCObjectArray;

// Cached finality of lists and frames.
enum : uint8_t { kDUVFinalityUnknown = 0, kDUVFinalityNo = 1, kDUVFinalityYes = 2 };

class DUVCList : public DUVBTerm {
    BUX_CLASS(DUVCList, DUVBTerm)

public:
    uint32_t ttid() const override { return kDUVTtidList; }
    DUVCList* asList() override { return this; }
    // Every element final; known at construction when built from elements, else computed on
    // first request and cached.
    bool isFinal() override;
    uint32_t depth() override;

    // The number of slots.
    uint64_t count() const {
        if (iInlineCount != kNotInline) return iInlineCount;
        return iStore.tuple ? iStore.tuple->capacity() : 0;
    }
    // The element, nothing for an empty slot or an index at or past the count.
    DUVBTerm* fetchAtIndex(uint64_t index) const {
        if (iInlineCount != kNotInline) return index < iInlineCount ? inlineTerm(index) : nullptr;
        return iStore.tuple ? static_cast<DUVBTerm*>(iStore.tuple->fetchAtIndex(index)) : nullptr;
    }
    // Element 0.
    DUVBTerm* head() const { return fetchAtIndex(0); }
    // The last element (not the rest of the list).
    DUVBTerm* tail() const { return count() ? fetchAtIndex(count() - 1) : nullptr; }
    // The slots; a list made with a capacity is filled through `store_atIndex` before it is shared.
    // A list built from at most kInline elements holds them in itself and makes a tuple of them
    // only when asked for it here (the tuple is then kept aside for the list's lifetime, and is
    // only read).
    BUXCObjectTuple* terms() const;

    // New lists sharing the elements (pooled), or where stated the receiver itself:
    // all but the first (nothing for the empty list);
    DUVCList* rest();
    // all but the last (the empty list answers itself);
    DUVCList* heads();
    // the first n (the receiver when n >= count);
    DUVCList* heads(uint64_t n);
    // the last n in order (the receiver when n >= count);
    DUVCList* tails(uint64_t n);
    // the elements in reverse order.
    DUVCList* flip();

    // The count as a u64 little-endian chunk, then each element's chunks.
    uint32_t hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) override;
    // Cached.
    uint32_t hashCode() override;
    // "[a, b, c]", "[]".
    uint32_t toStringBuilder(BUXCStringBuilder* builder) override;
    // u64 count, then each element as an object.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCList* initWithCoder(BUXBDecoder* coder) override;
    // A new list over a copy of the tuple, sharing the elements; finality carried over.
    DUVCList* copy() override;
    DUVCList* deepCopy() override;
    DUVCList* initWithCopy_deep(BUXBObject* source, bool deep) override;

    // The empty list.
    DUVCList* init() override;
    // n empty slots, filled through the tuple.
    DUVCList* initWithCapacity(uint64_t n);
    // Each initializer taking elements fails when one is missing or not a term, or when the list
    // would nest deeper than kDUVTermMaxDepth.
    DUVCList* initWithTerms_length(DUVBTerm* const* terms, uint64_t n);
    // As initWithTerms_length, taking over one reference the caller holds to each element when
    // it succeeds (the caller keeps them when it fails).
    DUVCList* initTakingTerms_length(DUVBTerm* const* terms, uint64_t n);
    DUVCList* initFromList(BUXCObjectList* list);
    DUVCList* initFromArray(BUXCObjectArray* array);
    DUVCList* initWithTerms(DUVBTerm* first, ...) __attribute__((sentinel));

    static DUVCList* list();
    static DUVCList* listWithCapacity(uint64_t n);
    static DUVCList* listWithTerms_length(DUVBTerm* const* terms, uint64_t n);
    static DUVCList* listFromList(BUXCObjectList* list);
    static DUVCList* listFromArray(BUXCObjectArray* array);
    static DUVCList* listWithTerms(DUVBTerm* first, ...) __attribute__((sentinel));

private:
    // Takes over a filled tuple whose elements were checked; computes finality and depth.
    DUVCList* adoptCheckedTuple(BUXCObjectTuple* tuple, bool final, uint32_t depth);
    // A pooled list of the elements [from, from + n) in order (or reversed).
    DUVCList* slice(uint64_t from, uint64_t n, bool reversed);
    // Computes finality and depth of a list filled through its tuple.
    void settle();
    // Holds n checked elements (n <= kInline) in the list itself, retaining them unless taken.
    DUVCList* initFromTerms(DUVBTerm* const* terms, uint64_t n, bool taking);
    DUVCList* adoptInline(DUVBTerm* const* terms, uint64_t n, bool final, uint32_t depth, bool taken = false);
    // An element held in place: the first kInline in the list, the others in the room that
    // follows a list made inside a larger block (see `initInPlace`).
    DUVBTerm* inlineTerm(uint64_t index) const {
        return index < kInline ? iStore.terms[index] : trailing()[index - kInline];
    }
    // The room right after a list made inside a larger block (defined below, once the shape of
    // such a list is known).
    DUVBTerm** trailing() const;

protected:
    // Holds n elements in place, those past kInline in the n - kInline pointers of room that
    // the caller's block holds right after the list; each is checked as `initWithTerms_length`
    // checks it. Only for a list made inside such a block; more than kInPlaceMax elements go to
    // a tuple. Once it fails, the count still tells the size of the block.
    DUVCList* initInPlace(DUVBTerm* const* terms, uint64_t n);
    // Holds n other elements in place of the n it holds in place (as `initInPlace` held them),
    // as if it were made on them: its cached hash, finality and depth are theirs. Only for a list
    // nobody else reads meanwhile. False, with nothing changed, where the counts differ or an
    // element is missing or too deep.
    bool reholdInPlace(DUVBTerm* const* terms, uint64_t n);

    // Releases the elements (or the tuple) and any tuple kept aside for the list: the teardown of
    // `dealloc` without freeing the object, for a list that lies inside its owner's block.
    void releaseElements();

public:
    void dealloc() override;
    // Lists of up to this many elements built from their elements hold them in place: most facts
    // have one or two terms, and a separate tuple would cost more than the list.
    static constexpr uint64_t kInline = 2;
    // Lists made inside a larger block (the facts read in bulk) hold up to this many elements in
    // place.
    static constexpr uint64_t kInPlaceMax = 16;
    // The room, in bytes, that a list made inside a block needs after itself for n elements.
    static constexpr size_t trailingRoom(uint64_t n) {
        return n > kInline && n <= kInPlaceMax ? (n - kInline) * sizeof(DUVBTerm*) : 0;
    }

private:
    static constexpr uint8_t kNotInline = 0xFF;

    // The hash first: on 64-bit processors it fills the root object's tail padding, which leaves
    // the list's own tail padding free for a subclass's 32-bit field (a fact made in one block
    // keeps its hash there).
    std::atomic<uint32_t> iHashC{0};
    // The tuple (owned) of a list made with a capacity or of more than kInline elements, or the
    // elements held in place (retained, the first iInlineCount used).
    union Store {
        BUXCObjectTuple* tuple;
        DUVBTerm* terms[kInline];
    } iStore = {};
    std::atomic<uint16_t> iDepth{0};  // 0 = not yet known (a list filled through its tuple)
    std::atomic<uint8_t> iFinality{kDUVFinalityUnknown};
    uint8_t iInlineCount = kNotInline;  // kNotInline: the elements are in the tuple
};

// What a list made inside a statement's block adds to a list: room for its statement's hash
// (on 64-bit processors it lies in the list's tail padding). The terms past the list's own two
// follow it, so their room starts after this shape, whatever the processor.
class DUVBInPlaceListShape : public DUVCList {
public:
    std::atomic<uint32_t> iStatementHash{0};
};

inline DUVBTerm** DUVCList::trailing() const {
    return reinterpret_cast<DUVBTerm**>(const_cast<char*>(reinterpret_cast<const char*>(this)) +
                                        sizeof(DUVBInPlaceListShape));
}

// "[a, b| tail]": the elements before the bar and the term after it (a list, or a variable
// standing for the rest).
class DUVCSplitList : public DUVBTerm {
    BUX_CLASS(DUVCSplitList, DUVBTerm)

public:
    uint32_t ttid() const override { return kDUVTtidSplitList; }
    DUVCSplitList* asSplitList() override { return this; }
    bool isFinal() override;
    uint32_t depth() override { return iDepth; }

    DUVCList* head() const { return iHead.get(); }
    DUVBTerm* tail() const { return iTail.get(); }
    // The head's count plus one.
    uint64_t count() const { return iHead->count() + 1; }

    // The head list's chunks, then the tail's.
    uint32_t hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) override;
    uint32_t hashCode() override;
    uint32_t toStringBuilder(BUXCStringBuilder* builder) override;
    // object head; object tail.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCSplitList* initWithCoder(BUXBDecoder* coder) override;

    DUVCSplitList* initWithHead_andTail(DUVCList* head, DUVBTerm* tail);
    static DUVCSplitList* listWithHead_andTail(DUVCList* head, DUVBTerm* tail);

private:
    BUXTRef<DUVCList> iHead;
    BUXTRef<DUVBTerm> iTail;
    std::atomic<uint32_t> iHashC{0};
    uint16_t iDepth = 1;
};

// "label(a, b)": a label symbol and an argument list.
class DUVCFunc : public DUVBTerm {
    BUX_CLASS(DUVCFunc, DUVBTerm)

public:
    uint32_t ttid() const override { return kDUVTtidFunc; }
    DUVCFunc* asFunc() override { return this; }
    bool isFinal() override { return iTerms->isFinal(); }
    uint32_t depth() override { return iDepth; }

    DUVCSymbol* label() const { return iLabel.get(); }
    DUVCList* terms() const { return iTerms.get(); }

    // The label's chunks, then the argument list's (count, then elements).
    uint32_t hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) override;
    uint32_t hashCode() override;
    uint32_t toStringBuilder(BUXCStringBuilder* builder) override;
    // object label; object argument list.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCFunc* initWithCoder(BUXBDecoder* coder) override;
    // A functor sharing the other's label and arguments.
    DUVCFunc* initWithCopy_deep(BUXBObject* source, bool deep) override;

    // Both the label and the argument list are required.
    DUVCFunc* initWithLabel_terms(DUVCSymbol* label, DUVCList* terms);
    static DUVCFunc* funcWithLabel_terms(DUVCSymbol* label, DUVCList* terms);

private:
    BUXTRef<DUVCSymbol> iLabel;
    BUXTRef<DUVCList> iTerms;
    std::atomic<uint32_t> iHashC{0};
    uint16_t iDepth = 1;
};

// "{a = 1, b = 2}": slots from label symbols to terms, in insertion order. A plain BUXCString
// with a label's text finds that label's slot.
class DUVCFrame : public DUVBTerm {
    BUX_CLASS(DUVCFrame, DUVBTerm)

public:
    uint32_t ttid() const override { return kDUVTtidFrame; }
    DUVCFrame* asFrame() override { return this; }
    // Every slot value final; computed on first request and cached.
    bool isFinal() override;
    uint32_t depth() override { return iDepth.load(std::memory_order_relaxed); }

    uint64_t count() const { return iDictionary->count(); }
    BUXCObjectMap* dictionary() const { return iDictionary.get(); }

    // Stores in place, replacing the value of an equal label (which keeps its position): the
    // map's status; 24 for a missing term or label, 13 when the frame would nest too deep.
    uint32_t store_forLabel(DUVBTerm* term, DUVCSymbol* label);
    // Makes the label symbol with DUVFMakeSymbolFromString; 2 when it cannot be made.
    uint32_t store_forString(DUVBTerm* term, BUXCString* name);
    DUVBTerm* fetchForLabel(DUVCSymbol* label) const;
    DUVBTerm* fetchForString(BUXCString* name) const;
    bool containsLabel(DUVCSymbol* label) const;
    bool containsString(BUXCString* name) const;
    // Whether that very object is stored as a value.
    bool containsValue(DUVBTerm* term) const;
    // The value (and label) of the i-th slot in insertion order; nothing when out of range.
    DUVBTerm* fetchAtIndex(uint64_t index) const;
    DUVBTerm* fetchAtIndex_label(uint64_t index, DUVCSymbol** label) const;

    // Pooled copies without some slots, or the receiver itself when nothing goes:
    // without every slot holding that very object;
    DUVCFrame* removeValue(DUVBTerm* term);
    // without the slot of that label;
    DUVCFrame* removeForLabel(DUVCSymbol* label);
    // without the i-th slot.
    DUVCFrame* removeAtIndex(uint64_t index);
    // New pooled lists, in insertion order: the values; the label symbols; [label, value] pairs.
    DUVCList* allValues();
    DUVCList* allLabels();
    DUVCList* allSlots();

    // Typed access by name, for manifesto properties and option frames.
    // A number gives its boolean value; a symbol "yes"/"true" or "no"/"false" (any case) gives
    // true or false; anything else (a missing slot too) gives false, the out value untouched.
    bool fetchBool_forString(bool* value, BUXCString* name) const;
    bool boolForString_withDefault(BUXCString* name, bool fallback) const;
    // A number slot only.
    bool fetchUint_forString(uint64_t* value, BUXCString* name) const;
    uint64_t uintForString(BUXCString* name) const;
    // A string term slot only: its wrapped string.
    bool fetchString_forString(BUXCString** value, BUXCString* name) const;
    // Stores the symbol yes or no; true when stored.
    bool storeBool_forString(bool value, BUXCString* name);
    // Stores a string term over the string; true when stored.
    bool storeString_forString(BUXCString* value, BUXCString* name);

    // For each slot in insertion order the label's chunks, then the value's; an empty frame
    // feeds nothing and hashes to 0 (recomputed on every request).
    uint32_t hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) override;
    uint32_t hashCode() override;
    // "{a = 1, b = 2}", "{}".
    uint32_t toStringBuilder(BUXCStringBuilder* builder) override;
    // object: the slot map.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    // Fails unless every key is a symbol and every value a term.
    DUVCFrame* initWithCoder(BUXBDecoder* coder) override;
    // A new frame over a copy of the slot map, sharing labels and values.
    DUVCFrame* copy() override;
    DUVCFrame* deepCopy() override;
    DUVCFrame* initWithCopy_deep(BUXBObject* source, bool deep) override;

    // Room for 8 slots.
    DUVCFrame* init() override;
    DUVCFrame* initWithCapacity(uint64_t n);
    // From a list of [label, value] lists: an element that is a list of at least two elements,
    // the first a symbol and the second present, is stored (a later slot of the same label
    // replaces the earlier value); any other element is skipped.
    DUVCFrame* initWithSlots(DUVCList* slots);
    static DUVCFrame* frame();
    static DUVCFrame* frameWithCapacity(uint64_t n);
    static DUVCFrame* frameWithSlots(DUVCList* slots);

private:
    BUXTRef<BUXCObjectMap> iDictionary;
    std::atomic<uint32_t> iHashC{0};
    std::atomic<uint16_t> iDepth{1};  // an upper bound: stores raise it, nothing lowers it
    std::atomic<uint8_t> iFinality{kDUVFinalityUnknown};
};

// A pair of f32 bounds from which a range of two real numbers is made.
struct DUVTLimit {
    float mMin;
    float mMax;
};

// A range's bounds in three readings; the range fills the real pair.
union DUVTLimit32 {
    struct { int32_t mMin, mMax; } mSint;
    struct { uint32_t mMin, mMax; } mUint;
    struct { float mMin, mMax; } mReal;
};

union DUVTLimit64 {
    struct { int64_t mMin, mMax; } mSint;
    struct { uint64_t mMin, mMax; } mUint;
    struct { double mMin, mMax; } mReal;
};

// "<min|max>": each bound a number term or a variable.
class DUVCRange : public DUVBTerm {
    BUX_CLASS(DUVCRange, DUVBTerm)

public:
    uint32_t ttid() const override { return kDUVTtidRange; }
    DUVCRange* asRange() override { return this; }
    bool isFinal() override { return iMin->isFinal() && iMax->isFinal(); }
    uint32_t depth() override { return iDepth; }

    DUVBTerm* min() const { return iMin.get(); }
    DUVBTerm* max() const { return iMax.get(); }
    // The bounds read as reals, in the real pair; both bounds must be numbers (zero otherwise).
    DUVTLimit32 limit32() const;
    DUVTLimit64 limit64() const;

    // -1 for another class; 0 when both bounds are alike (numbers equal as numbers compare,
    // variables of one identifier); else 1: ranges have no order.
    int32_t compareTo(BUXBObject* other) override;
    // The minimum's chunks, then the maximum's.
    uint32_t hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) override;
    uint32_t hashCode() override;
    uint32_t toStringBuilder(BUXCStringBuilder* builder) override;
    // object min; object max.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCRange* initWithCoder(BUXBDecoder* coder) override;

    DUVCRange* initWithMin_andMax(DUVBTerm* min, DUVBTerm* max);
    // Each f32 bound becomes a real number term.
    DUVCRange* initWithValue(DUVTLimit limit);
    static DUVCRange* rangeWithMin_andMax(DUVBTerm* min, DUVBTerm* max);
    static DUVCRange* rangeWithValue(DUVTLimit limit);

private:
    BUXTRef<DUVBTerm> iMin;
    BUXTRef<DUVBTerm> iMax;
    std::atomic<uint32_t> iHsh{0};
    uint16_t iDepth = 2;
};
