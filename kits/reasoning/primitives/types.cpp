/*
 * Answers one-term kind and parity tests. A macro defines each entry point, which calls one
 * template instantiated with a small predicate function; the template checks the call and turns
 * the function's result into an answer. The predicate functions rely on that check and use their
 * term without testing it for null.
 */
#include "reasoning/primitives/types.h"

#include "reasoning/primitives/helpers.h"
#include "reasoning/terms/atoms.h"

namespace {

// Every type test: exactly one term and a results deque, then one answer.
template <bool (*Test)(DUVBTerm*)>
uint32_t typeTest(DUVCPredicate* predicate, BUXCObjectDeque* results) {
    if (!predicate || !results || DUVFPrimitiveTermCount(predicate) != 1) return kBUXStatusMalformed;
    DUVBTerm* term = DUVFPrimitiveTerm(predicate, 0);
    // A null term is answered as false, and the short circuit keeps it from reaching the test.
    return DUVFPrimitiveAnswerTest(results, predicate, term && Test(term));
}

bool isAtom(DUVBTerm* t) { return t->isAtom(); }
// The atom check comes first in this and the other atom kinds, so the narrower question is asked
// of atoms only.
bool isNumber(DUVBTerm* t) { return t->isAtom() && t->isNumber(); }
bool isString(DUVBTerm* t) { return t->isAtom() && t->isString(); }
bool isSymbol(DUVBTerm* t) { return t->isAtom() && t->isSymbol(); }
bool isBinary(DUVBTerm* t) { return t->isAtom() && t->isBinary(); }
bool isList(DUVBTerm* t) { return t->isList(); }
bool isFunc(DUVBTerm* t) { return t->isFunc(); }
bool isFrame(DUVBTerm* t) { return t->isFrame(); }
bool isRange(DUVBTerm* t) { return t->isRange(); }
bool isVariable(DUVBTerm* t) { return t->isVariable(); }
bool isFinal(DUVBTerm* t) { return t->isFinal(); }
bool isEscaper(DUVBTerm* t) { return t->isEscaper(); }
bool isGuid(DUVBTerm* t) { return t->isGuid(); }

// -1 for a term that is not an integer number (reals included), else 0 for even, 1 for odd.
int parity(DUVBTerm* t) {
    DUVCNumber* number = t->asNumber();
    if (!number) return -1;
    const DUVCNumber* value = number;
    if (value->isReal()) return -1;
    // The remainder takes the sign of the value, so -3 % 2 is -1; comparing with 0 instead of 1
    // makes negative odd numbers count as odd.
    if (value->isSint()) return value->sint() % 2 != 0 ? 1 : 0;
    return static_cast<int>(value->uint() & 1u);  // unsigned, or a boolean as 0 or 1
}

// Even and odd are not opposites: a parity of -1 fails both.
bool isEven(DUVBTerm* t) { return parity(t) == 0; }
bool isOdd(DUVBTerm* t) { return parity(t) == 1; }

}  // namespace

// The second argument is a template argument, so it must name a function known at compile time.
#define DUV_TYPE_TEST(Name, test)                                                                     \
    uint32_t DUVFPrimitive##Name(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate,              \
                                 BUXCObjectDeque* results, uint8_t*) {                                \
        return typeTest<test>(predicate, results);                                                    \
    }

DUV_TYPE_TEST(IsAtom, isAtom)
DUV_TYPE_TEST(IsNumber, isNumber)
DUV_TYPE_TEST(IsString, isString)
DUV_TYPE_TEST(IsSymbol, isSymbol)
DUV_TYPE_TEST(IsBinary, isBinary)
DUV_TYPE_TEST(IsList, isList)
DUV_TYPE_TEST(IsFunc, isFunc)
DUV_TYPE_TEST(IsFrame, isFrame)
DUV_TYPE_TEST(IsRange, isRange)
DUV_TYPE_TEST(IsVariable, isVariable)
DUV_TYPE_TEST(IsFinal, isFinal)
DUV_TYPE_TEST(IsEscaper, isEscaper)
DUV_TYPE_TEST(IsGuid, isGuid)
DUV_TYPE_TEST(IsEven, isEven)
DUV_TYPE_TEST(IsOdd, isOdd)
