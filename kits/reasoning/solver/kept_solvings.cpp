// Solvings kept across questions (kept_solvings.h): the table, what a question that settled
// leaves in it, and a later sub-query answered from it.

#include "reasoning/solver/kept_solvings.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "reasoning/solver/goal_solving.h"
#include "reasoning/solver/solving_answers.h"
#include "reasoning/solver/solving_climb.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/terms/variables.h"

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

// --- the conclusions ---

void DUVTKeptConclusions::reserve(size_t count) {
    if (count <= 1 || count <= capacity() || iCapacity == kMade) return;
    if (count > UINT32_MAX / 2) throw std::bad_alloc();
    auto* room = static_cast<DUVTSentConclusion*>(BUXFSmallBlockAlloc(count * sizeof(DUVTSentConclusion)));
    if (!room) throw std::bad_alloc();
    if (iCount != 0) std::memcpy(static_cast<void*>(room), held(), iCount * sizeof(DUVTSentConclusion));
    if (iCapacity != 0) BUXFSmallBlockFree(many(), size_t(iCapacity) * sizeof(DUVTSentConclusion));
    setBlock(room);
    iCapacity = static_cast<uint32_t>(count);
}

void DUVTKeptConclusions::push_back(const DUVTSentConclusion& conclusion) {
    if (iCapacity == kMade) throw std::bad_alloc();
    if (iCount == 0 && iCapacity == 0) {
        new (iStore) DUVTSentConclusion(conclusion);
    } else {
        if (iCount >= capacity()) reserve(size_t(iCount) * 2);
        many()[iCount] = conclusion;
    }
    ++iCount;
}

uint64_t DUVTKeptConclusions::termCount(size_t i) const {
    if (iCapacity == kMade) {
        DUVCList* terms = made()[i]->terms();
        return terms ? terms->count() : 0;
    }
    return held()[i].mHeld.termCount();
}

DUVBTerm* DUVTKeptConclusions::termAt(size_t i, uint64_t position) const {
    if (iCapacity == kMade) {
        DUVCList* terms = made()[i]->terms();
        return terms && position < terms->count() ? terms->fetchAtIndex(position) : nullptr;
    }
    const DUVTHeldConclusion& at = held()[i].mHeld;
    return position < at.termCount() ? at.termAt(position) : nullptr;
}

BUXTRef<DUVCStatement> DUVTKeptConclusions::statementAt(size_t i, BUXCString* label) const {
    if (iCapacity == kMade) return made()[i];
    return held()[i].mHeld.statement(label, held()[i].mValue);
}

bool DUVTKeptConclusions::makeStatements(BUXCString* label) {
    if (iCapacity == kMade || iCount == 0) return true;
    const size_t bytes = size_t(iCount) * sizeof(BUXTRef<DUVCStatement>);
    auto* statements = static_cast<BUXTRef<DUVCStatement>*>(BUXFSmallBlockAlloc(bytes));
    if (!statements) return false;
    const DUVTSentConclusion* from = held();
    for (uint32_t i = 0; i < iCount; ++i) {
        new (&statements[i]) BUXTRef<DUVCStatement>(from[i].mHeld.statement(label, from[i].mValue));
        if (!statements[i]) {
            for (uint32_t j = 0; j <= i; ++j) statements[j].~BUXTRef<DUVCStatement>();
            BUXFSmallBlockFree(statements, bytes);
            return false;
        }
    }
    const uint32_t count = iCount;
    clear();
    setBlock(statements);
    iCount = count;
    iCapacity = kMade;
    return true;
}

void DUVTKeptConclusions::clear() {
    if (iCapacity == kMade) {
        BUXTRef<DUVCStatement>* statements = made();
        for (uint32_t i = 0; i < iCount; ++i) statements[i].~BUXTRef<DUVCStatement>();
        BUXFSmallBlockFree(statements, size_t(iCount) * sizeof(BUXTRef<DUVCStatement>));
    } else {
        DUVTSentConclusion* kept = iCapacity != 0 ? many() : reinterpret_cast<DUVTSentConclusion*>(iStore);
        for (uint32_t i = 0; i < iCount; ++i) kept[i].mHeld.release();
        if (iCapacity != 0) BUXFSmallBlockFree(kept, size_t(iCapacity) * sizeof(DUVTSentConclusion));
    }
    setBlock(nullptr);
    iCount = 0;
    iCapacity = 0;
}

// --- the table ---

// A ground term's hash, or a mark for a free place: identical predicates (DUVFBFSolverSameQuestion)
// hash alike.
uint32_t DUVTBFSolverKept::hashOf(DUVCPredicate* predicate) {
    DUVCList* terms = predicate->terms();
    uint64_t count = terms ? terms->count() : 0;
    uint64_t made = uint64_t{predicate->label()->hashCode()} * 31u + count;
    for (uint64_t i = 0; i < count; ++i) {
        DUVBTerm* term = terms->fetchAtIndex(i);
        made = made * 31u + (term && term->isFinal() ? term->hashCode() : 0x9e3779b9u);
    }
    return static_cast<uint32_t>(made ^ (made >> 32));
}

