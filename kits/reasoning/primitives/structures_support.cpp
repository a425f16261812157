#include "reasoning/primitives/structures_support.h"

#include "reasoning/terms/statement.h"

DUVTTermSources* DUVFPrimitiveSources(DUVCSubstrate* substrate) {
    // The predicate arrives substituted, so its constants already hold their values; the
    // substrate is consulted only for constants inside constraints met while unifying.
    (void)substrate;
    return nullptr;
}

uint32_t DUVFPrimitiveAppendAnswer(BUXCObjectDeque* results, DUVCPredicate* predicate, DUVCList* terms, float value) {
    DUVCStatement* answer = DUVCStatement::statementWithLabel_terms_andValue(predicate->label(), terms, value);
    if (!answer) return kBUXStatusNoMemory;
    return results->append(answer) == kBUXStatusOK ? kBUXStatusOK : kBUXStatusNoMemory;
}

uint32_t DUVFPrimitiveAppendCheck(BUXCObjectDeque* results, DUVCPredicate* predicate, bool holds) {
    return DUVFPrimitiveAppendAnswer(results, predicate, predicate->terms(), holds ? 1.0f : 0.0f);
}

uint32_t DUVFPrimitiveAppendTerms(BUXCObjectDeque* results, DUVCPredicate* predicate,
                                  std::initializer_list<DUVBTerm*> terms) {
    DUVCList* list = DUVCList::listWithTerms_length(terms.begin(), terms.size());
    if (!list) return kBUXStatusNoMemory;
    return DUVFPrimitiveAppendAnswer(results, predicate, list, 1.0f);
}

DUVCList* DUVFPrimitiveListReplacing(DUVCList* list, uint64_t index, DUVBTerm* term) {
    uint64_t n = list->count();
    if (!term || index >= n) return nullptr;
    DUVCList* copy = DUVCList::listWithCapacity(n);
    if (!copy) return nullptr;
    BUXCObjectTuple* slots = copy->terms();
    for (uint64_t i = 0; i < n; i++) slots->store_atIndex(i == index ? term : list->fetchAtIndex(i), i);
    return copy;
}

uint32_t DUVFPrimitiveAppendSolution(BUXCObjectDeque* results, DUVCPredicate* predicate, uint64_t index,
                                     DUVBTerm* term) {
    DUVCList* list = DUVFPrimitiveListReplacing(predicate->terms(), index, term);
    if (!list) return kBUXStatusNoMemory;
    return DUVFPrimitiveAppendAnswer(results, predicate, list, 1.0f);
}
