// Clauses and facts.
//
// `DUVBClause` is the common base of the two kinds of clause a knowledge block holds: statements
// (facts) and prototypes (rules and questions). `DUVCStatement` is a fact: a label, a list of term
// arguments, a 32-bit fuzzy truth value and an optional ancillary frame. `DUVCStatements` is a
// labelled deque of statements.
//
// A statement's hash covers its label and terms only, so a fact keeps its hash when its truth value
// or its frame changes. The hash only tells where to look: two statements are the same fact only
// when their labels and terms are equal as well (`isSameFactAs`), so different facts whose hashes
// happen to collide are never mistaken for each other.
//
// Statements are shared between threads. Label and terms never change after the initializer; the
// truth value is read and written atomically (a knowledge base updates it in place while others
// read it); the hash cache is an atomic that threads computing it at once set to the same value;
// the lazily made frame is set under the statement's own lock. A statement either refers to its
// term list or, for the facts read in bulk, has it in its own block (`duv_statement` below); both
// answer DUVCStatement's class and behave alike.
#pragma once

#include <atomic>
#include <cstdint>

#include "bux/deque.h"
#include "bux/string.h"
#include "reasoning/terms/compounds.h"

class DUVBClause : public BUXBObject {
    BUX_CLASS(DUVBClause, BUXBObject)

public:
    virtual bool isPrototype() { return false; }
    virtual bool isStatement() { return false; }
    DUVBClause* asPrototype() { return isPrototype() ? this : nullptr; }
    DUVBClause* asStatement() { return isStatement() ? this : nullptr; }

    // The base writes and reads nothing.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVBClause* initWithCoder(BUXBDecoder* coder) override;
};

class DUVCStatement : public DUVBClause {
    // BUX_CLASS(DUVCStatement, DUVBClause) but for `alloc`: a statement is always one of the two
    // forms below (the class itself holds neither the term list nor the hash), and `alloc` makes
    // the referring one.
public:
    typedef DUVBClause super;
    static BUXTClass* staticClass();
    BUXTClass* class_() const override { return staticClass(); }
    // A statement that refers to its term list (count 1); initialise it as usual.
    static DUVCStatement* alloc();
    static DUVCStatement* new_() {
        DUVCStatement* made = alloc();
        return made ? static_cast<DUVCStatement*>(made->init()) : nullptr;
    }
    static BUXBObject* buxAllocAny() { return alloc(); }

public:
    // Nothing when the label or the terms are missing. The truth value is kept as given (neither
    // clamped nor rounded).
    static DUVCStatement* statementWithLabel_terms_andValue(BUXCString* label, DUVCList* terms, float value);
    static DUVCStatement* statementWithLabel_terms_andValue_ancillary(BUXCString* label, DUVCList* terms,
                                                                      float value, DUVCFrame* ancillary);
    DUVCStatement* initWithLabel_terms_andValue(BUXCString* label, DUVCList* terms, float value);
    DUVCStatement* initWithLabel_terms_andValue_ancillary(BUXCString* label, DUVCList* terms, float value,
                                                          DUVCFrame* ancillary);
    // A fact whose term list, made of the n terms (each retained), lies in the statement's own
    // block: one object of 80 bytes (and 8 more for each term past two, up to
    // DUVCList::kInPlaceMax terms) instead of a statement, a list and a tuple, for the facts read
    // in bulk. The list is a DUVCList in every respect, and whoever holds it holds the
    // statement. Owned by the caller (count 1, not pooled); nothing when a term is missing, not a
    // term or too deep, or when out of memory.
    static DUVCStatement* newWithLabel_terms_count_andValue(BUXCString* label, DUVBTerm* const* terms, uint64_t n,
                                                            float value);

    // A new statement over the same label and terms with the same truth value and a copy of the
    // frame, so that the copy's value and frame change apart from the original's (a deep copy of a
    // knowledge gives facts of its own). Pooled.
    DUVCStatement* copy() override;
    DUVCStatement* deepCopy() override;
    DUVCStatement* initWithCopy_deep(BUXBObject* source, bool deep) override;

    bool isStatement() override { return true; }
    // Whether the term list is final; the frame plays no part.
    bool isFinal();

