/*
 * Makes identifiers, and decides whether terms are the same, nearly the same or in order. Each
 * call checks the number and kinds of its terms, works out one result and appends one answer
 * through the shared helpers. Where a result position is unbound, it is filled in and the answer
 * has the value 1.0, even if the result itself is false or zero; where a given result is accepted,
 * the answer's value says whether it agrees. Malformed input and lack of memory are reported by
 * the status alone, with no answer appended.
 */
#include "reasoning/primitives/identity.h"

#include <cmath>

#include "bux/toolbox.h"
#include "reasoning/primitives/helpers.h"
#include "reasoning/terms/bindings.h"
#include "reasoning/unify/arithmetic.h"
#include "reasoning/unify/substitute.h"
#include "reasoning/unify/unify.h"

namespace {

// The one-term makers: the term must be unbound; the made term is answered in its place.
template <DUVBTerm* (*Make)()>
uint32_t makeOne(DUVCPredicate* predicate, BUXCObjectDeque* results) {
    if (!predicate || !results || DUVFPrimitiveTermCount(predicate) != 1) return kBUXStatusMalformed;
    // A bound term is malformed rather than tested, as a value made afresh has nothing to be
    // compared with.
    if (!DUVFPrimitiveIsUnbound(DUVFPrimitiveTerm(predicate, 0))) return kBUXStatusMalformed;
    DUVBTerm* made = Make();
    DUVCList* terms = made ? DUVCList::listWithTerms(made, nullptr) : nullptr;
    // A failed Make and a failed list both arrive here as a null list.
    if (!terms) return kBUXStatusNoMemory;
    return DUVFPrimitiveAnswer(results, predicate, terms, 1.0f);
}

DUVBTerm* uniqueSymbol() {
    BUXCString* name = BUXFUniqueString();
    return name ? DUVCSymbol::symbolWithValue(name) : nullptr;
}

// The text form of a GUID as a string term.
DUVBTerm* guidText(BUXCGuid* guid) {
    // The null test here serves the callers, which pass on a GUID without checking that it could
    // be made.
    BUXCString* text = guid ? BUXFFormatGuid(guid->data()) : nullptr;
    return text ? DUVCString::stringWithValue(text) : nullptr;
}

DUVBTerm* freshGuidText() { return guidText(BUXCGuid::staticGuid()); }

DUVBTerm* freshGuid() { return DUVCGuid::staticGuid(); }

}  // namespace

uint32_t DUVFPrimitiveGuidSym(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                              uint8_t*) {
    return makeOne<uniqueSymbol>(predicate, results);
}

uint32_t DUVFPrimitiveGuidStr(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                              uint8_t*) {
    return makeOne<freshGuidText>(predicate, results);
}

uint32_t DUVFPrimitiveGuidMake(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t*) {
    if (!predicate || !results) return kBUXStatusMalformed;
    uint64_t count = DUVFPrimitiveTermCount(predicate);
    // The number of terms picks the form: one asks for a new GUID, two convert between text and
    // GUID, in the direction set by which of them is bound.
    if (count == 1) return makeOne<freshGuid>(predicate, results);
    if (count != 2) return kBUXStatusMalformed;
    DUVBTerm* text = DUVFPrimitiveTerm(predicate, 0);
    DUVBTerm* guid = DUVFPrimitiveTerm(predicate, 1);
    if (DUVCString* string = text->asString()) {
        BUXTGuid data;
        // A string that does not parse as a GUID is answered with 0.0, not reported as an error. A
        // bound first term that is no string is malformed instead.
        if (!BUXFParseGuid(string->text(), &data)) return DUVFPrimitiveAnswerTest(results, predicate, false);
        BUXCGuid* value = BUXCGuid::guidFromData(&data);
        DUVCGuid* parsed = value ? DUVCGuid::guidWithValue(value) : nullptr;
        if (!parsed) return kBUXStatusNoMemory;
        if (!DUVFPrimitiveIsUnbound(guid)) {
            // With both terms given, only the yes or no matters, so no table is passed and the
            // answer repeats the predicate's own terms.
            bool same = DUVFUnifyTerms(DUVFPrimitiveSources(substrate), guid, parsed, nullptr);
            return DUVFPrimitiveAnswerTest(results, predicate, same);
        }
        DUVCList* terms = DUVCList::listWithTerms(text, parsed, nullptr);
        if (!terms) return kBUXStatusNoMemory;
        return DUVFPrimitiveAnswer(results, predicate, terms, 1.0f);
    }
    // The first term is not a string from here on, so it must be unbound and the second must hold
    // the GUID to format. A call with both unbound is therefore malformed.
    if (!DUVFPrimitiveIsUnbound(text)) return kBUXStatusMalformed;
    DUVCGuid* given = guid->asGuid();
    if (!given) return kBUXStatusMalformed;
    DUVBTerm* formatted = guidText(given->value());
    DUVCList* terms = formatted ? DUVCList::listWithTerms(formatted, guid, nullptr) : nullptr;
    if (!terms) return kBUXStatusNoMemory;
    return DUVFPrimitiveAnswer(results, predicate, terms, 1.0f);
}

