// Goals: `DUVCPredicate` is one goal of a rule body or a question (a label, term arguments, flags,
// a limit on the answer's truth value and an optional ancillary frame); `DUVCPredicates` is the
// ordered goal list that forms a body.
//
// A predicate's hash covers its flags, label, limit, frame and terms, so the flags must be final
// before the predicate is first hashed (the cache is not reset by `setFlags`). Label, terms, limit
// and frame never change after the initializer; the flags and the solver's slot are written only
// by the elemental that owns the goal.
#pragma once

#include <atomic>
#include <cstdint>

#include "bux/deque.h"
#include "bux/string.h"
#include "reasoning/terms/compounds.h"

// Predicate flag bits.
enum : uint8_t {
    kDUVPredicatePrimitive = 1,  // a built-in primitive of the substrate's registry
    kDUVPredicateNegate = 2,     // the solver takes 1 - v as the goal's truth
    kDUVPredicateTrigger = 4,    // a matching statement that reaches the rule's owner fires the rule
    kDUVPredicateOffload = 8,    // a built-in goal runs on the runtime's offloader
    kDUVPredicateCut = 16,       // the goal cuts the search once it succeeds
};

class DUVCPredicate : public BUXBObject {
    BUX_CLASS(DUVCPredicate, BUXBObject)

public:
    // Every initializer gives nothing when the label, the terms or the limit is missing; those
    // without a limit take the default range <0|1>. The frame may be nothing.
    static DUVCPredicate* predicateWithLabel_terms(BUXCString* label, DUVCList* terms);
    static DUVCPredicate* predicateWithLabel_terms_andLimit(BUXCString* label, DUVCList* terms, DUVBTerm* limit);
    static DUVCPredicate* predicateWithLabel_terms_andFlags(BUXCString* label, DUVCList* terms, uint8_t flags);
    static DUVCPredicate* predicateWithLabel_terms_andFlags_ancillary(BUXCString* label, DUVCList* terms,
                                                                      uint8_t flags, DUVCFrame* ancillary);
    static DUVCPredicate* predicateWithLabel_terms_andLimit_andFlags(BUXCString* label, DUVCList* terms,
                                                                     DUVBTerm* limit, uint8_t flags);
    static DUVCPredicate* predicateWithLabel_terms_andLimit_andFlags_ancillary(BUXCString* label, DUVCList* terms,
                                                                               DUVBTerm* limit, uint8_t flags,
                                                                               DUVCFrame* ancillary);
    DUVCPredicate* initWithLabel_terms(BUXCString* label, DUVCList* terms);
    DUVCPredicate* initWithLabel_terms_andLimit(BUXCString* label, DUVCList* terms, DUVBTerm* limit);
    DUVCPredicate* initWithLabel_terms_andFlags(BUXCString* label, DUVCList* terms, uint8_t flags);
    DUVCPredicate* initWithLabel_terms_andFlags_ancillary(BUXCString* label, DUVCList* terms, uint8_t flags,
                                                          DUVCFrame* ancillary);
    DUVCPredicate* initWithLabel_terms_andLimit_andFlags(BUXCString* label, DUVCList* terms, DUVBTerm* limit,
                                                         uint8_t flags);
    DUVCPredicate* initWithLabel_terms_andLimit_andFlags_ancillary(BUXCString* label, DUVCList* terms,
                                                                   DUVBTerm* limit, uint8_t flags,
                                                                   DUVCFrame* ancillary);

    BUXCString* label() const { return iLabel.get(); }
    DUVCList* terms() const { return iTerms.get(); }
    DUVBTerm* limit() const { return iLimit; }
    // May be nothing.
    DUVCFrame* ancillary() const { return iAncillary.get(); }

    uint8_t flags() const { return iFlags.load(std::memory_order_relaxed); }
    void setFlags(uint8_t flags) { iFlags.store(flags, std::memory_order_relaxed); }
    bool isBuiltin() const { return flags() & kDUVPredicatePrimitive; }
    bool isNegated() const { return flags() & kDUVPredicateNegate; }
    bool isTrigger() const { return flags() & kDUVPredicateTrigger; }
    bool isOffload() const { return flags() & kDUVPredicateOffload; }
    bool isCutting() const { return flags() & kDUVPredicateCut; }

    // The solver's opaque slot; never hashed, printed or coded.
    void* pcache() const { return iPCache.load(std::memory_order_acquire); }
    void setPcache(void* cache) { iPCache.store(cache, std::memory_order_release); }

