/*
 * Keeps a rule as an entry point, a body of goals and a flag byte, and decides when two rules are
 * the same whatever their variables are called. Making or decoding a rule scans the body once and
 * stores whether a goal cuts and whether one negates open terms. The hash walks the entry point
 * and then the goals, replacing named variables by ordinals. Equality compares the hashes first
 * and then walks both rules side by side, pairing their variables. Goals given without an entry
 * point get one made from the variables they use.
 */
#include "reasoning/terms/prototype.h"

#include <cstring>
#include <utility>
#include <vector>

#include "bux/coder.h"
#include "bux/hash.h"
#include "bux/object_map.h"
#include "reasoning/terms/builders.h"
#include "reasoning/terms/terms.h"

BUX_IMPLEMENT_CLASS(DUVCPrototype, &BUXPEncodable, &BUXPHashable, &BUXPCopyable);

// --- life cycle ---

namespace {

bool prototypeGoalCuts(DUVCPredicates* predicates) {
    for (uint64_t i = 0, n = predicates->count(); i < n; ++i) {
        DUVCPredicate* goal = predicates->fetchAtIndex(i);
        if (goal && goal->isCutting()) return true;
    }
    return false;
}

// Whether a goal negates a question with variables: its answer then hangs on which of them the
// goals before it, or the asker, bound.
bool prototypeNegatesOpenGoal(DUVCPredicates* predicates) {
    for (uint64_t i = 0, n = predicates->count(); i < n; ++i) {
        DUVCPredicate* goal = predicates->fetchAtIndex(i);
        // Only the terms are searched; a variable in the goal's limit or frame does not count. A
        // negated goal whose arguments are all constants is not open.
        if (goal && goal->isNegated() && goal->terms() && !goal->terms()->isFinal()) return true;
    }
    return false;
}

}  // namespace

DUVCPrototype* DUVCPrototype::initWithEntryPoint_predicates_andFlags(DUVCList* entryPoint,
                                                                    DUVCPredicates* predicates, uint8_t flags) {
    if (!entryPoint || !predicates || !super::init()) {
        release();
        return nullptr;
    }
    iEntryPoint.reset(entryPoint);
    iPredicates.reset(predicates);
    iFlags = flags;
    // Both answers are fixed here, so the goals and their cut and negate flags must be final
    // before the rule is made. Goals added through the deque later, or flags set later, do not
    // reach them.
    iCuttingGoal = prototypeGoalCuts(predicates);
    iOpenNegation = prototypeNegatesOpenGoal(predicates);
    return this;
}

DUVCPrototype* DUVCPrototype::prototypeWithEntryPoint_predicates_andFlags(DUVCList* entryPoint,
                                                                         DUVCPredicates* predicates, uint8_t flags) {
    DUVCPrototype* prototype = alloc();
    return prototype ? BUXFAutorelease(prototype->initWithEntryPoint_predicates_andFlags(entryPoint, predicates, flags))
                     : nullptr;
}

DUVCPrototype* DUVCPrototype::initWithPredicates(DUVCPredicates* predicates) {
    // Null goals, or an entry point that could not be made, pass on as null so that the full
    // initializer does the refusing and releasing.
    return initWithEntryPoint_predicates_andFlags(predicates ? DUVFPrototypeMakeEntrypoint(predicates) : nullptr,
                                                  predicates, 0);
}

DUVCPrototype* DUVCPrototype::prototypeWithPredicates(DUVCPredicates* predicates) {
    DUVCPrototype* prototype = alloc();
    return prototype ? BUXFAutorelease(prototype->initWithPredicates(predicates)) : nullptr;
}

// --- identity ---
//
// A rule is the same rule whatever its variables are called and however they are pinned (a rule
// built from a question's substituted terms carries the question's pinning): variables count by
// the order in which they first occur in the entry point and then the goals. The hash feeds each
// named variable as that ordinal where a term's own hash feeds its label, and everything else as
// the terms and goals feed themselves, so a rule without variables hashes as its entry point and
// body do.

namespace {

bool sameChars(BUXCString* a, BUXCString* b) {
    if (a == b) return true;
    // Equal lengths are settled first, so memcmp cannot read past the shorter text.
    if (!a || !b || a->length() != b->length()) return false;
    return std::memcmp(a->chars(), b->chars(), a->length()) == 0;
}

// Within one rule, the same label under two pinnings means two variables. The pinning only tells
// them apart and is not itself fed to the hash.
bool sameVariableName(DUVCVariable* a, DUVCVariable* b) {
    return a->pinning() == b->pinning() && sameChars(a->label(), b->label());
}

// The named variables of one rule in the order first met.
struct VariableOrder {
    // Borrowed pointers, held without a count; they need to last only as long as the walk over the
    // rule.
    std::vector<DUVCVariable*> seen;

