/*
 * Answers logic, control and binding predicates by reading their terms as numbers and handing an
 * answer to the results deque. Most entry points only pass a flag or an enumerator to a shared
 * worker in the anonymous namespace, which picks the variant. A worker checks the predicate, the
 * deque and the term count first, then either tests the bound terms or rebuilds the term list with
 * one place filled in. A test that does not hold is still given as an answer, while a malformed
 * call returns its status before any answer is made. No state is kept here between calls.
 */
#include "reasoning/primitives/truth.h"

#include <cmath>

#include "bux/log.h"
#include "reasoning/primitives/helpers.h"
#include "reasoning/primitives/identity.h"

namespace {

bool truthOf(DUVCNumber* number) { return number->bool_(); }

// Answers the predicate's terms with the term at `index` replaced by a boolean number.
uint32_t answerSolved(BUXCObjectDeque* results, DUVCPredicate* predicate, uint64_t index, bool value) {
    // The computed boolean travels in the term, not in the answer's truth, which stays 1.0:
    // solving for NO is a success. A failed allocation of the number skips the rebuild, so both
    // failures end in the same no-memory status.
    DUVCNumber* flag = DUVCNumber::numberWithBool(value);
    DUVCList* terms = flag ? DUVFPrimitiveTermsReplacing(predicate, index, flag) : nullptr;
    if (!terms) return kBUXStatusNoMemory;
    return DUVFPrimitiveAnswer(results, predicate, terms, 1.0f);
}

// true and false: `yes` tells which.
uint32_t constantTruth(DUVCPredicate* predicate, BUXCObjectDeque* results, bool yes) {
    // Unlike the other workers, a missing predicate or deque is no error here: the call returns OK
    // and gives no answer.
    if (!predicate || !results) return kBUXStatusOK;
    if (DUVFPrimitiveTermCount(predicate) != 1) return DUVFPrimitiveAnswerTest(results, predicate, yes);
    DUVBTerm* term = DUVFPrimitiveTerm(predicate, 0);
    if (DUVFPrimitiveIsUnbound(term)) return answerSolved(results, predicate, 0, yes);
    // Comparing with `yes` serves both constants: for a term of 0, true gets false == true and
    // fails, while false gets false == false and holds.
    if (DUVCNumber* number = term->asNumber()) return DUVFPrimitiveAnswerTest(results, predicate, truthOf(number) == yes);
    return DUVFPrimitiveAnswerTest(results, predicate, false);
}

enum class Logic { And, Or, Xor };

// Folds all terms but the last into one boolean, then binds the last term or tests it. At least
// three terms are needed, so two inputs and a result.
uint32_t combine(DUVCPredicate* predicate, BUXCObjectDeque* results, Logic logic) {
    if (!predicate || !results) return kBUXStatusMalformed;
    uint64_t count = DUVFPrimitiveTermCount(predicate);
    if (count < 3) return kBUXStatusMalformed;
    // The neutral start of each operation: true for And, false for Or and Xor. It is also the
    // result when no input is a number, since those are skipped.
    bool value = logic == Logic::And;
    for (uint64_t i = 0; i + 1 < count; i++) {
        DUVCNumber* input = DUVFPrimitiveTerm(predicate, i)->asNumber();
        if (!input) continue;
        bool truth = truthOf(input);
        // One false input settles And, and below one true input settles Or, so the rest need not
        // be read. Xor has no such shortcut and must see every input: 1, 1, 1 takes the value from
        // false to true, false and true.
        if (logic == Logic::And && !truth) {
            value = false;
            break;
        }
        if (logic == Logic::Or && truth) {
            value = true;
            break;
        }
        if (logic == Logic::Xor && truth) value = !value;
    }
    DUVBTerm* result = DUVFPrimitiveTerm(predicate, count - 1);
    if (DUVFPrimitiveIsUnbound(result)) return answerSolved(results, predicate, count - 1, value);
    DUVCNumber* given = result->asNumber();
    // Truths are compared, not numbers, so a given 7 agrees with a computed true. A bound result
    // that is no number fails the test rather than making the call malformed.
    return DUVFPrimitiveAnswerTest(results, predicate, given && truthOf(given) == value);
}

// break and break.not: the break bit when the number's truth is `when`.
uint32_t breakWhen(DUVCPredicate* predicate, BUXCObjectDeque* results, uint8_t* flags, bool when) {
    if (!predicate || !results || DUVFPrimitiveTermCount(predicate) != 1) return kBUXStatusMalformed;
    DUVCNumber* number = DUVFPrimitiveTerm(predicate, 0)->asNumber();
    if (!number) return kBUXStatusMalformed;
    // The bit is or-ed in, which leaves bits already set in the byte alone. With no flags byte the
    // request is dropped and the predicate still holds; a malformed call has returned before this
    // point.
    if (truthOf(number) == when && flags) *flags |= kDUVPrimitiveBreak;
    return DUVFPrimitiveAnswerTest(results, predicate, true);
}

// The binding step shared by set, set.if and set.if.not: the unbound one of the first two
// operands takes the other's value. 12 when both are bound (the caller handles that case first
// where it has an answer of its own), 8 when both are unbound.
uint32_t bindOperands(DUVCPredicate* predicate, BUXCObjectDeque* results, const char* name) {
    DUVBTerm* a = DUVFPrimitiveTerm(predicate, 0);
    DUVBTerm* b = DUVFPrimitiveTerm(predicate, 1);
    bool aUnbound = DUVFPrimitiveIsUnbound(a);
    bool bUnbound = DUVFPrimitiveIsUnbound(b);
    if (aUnbound && bUnbound) {
        BUXFLog("%s() call not implemented.", name);
        return kBUXStatusNotSupported;
    }
    if (!aUnbound && !bUnbound) return kBUXStatusMalformed;
    // The value comes from the bound side and the index names the unbound one: with the first
    // operand unbound and the second 5, place 0 is replaced by 5. For the conditional forms the
    // condition is a third term and is not touched.
    DUVBTerm* value = aUnbound ? b : a;
    DUVCList* terms = DUVFPrimitiveTermsReplacing(predicate, aUnbound ? 0 : 1, value);
    if (!terms) return kBUXStatusNoMemory;
    return DUVFPrimitiveAnswer(results, predicate, terms, 1.0f);
}

// set.if and set.if.not: binds when the condition's truth is `when`.
uint32_t setWhen(DUVCPredicate* predicate, BUXCObjectDeque* results, bool when, const char* name) {
    if (!predicate || !results || DUVFPrimitiveTermCount(predicate) != 3) return kBUXStatusMalformed;
    // The condition must be a number even when nothing would be bound; an unbound or other
    // condition is malformed.
    DUVCNumber* condition = DUVFPrimitiveTerm(predicate, 2)->asNumber();
    if (!condition) return kBUXStatusMalformed;
    // With the condition unmet the operands are not looked at, so the call holds even where both
    // are unbound or both are bound.
    if (truthOf(condition) != when) return DUVFPrimitiveAnswerTest(results, predicate, true);
    return bindOperands(predicate, results, name);
}

}  // namespace