uint32_t DUVFPrimitiveAreSame(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                              BUXCObjectDeque* results, uint8_t*) {
    if (!predicate || !results || DUVFPrimitiveTermCount(predicate) != 2) return kBUXStatusMalformed;
    DUVTTermSources* sources = DUVFPrimitiveSources(substrate);
    DUVBTerm* a = DUVFPrimitiveTerm(predicate, 0);
    DUVBTerm* b = DUVFPrimitiveTerm(predicate, 1);
    // The reference takes over the new table, so it is released on each return path below.
    BUXTRef<DUVCVariables> table = BUXTRef<DUVCVariables>::adopt(DUVCVariables::new_());
    if (!table) return kBUXStatusNoMemory;
    if (!DUVFUnifyTerms(sources, a, b, table.get())) return DUVFPrimitiveAnswerTest(results, predicate, false);
    DUVBTerm* left = nullptr;
    DUVBTerm* right = nullptr;
    // Both sides are filled from the one table that unification has just written, so f(X, 2) and
    // f(1, Y) are both answered as f(1, 2). This has to follow the unification, and a failed
    // substitution is answered with 0.0.
    if (!DUVFSubstituteTerm(sources, a, table.get(), &left) || !DUVFSubstituteTerm(sources, b, table.get(), &right))
        return DUVFPrimitiveAnswerTest(results, predicate, false);
    DUVCList* terms = DUVCList::listWithTerms(left, right, nullptr);
    if (!terms) return kBUXStatusNoMemory;
    return DUVFPrimitiveAnswer(results, predicate, terms, 1.0f);
}

uint32_t DUVFPrimitiveAreDifferent(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                                   BUXCObjectDeque* results, uint8_t*) {
    if (!predicate || !results) return kBUXStatusMalformed;
    uint64_t count = DUVFPrimitiveTermCount(predicate);
    if (count != 2 && count != 3) return kBUXStatusMalformed;
    DUVBTerm* result = count == 3 ? DUVFPrimitiveTerm(predicate, 2) : nullptr;
    // Past this test a third term is either unbound or a number, so below, whatever is not a
    // number can be filled in.
    if (result && !DUVFPrimitiveIsUnbound(result) && !result->asNumber()) return kBUXStatusMalformed;
    // Terms differ when they do not unify. No table is passed, so the answer shows no bindings.
    bool differ = !DUVFUnifyTerms(DUVFPrimitiveSources(substrate), DUVFPrimitiveTerm(predicate, 0),
                                  DUVFPrimitiveTerm(predicate, 1), nullptr);
    if (!result) return DUVFPrimitiveAnswerTest(results, predicate, differ);
    // A given result is tested by its truth: false, given for two terms that unify, agrees and is
    // answered with 1.0.
    if (DUVCNumber* given = result->asNumber())
        return DUVFPrimitiveAnswerTest(results, predicate, given->bool_() == differ);
    // The outcome goes into the third term and the answer's value is 1.0 even when the flag is
    // false, so a rule has to look at the term to learn it.
    DUVCNumber* flag = DUVCNumber::numberWithBool(differ);
    DUVCList* terms = flag ? DUVFPrimitiveTermsReplacing(predicate, 2, flag) : nullptr;
    if (!terms) return kBUXStatusNoMemory;
    return DUVFPrimitiveAnswer(results, predicate, terms, 1.0f);
}

