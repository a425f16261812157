// The lettered holder answering at once: a query whose candidates fit one reply (`answerFew`), an
// entry of a lean set (`answerFewLean`), and the look-ups of an asker on the holder's own worker
// answered by a call (DUVTResidentHolder) through the same code.
#include <algorithm>

#include "reasoning/elementals/answers.h"
#include "reasoning/elementals/lettered.h"
#include "reasoning/elementals/properties.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/terms/builders.h"
#include "reasoning/terms/variables.h"

namespace {

// What is left of a time to live given at `stamp`, by the clock the turn stamps its replies with
// (read once for a burst of replies instead of once a query).
float letteredReplyTTL(float ttl, double stamp) {
    const double left = static_cast<double>(ttl) - (TUJFTurnNowInS() - stamp);
    return left > 0.0 ? static_cast<float>(left) : 0.0f;
}

float letteredReplyTTL(DUVCQuery* query) { return letteredReplyTTL(query->ttl(), query->stp()); }

// Whether none of the statements holds a variable: they are answered as they stand, in one block.
bool letteredAllFinal(DUVCStatement* const* statements, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i)
        if (!statements[i]->isFinal()) return false;
    return true;
}

}  // namespace

bool DUVBLettered::answerFew(DUVCQuery* query) {
    DUVCStatement* found[kDUVHolderReplyBlock];
    uint64_t n = 0;
    if (!iPrivate.mBase->matchFew_into_room_count(query->predicate(), found, kDUVHolderReplyBlock, &n)) return false;
    // The final matches in one block, then each match with variables alone, with the goal's
    // bindings substituted.
    DUVCStatement* finals[kDUVHolderReplyBlock];
    uint64_t k = 0;
    for (uint64_t i = 0; i < n; ++i)
        if (found[i]->isFinal()) finals[k++] = found[i];
    if (n > 0) {
        float ttl = letteredReplyTTL(query);
        // Among queries that came together the block is kept as the statements themselves, with
        // no array or reply made for it.
        if (k && !DUVTSubstrateReplyGathering::takeStatements(guid(), query->context(), nullptr, 0, finals, k, ttl)) {
            BUXCObjectArray* block = BUXCObjectArray::arrayWithCapacity(k);
            for (uint64_t i = 0; block && i < k; ++i) block->append(finals[i]);
            if (block) DUVFHolderSendBlock(this, block, query, ttl);
        }
        for (uint64_t i = 0; k < n && i < n; ++i) {
            if (!found[i]->isFinal()) DUVFHolderAnswerNonFinal(this, query, found[i], ttl);
        }
    }
    finishQuery(query, n > 0);
    return true;
}

bool DUVBLettered::answerFewLean(const DUVTQueriesEntry& entry, double stamp) {
    DUVCStatement* found[kDUVHolderReplyBlock];
    uint64_t n = 0;
    DUVTGoalTerms terms = entry.hasItems() ? DUVTGoalTerms{nullptr, entry.mItems, entry.mItemCount}
                                           : DUVTGoalTerms::of(entry.terms());
    if (!iPrivate.mBase->matchFew_terms_into_room_count(entry.shape(), terms, found, kDUVHolderReplyBlock, &n))
        return false;
    // Matches with variables are answered substituted, each alone: that goes by the query.
    if (!letteredAllFinal(found, n)) return false;
    float ttl = letteredReplyTTL(entry.mTTL, stamp);
    if (n == 0) {
        // A plain miss sends nothing, and the plain holder's fate hooks do nothing: answered.
        if (noMatch() != 2) return true;
        // A miss under "no.match = fail" is answered by the goal itself with value 0 (as
        // DUVFHolderAnswerNoMatch answers the query made whole), kept in its place among the rest.
        BUXTRef<DUVCPredicate> goal = entry.makePredicate();
        DUVCStatement* miss = goal ? DUVFMakeStatementWithTerms(goal->label(), goal->terms(), 0.0f) : nullptr;
        return miss &&
               DUVTSubstrateReplyGathering::takeStatements(guid(), nullptr, entry.mGuid, entry.mIndex, &miss, 1, ttl);
    }
    // Answered: the plain holder's fate hook does nothing, so no query is made for it.
    return DUVTSubstrateReplyGathering::takeStatements(guid(), nullptr, entry.mGuid, entry.mIndex, found, n, ttl);
}

