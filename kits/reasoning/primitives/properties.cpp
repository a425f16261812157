/*
 * Gives a rule access to the elemental running it and to the substrate's listing of elementals.
 * Peek and poke work on the owner and meet in its properties frame: what poke stores under an
 * ordinary name is what a later peek of that name looks up. The listing asks the substrate instead
 * and demands that there be no owner, the opposite condition. Each call checks its terms first and
 * appends at most one answer to the caller's deque.
 */
#include "reasoning/primitives/properties.h"

#include <cstring>

#include "bux/console.h"
#include "bux/refusal.h"
#include "bux/toolbox.h"
#include "bux/tuple.h"
#include "reasoning/primitives/helpers.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/unify/unify.h"

namespace {

// Guards the store in poke. valueOf tests the same four names on its own, so the two must change
// together: a name answered there but absent here could be poked as a property that peek would not
// show.
bool isIdentityName(const char* name) {
    return std::strcmp(name, "label") == 0 || std::strcmp(name, "class") == 0 || std::strcmp(name, "guid") == 0 ||
           std::strcmp(name, "alias") == 0;
}

// The owner's value under a name: its identity for the four identity names, else its property.
// Nothing when it has none.
DUVBTerm* valueOf(DUVBElemental* owner, DUVCSymbol* name) {
    // Each identity name returns from its own branch even when the owner has no such value, so a
    // property stored under the same name is not consulted. Label, class and alias come out as
    // symbols, the GUID as a string term holding its formatted text.
    const char* text = name->chars();
    if (std::strcmp(text, "label") == 0) {
        BUXCString* label = owner->storedLabel();
        return label ? DUVCSymbol::symbolWithValue(label) : nullptr;
    }
    if (std::strcmp(text, "class") == 0) return DUVCSymbol::symbolWithChars(owner->className());
    if (std::strcmp(text, "guid") == 0) {
        BUXCGuid* guid = owner->guid();
        BUXCString* formatted = guid ? BUXFFormatGuid(guid->data()) : nullptr;
        return formatted ? DUVCString::stringWithValue(formatted) : nullptr;
    }
    if (std::strcmp(text, "alias") == 0) {
        BUXCString* alias = owner->alias();
        return alias ? DUVCSymbol::symbolWithValue(alias) : nullptr;
    }
    // A null frame reads the same as a missing property: no value.
    DUVCFrame* properties = owner->existingProperties();
    return properties ? properties->fetchForLabel(name) : nullptr;
}

// The GUID held in slot 0 of a listing row.
BUXCGuid* rowGuid(BUXBObject* row) {
    // Both casts give null on a mismatch, the first also on a null row, so a row of another shape
    // yields null and the caller turns that into its failure status.
    BUXCObjectTuple* tuple = dynamic_cast<BUXCObjectTuple*>(row);
    return tuple ? dynamic_cast<BUXCGuid*>(tuple->fetchAtIndex(0)) : nullptr;
}

}  // namespace

uint32_t DUVFPrimitiveSelfPeek(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t*) {
    if (!predicate || !results || DUVFPrimitiveTermCount(predicate) != 2) return kBUXStatusMalformed;
    // Without an owner peek still appends a false answer, whereas qor.lst refuses with a status
    // and appends nothing.
    if (!owner) {
        BUXFConsoleRefuse("peek : sorry, this primitive cannot be offloaded");
        return DUVFPrimitiveAnswerTest(results, predicate, false);
    }
    DUVCSymbol* name = DUVFPrimitiveTerm(predicate, 0)->asSymbol();
    if (!name) return kBUXStatusMalformed;
    DUVBTerm* value = valueOf(owner, name);
    // The lookup comes before the second term is examined, so a missing value answers false
    // whether that term is bound or not.
    if (!value) return DUVFPrimitiveAnswerTest(results, predicate, false);
    DUVBTerm* given = DUVFPrimitiveTerm(predicate, 1);
    // If the owner's alias is fred, peek(alias, fred) is a test that holds, while peek(alias, :x)
    // goes on to answer peek(alias, fred).
    if (!DUVFPrimitiveIsUnbound(given)) {
        bool same = DUVFUnifyTerms(DUVFPrimitiveSources(substrate), given, value, nullptr);
        return DUVFPrimitiveAnswerTest(results, predicate, same);
    }
    DUVCList* terms = DUVFPrimitiveTermsReplacing(predicate, 1, value);
    if (!terms) return kBUXStatusNoMemory;
    return DUVFPrimitiveAnswer(results, predicate, terms, 1.0f);
}