uint32_t DUVFPrimitiveTrue(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                           uint8_t*) {
    return constantTruth(predicate, results, true);
}

uint32_t DUVFPrimitiveFalse(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                            uint8_t*) {
    return constantTruth(predicate, results, false);
}

uint32_t DUVFPrimitiveFuzz(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                           uint8_t*) {
    if (!predicate || !results || DUVFPrimitiveTermCount(predicate) != 1) return kBUXStatusMalformed;
    DUVCNumber* number = DUVFPrimitiveTerm(predicate, 0)->asNumber();
    if (!number) {
        BUXFLog("DUVFPrimitiveFuzz() - argument can only be a float");
        return kBUXStatusMalformed;
    }
    // A truth value lies in [0, 1]; a NaN is no truth at all and counts as false. Clamped before
    // it is narrowed, so no value is out of the float range.
    double value = number->real();
    // NaN needs its own test because every ordered comparison with it is false, so it would pass
    // both bounds unchanged. Otherwise -0.2 becomes 0, 1.7 becomes 1 and 0.4 is kept.
    if (std::isnan(value) || value < 0.0) value = 0.0;
    else if (value > 1.0) value = 1.0;
    // The number becomes the truth of the answer itself; no replaced term list is passed, as
    // nothing is bound.
    return DUVFPrimitiveAnswer(results, predicate, nullptr, static_cast<float>(value));
}