// The same answering as a lean set's above for the queries it takes, without the walks: a query
// with more candidates than a reply holds ends what is answered here.
uint64_t DUVBLettered::answerHere_source(DUVCQueries* queries, BUXCGuid*, BUXTRef<DUVCReplies>* replies) {
    if (!isPlainHolder()) return 0;
    if (!queries || !queries->isLean() || !replies || !DUVFSameLabel(queries->label(), label()) ||
        iPrivate.mPending->count() != 0 || nearestOnly())
        return 0;
    DUVTSubstrateReplyGathering gathering(substrate(), guid(), label());
    if (!gathering.gathering()) return 0;
    gathering.keepFor(replies);
    BUXTRef<DUVCQueries> held = BUXTRef<DUVCQueries>::retain(queries);
    gathering.expect(queries->count());
    uint64_t i = 0;
    for (uint64_t n = queries->count(); i < n; ++i) {
        const DUVTQueriesEntry* entry = queries->entryAtIndex(i);
        if (!entry->mQuery && answerFewLean(*entry, queries->stp())) continue;
        BUXTRef<DUVCQuery> query = queries->makeQueryAtIndex(i);
        if (!query || !answerFew(query.get())) break;
    }
    return i;
}

// Whether a look-up of `terms` under `shape` finds what the one of `before` under `was` found: the
// same limit, and term for term the same object or a variable without a constraint that shares
// its name with no other term of its goal (such a variable takes any term and binds nothing that
// is read). The statements found do not depend on the variables' names then.
static bool lettered_asksAsBefore(DUVCPredicate* shape, const DUVTGoalTerms& terms, DUVCPredicate* was,
                                  const DUVTGoalTerms& before) {
    constexpr uint64_t kFew = 8;
    const uint64_t n = terms.count();
    if (!shape || shape->limit() != was->limit() || n != before.count() || n == 0 || n > kFew) return false;
    DUVCVariable* mine[kFew];
    DUVCVariable* theirs[kFew];
    uint32_t variables = 0;
    for (uint64_t i = 0; i < n; ++i) {
        DUVBTerm* x = terms.at(i);
        DUVBTerm* y = before.at(i);
        if (!x || !y) return false;
        mine[i] = theirs[i] = nullptr;
        const bool variable = x->ttid() == kDUVTtidVariable;
        if (!variable) {
            // Another atom is another look-up; a term holding a variable is left to it too.
            if (x != y || !x->isFinal()) return false;
            continue;
        }
        if (x != y && y->ttid() != kDUVTtidVariable) return false;
        auto* v = static_cast<DUVCVariable*>(x);
        auto* w = static_cast<DUVCVariable*>(y);
        if (v->constraint() || !v->label() || w->constraint() || !w->label()) return false;
        mine[i] = v;
        theirs[i] = w;
        ++variables;
    }
    // Each variable alone of its name in its goal.
    for (uint64_t i = 0; variables > 1 && i < n; ++i) {
        if (!mine[i]) continue;
        for (uint64_t j = i + 1; j < n; ++j)
            if (mine[j] && (mine[i]->sharesName(mine[j]) || theirs[i]->sharesName(theirs[j]))) return false;
    }
    return true;
}

// A holder this large (an index of 1.4 MB and more) lies mostly out of the processor's caches.
constexpr uint64_t kDUVLetteredLargeFrom = 65536;

