// Unification of statements with predicates: a fact meeting a goal, a goal accepting a fact, and
// the test that fires trigger goals.
#include "bux/deque.h"
#include "reasoning/terms/atoms.h"
#include "reasoning/terms/bindings.h"
#include "reasoning/terms/predicate.h"
#include "reasoning/terms/statement.h"
#include "reasoning/terms/variables.h"
#include "reasoning/unify/unify.h"

namespace {

bool labelsEqual(BUXCString* a, BUXCString* b) { return a && b && a->compareTo(b) == 0; }

bool hasSlots(DUVCFrame* frame) { return frame && frame->count() > 0; }

// A goal's frame against a fact's, when the goal has slots: the fact needs slots too.
bool framesAgree(DUVTTermSources* sources, DUVCFrame* goalFrame, DUVCStatement* statement, bool goalFirst,
                 DUVCVariables* table) {
    if (!hasSlots(goalFrame)) return true;
    if (!statement->hasAncillary()) return false;
    DUVCFrame* factFrame = statement->ancillary();
    return goalFirst ? DUVFUnifyFrameWithFrame(sources, goalFrame, factFrame, table)
                     : DUVFUnifyFrameWithFrame(sources, factFrame, goalFrame, table);
}

// Whether a trigger goal could fire on the statement: the checks that need no unification.
bool mayFire(DUVCStatement* statement, DUVCPredicate* predicate) {
    return predicate && !predicate->isBuiltin() && predicate->isTrigger() &&
           labelsEqual(predicate->label(), statement->label()) &&
           predicate->terms()->count() == statement->terms()->count() &&
           predicate->checkValueAgaintLimit(statement->value());
}

// Whether a trigger goal that may fire does fire on the statement; the table is cleared afterwards.
bool triggerFires(DUVTTermSources* sources, DUVCStatement* statement, DUVCPredicate* predicate, DUVCVariables* table) {
    bool fires = DUVFUnifyLists(sources, predicate->terms(), statement->terms(), table);
    if (fires && predicate->ancillary()) {
        // A goal with a frame, even an empty one, needs a fact with a frame.
        fires = statement->hasAncillary() &&
                DUVFUnifyFrameWithFrame(sources, predicate->ancillary(), statement->ancillary(), table);
    }
    table->clear();
    return fires;
}

// Whether a trigger goal that may fire fires on the statement without unifying: its terms are
// distinct variables without constraints (wildcards any), it has no frame, and the statement's
// terms are final (a relay such as `@link(:z, :y)`, tested for every statement it hears).
bool firesOnAnyFinal(DUVCStatement* statement, DUVCPredicate* predicate) {
    if (predicate->ancillary()) return false;
    DUVCList* terms = predicate->terms();
    DUVCList* given = statement->terms();
    uint64_t count = terms->count();
    if (count > 8) return false;
    for (uint64_t i = 0; i < count; ++i) {
        DUVBTerm* value = given->fetchAtIndex(i);
        if (!value || !value->isFinal()) return false;
    }
    return DUVFDistinctFreeVariables(terms);
}

// Most rules have no trigger of the statement's label: the binding table is made for the first
// trigger that passes the cheap checks, not for every rule a statement is tested against.
template <class Fetch>
bool anyTriggerFires(DUVTTermSources* sources, DUVCStatement* statement, uint64_t count, Fetch fetch) {
    if (!statement) return false;
    BUXTRef<DUVCVariables> table;
    for (uint64_t i = 0; i < count; i++) {
        DUVCPredicate* predicate = fetch(i);
        if (!mayFire(statement, predicate)) continue;
        if (firesOnAnyFinal(statement, predicate)) return true;
        if (!table) {
            uint64_t room = statement->terms()->count();
            DUVCVariables* made = DUVCVariables::alloc();
            table = BUXTRef<DUVCVariables>::adopt(made ? made->initWithCapacity(room ? room : 1) : nullptr);
            if (!table) return false;
        }
        if (triggerFires(sources, statement, predicate, table.get())) return true;
    }
    return false;
}

}  // namespace

bool DUVFUnifyStatementWithPredicate(DUVTTermSources* substrate, DUVCStatement* statement,
                                     DUVCPredicate* predicate, DUVCVariables* table) {
    if (!statement || !predicate || predicate->isBuiltin()) return false;
    if (!labelsEqual(statement->label(), predicate->label())) return false;
    if (statement->terms()->count() != predicate->terms()->count()) return false;
    if (!predicate->checkValueAgaintLimit(statement->value())) return false;
    if (!DUVFUnifyLists(substrate, statement->terms(), predicate->terms(), table)) return false;
    return framesAgree(substrate, predicate->ancillary(), statement, false, table);
}

bool DUVFUnifyPredicateWithStatement(DUVTTermSources* substrate, DUVCPredicate* predicate,
                                     DUVCStatement* statement, DUVCVariables* table, bool skipLabel) {
    if (!statement || !predicate) return false;
    if (!skipLabel && (predicate->isBuiltin() || !labelsEqual(predicate->label(), statement->label()))) return false;
    if (predicate->terms()->count() != statement->terms()->count()) return false;
    float value = statement->value();
    if (!predicate->checkValueAgaintLimit(value)) return false;
    DUVBTerm* limit = predicate->limit();
    if (!limit->isFinal()) {
        // A variable limit receives the fact's truth value.
        DUVCNumber* truth = DUVCNumber::alloc();
        BUXTRef<DUVCNumber> held = BUXTRef<DUVCNumber>::adopt(truth ? truth->initWithReal(value) : nullptr);
        if (!held || !DUVFUnifyTerms(substrate, limit, held.get(), table)) return false;
    }
    if (!DUVFUnifyLists(substrate, predicate->terms(), statement->terms(), table)) return false;
    return framesAgree(substrate, predicate->ancillary(), statement, true, table);
}

bool DUVFStatementUnifiesWithAnyPredicates(DUVTTermSources* substrate, DUVCStatement* statement,
                                           DUVCPredicates* predicates) {
    if (!predicates) return false;
    return anyTriggerFires(substrate, statement, predicates->count(),
                           [&](uint64_t i) { return predicates->fetchAtIndex(i); });
}

bool DUVFStatementUnifiesWithAnyPredicates(DUVTTermSources* substrate, DUVCStatement* statement,
                                           BUXCObjectDeque* predicates) {
    if (!predicates) return false;
    return anyTriggerFires(substrate, statement, predicates->count(), [&](uint64_t i) -> DUVCPredicate* {
        BUXBObject* object = predicates->atIndex(i);
        return object && object->isSubclassOfClass(DUVCPredicate::staticClass()) ? static_cast<DUVCPredicate*>(object)
                                                                                 : nullptr;
    });
}