size_t DUVTBFSolverKept::freeKeyOf(DUVCPredicate* predicate) {
    DUVCList* terms = predicate->terms();
    return predicate->label()->hashCode() * 31u + static_cast<size_t>(terms ? terms->count() : 0);
}

// Whether the predicate's terms are all distinct plain variables.
static bool allFree(DUVCPredicate* predicate) {
    DUVCList* terms = predicate->terms();
    uint64_t count = terms ? terms->count() : 0;
    for (uint64_t i = 0; i < count; ++i) {
        DUVBTerm* term = terms->fetchAtIndex(i);
        DUVCVariable* v = term ? term->asVariable() : nullptr;
        if (!v || v->constraint()) return false;
        for (uint64_t j = 0; j < i; ++j) {
            DUVCVariable* w = terms->fetchAtIndex(j)->asVariable();
            if (w->pinning() == v->pinning() && w->label()->compareTo(v->label()) == 0) return false;
        }
    }
    return true;
}

// A symbol or a string: the ground terms a free solving is matched on. Unification takes such a
// term for another only of the same kind and text, which is the term itself as it prints.
static bool textTerm(DUVBTerm* term) { return term && (term->isSymbol() || term->isString()); }

static bool sameTextTerm(DUVBTerm* a, DUVBTerm* b) {
    return a == b || (a->ttid() == b->ttid() && DUVFTermEquals(a, b));
}

bool DUVTBFSolverKept::Equal::same(DUVCPredicate* a, DUVCPredicate* b) {
    return DUVFBFSolverSameQuestion(a, b);
}

bool DUVTBFSolverKept::keep(DUVCSubstrate* substrate, uint64_t changes, DUVCPredicate* predicate,
                            DUVTKeptConclusions&& conclusions) {
    if (!substrate || !predicate) return false;
    if (changes != iChanges) {
        clear(substrate);
        iChanges = changes;
    }
    Key key{predicate, hashOf(predicate)};
    if (iMap.find(key) != iMap.end()) return false;
    // Room for the entry and each conclusion with its terms, as far as it can be told here.
    uint64_t bytes = 128 + conclusions.capacity() * sizeof(BUXTRef<DUVCStatement>);
    for (size_t i = 0, n = conclusions.size(); i < n; ++i) bytes += 64 + 32 * conclusions.termCount(i);
    if (!substrate->takeKeptRoom(bytes)) return false;
    const bool free = !predicate->ancillary() && allFree(predicate);
    try {
        Entry entry;
        entry.mPredicate = BUXTRef<DUVCPredicate>::retain(predicate);
        entry.mConclusions = std::move(conclusions);
        entry.mHash = key.mHash;
        if (free) entry.mPositions.reset(new Position[predicate->terms()->count()]);
        // Set entries are const: what changes in them later is mutable.
        Entry* made = const_cast<Entry*>(&*iMap.emplace(std::move(entry)).first);
        // Out of memory for the list of free ones, it answers identical queries alone.
        if (free) try {
                iFree[freeKeyOf(predicate)].push_back(made);
            } catch (const std::bad_alloc&) {
            }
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
    return found == iMap.end() ? nullptr : &*found;
}

bool DUVTBFSolverKept::positionIndex(DUVCSubstrate* substrate, Entry& entry, uint64_t position) {
    Position& at = entry.mPositions[position];
    if (at.mMade) return at.mUsable;
    at.mMade = true;
    const size_t count = entry.mConclusions.size();
    if (count > UINT32_MAX) return false;
    const uint64_t bytes = count * sizeof(uint64_t);
    if (!substrate->takeKeptRoom(bytes)) return false;
    try {
        at.mByHash.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            DUVBTerm* term = entry.mConclusions.termAt(i, position);
            if (!textTerm(term)) {
                std::vector<uint64_t>().swap(at.mByHash);
                substrate->giveKeptRoom(bytes);
                return false;
            }
            at.mByHash.push_back(uint64_t{term->hashCode()} << 32 | i);
        }
    } catch (const std::bad_alloc&) {
        std::vector<uint64_t>().swap(at.mByHash);
        substrate->giveKeptRoom(bytes);
        return false;
    }
    std::sort(at.mByHash.begin(), at.mByHash.end());
    iBytes += bytes;
    at.mUsable = true;
    return true;
}

