/*
 * Turns computed terms into answers and compares texts on behalf of the structural primitives. An
 * answer begins as a term list, either wrapped around given terms or copied from the call with one
 * position swapped, and is then appended with the value 1.0. The text comparison reduces two terms
 * to -1, 0 or 1, then solves the third position when it is a variable and checks it otherwise. A
 * null list at any stage becomes kBUXStatusNoMemory, so nothing is appended.
 */
#include "reasoning/primitives/structures_support.h"

#include "bux/console.h"
#include "bux/refusal.h"
#include "reasoning/terms/statement.h"

uint32_t DUVFPrimitiveAppendTerms(BUXCObjectDeque* results, DUVCPredicate* predicate,
                                  std::initializer_list<DUVBTerm*> terms) {
    DUVCList* list = DUVCList::listWithTerms_length(terms.begin(), terms.size());
    if (!list) return kBUXStatusNoMemory;
    return DUVFPrimitiveAppendAnswer(results, predicate, list, 1.0f);
}

// The source list is left untouched. With three elements and index 2, slots 0 and 1 take the
// original elements and slot 2 takes the new term; index 3 gives null before anything is
// allocated.
DUVCList* DUVFPrimitiveListReplacing(DUVCList* list, uint64_t index, DUVBTerm* term) {
    uint64_t n = list->count();
    if (!term || index >= n) return nullptr;
    DUVCList* copy = DUVCList::listWithCapacity(n);
    if (!copy) return nullptr;
    BUXCObjectTuple* slots = copy->terms();
    for (uint64_t i = 0; i < n; i++) slots->store_atIndex(i == index ? term : list->fetchAtIndex(i), i);
    // The new term may nest deeper than the element it replaces, so depth can only be judged on
    // the filled copy.
    return DUVFPrimitiveWithinDepth(copy);
}

uint32_t DUVFPrimitiveAppendSolution(BUXCObjectDeque* results, DUVCPredicate* predicate, uint64_t index,
                                     DUVBTerm* term) {
    DUVCList* list = DUVFPrimitiveListReplacing(predicate->terms(), index, term);
    if (!list) return kBUXStatusNoMemory;
    return DUVFPrimitiveAppendAnswer(results, predicate, list, 1.0f);
}

BUXCString* DUVFPrimitiveJoinTexts(DUVCList* terms, uint64_t count) {
    BUXCStringBuilder* builder = BUXCStringBuilder::builderWithCapacity(64);
    if (!builder) return nullptr;
    for (uint64_t i = 0; i < count; i++) {
        DUVBTerm* part = terms->fetchAtIndex(i);
        if (!part) return nullptr;
        uint32_t status = part->isString() ? builder->append(part->asString()->text()) : part->toStringBuilder(builder);
        if (status != kBUXStatusOK) return nullptr;
    }
    return builder->toString();
}

bool DUVFPrimitiveIsInsensitive(DUVBTerm* mode) {
    // A null mode is accepted and counts as case-sensitive, which is how a call with three terms
    // gets here.
    DUVCSymbol* symbol = mode ? mode->asSymbol() : nullptr;
    return symbol && symbol->value()->compareToChars_caseSensitive("insensitive", false) == 0;
}

uint32_t DUVFPrimitiveCompareTexts(DUVCPredicate* predicate, BUXCObjectDeque* results, const char* name,
                                   BUXCString* (*textOf)(DUVBTerm* term)) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 3, UINT64_MAX);
    if (!args) return kBUXStatusMalformed;
    DUVBTerm* mode = args->count() > 3 ? args->fetchAtIndex(3) : nullptr;
    if (args->count() == 4 && !mode->isSymbol()) {
        BUXFConsoleRefuse("%s - when specified, the fourth term must be a symbol", name);
        return kBUXStatusMalformed;
    }
    BUXCString* a = textOf(args->fetchAtIndex(0));
    BUXCString* b = textOf(args->fetchAtIndex(1));
    DUVBTerm* c = args->fetchAtIndex(2);
    // The starting value stands when either text is absent. A bound C of 1 then answers 1.0, and a
    // bound C of 0 answers 0.0.
    int64_t result = 1;
    if (a && b) {
        int32_t order = DUVFPrimitiveIsInsensitive(mode) ? a->compareToString_caseSensitive(b, false) : a->compareToString(b);
        // Only the sign of the order is kept, so an order of -7 becomes -1 and can be compared
        // with the number given in the call.
        result = order < 0 ? -1 : order > 0 ? 1 : 0;
    }
    if (c->isVariable()) {
        // The answer needs both texts: without them there is nothing to append.
        if (!a || !b) return kBUXStatusMissingArgument;
        DUVCNumber* number = DUVCNumber::numberWithSint(result);
        return number ? DUVFPrimitiveAppendSolution(results, predicate, 2, number) : kBUXStatusNoMemory;
    }
    // A bound C that is not a number answers 0.0 instead of failing the call.
    DUVCNumber* given = c->asNumber();
    return DUVFPrimitiveAppendCheck(results, predicate, given && given->sint() == result);
}
