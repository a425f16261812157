// Substitution of goals and facts: their terms, limit and ancillary frame.
#include "reasoning/terms/bindings.h"
#include "reasoning/terms/predicate.h"
#include "reasoning/terms/statement.h"
#include "reasoning/unify/substitute.h"
#include "reasoning/unify/substitute_parts.h"

namespace {

using TermRef = BUXTRef<DUVBTerm>;

// The substituted terms (the list itself when final) and frame (nothing stays nothing).
bool substituteParts(DUVTTermSources* sources, DUVCList* terms, DUVCFrame* frame, DUVCVariables* table,
                     TermRef& newTerms, TermRef& newFrame) {
    if (!DUVFSubstituteTermInto(sources, terms, table, newTerms)) return false;
    return !frame || DUVFSubstituteTermInto(sources, frame, table, newFrame);
}

}  // namespace

bool DUVFSubstitutePredicate(DUVTTermSources* substrate, DUVCPredicate* predicate, DUVCVariables* table,
                             DUVCPredicate** out) {
    *out = nullptr;
    if (!predicate) return false;
    TermRef limit, terms, frame;
    if (!DUVFSubstituteTermInto(substrate, predicate->limit(), table, limit)) return false;
    if (!substituteParts(substrate, predicate->terms(), predicate->ancillary(), table, terms, frame)) return false;
    if (limit.get() == predicate->limit() && terms.get() == predicate->terms() &&
        frame.get() == static_cast<DUVBTerm*>(predicate->ancillary())) {
        *out = predicate;
        return true;
    }
    DUVCPredicate* made = DUVCPredicate::predicateWithLabel_terms_andLimit_andFlags_ancillary(
        predicate->label(), static_cast<DUVCList*>(terms.get()), limit.get(), predicate->flags(),
        static_cast<DUVCFrame*>(frame.get()));
    if (!made) return false;
    made->setPcache(predicate->pcache());
    *out = made;
    return true;
}

bool DUVFSubstituteStatement(DUVTTermSources* substrate, DUVCStatement* statement, DUVCVariables* table,
                             DUVCStatement** out) {
    if (!statement) return false;
    // Only a held frame with slots travels; reading the frame of a statement without one would
    // give it an empty frame.
    DUVCFrame* frame = statement->hasAncillary() ? statement->ancillary() : nullptr;
    TermRef terms, newFrame;
    if (!substituteParts(substrate, statement->terms(), frame, table, terms, newFrame)) return false;
    if (terms.get() == statement->terms() && newFrame.get() == static_cast<DUVBTerm*>(frame)) {
        *out = statement;
        return true;
    }
    DUVCStatement* made = DUVCStatement::statementWithLabel_terms_andValue_ancillary(
        statement->label(), static_cast<DUVCList*>(terms.get()), statement->value(),
        static_cast<DUVCFrame*>(newFrame.get()));
    if (!made) return false;
    *out = made;
    return true;
}

DUVCStatement* DUVFSubstituteTerms(DUVTTermSources* substrate, BUXCString* label, DUVCList* terms,
                                   DUVCVariables* table, float value) {
    TermRef substituted;
    if (!terms || !DUVFSubstituteTermInto(substrate, terms, table, substituted)) return nullptr;
    return DUVCStatement::statementWithLabel_terms_andValue(label, static_cast<DUVCList*>(substituted.get()), value);
}