const DUVTBFSolverKept::Entry* DUVTBFSolverKept::fetchCovering(DUVCSubstrate* substrate, uint64_t changes,
                                                               DUVCPredicate* predicate,
                                                               std::vector<uint32_t>* matches) {
    if (iFree.empty() || !predicate || predicate->ancillary()) return nullptr;
    if (changes != iChanges) {
        clear(substrate);
        return nullptr;
    }
    auto found = iFree.find(freeKeyOf(predicate));
    if (found == iFree.end()) return nullptr;
    // The query's shape: symbols or strings and distinct plain variables, at least one of each
    // kind (all free is the identical solving's).
    DUVCList* terms = predicate->terms();
    const uint64_t count = terms->count();
    uint64_t first = count;
    for (uint64_t i = 0; i < count; ++i) {
        DUVBTerm* term = terms->fetchAtIndex(i);
        if (textTerm(term)) {
            if (first == count) first = i;
            continue;
        }
        DUVCVariable* v = term ? term->asVariable() : nullptr;
        if (!v || v->constraint()) return nullptr;
        for (uint64_t j = 0; j < i; ++j) {
            DUVCVariable* w = terms->fetchAtIndex(j)->asVariable();
            if (w && w->pinning() == v->pinning() && w->label()->compareTo(v->label()) == 0) return nullptr;
        }
    }
    if (first == count) return nullptr;
    for (Entry* entry : found->second) {
        DUVCPredicate* free = entry->mPredicate.get();
        if (free->flags() != predicate->flags() || free->terms()->count() != count ||
            free->label()->compareTo(predicate->label()) != 0 || !DUVFTermEquals(free->limit(), predicate->limit()))
            continue;
        // Every bound position indexed, so that each conclusion is known to hold a symbol or a
        // string there; candidates come from the first.
        bool usable = true;
        for (uint64_t i = first; i < count && usable; ++i)
            if (textTerm(terms->fetchAtIndex(i))) usable = positionIndex(substrate, *entry, i);
        if (!usable) continue;
        if (!matches) return entry;
        DUVBTerm* key = terms->fetchAtIndex(first);
        const uint64_t hash = uint64_t{key->hashCode()} << 32;
        const std::vector<uint64_t>& index = entry->mPositions[first].mByHash;
        for (auto at = std::lower_bound(index.begin(), index.end(), hash);
             at != index.end() && (*at & ~uint64_t{UINT32_MAX}) == hash; ++at) {
            const uint32_t i = static_cast<uint32_t>(*at);
            bool same = true;
            for (uint64_t p = first; p < count && same; ++p) {
                DUVBTerm* term = terms->fetchAtIndex(p);
                if (textTerm(term)) same = sameTextTerm(term, entry->mConclusions.termAt(i, p));
            }
            if (same) matches->push_back(i);
        }
        return entry;
    }
    return nullptr;
}

