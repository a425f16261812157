// Rules and questions: a prototype's entry point is the list of terms a goal's arguments must
// unify with, its body the goals then solved in order, and its cut flag stops the search for
// further ways once the rule has succeeded. A question's entry point is made of its own
// variables, so that each answer binds them.
//
// The hash covers the entry point and the body, not the flags, and not the names or pinnings of
// the variables: two rules that are the same up to a consistent renaming of their variables
// (`DUVFPrototypesAreSame`) hash alike.
#pragma once

#include <atomic>
#include <cstdint>

#include "reasoning/terms/predicate.h"
#include "reasoning/terms/statement.h"

enum : uint8_t {
    kDUVPrototypeCut = 1,
};

class DUVCPrototype : public DUVBClause {
    BUX_CLASS(DUVCPrototype, DUVBClause)

public:
    // Nothing when either list is missing.
    static DUVCPrototype* prototypeWithEntryPoint_predicates_andFlags(DUVCList* entryPoint, DUVCPredicates* predicates,
                                                                      uint8_t flags);
    DUVCPrototype* initWithEntryPoint_predicates_andFlags(DUVCList* entryPoint, DUVCPredicates* predicates,
                                                          uint8_t flags);
    // The entry point is made of the goals' variables (`DUVFPrototypeMakeEntrypoint`); flags 0.
    // Nothing when the goal list is missing or the entry point cannot be made.
    static DUVCPrototype* prototypeWithPredicates(DUVCPredicates* predicates);
    DUVCPrototype* initWithPredicates(DUVCPredicates* predicates);

    // Prototypes never change once made: a copy is the receiver itself (neither retained nor
    // pooled), as for terms.
    DUVCPrototype* copy() override { return this; }
    DUVCPrototype* deepCopy() override { return this; }

    bool isPrototype() override { return true; }
    bool isCutting() const { return iFlags & kDUVPrototypeCut; }
    // Whether one of the goals cuts, told when the prototype is made (a goal's flags are final
    // before it goes into a rule, as before it is first hashed).
    bool hasCuttingGoal() const { return iCuttingGoal; }
    // Whether one of the goals is negated and has variables, told when the prototype is made.
    bool hasOpenNegation() const { return iOpenNegation; }
    uint8_t flags() const { return iFlags; }
    DUVCList* entrypoint() const { return iEntryPoint.get(); }
    DUVCPredicates* predicates() const { return iPredicates.get(); }

    // What a search of the rules worked out once about the entry point and keeps, since the
    // entry point never changes: kDUVEntryShapeUnknown until then (threads that race both work
    // out the same answer).
    enum : uint8_t { kDUVEntryShapeUnknown = 0, kDUVEntryShapeOther = 1, kDUVEntryShapeFreeVariables = 2 };
    uint8_t entryShape() const { return iEntryShape.load(std::memory_order_relaxed); }
    void noteEntryShape(uint8_t shape) const { iEntryShape.store(shape, std::memory_order_relaxed); }
    // Whether the entry point's terms are the last goal's, term for term, as a solver worked it
    // out once and keeps it (as the entry shape): kDUVHeadShapeUnknown until then.
    enum : uint8_t { kDUVHeadShapeUnknown = 0, kDUVHeadShapeOther = 1, kDUVHeadShapeLastGoal = 2 };
    uint8_t headShape() const { return iHeadShape.load(std::memory_order_relaxed); }
    void noteHeadShape(uint8_t shape) const { iHeadShape.store(shape, std::memory_order_relaxed); }
    // Whether the last goal asks by the terms of the goal before it, term for term (distinct
    // unconstrained variables; the last goal without a frame, its limit final), as a solver
    // worked it out once and keeps it: kDUVLastShapeUnknown until then.
    enum : uint8_t { kDUVLastShapeUnknown = 0, kDUVLastShapeOther = 1, kDUVLastShapeAsBefore = 2 };
    uint8_t lastShape() const { return iLastShape.load(std::memory_order_relaxed); }
    void noteLastShape(uint8_t shape) const { iLastShape.store(shape, std::memory_order_relaxed); }
    // Where the first goal's terms come from once the entry point is bound (entry places, the
    // goal's own variables, its final terms), as a solver worked it out once and keeps it, packed
    // in its own form: 0 until then.
    uint64_t firstPlan() const { return iFirstPlan.load(std::memory_order_relaxed); }
    void noteFirstPlan(uint64_t plan) const { iFirstPlan.store(plan, std::memory_order_relaxed); }

    // Feeds the entry point, then the body, each named variable as the order of its first
    // occurrence in the rule (a rule without variables feeds as its entry point and body do).
    uint32_t hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) override;
    uint32_t hashCode() override;

    // (e1, e2) :- goal, goal;   or   (e1, e2) ^ :- goal;   with the cut flag.
    using BUXBObject::toStringBuilder;
    uint32_t toStringBuilder(BUXCStringBuilder* builder) override;
    BUXCString* toString() override;

    // entry point, body, flags byte.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCPrototype* initWithCoder(BUXBDecoder* coder) override;

private:
    BUXTRef<DUVCList> iEntryPoint;
    BUXTRef<DUVCPredicates> iPredicates;
    uint8_t iFlags = 0;
    bool iCuttingGoal = false;
    bool iOpenNegation = false;
    std::atomic<uint32_t> iHashC{0};
    mutable std::atomic<uint8_t> iEntryShape{kDUVEntryShapeUnknown};
    mutable std::atomic<uint8_t> iHeadShape{kDUVHeadShapeUnknown};
    mutable std::atomic<uint8_t> iLastShape{kDUVLastShapeUnknown};
    mutable std::atomic<uint64_t> iFirstPlan{0};
};

// Whether two rules are the same rule: equal entry points and goals (flags, labels, limits,
// frames and terms) once the variables of one are matched one-to-one with those of the other,
// whatever their names and pinnings; wildcards match wildcards. The rules' own flags play no part.
bool DUVFPrototypesAreSame(DUVCPrototype* a, DUVCPrototype* b);

// The variables of the goals' terms and then of their frames, goal by goal, each once (by
// identifier) in the order first met, wildcards left out; a new pooled list, or nothing when the
// walk, the map or the list fails.
DUVCList* DUVFPrototypeMakeEntrypoint(DUVCPredicates* predicates);
// Appends the list's elements' printed forms separated by ", "; 0 or the first failing status.
uint32_t DUVFPrototypeAppendList(BUXCStringBuilder* builder, DUVCList* list);