uint64_t DUVBLettered::answerHere_entries(BUXCString* asked, const DUVTQueriesEntry* entries, uint64_t count,
                                          double stamp, DUVTHereAnswers* into) {
    if (!isPlainHolder()) return 0;
    if (!entries || !into || !DUVFSameLabel(asked, label()) || iPrivate.mPending->count() != 0 || nearestOnly())
        return 0;
    // A miss answers with a value-0 statement under "no.match = fail": that one goes by the set.
    int32_t missSends = -1;
    auto termsOf = [](const DUVTQueriesEntry& entry) {
        return entry.hasItems() ? DUVTGoalTerms{nullptr, entry.mItems, entry.mItemCount}
                                : DUVTGoalTerms::of(entry.terms());
    };
    // A large holder's index lies mostly out of the processor's caches: each look-up's slots are
    // asked for some entries ahead, so that the waits overlap instead of adding up. A small one's
    // stays in them, and asking would only cost.
    constexpr uint64_t kAhead = 8;
    const bool large = count > 1 && iPrivate.mBase->countStatements() >= kDUVLetteredLargeFrom;
    auto ahead = [&](uint64_t at) {
        if (large && at < count && !entries[at].mQuery) iPrivate.mBase->prefetchFew(termsOf(entries[at]));
    };
    for (uint64_t a = 0; a < kAhead; ++a) ahead(a);
    // The last entry answered and its final matches: an entry asking the same goal right after it
    // (a recursion's two rules asking their first premise alike) is answered with those.
    DUVCStatement* found[kDUVHolderReplyBlock];
    uint64_t k = 0;
    DUVTGoalTerms last;
    DUVCPredicate* lastShape = nullptr;
    uint64_t i = 0;
    for (; i < count; ++i) {
        const DUVTQueriesEntry& entry = entries[i];
        if (entry.mQuery) break;
        ahead(i + kAhead);
        DUVTGoalTerms terms = termsOf(entry);
        // Told apart at once mostly by the first term (a join's keys, a walk's).
        if (lastShape && terms.count() != 0 && terms.at(0) == last.at(0) &&
            lettered_asksAsBefore(entry.shape(), terms, lastShape, last)) {
            if (!into->add(entry.mGuid, entry.mIndex, found, k, letteredReplyTTL(entry.mTTL, stamp))) break;
            continue;
        }
        lastShape = nullptr;
        uint64_t n = 0;
        // More candidates than a reply holds: a walk.
        if (!iPrivate.mBase->matchFew_terms_into_room_count(entry.shape(), terms, found, kDUVHolderReplyBlock, &n))
            break;
        k = n;
        // Matches with variables are answered substituted, each alone: that goes by the query.
        if (!letteredAllFinal(found, n)) break;
        if (k == 0) {
            if (missSends < 0) missSends = noMatch() == 2 ? 1 : 0;
            // Otherwise nothing is sent, and the plain holder's fate hooks do nothing.
            if (missSends) break;
            continue;
        }
        if (!into->add(entry.mGuid, entry.mIndex, found, k, letteredReplyTTL(entry.mTTL, stamp))) break;
        if (count > 1) {
            lastShape = entry.shape();
            last = terms;
        }
    }
    return i;
}

bool DUVBLettered::answersGoalsHere(BUXCString* asked) {
    // The judgement of answerHere_entries that no query changes. A large holder is asked its
    // entries together, each look-up's slots fetched some entries ahead (one goal at a time,
    // every look-up would wait for its own).
    const bool answers = isPlainHolder() && DUVFSameLabel(asked, label()) &&
                         iPrivate.mBase->countStatements() < kDUVLetteredLargeFrom &&
                         !nearestOnly();
    iPrivate.mHereKeysNoted = false;
    if (answers) noteHereKeys();
    return answers;
}

bool DUVBLettered::answerHere_goal(DUVCPredicate* shape, const DUVTGoalTerms& terms, DUVCStatement** found,
                                   uint64_t room, uint64_t* count) {
    *count = 0;
    if (!shape || !found || iPrivate.mPending->count() != 0) return false;
    uint64_t n = 0;
    // More candidates than a reply holds: a walk.
    if (!iPrivate.mBase->matchFew_terms_into_room_count(shape, terms, found, std::min(room, kDUVHolderReplyBlock), &n))
        return false;
    // Matches with variables are answered substituted, each alone, and a miss that sends a value-0
    // statement goes by the set: both by the query.
    if (!letteredAllFinal(found, n) || (n == 0 && noMatch() == 2)) return false;
    *count = n;
    return true;
}

void DUVBLettered::noteHereKeys() {
    // answerHere_goal's judgement that holds while its asker's item runs: no query pending.
    iPrivate.mHereKeysNoted = iPrivate.mPending->count() == 0 && iPrivate.mBase->noteSameAtoms(&iPrivate.mHereKeys);
}

int DUVBLettered::answerHere_key(DUVCPredicate* shape, const DUVTGoalTerms& terms, DUVCStatement** found,
                                 uint64_t room, uint64_t* count) {
    if (!iPrivate.mHereKeysNoted) return -1;
    // A reply block's worth of matches, as answerHere_goal answers.
    return iPrivate.mBase->matchNotedAtoms(iPrivate.mHereKeys, shape, terms, found,
                                           std::min(room, kDUVHolderReplyBlock), count);
}
