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
// read it); the hash cache and the lazily made frame are set under the statement's own lock.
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
    BUX_CLASS(DUVCStatement, DUVBClause)

public:
    // Nothing when the label or the terms are missing. The truth value is kept as given (neither
    // clamped nor rounded).
    static DUVCStatement* statementWithLabel_terms_andValue(BUXCString* label, DUVCList* terms, float value);
    static DUVCStatement* statementWithLabel_terms_andValue_ancillary(BUXCString* label, DUVCList* terms,
                                                                      float value, DUVCFrame* ancillary);
    DUVCStatement* initWithLabel_terms_andValue(BUXCString* label, DUVCList* terms, float value);
    DUVCStatement* initWithLabel_terms_andValue_ancillary(BUXCString* label, DUVCList* terms, float value,
                                                          DUVCFrame* ancillary);

    // A new statement over the same label and terms with the same truth value and a copy of the
    // frame, so that the copy's value and frame change apart from the original's (a deep copy of a
    // knowledge gives facts of its own). Pooled.
    DUVCStatement* copy() override;
    DUVCStatement* deepCopy() override;
    DUVCStatement* initWithCopy_deep(BUXBObject* source, bool deep) override;

    bool isStatement() override { return true; }
    // Whether the term list is final; the frame plays no part.
    bool isFinal();

    BUXCString* label() const { return iLabel.get(); }
    DUVCList* terms() const {
        uintptr_t body = iBody.load(std::memory_order_acquire);
        return (body & kExtended) ? reinterpret_cast<Extension*>(body & ~kExtended)->mTerms
                                  : reinterpret_cast<DUVCList*>(body);
    }
    float value() const { return iValue.load(std::memory_order_acquire); }
    void setValue(float value) { iValue.store(value, std::memory_order_release); }

    // Whether a frame with at least one slot is held.
    bool hasAncillary();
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

private:
    // A statement with a frame holds its term list and frame in an extension (both retained);
    // most facts have no frame and hold the list alone, which keeps a statement at 48 bytes.
    struct Extension {
        DUVCList* mTerms;
        DUVCFrame* mFrame;
    };
    static constexpr uintptr_t kExtended = 1;  // the body is an Extension (objects are aligned)

    // Sets the body from nothing: the list, or an extension when there is a frame. False when
    // out of memory.
    bool setBody(DUVCList* terms, DUVCFrame* frame);
    // The frame, nothing when the statement has none.
    DUVCFrame* frame() const {
        uintptr_t body = iBody.load(std::memory_order_acquire);
        return (body & kExtended) ? reinterpret_cast<Extension*>(body & ~kExtended)->mFrame : nullptr;
    }

    BUXTRef<BUXCString> iLabel;
    // The term list (retained) or, with kExtended, the extension. Only ever changes from a list
    // to an extension holding that same list (when a frame is first asked for), so that a list
    // read before the change stays held.
    std::atomic<uintptr_t> iBody{0};
    std::atomic<float> iValue{0.0f};
    std::atomic<uint32_t> iHashC{0};
};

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