    // Ordinals start at 0 in the order of first meeting. An entry point (X, Y) with a goal p(Y, X)
    // feeds 0, 1 and then 1, 0, and so does the same rule written with A and B.
    uint32_t ordinalOf(DUVCVariable* variable) {
        for (size_t i = 0; i < seen.size(); ++i)
            if (sameVariableName(seen[i], variable)) return static_cast<uint32_t>(i);
        seen.push_back(variable);
        return static_cast<uint32_t>(seen.size() - 1);
    }
};

// Declared ahead because lists and terms feed each other recursively.
uint32_t feedTerm(DUVBTerm* term, BUXTHashFeedFunction feed, void* context, VariableOrder* order);

// As a list feeds itself: its count, then its elements.
uint32_t feedList(DUVCList* list, BUXTHashFeedFunction feed, void* context, VariableOrder* order) {
    const uint64_t n = list->count();
    uint8_t bytes[8];
    // Written low byte first in eight bytes, so the hash does not depend on the machine's byte
    // order: a count of 258 gives 2, 1 and six zeros.
    for (int i = 0; i < 8; i++) bytes[i] = static_cast<uint8_t>(n >> (8 * i));
    uint32_t hash = feed(context, bytes, sizeof(bytes));
    for (uint64_t i = 0; i < n; i++) {
        const uint32_t fed = feedTerm(list->fetchAtIndex(i), feed, context, order);
        // Zero stands for an element that gave no result, such as an empty slot, so the last real
        // result is kept.
        if (fed) hash = fed;
    }
    return hash;
}

uint32_t feedTerm(DUVBTerm* term, BUXTHashFeedFunction feed, void* context, VariableOrder* order) {
    if (!term) return 0;
    // A final term holds no variables to number, so its own hash serves and the descent ends here.
    if (term->isFinal()) return term->hashCodeWithFunction_andContext(feed, context);
    DUVTTermDepthGuard guard;
    // Bounds the recursion: a term nested deeper than the guard allows feeds nothing and gives 0,
    // which the callers treat as no result.
    if (!guard.ok()) return 0;
    switch (term->ttid()) {
        case kDUVTtidVariable: {
            auto* variable = static_cast<DUVCVariable*>(term);
            // Returns before an ordinal is given out, so wildcards do not shift the numbering of
            // named variables.
            if (variable->isWildcard()) return variable->hashCodeWithFunction_andContext(feed, context);
            // The constraint goes first, so variables inside it are numbered before the one that
            // carries it: if X is constrained by a term holding Y and neither was met before, Y
            // gets 0 and X gets 1.
            if (DUVBTerm* constraint = variable->constraint()) feedTerm(constraint, feed, context, order);
            const uint32_t ordinal = order->ordinalOf(variable);
            // A colon and the ordinal, low byte first: ordinal 1 feeds the colon, then 1, 0, 0, 0.
            uint8_t bytes[5] = {':'};
            for (int i = 0; i < 4; i++) bytes[1 + i] = static_cast<uint8_t>(ordinal >> (8 * i));
            return feed(context, bytes, sizeof(bytes));
        }
        case kDUVTtidList: return feedList(static_cast<DUVCList*>(term), feed, context, order);
        case kDUVTtidSplitList: {
            auto* split = static_cast<DUVCSplitList*>(term);
            const uint32_t hash = feedTerm(split->head(), feed, context, order);
            const uint32_t fed = feedTerm(split->tail(), feed, context, order);
            return fed ? fed : hash;
        }
        case kDUVTtidFunc: {
            auto* func = static_cast<DUVCFunc*>(term);
            func->label()->hashCodeWithFunction_andContext(feed, context);
            // feedList puts the count in front, so f(a) and f(a, b) already differ before their
            // arguments are fed.
            return feedList(func->terms(), feed, context, order);
        }
        case kDUVTtidFrame: {
            auto* frame = static_cast<DUVCFrame*>(term);
            uint32_t hash = 0;
            for (uint64_t i = 0, n = frame->count(); i < n; i++) {
                DUVCSymbol* label = nullptr;
                DUVBTerm* value = frame->fetchAtIndex_label(i, &label);
                uint32_t fed = label ? label->hashCodeWithFunction_andContext(feed, context) : 0;
                if (fed) hash = fed;
                fed = feedTerm(value, feed, context, order);
                if (fed) hash = fed;
            }
            return hash;
        }
        case kDUVTtidRange: {
            auto* range = static_cast<DUVCRange*>(term);
            const uint32_t hash = feedTerm(range->min(), feed, context, order);
            const uint32_t fed = feedTerm(range->max(), feed, context, order);
            return fed ? fed : hash;
        }
        // The escaper adds nothing of its own; an open term inside it feeds as it would without
        // the escaper.
        case kDUVTtidEscaper: return feedTerm(static_cast<DUVCEscaper*>(term)->term(), feed, context, order);
        default: return term->hashCodeWithFunction_andContext(feed, context);
    }
}

// As a goal feeds itself: its flags, label, limit, frame and terms.
uint32_t feedGoal(DUVCPredicate* goal, BUXTHashFeedFunction feed, void* context, VariableOrder* order) {
    // Must follow the order used by DUVCPredicate's own hash. The order also settles the
    // numbering: a variable first met in the limit or frame gets a lower ordinal than one first
    // met in the terms.
    uint8_t flagByte = goal->flags();
    feed(context, &flagByte, 1);
    goal->label()->hashCodeWithFunction_andContext(feed, context);
    feedTerm(goal->limit(), feed, context, order);
    if (DUVCFrame* frame = goal->ancillary()) feedTerm(frame, feed, context, order);
    return feedList(goal->terms(), feed, context, order);
}

// Two terms alike once the variables of one are matched one-to-one with those of the other.
struct VariableMatch final : DUVTVariablePairing {
    std::vector<std::pair<DUVCVariable*, DUVCVariable*>> pairs;

