// Small helpers of the primitive families that compute with values (time, arithmetic and
// ordering, ranges, random draws, maths): reading operands, making answers, the enumeration
// bound. The helpers of every family (answers, term access, the substrate as source) are in
// helpers.h; these sit on them.
#pragma once

#include <cstdint>

#include "bux/deque.h"
#include "bux/status.h"
#include "reasoning/primitives/helpers.h"
#include "reasoning/terms/atoms.h"
#include "reasoning/terms/statement.h"
#include "reasoning/unify/unify.h"

namespace DUVPrimitiveValues {

// The most answers one call of an enumerating primitive gives; past it the call answers
// kBUXStatusTooMany (where the count is known before, nothing is made).
constexpr uint64_t kAnswersLimit = kDUVPrimitiveAnswersLimit;

// The number an operand gives: a number atom, else nothing.
inline DUVCNumber* numberOf(DUVBTerm* term) { return term ? term->asNumber() : nullptr; }
inline bool isUnbound(DUVBTerm* term) { return DUVFPrimitiveIsUnbound(term); }
inline bool isAtom(DUVBTerm* term) { return term && term->isAtom(); }

// The predicate's terms when their count lies in [low, high] (high 0: no upper bound).
inline DUVCList* termsWithCount(DUVCPredicate* predicate, uint64_t low, uint64_t high) {
    DUVCList* terms = predicate ? predicate->terms() : nullptr;
    if (!terms) return nullptr;
    uint64_t count = terms->count();
    if (count < low || (high && count > high)) return nullptr;
    return terms;
}

// Appends a made answer: kBUXStatusNoMemory when it was not made or the deque refuses it.
inline uint32_t appendAnswer(BUXCObjectDeque* results, DUVCStatement* answer) {
    if (!answer) return kBUXStatusNoMemory;
    return results->append(answer) == kBUXStatusOK ? kBUXStatusOK : kBUXStatusNoMemory;
}

// The predicate's own terms with the truth of a test.
inline uint32_t appendCheck(BUXCObjectDeque* results, DUVCPredicate* predicate, bool holds) {
    return DUVFPrimitiveAnswerTest(results, predicate, holds);
}

// The predicate's terms with the one at `index` replaced by a computed term, true.
inline uint32_t appendSolved(BUXCObjectDeque* results, DUVCPredicate* predicate, uint64_t index, DUVBTerm* term) {
    DUVCList* terms = DUVFPrimitiveTermsReplacing(predicate, index, term);
    if (!terms) return kBUXStatusNoMemory;
    return DUVFPrimitiveAnswer(results, predicate, terms, 1.0f);
}

// Whether two terms match with no binding table (constants replaced, an unbound variable
// matching what its constraint accepts).
inline bool matches(DUVCSubstrate* substrate, DUVBTerm* a, DUVBTerm* b) {
    return DUVFUnifyTerms(DUVFPrimitiveSources(substrate), a, b, nullptr);
}

}  // namespace DUVPrimitiveValues