uint32_t DUVFPrimitiveAreAlmostSame(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate,
                                    BUXCObjectDeque* results, uint8_t*) {
    if (!predicate || !results || DUVFPrimitiveTermCount(predicate) != 3) return kBUXStatusMalformed;
    DUVCNumber* a = DUVFPrimitiveTerm(predicate, 0)->asNumber();
    DUVCNumber* b = DUVFPrimitiveTerm(predicate, 1)->asNumber();
    DUVCNumber* margin = DUVFPrimitiveTerm(predicate, 2)->asNumber();
    if (!a || !b || !margin) return kBUXStatusMalformed;
    DUVCNumber* difference = DUVFArithmeticSub(a, b);
    if (!difference) return kBUXStatusNoMemory;
    // The margin is inclusive and the sign of the difference is dropped: 5 and 7 give -2, hence 2,
    // which a margin of 2 accepts and 1.5 does not. A negative margin accepts nothing.
    bool near = margin->real() >= std::fabs(difference->real());
    return DUVFPrimitiveAnswerTest(results, predicate, near);
}

uint32_t DUVFPrimitiveCompare(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                              BUXCObjectDeque* results, uint8_t*) {
    if (!predicate || !results || DUVFPrimitiveTermCount(predicate) != 3) return kBUXStatusMalformed;
    DUVBTerm* a = DUVFPrimitiveTerm(predicate, 0);
    DUVBTerm* b = DUVFPrimitiveTerm(predicate, 1);
    DUVBTerm* result = DUVFPrimitiveTerm(predicate, 2);
    // A variable on either side is malformed, although the unification further down could have
    // bound it.
    if (DUVFPrimitiveIsUnbound(a) || DUVFPrimitiveIsUnbound(b)) return kBUXStatusMalformed;
    if (!DUVFPrimitiveIsUnbound(result) && !result->asNumber()) return kBUXStatusMalformed;
    DUVBAtom* left = a->asAtom();
    DUVBAtom* right = b->asAtom();
    if (left && right) {
        int32_t order;
        DUVCString* ls = left->asString();
        DUVCString* rs = right->asString();
        // String terms have no order of their own (their comparison never answers equal), so two
        // strings are compared by their text: equal texts must compare equal here.
        if (ls && rs) {
            BUXCString* lt = ls->text();
            BUXCString* rt = rs->text();
            if (!lt || !rt) return kBUXStatusNoMemory;
            order = lt->compareToString(rt);
        } else {
            // Also taken when just one side is a string; the text comparison needs both.
            order = left->compareTo(right);
        }
        // A given result must equal the order value itself, not only have the same sign.
        if (DUVCNumber* given = result->asNumber())
            return DUVFPrimitiveAnswerTest(results, predicate, given->sint() == order);
        DUVCNumber* value = DUVCNumber::numberWithSint(order);
        DUVCList* terms = value ? DUVFPrimitiveTermsReplacing(predicate, 2, value) : nullptr;
        if (!terms) return kBUXStatusNoMemory;
        return DUVFPrimitiveAnswer(results, predicate, terms, 1.0f);
    }
    // At least one side is not an atom, so the terms are unified instead of ordered. The result
    // then has another sense: 1 stands for terms that unify and 0 for terms that do not, whereas 0
    // means equal for atoms.
    BUXTRef<DUVCVariables> table = BUXTRef<DUVCVariables>::adopt(DUVCVariables::new_());
    if (!table) return kBUXStatusNoMemory;
    // The table serves this test only: the answer keeps both terms as they were given, without the
    // bindings.
    bool same = DUVFUnifyTerms(DUVFPrimitiveSources(substrate), a, b, table.get());
    // Any nonzero given number counts as a claim that the terms are the same.
    if (DUVCNumber* given = result->asNumber())
        return DUVFPrimitiveAnswerTest(results, predicate, same == (given->sint() != 0));
    DUVCNumber* value = DUVCNumber::numberWithBool(same);
    DUVCList* terms = value ? DUVFPrimitiveTermsReplacing(predicate, 2, value) : nullptr;
    if (!terms) return kBUXStatusNoMemory;
    return DUVFPrimitiveAnswer(results, predicate, terms, 1.0f);
}