    bool pair(DUVCVariable* a, DUVCVariable* b) override {
        for (const auto& known : pairs) {
            // A variable already paired on either side must meet its old partner again. With X and
            // A paired, X with A holds, while X with B and Y with A both fail; Y with B is new and
            // gets recorded. Checking both sides keeps two variables of one rule from sharing one
            // of the other.
            const bool left = sameVariableName(known.first, a), right = sameVariableName(known.second, b);
            if (left || right) return left && right;
        }
        // Pairs stay recorded even if the comparison fails later, so each comparison of two rules
        // needs a fresh VariableMatch.
        pairs.emplace_back(a, b);
        return true;
    }
};

bool sameTerm(DUVBTerm* a, DUVBTerm* b, VariableMatch* match) { return DUVFTermEqualsUnder(a, b, match); }

bool sameList(DUVCList* a, DUVCList* b, VariableMatch* match) {
    const uint64_t n = a->count();
    // With equal counts, one index is in range for both lists.
    if (n != b->count()) return false;
    for (uint64_t i = 0; i < n; i++)
        if (!sameTerm(a->fetchAtIndex(i), b->fetchAtIndex(i), match)) return false;
    return true;
}

bool sameGoal(DUVCPredicate* a, DUVCPredicate* b, VariableMatch* match) {
    // Two empty slots are alike; an empty slot and a goal are not.
    if (!a || !b) return a == b;
    return a->flags() == b->flags() && sameChars(a->label(), b->label()) && sameTerm(a->limit(), b->limit(), match) &&
           sameTerm(a->ancillary(), b->ancillary(), match) && sameList(a->terms(), b->terms(), match);
}

}  // namespace

uint32_t DUVCPrototype::hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) {
    if (!feed) return 0;
    // One order serves the entry point and all the goals, so a variable keeps its ordinal
    // throughout the rule.
    VariableOrder order;
    feedList(iEntryPoint, feed, context, &order);
    // The entry point is fed into the running state, but only goals set the result, so a rule
    // without goals gives 0.
    uint32_t hash = 0;
    for (uint64_t i = 0, n = iPredicates->count(); i < n; ++i) {
        if (DUVCPredicate* goal = iPredicates->fetchAtIndex(i)) hash = feedGoal(goal, feed, context, &order);
    }
    return hash;
}

bool DUVFPrototypesAreSame(DUVCPrototype* a, DUVCPrototype* b) {
    if (a == b) return true;
    // Different hashes settle the matter cheaply. Equal ones prove nothing by themselves, so the
    // full walk follows. The rule's own flag byte takes part in neither.
    if (!a || !b || a->hashCode() != b->hashCode()) return false;
    DUVCPredicates* ga = a->predicates();
    DUVCPredicates* gb = b->predicates();
    if (ga->count() != gb->count()) return false;
    // Shared by the entry point and the goals: if X meets A in the entry point, it must meet A
    // again in the body.
    VariableMatch match;
    if (!sameList(a->entrypoint(), b->entrypoint(), &match)) return false;
    for (uint64_t i = 0, n = ga->count(); i < n; ++i) {
        if (!sameGoal(ga->fetchAtIndex(i), gb->fetchAtIndex(i), &match)) return false;
    }
    return true;
}

uint32_t DUVCPrototype::hashCode() {
    // Zero means not yet computed, so a rule whose hash is 0 is worked out again on each call,
    // with the same result. The acquire pairs with the release store below.
    uint32_t hash = iHashC.load(std::memory_order_acquire);
    if (hash) return hash;
    BUXTObjectLockGuard guard(this);
    // Another thread may have stored the hash while this one waited for the lock. A relaxed load
    // is enough because the lock already orders the two.
    hash = iHashC.load(std::memory_order_relaxed);
    if (!hash) {
        uint32_t state;
        BUXFHashMaPrime32Init(&state);
        hash = hashCodeWithFunction_andContext(BUXFHashMaPrime32Feed, &state);
        iHashC.store(hash, std::memory_order_release);
    }
    return hash;
}