uint32_t DUVFPrimitiveBoolAND(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                              uint8_t*) {
    return combine(predicate, results, Logic::And);
}

uint32_t DUVFPrimitiveBoolOR(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                             uint8_t*) {
    return combine(predicate, results, Logic::Or);
}

uint32_t DUVFPrimitiveBoolXOR(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                              uint8_t*) {
    return combine(predicate, results, Logic::Xor);
}

uint32_t DUVFPrimitiveBoolNOT(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                              uint8_t*) {
    if (!predicate || !results || DUVFPrimitiveTermCount(predicate) != 2) return kBUXStatusMalformed;
    DUVBTerm* a = DUVFPrimitiveTerm(predicate, 0);
    DUVBTerm* b = DUVFPrimitiveTerm(predicate, 1);
    // The first operand is solved from the second, which must then be a number. The opposite
    // direction follows below, once the first is known to be one.
    if (DUVFPrimitiveIsUnbound(a)) {
        DUVCNumber* given = b->asNumber();
        if (!given) return kBUXStatusMalformed;
        return answerSolved(results, predicate, 0, !truthOf(given));
    }
    DUVCNumber* first = a->asNumber();
    if (!first) return kBUXStatusMalformed;
    if (DUVFPrimitiveIsUnbound(b)) return answerSolved(results, predicate, 1, !truthOf(first));
    DUVCNumber* second = b->asNumber();
    // Both sides are bound here, and they hold when their truths differ: 0 and 5 hold, 2 and 5 do
    // not. A second operand that is no number only fails the test, while such a first operand was
    // malformed.
    return DUVFPrimitiveAnswerTest(results, predicate, second && truthOf(second) != truthOf(first));
}

uint32_t DUVFPrimitiveBreak(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                            uint8_t* flags) {
    return breakWhen(predicate, results, flags, true);
}

uint32_t DUVFPrimitiveBreakNot(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                               uint8_t* flags) {
    return breakWhen(predicate, results, flags, false);
}

uint32_t DUVFPrimitiveHush(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                           uint8_t* flags) {
    // Set before the checks, so the flag reaches the caller even when there is no predicate or
    // deque to answer with.
    if (flags) *flags = kDUVPrimitiveHush;
    if (!predicate || !results) return kBUXStatusOK;
    return DUVFPrimitiveAnswerTest(results, predicate, true);
}

uint32_t DUVFPrimitiveSet(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                          BUXCObjectDeque* results, uint8_t* flags) {
    if (!predicate || !results || DUVFPrimitiveTermCount(predicate) != 2) return kBUXStatusMalformed;
    // This case must be taken before the binding step, which calls two bound operands malformed.
    // The substrate, owner and flags are passed on for the comparison's use.
    if (!DUVFPrimitiveIsUnbound(DUVFPrimitiveTerm(predicate, 0)) &&
        !DUVFPrimitiveIsUnbound(DUVFPrimitiveTerm(predicate, 1)))
        return DUVFPrimitiveAreSame(substrate, owner, predicate, results, flags);
    return bindOperands(predicate, results, "DUVFPrimitiveSet");
}

uint32_t DUVFPrimitiveSetIf(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                            uint8_t*) {
    return setWhen(predicate, results, true, "DUVFPrimitiveSetIf");
}

uint32_t DUVFPrimitiveSetIfNot(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                               uint8_t*) {
    return setWhen(predicate, results, false, "DUVFPrimitiveSetIfNot");
}