uint32_t DUVFPrimitiveSelfPoke(DUVCSubstrate*, DUVBElemental* owner, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t*) {
    if (!predicate || !results || DUVFPrimitiveTermCount(predicate) != 2) return kBUXStatusMalformed;
    if (!owner) {
        BUXFConsoleRefuse("poke : sorry, this primitive cannot be offloaded");
        return DUVFPrimitiveAnswerTest(results, predicate, false);
    }
    DUVCSymbol* name = DUVFPrimitiveTerm(predicate, 0)->asSymbol();
    DUVBTerm* value = DUVFPrimitiveTerm(predicate, 1);
    // An unbound value is rejected before the name is looked at: poke(label, :x) is malformed,
    // while poke(label, fred) gets a false answer from the next check.
    if (!name || DUVFPrimitiveIsUnbound(value)) return kBUXStatusMalformed;
    if (isIdentityName(name->chars())) return DUVFPrimitiveAnswerTest(results, predicate, false);
    DUVCFrame* properties = owner->properties();
    // A missing frame and a failed store both become a false answer, so the rule sees a failed
    // goal and not an error status.
    bool stored = properties && properties->store_forLabel(value, name) == kBUXStatusOK;
    return DUVFPrimitiveAnswerTest(results, predicate, stored);
}

uint32_t DUVFPrimitiveQorLst(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                             BUXCObjectDeque* results, uint8_t*) {
    if (owner) {
        BUXFConsoleRefuse("qor.lst : this primitive can only be used when offloaded");
        return kBUXStatusRefused;
    }
    if (!results) return kBUXStatusNoMemory;
    if (!predicate || !substrate) return kBUXStatusMalformed;
    uint64_t count = DUVFPrimitiveTermCount(predicate);
    if (count == 1) {
        BUXCObjectDeque* rows = substrate->list();
        if (!rows) return kBUXStatusNoMemory;
        DUVCList* list = DUVCList::listWithCapacity(rows->count());
        if (!list) return kBUXStatusNoMemory;
        // Terms go in at their row's index, so the list keeps the substrate's order. One row
        // without a GUID abandons the call before an answer is appended; with no rows the answer
        // holds an empty list.
        for (uint64_t i = 0; i < rows->count(); i++) {
            BUXCGuid* guid = rowGuid(rows->fetchAtIndex(i));
            DUVCGuid* term = guid ? DUVCGuid::guidWithValue(guid) : nullptr;
            if (!term) return kBUXStatusNoMemory;
            if (!list->terms()->store_atIndex(term, i)) return kBUXStatusFailure;
        }
        // The list is nested as a single term to match the predicate's one position: three
        // elementals give one answer holding a list of three, not three answers.
        DUVCList* terms = DUVCList::listWithTerms(list, nullptr);
        return DUVFPrimitiveAnswerAppend(results, predicate, terms, 1.0f);
    }
    if (count == 2) {
        DUVBTerm* label = DUVFPrimitiveTerm(predicate, 0);
        DUVCSymbol* symbol = label->asSymbol();
        if (!symbol) {
            BUXFConsoleRefuse("qor.lst : first term must be a symbol");
            return kBUXStatusMalformed;
        }
        BUXCObjectDeque* rows = substrate->listWithLabel(symbol->value());
        if (!rows) return kBUXStatusNoMemory;
        DUVCList* list = DUVCList::listWithCapacity(rows->count());
        if (!list) return kBUXStatusNoMemory;
        for (uint64_t i = 0; i < rows->count(); i++) {
            BUXCGuid* guid = rowGuid(rows->fetchAtIndex(i));
            BUXCString* text = guid ? BUXFFormatGuid(guid->data()) : nullptr;
            // This form yields string terms, not the GUID terms of the one-term form, so results
            // of the two are different kinds of term.
            DUVCString* term = text ? DUVCString::stringWithValue(text) : nullptr;
            if (!term || !list->terms()->store_atIndex(term, i)) return kBUXStatusFailure;
        }
        DUVCList* terms = DUVCList::listWithTerms(label, list, nullptr);
        return DUVFPrimitiveAnswerAppend(results, predicate, terms, 1.0f);
    }
    return kBUXStatusMalformed;
}
