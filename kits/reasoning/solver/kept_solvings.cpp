// Solvings kept across questions (kept_solvings.h): the table, what a question that settled
// leaves in it, and a later sub-query answered from it.

#include "reasoning/solver/kept_solvings.h"

#include <cstring>
#include <new>
#include <string_view>

#include "reasoning/solver/goal_solving.h"
#include "reasoning/solver/solving_answers.h"
#include "reasoning/solver/solving_climb.h"
#include "reasoning/substrate/substrate.h"

bool gDUVBFSolverKeepsAcrossQuestions = true;

bool DUVFBFSolverPurePrimitive(BUXCString* name) {
    const char* text = name ? name->chars() : nullptr;
    if (!text) return false;
    std::string_view n(text);
    // Families whose every member answers from its terms alone.
    for (std::string_view family : {"is.", "are.", "boo.", "lst.", "fun.", "rng.", "str.", "sym.", "mao."})
        if (n.substr(0, family.size()) == family) return true;
    for (std::string_view one : {"add", "sub", "mul", "div", "div.int", "inv", "sum", "mod", "sim", "gt", "lt", "gte",
                                 "lte", "eq", "neq", "cmp", "aeq", "true", "false", "fuzz", "break", "break.not",
                                 "hush"})
        if (n == one) return true;
    return false;
}

// --- the table ---

// A ground term's hash, or a mark for a free place: identical predicates (DUVFBFSolverSameQuestion)
// hash alike.
size_t DUVTBFSolverKept::hashOf(DUVCPredicate* predicate) {
    DUVCList* terms = predicate->terms();
    uint64_t count = terms ? terms->count() : 0;
    size_t made = predicate->label()->hashCode() * 31u + static_cast<size_t>(count);
    for (uint64_t i = 0; i < count; ++i) {
        DUVBTerm* term = terms->fetchAtIndex(i);
        made = made * 31u + (term && term->isFinal() ? term->hashCode() : 0x9e3779b9u);
    }
    return made;
}

bool DUVTBFSolverKept::Equal::operator()(const Key& a, const Key& b) const {
    return DUVFBFSolverSameQuestion(a.mPredicate, b.mPredicate);
}

bool DUVTBFSolverKept::keep(DUVCSubstrate* substrate, uint64_t changes, DUVCPredicate* predicate,
                            std::vector<BUXTRef<DUVCStatement>>&& conclusions) {
    if (!substrate || !predicate) return false;
    if (changes != iChanges) {
        clear(substrate);
        iChanges = changes;
    }
    Key key{predicate, hashOf(predicate)};
    if (iMap.find(key) != iMap.end()) return false;
    // Room for the entry and each conclusion with its terms, as far as it can be told here.
    uint64_t bytes = 128 + conclusions.capacity() * sizeof(BUXTRef<DUVCStatement>);
    for (const auto& each : conclusions) {
        DUVCList* terms = each->terms();
        bytes += 64 + 32 * (terms ? terms->count() : 0);
    }
    if (!substrate->takeKeptRoom(bytes)) return false;
    try {
        Entry entry;
        entry.mPredicate = BUXTRef<DUVCPredicate>::retain(predicate);
        entry.mConclusions = std::move(conclusions);
        entry.mBytes = bytes;
        iMap.emplace(key, std::move(entry));
    } catch (const std::bad_alloc&) {
        substrate->giveKeptRoom(bytes);
        return false;
    }
    iBytes += bytes;
    return true;
}

const DUVTBFSolverKept::Entry* DUVTBFSolverKept::fetch(DUVCSubstrate* substrate, uint64_t changes,
                                                       DUVCPredicate* predicate) {
    if (iMap.empty() || !predicate) return nullptr;
    if (changes != iChanges) {
        clear(substrate);
        return nullptr;
    }
    auto found = iMap.find(Key{predicate, hashOf(predicate)});
    return found == iMap.end() ? nullptr : &found->second;
}

void DUVTBFSolverKept::clear(DUVCSubstrate* substrate) {
    decltype(iMap) gone;
    gone.swap(iMap);
    if (substrate && iBytes != 0) substrate->giveKeptRoom(iBytes);
    iBytes = 0;
    iFilled = nullptr;
}

void DUVTBFSolverKept::upkeep(DUVCSubstrate* substrate) {
    if (iMap.empty() || !substrate) return;
    if (substrate->knowledgeChanges() != iChanges || !substrate->keepsAcrossQuestions()) clear(substrate);
}

void DUVFBFSolverKeptNoteErrorLine(DUVTBFSolverPrivate* record) {
    DUVCSubstrate* substrate = record ? record->owner->bfSubstrate() : nullptr;
    if (substrate) substrate->noteKnowledgeChange();
}

