// The lettered holder under "nearest.only": every match collected, and only the one nearest the
// "aeq" targets of the goal's variables answered.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "reasoning/elementals/answers.h"
#include "reasoning/elementals/lettered.h"
#include "reasoning/terms/bindings.h"
#include "reasoning/terms/builders.h"
#include "reasoning/terms/compounds.h"
#include "reasoning/terms/variables.h"
#include "reasoning/unify/unify.h"

// Collects the statements matching a query's predicate and, when the holder answers only the
// nearest, narrows them to one. The pruning step gathers the goal's variables in a map, reduces
// that map to those with a numeric "aeq" target, and unifies each candidate with the goal to read
// what those variables were bound to. The candidate with the smallest product of distances stays
// in the deque, which is edited in place, and its new count goes back to the scan.
bool DUVFLetteredScanStatementsInKBase(DUVTLetteredPrivate* record, DUVCQuery* query) {
    if (!record || !query) return false;
    DUVBLettered* owner = record->mOwner;
    bool nearest = owner->nearestOnly();
    return DUVFHolderScan(owner, record->mCandidates.get(), query, [&](BUXCObjectDeque* candidates) -> uint64_t {
        if (!record->mBase->collectAllMatchingStatements_with(candidates, query->predicate())) return 0;
        uint64_t n = candidates->count();
        if (n > 1 && nearest) n = DUVFLetteredPruneStatements(record, query, candidates);
        return n;
    });
}

// Turns the map in place from variables into target numbers under the same keys. The first "aeq"
// item with a number as its first term gives the target; an entry without one is removed. The
// index moves on only after a replacement, because a removal brings the next entry to the same
// place.
bool DUVFLetteredRemoveAllNonAEQConstrainedVariables(BUXCObjectMap* variables) {
    if (!variables) return false;
    uint64_t i = 0;
    while (i < variables->count()) {
        BUXBObject* key = nullptr;
        BUXBObject* value = variables->fetchAtIndex_key(i, &key);
        auto* variable = value && value->isSubclassOfClass(DUVCVariable::staticClass())
                             ? static_cast<DUVCVariable*>(value) : nullptr;
        DUVCNumber* target = nullptr;
        DUVBTerm* constraint = variable ? variable->constraint() : nullptr;
        DUVCList* items = constraint ? constraint->asList() : nullptr;
        for (uint64_t j = 0, m = items ? items->count() : 0; j < m && !target; ++j) {
            DUVBTerm* item = items->fetchAtIndex(j);
            DUVCFunc* functor = item ? item->asFunc() : nullptr;
            if (!functor || strcmp(functor->label()->chars(), "aeq") != 0) continue;
            DUVBTerm* first = functor->terms()->fetchAtIndex(0);
            target = first ? first->asNumber() : nullptr;
        }
        if (target && variables->store_forKey(target, key) == kBUXStatusOK) {
            ++i;
        } else {
            variables->removeAtIndex(i);
        }
    }
    return variables->count() > 0;
}

uint64_t DUVFLetteredPruneStatements(DUVTLetteredPrivate* record, DUVCQuery* query, BUXCObjectDeque* candidates) {
    if (!candidates) return 0;
    uint64_t count = candidates->count();
    // Until the targets and the table are ready, each early return leaves the candidates as they
    // came, so a goal without targets is answered with them all.
    if (!record || !query) return count;
    DUVCPredicate* goal = query->predicate();
    DUVCList* terms = goal->terms();
    BUXCObjectMap* map = BUXCObjectMap::alloc();
    BUXTRef<BUXCObjectMap> targets =
        BUXTRef<BUXCObjectMap>::adopt(map ? map->initWithCapacity(terms->count() ? terms->count() : 1) : nullptr);
    if (!targets) return count;
    if (!DUVFCollectVariablesInList(targets.get(), terms) || targets->count() == 0) return count;
    if (!DUVFLetteredRemoveAllNonAEQConstrainedVariables(targets.get())) return count;
    DUVCVariables* variables = DUVCVariables::alloc();
    BUXTRef<DUVCVariables> table =
        BUXTRef<DUVCVariables>::adopt(variables ? variables->initWithCapacity(targets->count()) : nullptr);
    if (!table) return count;
    DUVTTermSources* sources = record->mBase->substrate();
    double best = (double)FLT_MAX;
    BUXTRef<DUVCStatement> nearest;
    uint64_t i = 0;
    while (i < candidates->count()) {
        auto* statement = static_cast<DUVCStatement*>(candidates->fetchAtIndex(i));
        if (!DUVFUnifyStatementWithPredicate(sources, statement, goal, table.get())) {
            // A failed unification may leave bindings behind, so the table is emptied before the
            // next candidate.
            table->clear();
            candidates->removeAtIndex(i);
            continue;
        }
        // With targets 10 and 5, a candidate bound to 12 and 8 scores 2 * 3 = 6, and one bound to
        // 11 and 9 scores 1 * 4 = 4 and wins. A variable not bound to a number leaves the product
        // as it is.
        double distance = 1.0;
        for (uint64_t t = 0, m = targets->count(); t < m; ++t) {
            BUXBObject* key = nullptr;
            auto* target = static_cast<DUVCNumber*>(targets->fetchAtIndex_key(t, &key));
            DUVBTerm* bound = table->fetchForLabel(static_cast<BUXCString*>(key));
            DUVCNumber* number = bound ? bound->asNumber() : nullptr;
            if (number) distance *= std::fabs(number->real() - target->real());
        }
        // The strict comparison keeps the earlier candidate on a tie. The winner is retained
        // because the deque is cleared before it is put back.
        if (distance < best) {
            best = distance;
            nearest = BUXTRef<DUVCStatement>::retain(statement);
        }
        table->clear();
        ++i;
    }
    if (nearest) {
        candidates->clear();
        candidates->append(nearest.get());
    }
    return candidates->count();
}