void DUVTBFSolverKept::clear(DUVCSubstrate* substrate) {
    iFree.clear();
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

// Whether a conclusion kept so has terms and all of them are ground.
static bool groundHeld(const DUVTHeldConclusion& held) {
    switch (held.kind()) {
        case DUVTHeldConclusion::kList: return static_cast<DUVCList*>(held.first())->isFinal();
        case DUVTHeldConclusion::kStatement: {
            DUVCList* terms = static_cast<DUVCStatement*>(held.first())->terms();
            return terms && terms->isFinal();
        }
        default:
            for (uint64_t i = 0, n = held.termCount(); i < n; ++i)
                if (!held.termAt(i)->isFinal()) return false;
            return true;
    }
}

// The record's conclusions, in the order it sent them, where it completed a solving others could
// have joined and every conclusion is ground; false otherwise.
// `budget`: the conclusions it may still take in and keep; false, with `spent` set, once that ran
// out.
static bool finishedConclusions(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVTKeptConclusions* out,
                                uint64_t* budget, bool* spent, bool ended) {
    if (!query->context() || (!ended && query->discarded()) || query->cutApplied() || query->unshareable() || !query->isShared())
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
    // The room keeping them takes, counted as DUVTBFSolverKept::keep counts it (its conclusions
    // have the query's terms' count), is asked for before any is made a statement again: a
    // solving too large to keep (millions of a wide question's answers) is not made over only to
    // be let go of.
    DUVCList* asked = query->predicate() ? query->predicate()->terms() : nullptr;
    uint64_t room = 128 + uint64_t(count) * (sizeof(BUXTRef<DUVCStatement>) + 64 + 32 * (asked ? asked->count() : 0));
    DUVCSubstrate* substrate = record->owner->bfSubstrate();
    if (!substrate || !substrate->takeKeptRoom(room)) return false;
    substrate->giveKeptRoom(room);
    try {
        out->reserve(count);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        DUVTSentConclusion sent = history.heldAt(i);
        out->push_back(sent);
        if (!groundHeld(sent.mHeld)) return false;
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

bool keepBegin(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, const BUXTRef<DUVCBFSolverQuery>* others,
               size_t count, DUVTKeepPass* pass) {
    if (!gDUVBFSolverKeepsAcrossQuestions || !record || !query) return false;
    DUVCSubstrate* substrate = record->owner->bfSubstrate();
    BUXCGuid* root = query->root();
    if (!substrate || !root || !substrate->keepsAcrossQuestions() || !plainHost(record) ||
        !substrate->settledUnchanged(root))
        return false;
    pass->mRoot = root;
    pass->mChanges = substrate->knowledgeChanges();
    pass->mBoundFromFree = substrate->answersBoundFromFree();
    pass->mSpent = false;
    // What is kept is bounded by what the question's records sent themselves: each level of a
    // recursion whose answers climbed would otherwise take in everything below it, work and
    // memory growing with the square of the depth, at the end of a question that already
    // answered. (The records are mostly out of the cache by then: a few are fetched ahead.)
    uint64_t budget = kKeptBudgetBase + query->history().size();
    for (size_t i = 0; i < count; ++i) {
        if (i + 8 < count) __builtin_prefetch(&others[i + 8]->history());
        budget += others[i]->history().size();
    }
    pass->mBudget = budget;
    return true;
}

bool keepSome(DUVTBFSolverPrivate* record, DUVTKeepPass& pass, const BUXTRef<DUVCBFSolverQuery>* records,
              size_t count, bool ended) {
    DUVCSubstrate* substrate = record->owner->bfSubstrate();
    if (!substrate || pass.mSpent) return false;
    // Anything that changed since the question ended makes what it solved stale: kept now, it
    // would only push out what later questions kept.
    if (substrate->knowledgeChanges() != pass.mChanges) {
        pass.mSpent = true;
        return false;
    }
    BUXCGuid* root = pass.mRoot;
    for (size_t i = 0; i < count && !pass.mSpent; ++i) {
        DUVCBFSolverQuery* each = records[i].get();
        if (each->root() != root && (!each->root() || each->root()->compareTo(root) != 0)) continue;
        DUVTKeptConclusions conclusions;
        if (!finishedConclusions(record, each, &conclusions, &pass.mBudget, &pass.mSpent, ended)) continue;
        if (record->kept.fetch(substrate, pass.mChanges, each->predicate())) continue;
        // A solving that a kept free one answers (one answered from it, most often) is not kept
        // again.
        if (pass.mBoundFromFree && record->kept.fetchCovering(substrate, pass.mChanges, each->predicate(), nullptr))
            continue;
        record->kept.keep(substrate, pass.mChanges, each->predicate(), std::move(conclusions));
    }
    return !pass.mSpent;
}

void keepFinished(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, const BUXTRef<DUVCBFSolverQuery>* others,
                  size_t count) {
    DUVTKeepPass pass;
    if (!keepBegin(record, query, others, count, &pass)) return;
    BUXTRef<DUVCBFSolverQuery> first = BUXTRef<DUVCBFSolverQuery>::retain(query);
    if (keepSome(record, pass, &first, 1, false)) keepSome(record, pass, others, count, false);
}

bool answerFromKept(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCQuery* incoming) {
    if (!gDUVBFSolverKeepsAcrossQuestions || record->kept.empty() || !query->context()) return false;
    DUVCSubstrate* substrate = record->owner->bfSubstrate();
    if (!substrate || !substrate->keepsAcrossQuestions() || !plainHost(record)) return false;
    const uint64_t changes = substrate->knowledgeChanges();
    DUVCPredicate* predicate = incoming->predicate();
    std::vector<BUXTRef<DUVCStatement>> conclusions;
    try {
        if (const DUVTBFSolverKept::Entry* entry = record->kept.fetch(substrate, changes, predicate)) {
            if (!entry->mConclusions.makeStatements(record->owner->bfLabel())) return false;
            const BUXTRef<DUVCStatement>* made = entry->mConclusions.statements();
            conclusions.assign(made, made + entry->mConclusions.size());
        } else {
            if (!substrate->answersBoundFromFree()) return false;
            std::vector<uint32_t> matches;
            entry = record->kept.fetchCovering(substrate, changes, predicate, &matches);
            if (!entry) return false;
            conclusions.reserve(matches.size());
            for (uint32_t i : matches) {
                BUXTRef<DUVCStatement> made = entry->mConclusions.statementAt(i, record->owner->bfLabel());
                if (!made) return false;
                conclusions.push_back(std::move(made));
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    record->kept.noteFilled(query);
    // Held meanwhile: concluding may reach the table (a follower's question ending) and drop it.
    BUXTRef<DUVCBFSolverQuery> held = BUXTRef<DUVCBFSolverQuery>::retain(query);
    if (!conclusions.empty()) query->conclusions().expect(conclusions.size());
    for (auto& conclusion : conclusions) concludeWith(record, query, conclusion.get());
    return true;
}

}  // namespace duv_solving
