/*
 * Cuts, joins and compares symbol names by working on their text and wrapping the outcome in a new
 * symbol or number. Cutting and joining both treat the last term as the result: a variable there
 * is solved with the new symbol, and anything else is matched against it. Comparison is left to
 * the shared text routine, which receives nameOf as its way of reading a term.
 */
#include "reasoning/primitives/symbols.h"

#include "reasoning/primitives/structures_support.h"

namespace {

// Null for a term that is not a symbol, which the shared comparison reads as a missing text.
BUXCString* nameOf(DUVBTerm* term) {
    DUVCSymbol* symbol = term->asSymbol();
    return symbol ? symbol->value() : nullptr;
}

}  // namespace

uint32_t DUVFPrimitiveSymbolSub(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                                BUXCObjectDeque* results, uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 4, 4);
    if (!args) return kBUXStatusMalformed;
    DUVCSymbol* symbol = args->fetchAtIndex(0)->asSymbol();
    DUVCNumber* offset = args->fetchAtIndex(1)->asNumber();
    DUVCNumber* count = args->fetchAtIndex(2)->asNumber();
    DUVBTerm* r = args->fetchAtIndex(3);
    if (!symbol || !offset || !count) return kBUXStatusMalformed;
    // Only a part lying inside the name: an offset at or past its end, or a count running past
    // it, has no symbol to give.
    BUXCString* name = symbol->value();
    uint64_t n = name->length(), o = offset->uint(), c = count->uint();
    // Testing the offset first keeps n - o from wrapping below zero, and comparing c with that
    // remainder avoids a sum o + c that could overflow. For a name of length 5 and offset 2, a
    // count of 3 passes and 4 is refused.
    if (o >= n || c > n - o) return kBUXStatusNoMemory;
    BUXCString* part = name->substringFromOffset_length(o, c);
    DUVCSymbol* made = part ? DUVCSymbol::symbolWithValue(part) : nullptr;
    if (!made) return kBUXStatusNoMemory;
    if (r->isVariable()) return DUVFPrimitiveAppendSolution(results, predicate, 3, made);
    return DUVFPrimitiveAppendCheck(results, predicate, DUVFPrimitiveMatches(substrate, made, r));
}

uint32_t DUVFPrimitiveSymbolCat(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                                BUXCObjectDeque* results, uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 2, UINT64_MAX);
    if (!args) return kBUXStatusMalformed;
    // At least two terms are guaranteed here, so this index is 1 or more and there is something to
    // join. With four terms it is 3: terms 0 to 2 are joined and term 3 is the result.
    uint64_t last = args->count() - 1;
    BUXCString* text = DUVFPrimitiveJoinTexts(args, last);
    DUVCSymbol* made = text ? DUVFMakeSymbolFromString(text) : nullptr;
    if (!made) return kBUXStatusNoMemory;
    DUVBTerm* r = args->fetchAtIndex(last);
    if (r->isVariable()) return DUVFPrimitiveAppendSolution(results, predicate, last, made);
    return DUVFPrimitiveAppendCheck(results, predicate, DUVFPrimitiveMatches(substrate, made, r));
}

uint32_t DUVFPrimitiveSymbolCmp(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                                uint8_t*) {
    return DUVFPrimitiveCompareTexts(predicate, results, "sym.cmp", nameOf);
}