// --- printed form ---

uint32_t DUVFPrototypeAppendList(BUXCStringBuilder* builder, DUVCList* list) {
    // Adds no brackets, which are left to the caller. An empty list appends nothing and succeeds.
    if (!builder || !list) return kBUXStatusMissingArgument;
    uint32_t status = kBUXStatusOK;
    uint64_t count = list->count();
    for (uint64_t i = 0; status == kBUXStatusOK && i < count; ++i) {
        if (i) status = builder->appendWithChars(", ");
        DUVBTerm* term = list->fetchAtIndex(i);
        if (status == kBUXStatusOK && term) status = term->toStringBuilder(builder);
    }
    return status;
}

uint32_t DUVCPrototype::toStringBuilder(BUXCStringBuilder* builder) {
    if (!builder) return kBUXStatusMissingArgument;
    uint32_t status = builder->appendWithChars("(");
    if (status == kBUXStatusOK) status = DUVFPrototypeAppendList(builder, iEntryPoint);
    if (status == kBUXStatusOK) status = builder->appendWithChars(isCutting() ? ") ^ :- " : ") :- ");
    // Without goals this adds nothing, so a rule with neither arguments nor goals, and no cut,
    // prints as "() :- ;".
    if (status == kBUXStatusOK) status = iPredicates->toStringBuilder(builder);
    if (status == kBUXStatusOK) status = builder->appendWithChars(";");
    return status;
}

BUXCString* DUVCPrototype::toString() {
    BUXCStringBuilder* builder = BUXCStringBuilder::builderWithCapacity(128);
    if (!builder || toStringBuilder(builder) != kBUXStatusOK) return nullptr;
    return builder->toString();
}

// --- coder form ---

bool DUVCPrototype::encodeWithCoder(BUXBEncoder* coder) {
    // The superclass part leads and initWithCoder reads it first as well. The results of the two
    // body scans are not written, since decoding derives them from the goals again.
    return coder && super::encodeWithCoder(coder) && coder->encodeObject(iEntryPoint) &&
           coder->encodeObject(iPredicates) && coder->encodeByte(iFlags);
}

DUVCPrototype* DUVCPrototype::initWithCoder(BUXBDecoder* coder) {
    if (!coder || !super::initWithCoder(coder)) return nullptr;
    BUXBObject* entryPoint = coder->decodeObject();
    BUXBObject* predicates = entryPoint ? coder->decodeObject() : nullptr;
    // Both classes are proved before the unchecked casts below, and no field is set until then.
    if (!entryPoint || !entryPoint->isSubclassOfClass(DUVCList::staticClass()) || !predicates ||
        !predicates->isSubclassOfClass(DUVCPredicates::staticClass())) {
        release();
        return nullptr;
    }
    uint8_t flags = 0;
    coder->decodeByte(&flags);
    iEntryPoint.reset(static_cast<DUVCList*>(entryPoint));
    iPredicates.reset(static_cast<DUVCPredicates*>(predicates));
    iFlags = flags;
    // Scanned only after the goals are in place, as in the direct initializer.
    iCuttingGoal = prototypeGoalCuts(iPredicates.get());
    iOpenNegation = prototypeNegatesOpenGoal(iPredicates.get());
    return this;
}

// --- entry point of a question ---

DUVCList* DUVFPrototypeMakeEntrypoint(DUVCPredicates* predicates) {
    if (!predicates) return nullptr;
    BUXCObjectMap* variables = BUXCObjectMap::mapWithCapacity(16);
    if (!variables) return nullptr;
    uint64_t count = predicates->count();
    for (uint64_t i = 0; i < count; ++i) {
        DUVCPredicate* goal = predicates->fetchAtIndex(i);
        if (!goal) continue;
        // The one map gathers from all the goals. Terms and frames are searched, limits are not.
        if (!DUVFCollectVariablesInList(variables, goal->terms())) return nullptr;
        if (DUVCFrame* frame = goal->ancillary()) {
            if (!DUVFCollectVariablesInFrame(variables, frame)) return nullptr;
        }
    }
    // Goals without variables lead to an empty list, not to null; null is kept for failure.
    uint64_t found = variables->count();
    DUVCList* list = DUVCList::listWithCapacity(found);
    if (!list) return nullptr;
    for (uint64_t i = 0; i < found; ++i) {
        // Filled by index, so the entry point follows the map's order.
        if (!list->terms()->store_atIndex(variables->fetchAtIndex(i), i)) return nullptr;
    }
    return list;
}