    BUXCString* label() const {
        uintptr_t head = iHead.load(std::memory_order_acquire);
        return (head & kExtended) ? reinterpret_cast<Extension*>(head & ~kTags)->mLabel
                                  : reinterpret_cast<BUXCString*>(head & ~kTags);
    }
    inline DUVCList* terms() const;
    float value() const { return iValue.load(std::memory_order_acquire); }
    void setValue(float value) { iValue.store(value, std::memory_order_release); }

    // Whether a frame with at least one slot is held. A statement without a frame (most facts
    // and conclusions) answers inline, without its lock.
    bool hasAncillary() { return (iHead.load(std::memory_order_acquire) & kExtended) && frameHasSlots(); }
    // The frame; a statement without one first gets an empty frame (room for 8) that it keeps.
    // Nothing only when that frame cannot be made.
    DUVCFrame* ancillary();

    // Feeds the label, then the term list.
    uint32_t hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) override;
    // Cached; a hash that works out as 0 is computed again at every call.
    uint32_t hashCode() override;
    // The same fact: equal hash, equal label text and equal terms (`DUVFTermEquals`). Truth
    // values and frames play no part.
    bool isSameFactAs(DUVCStatement* other);
    // 0 for the same fact; otherwise -1 or 1 (ordered by hash where the hashes differ, 1 for
    // different facts of equal hash, and for anything that is not a statement).
    int32_t compareTo(BUXBObject* other) override;

    // label(t1, t2) {frame} := 0.80 — the frame only when it has a slot, the value always.
    using BUXBObject::toStringBuilder;
    uint32_t toStringBuilder(BUXCStringBuilder* builder) override;
    BUXCString* toString() override;

    // label, terms, real32 value, bool "frame follows", the frame. An empty frame is not written.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCStatement* initWithCoder(BUXBDecoder* coder) override;

    void dealloc() override;

    // A statement that refers to its term list, held by nobody but the caller (its count 1) and
    // without a frame, made over on other terms and another truth under its own label: it is then
    // what a new statement of that label on them would be. False, with nothing changed, for any
    // other.
    bool remakeWithTerms_andValue(DUVCList* terms, float value);
    // The same for a fact made in one block (newWithLabel_terms_count_andValue) on as many terms
    // as it has: it is then what a new one of its label on the n terms would be.
    bool remakeWithTerms_count_andValue(DUVBTerm* const* terms, uint64_t n, float value);

protected:
    DUVCStatement() = default;

    // The head holds the label (retained) or, with kExtended, an extension holding the label and
    // the frame (both retained): most facts have no frame, and a statement keeps no room for one.
    // The head changes at most once, from the label to an extension holding that same label (when
    // a frame is first asked for), so a label read before the change stays held. kInPlace marks
    // a statement whose term list lies in its own block; it never changes.
    struct Extension {
        BUXCString* mLabel;
        DUVCFrame* mFrame;
    };
    static constexpr uintptr_t kExtended = 1;  // objects are aligned to at least 4 bytes
    static constexpr uintptr_t kInPlace = 2;
    static constexpr uintptr_t kTags = kExtended | kInPlace;

    // Sets label and frame from nothing; false when out of memory.
    bool setHead(BUXCString* label, DUVCFrame* frame, uintptr_t tags);
    // Releases the label and the frame (the teardown both forms share).
    void releaseHead();
    // The frame, nothing when the statement has none.
    DUVCFrame* frame() const {
        uintptr_t head = iHead.load(std::memory_order_acquire);
        return (head & kExtended) ? reinterpret_cast<Extension*>(head & ~kTags)->mFrame : nullptr;
    }
    inline std::atomic<uint32_t>& hashSlot();
    // hasAncillary for a statement that may hold a frame: read under its lock.
    bool frameHasSlots();

    // The value first: on 64-bit processors it fills the root object's tail padding, so that the
    // class's own fields end at 32 bytes.
    std::atomic<float> iValue{0.0f};
    std::atomic<uintptr_t> iHead{0};
};

namespace duv_statement {

// The usual form: the statement refers to its term list (retained), 48 bytes.
class Referring final : public DUVCStatement {
public:
    void dealloc() override;
    bool setTerms(DUVCList* terms);