void DUVFBFSolverKeptUpkeep(DUVTBFSolverPrivate* record, DUVCSubstrate* substrate, bool all) {
    if (!record) return;
    if (all)
        record->kept.clear(substrate);
    else
        record->kept.upkeep(substrate);
}

// --- keeping and answering ---

namespace duv_solving {

// The record's conclusions, in the order it sent them, where it completed a solving others could
// have joined and every conclusion is ground; false otherwise.
// `budget`: the conclusions it may still take in and keep; false, with `spent` set, once that ran
// out.
static bool finishedConclusions(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query,
                                std::vector<BUXTRef<DUVCStatement>>* out, uint64_t* budget, bool* spent) {
    if (!query->context() || query->discarded() || query->cutApplied() || query->unshareable() || !query->isShared())
        return false;
    // The question's own record (a questioner's) is asked by nobody again.
    if (!query->root() || query->root() == query->guid()) return false;
    // What climbed past it from the records below becomes its own, as for a follower joining.
    if (!mergeClimbed(record, query, budget)) {
        *spent = true;
        return false;
    }
    if (!query->isShared()) return false;
    const DUVTSentHistory& history = query->history();
    size_t count = history.size();
    // Every conclusion it holds went through its history (else some went only counted).
    if (count < query->conclusions().count()) return false;
    if (count > *budget) {
        *spent = true;
        return false;
    }
    *budget -= count;
    BUXCString* label = record->owner->bfLabel();
    try {
        out->reserve(count);
        for (size_t i = 0; i < count; ++i) {
            BUXTRef<DUVCStatement> sent = history.statementAt(i, label);
            if (!sent || !sent->terms() || !sent->terms()->isFinal()) return false;
            out->push_back(std::move(sent));
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Conclusions a question may take in and keep beyond those its records sent themselves.
constexpr uint64_t kKeptBudgetBase = 4096;

// Only the plain solver is known to answer from its rules alone (a subclass acts on its hooks).
static bool plainHost(DUVTBFSolverPrivate* record) {
    DUVBElemental* elemental = record->owner->bfElemental();
    return elemental && elemental->answersFromKnowledgeAlone();
}

void keepFinished(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, const BUXTRef<DUVCBFSolverQuery>* others,
                  size_t count) {
    if (!gDUVBFSolverKeepsAcrossQuestions || !record || !query) return;
    DUVCSubstrate* substrate = record->owner->bfSubstrate();
    BUXCGuid* root = query->root();
    if (!substrate || !root || !substrate->keepsAcrossQuestions() || !plainHost(record) ||
        !substrate->settledUnchanged(root))
        return;
    uint64_t changes = substrate->knowledgeChanges();
    // What is kept is bounded by what the question's records sent themselves: each level of a
    // recursion whose answers climbed would otherwise take in everything below it, work and
    // memory growing with the square of the depth, at the end of a question that already
    // answered.
    uint64_t budget = kKeptBudgetBase;
    for (size_t i = 0; i <= count; ++i)
        budget += (i == 0 ? query : others[i - 1].get())->history().size();
    bool spent = false;
    for (size_t i = 0; i <= count && !spent; ++i) {
        DUVCBFSolverQuery* each = i == 0 ? query : others[i - 1].get();
        if (each->root() != root && (!each->root() || each->root()->compareTo(root) != 0)) continue;
        std::vector<BUXTRef<DUVCStatement>> conclusions;
        if (!finishedConclusions(record, each, &conclusions, &budget, &spent)) continue;
        if (record->kept.fetch(substrate, changes, each->predicate())) continue;
        record->kept.keep(substrate, changes, each->predicate(), std::move(conclusions));
    }
}

bool answerFromKept(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCQuery* incoming) {
    if (!gDUVBFSolverKeepsAcrossQuestions || record->kept.empty() || !query->context()) return false;
    DUVCSubstrate* substrate = record->owner->bfSubstrate();
    if (!substrate || !substrate->keepsAcrossQuestions() || !plainHost(record)) return false;
    const DUVTBFSolverKept::Entry* entry =
        record->kept.fetch(substrate, substrate->knowledgeChanges(), incoming->predicate());
    if (!entry) return false;
    record->kept.noteFilled(query);
    BUXTRef<DUVCBFSolverQuery> held = BUXTRef<DUVCBFSolverQuery>::retain(query);
    // Held meanwhile: concluding may reach the table (a follower's question ending) and drop it.
    std::vector<BUXTRef<DUVCStatement>> conclusions;
    try {
        conclusions = entry->mConclusions;
    } catch (const std::bad_alloc&) {
        record->kept.forgetFilled();
        return false;
    }
    if (!conclusions.empty()) query->conclusions().expect(conclusions.size());
    for (auto& conclusion : conclusions) concludeWith(record, query, conclusion.get());
    return true;
}

}  // namespace duv_solving