    // Whether a truth value meets the limit: a number limit within the epsilon, a range with both
    // ends included (NaN meets none), a variable through its constraint list (gt, gte, lt, lte,
    // neq functors and ranges). Anything else gives false. The shared default limit [0, 1] is
    // told inline (a holder's walk asks for every candidate).
    inline bool checkValueAgaintLimit(float value);

    // Feeds the flag byte, then the label, the limit, the frame when held, and the terms.
    uint32_t hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) override;
    uint32_t hashCode() override;

    // !#label(t1, t2)^ {frame} limit: "!" when negated; no mark when primitive, "@" for a trigger,
    // "#" otherwise; no parentheses without terms; "^" when cutting; the frame when held (even
    // empty); the limit unless it is a range of exactly 0 and 1.
    using BUXBObject::toStringBuilder;
    uint32_t toStringBuilder(BUXCStringBuilder* builder) override;
    BUXCString* toString() override;

    // label, terms, limit, flags byte, bool "frame follows", the frame.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCPredicate* initWithCoder(BUXBDecoder* coder) override;
    ~DUVCPredicate() override;

private:
    // Holds the limit: counted, unless it is the shared default, which lives for the whole run
    // and which most predicates made on every worker hold (counting it would be an atomic write
    // to one line all workers share).
    void holdLimit(DUVBTerm* limit);
    // checkValueAgaintLimit for any limit but the shared default.
    bool checkValueAgainstOwnLimit(float value);

    // The flag byte first, where the object's header leaves room: with five words after it a
    // predicate fits a 64-byte block. A solver keeps one per waiting sub-query (a question over a
    // hierarchy one per edge), so its hash is not kept: nothing hashes predicates on a hot path.
    std::atomic<uint8_t> iFlags{0};
    BUXTRef<BUXCString> iLabel;
    BUXTRef<DUVCList> iTerms;
    DUVBTerm* iLimit = nullptr;
    BUXTRef<DUVCFrame> iAncillary;
    std::atomic<void*> iPCache{nullptr};
};

namespace duv_predicate {
// The shared default limit once made (nothing before), and its making.
extern std::atomic<DUVBTerm*> gDefaultLimit;
DUVBTerm* makeDefaultLimit();
}  // namespace duv_predicate

// The default limit, the range <0|1>: one shared, never released term. Read inline: the solver
// compares a premise's limit with it for every answer and every conclusion.
inline DUVBTerm* DUVFPredicateDefaultLimit() {
    DUVBTerm* limit = duv_predicate::gDefaultLimit.load(std::memory_order_acquire);
    return limit ? limit : duv_predicate::makeDefaultLimit();
}

inline bool DUVCPredicate::checkValueAgaintLimit(float value) {
    if (iLimit == DUVFPredicateDefaultLimit()) return 0.0f <= value && value <= 1.0f;
    return checkValueAgainstOwnLimit(value);
}

class DUVCPredicates : public BUXBObject {
    BUX_CLASS(DUVCPredicates, BUXBObject)

public:
    // Nothing when the deque cannot be made.
    static DUVCPredicates* predicatesWithCapacity(uint64_t capacity);
    DUVCPredicates* initWithCapacity(uint64_t capacity);

    uint64_t count() const { return iDeque->count(); }
    DUVCPredicate* fetchAtIndex(uint64_t index) const {
        return static_cast<DUVCPredicate*>(iDeque->fetchAtIndex(index));
    }
    // Goals are added through the deque while the list is built.
    BUXCObjectDeque* deque() const { return iDeque.get(); }

    // Appends to the deque the labels of the goals that are not built-in and that it lacks
    // (case-sensitive text comparison), then compacts it. False when the deque cannot grow or an
    // append fails; labels appended before the failure stay.
    bool addAllUniqueLabels(BUXCObjectDeque* labels);
    // The distinct labels of the goals that are not built-in, in a new pooled deque.
    BUXCObjectDeque* allUniquelabels();

    // Each goal's feed in order; the last goal's result (0 for no goal).
    uint32_t hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) override;
    uint32_t hashCode() override;

    // The goals' printed forms joined by ", ".
    using BUXBObject::toStringBuilder;
    uint32_t toStringBuilder(BUXCStringBuilder* builder) override;
    BUXCString* toString() override;

    // The deque of goals. Decoding refuses a deque holding anything but predicates.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCPredicates* initWithCoder(BUXBDecoder* coder) override;

private:
    BUXTRef<BUXCObjectDeque> iDeque;
    std::atomic<uint32_t> iHashCode{0};
};
