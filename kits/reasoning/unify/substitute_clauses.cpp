// Substitution of goals and facts: their terms, limit and ancillary frame.
#include "reasoning/terms/bindings.h"
#include "reasoning/terms/predicate.h"
#include "reasoning/terms/statement.h"
#include "reasoning/unify/substitute.h"
#include "reasoning/unify/substitute_parts.h"
#include "reasoning/unify/toolbox_depth.h"

namespace {

using TermRef = BUXTRef<DUVBTerm>;

// The substituted terms (the list itself when final) and frame (nothing stays nothing).
bool substituteParts(DUVTTermSources* sources, DUVCList* terms, DUVCFrame* frame, DUVCVariables* table,
                     TermRef& newTerms, TermRef& newFrame) {
    if (!DUVFSubstituteTermInto(sources, terms, table, newTerms)) return false;
    return !frame || DUVFSubstituteTermInto(sources, frame, table, newFrame);
}

// The substitution of a part that stays as it is when final: the part itself, counted by its
// owner, or the new term, held by `held`; nothing when it cannot be substituted.
DUVBTerm* substitutePart(DUVTTermSources* sources, DUVBTerm* part, DUVCVariables* table, TermRef& held) {
    if (part && part->isFinal() && DUVTToolboxDepth::roomForOne()) return part;
    return DUVFSubstituteTermInto(sources, part, table, held) ? held.get() : nullptr;
}

}  // namespace

bool DUVFSubstitutePredicate(DUVTTermSources* substrate, DUVCPredicate* predicate, DUVCVariables* table,
                             DUVCPredicate** out) {
    *out = nullptr;
    if (!predicate) return false;
    TermRef heldLimit, heldTerms, frame;
    DUVBTerm* limit = substitutePart(substrate, predicate->limit(), table, heldLimit);
    if (!limit) return false;
    DUVBTerm* terms = substitutePart(substrate, predicate->terms(), table, heldTerms);
    if (!terms) return false;
    DUVCFrame* ancillary = predicate->ancillary();
    if (ancillary && !DUVFSubstituteTermInto(substrate, ancillary, table, frame)) return false;
    if (limit == predicate->limit() && terms == predicate->terms() && frame.get() == static_cast<DUVBTerm*>(ancillary)) {
        *out = predicate;
        return true;
    }
    DUVCPredicate* made = DUVCPredicate::predicateWithLabel_terms_andLimit_andFlags_ancillary(
        predicate->label(), static_cast<DUVCList*>(terms), limit, predicate->flags(),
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