    DUVCList* iTerms = nullptr;
    std::atomic<uint32_t> iHashC{0};
};

// The term list of a fact made in one block: it lies right after its statement, and counts on it
// (retaining the list retains the statement), so the ordinary inline counting of every other
// object is untouched. The statement's hash sits in the list's shape (in its tail padding on
// 64-bit processors), and the terms past two follow.
class InPlaceList final : public DUVBInPlaceListShape {
public:
    InPlaceList() { buxMarkCustomCount(); }
    DUVCStatement* owner() const {
        return reinterpret_cast<DUVCStatement*>(const_cast<char*>(reinterpret_cast<const char*>(this)) -
                                                sizeof(DUVCStatement));
    }
    // The elements' release, run by the statement's teardown.
    void releaseHeld() { releaseElements(); }
    bool rehold(DUVBTerm* const* terms, uint64_t n) { return reholdInPlace(terms, n); }
    DUVCList* initWithTerms(DUVBTerm* const* terms, uint64_t n) { return initInPlace(terms, n); }
    // Never sent while the statement lives: its count is the statement's.
    void dealloc() override {}

protected:
    BUXBObject* customRetain() override { return owner()->retain() ? this : nullptr; }
    void customRelease() override { owner()->release(); }
    uint32_t customRetainCount() const override { return owner()->retainCount(); }
};

// The form read in bulk: the statement's fields, then its list, in one block.
class InPlace final : public DUVCStatement {
public:
    static constexpr size_t kBlockSize = sizeof(DUVCStatement) + sizeof(InPlaceList);
    // A fact of n terms: its terms past the list's own two follow the list in the block.
    static constexpr size_t blockSize(uint64_t n) { return kBlockSize + DUVCList::trailingRoom(n); }
    InPlaceList* list() { return reinterpret_cast<InPlaceList*>(this + 1); }
    void dealloc() override;
};

static_assert(sizeof(Referring) == sizeof(DUVCStatement) + 2 * sizeof(void*) ||
                  sizeof(Referring) == sizeof(DUVCStatement) + sizeof(void*) + 4,
              "a referring statement adds its list and hash");
static_assert(sizeof(InPlace) == sizeof(DUVCStatement), "the list follows the statement's own fields");
static_assert(sizeof(InPlaceList) == sizeof(DUVBInPlaceListShape), "the terms past two follow the list's shape");
static_assert(sizeof(InPlaceList) % alignof(DUVBTerm*) == 0, "the terms past two follow the list aligned");
static_assert(sizeof(DUVCStatement) % alignof(InPlaceList) == 0, "the list follows the statement aligned");
static_assert(sizeof(void*) != 8 || (sizeof(DUVCStatement) == 32 && sizeof(InPlaceList) == sizeof(DUVCList) &&
                                     InPlace::kBlockSize == 80),
              "on 64-bit processors a fact made in one block takes 80 bytes (a statement and a list took 96)");

}  // namespace duv_statement

inline DUVCList* DUVCStatement::terms() const {
    auto* self = const_cast<DUVCStatement*>(this);
    if (iHead.load(std::memory_order_relaxed) & kInPlace) return static_cast<duv_statement::InPlace*>(self)->list();
    return static_cast<duv_statement::Referring*>(self)->iTerms;
}

inline std::atomic<uint32_t>& DUVCStatement::hashSlot() {
    if (iHead.load(std::memory_order_relaxed) & kInPlace)
        return static_cast<duv_statement::InPlace*>(this)->list()->iStatementHash;
    return static_cast<duv_statement::Referring*>(this)->iHashC;
}

class DUVCStatements : public BUXBObject {
    BUX_CLASS(DUVCStatements, BUXBObject)

public:
    // Nothing when the label is missing or the deque cannot be made.
    static DUVCStatements* statementsWithLabel_andcapacity(BUXCString* label, uint64_t capacity);
    DUVCStatements* initWithLabel_andcapacity(BUXCString* label, uint64_t capacity);

    BUXCString* label() const { return iLabel.get(); }
    // Statements are added through the deque.
    BUXCObjectDeque* deque() const { return iDeque.get(); }

    // The label, then the deque. Decoding refuses a deque holding anything but statements.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCStatements* initWithCoder(BUXBDecoder* coder) override;

private:
    BUXTRef<BUXCString> iLabel;
    BUXTRef<BUXCObjectDeque> iDeque;
};

// Structural sameness of terms and of term lists, as `DUVFTermEquals` decides it (same kind and
// equal parts; numbers equal across kinds; every wildcard its own variable).
bool DUVFTermsAreSame(DUVBTerm* a, DUVBTerm* b);
bool DUVFListsAreSame(DUVCList* a, DUVCList* b);
