#include "reasoning/primitives/helpers.h"

#include <cstdint>
#include <cstdlib>

#include "bux/toolbox.h"
#include "reasoning/terms/builders.h"
#include "reasoning/terms/statement.h"

uint32_t DUVFPrimitiveAnswer(BUXCObjectDeque* results, DUVCPredicate* predicate, DUVCList* terms, float value) {
    DUVCStatement* answer = DUVCStatement::statementWithLabel_terms_andValue(
        predicate->label(), terms ? terms : predicate->terms(), value);
    if (!answer) return kBUXStatusNoMemory;
    return results->append(answer) == kBUXStatusOK ? kBUXStatusOK : kBUXStatusNoMemory;
}

DUVCList* DUVFPrimitiveTermsReplacing(DUVCPredicate* predicate, uint64_t index, DUVBTerm* term) {
    DUVCList* source = predicate->terms();
    uint64_t count = source->count();
    if (index >= count || !term) return nullptr;
    DUVBTerm* small[8];
    DUVBTerm** terms = small;
    if (count > 8) {
        if (count > SIZE_MAX / sizeof(DUVBTerm*)) return nullptr;
        terms = static_cast<DUVBTerm**>(malloc(static_cast<size_t>(count) * sizeof(DUVBTerm*)));
        if (!terms) return nullptr;
    }
    for (uint64_t i = 0; i < count; i++) terms[i] = i == index ? term : source->fetchAtIndex(i);
    DUVCList* list = DUVCList::listWithTerms_length(terms, count);
    if (terms != small) free(terms);
    return list;
}

uint32_t DUVFSPrintList(BUXCStringBuilder* builder, BUXCString* separator, DUVCList* list) {
    if (!builder || !list) return kBUXStatusMissingArgument;
    uint64_t count = list->count();
    uint64_t written = 0;
    for (uint64_t i = 0; i < count; i++) {
        DUVBTerm* element = list->fetchAtIndex(i);
        uint32_t status = kBUXStatusOK;
        bool write = true;
        if (!element) {
            write = false;
        } else if (DUVCSymbol* symbol = element->asSymbol()) {
            status = builder->append(symbol->value());
        } else if (DUVCString* string = element->asString()) {
            status = builder->append(string->value());
        } else if (DUVCNumber* number = element->asNumber()) {
            status = number->value()->toStringBuilder(builder);
        } else if (DUVCList* nested = element->asList()) {
            status = DUVFSPrintList(builder, separator, nested);
        } else {
            write = false;
        }
        if (status != kBUXStatusOK) return status;
        if (write) written++;
        // Skipped elements never count as written, so after one of them the separator follows
        // every element, the last included (kept as the convention has it).
        if (written < count && separator) {
            status = builder->append(separator);
            if (status != kBUXStatusOK) return status;
        }
    }
    return kBUXStatusOK;
}

uint32_t DUVFParseStringForNumber(BUXCString* string, DUVCNumber** number) {
    if (!string || !number) return kBUXStatusMissingArgument;
    const char* text = string->chars();
    uint64_t length = string->length();
    char last = length ? text[length - 1] : '\0';
    DUVCNumber* made = nullptr;
    if ((length > 1 && last == 'f') || BUXFStringMayContainsReal(text)) {
        double value = 0.0;
        if (!BUXFStringConvertToReal64(text, &value)) return kBUXStatusWrongType;
        made = DUVCNumber::numberWithReal(value);
    } else {
        bool signedAllowed = length == 1 || last != 'u';
        if (signedAllowed && BUXFStringMayContainsSint(text)) {
            int64_t value = 0;
            if (!BUXFStringConvertToSint64(text, &value)) return kBUXStatusWrongType;
            made = DUVCNumber::numberWithSint(value);
        } else {
            uint64_t value = 0;
            if (!BUXFStringConvertToUint64(text, &value)) return kBUXStatusWrongType;
            made = DUVCNumber::numberWithUint(value);
        }
    }
    if (!made) return kBUXStatusNoMemory;
    *number = made;
    return kBUXStatusOK;
}

uint32_t DUVFPrototypeProcessBody(DUVCList* body, DUVCPredicates** predicates) {
    if (!body || !predicates) return kBUXStatusMalformed;
    uint64_t count = body->count();
    DUVCPredicates* goals = DUVCPredicates::predicatesWithCapacity(count);
    if (!goals) return kBUXStatusNoMemory;
    for (uint64_t i = 0; i < count; i++) {
        DUVBTerm* element = body->fetchAtIndex(i);
        DUVCList* pair = element ? element->asList() : nullptr;
        if (!pair || pair->count() != 2) return kBUXStatusMalformed;
        DUVBTerm* flagsTerm = pair->fetchAtIndex(0);
        DUVBTerm* goalTerm = pair->fetchAtIndex(1);
        DUVCList* flags = flagsTerm ? flagsTerm->asList() : nullptr;
        if (!flags || !goalTerm) return kBUXStatusMalformed;
        DUVCPredicate* goal = nullptr;
        if (DUVCFunc* functor = goalTerm->asFunc()) {
            goal = DUVFPredicateBuildFromListAndFunctor(flags, functor);
        } else if (DUVCList* described = goalTerm->asList()) {
            goal = DUVFPredicateBuildFromLists(flags, described);
        } else {
            return kBUXStatusMalformed;
        }
        if (!goal) return kBUXStatusMalformed;
        uint32_t status = goals->deque()->append(goal);
        if (status != kBUXStatusOK) return status;
    }
    *predicates = goals;
    return kBUXStatusOK;
}

#if __has_include("reasoning/substrate/substrate.h")
#include "reasoning/substrate/substrate.h"
DUVTTermSources* DUVFPrimitiveSources(DUVCSubstrate* substrate) { return substrate; }
#else
DUVTTermSources* DUVFPrimitiveSources(DUVCSubstrate*) { return nullptr; }
#endif
