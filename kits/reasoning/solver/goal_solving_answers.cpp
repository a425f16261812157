// Concluding and answering askers. A goal's conclusion is held once in its record's set of
// conclusions sent; while a demand runs it is gathered into the record's batch (or the squib, for
// a forward start), and the batches go to each record's asker and followers when the demand ends.

#include "reasoning/solver/goal_solving.h"

#include <algorithm>
#include <new>

#include "bux/array.h"
#include "reasoning/terms/builders.h"
#include "reasoning/terms/globals.h"
#include "reasoning/unify/substitute.h"
#include "reasoning/unify/unify.h"

#include "reasoning/solver/solving_frames.h"
#include "reasoning/solver/solving_answers.h"
#include "reasoning/solver/solving_climb.h"
#include "reasoning/solver/solving_askers.h"
#include "reasoning/solver/premise_terms.h"

using namespace duv_solving;

namespace duv_solving {

// --- gathered conclusions ---

void answerOne(DUVTBFSolverPrivate* record, DUVCContext* context, DUVCQuery* incoming, BUXCObjectArray* statements,
               DUVCStatement* one, LeftTime& time, bool answered, DUVCBFSolverQuery* asker, bool arrayed,
               uint64_t candidates, bool question, BUXCGuid* heldBy, uint32_t heldFrom) {
    DUVTBFSolverHost* host = record->owner;
    BUXTRef<BUXCObjectArray> made;
    if (one && arrayed) {
        // `one` stands for an array of one: the host may keep it as it is, else the array is made.
        if (asker && asker->isFiled() && host->bfKeepAnswer(asker, context->uid(), one)) {
            if (answered) host->bfAnswered(incoming);
            return;
        }
        BUXCObjectArray* array = BUXCObjectArray::alloc();
        if (array) array = array->initWithCapacity(1);
        made = BUXTRef<BUXCObjectArray>::adopt(array);
        if (made && made->append(one) == kBUXStatusOK) {
            statements = made.get();
            one = nullptr;
        }
    }
    if (asker && statements && asker->isFiled() && host->bfKeepAnswers(asker, context->uid(), statements)) {
        if (answered) host->bfAnswered(incoming);
        return;
    }
    float left = time.get();
    DUVCReply* reply =
        statements ? DUVCReply::replyWithLabel_statements_context_andTTL(host->bfLabel(), statements, context, left)
                   : DUVCReply::replyWithLabel_statement_context_andTTL(host->bfLabel(), one, context, left);
    if (!reply) return;
    reply->setCandidates(candidates);
    if (heldBy && heldFrom != UINT32_MAX) reply->setHeld(heldBy, heldFrom);
    if (question)
        host->bfAnswerQuestion(reply);
    else
        host->bfAnswer(reply);
    if (answered) host->bfAnswered(incoming);
}

static bool ground(BUXCObjectArray* statements, DUVCStatement* one) {
    uint64_t count = statements ? statements->count() : 1;
    for (uint64_t i = 0; i < count; ++i) {
        auto* statement = static_cast<DUVCStatement*>(statements ? statements->fetchAtIndex(i) : one);
        if (!statement->terms()->isFinal()) return false;
    }
    return true;
}

BUXCObjectArray* joinerStatements(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCQuery* joiner,
                                  BUXCObjectArray* statements, DUVCStatement* one, bool* failed) {
    if (ground(statements, one)) return nullptr;
    *failed = true;
    DUVCPredicate* asked = query->predicate();
    DUVCPredicate* own = joiner ? joiner->predicate() : nullptr;
    DUVCVariables* renaming = DUVCVariables::variablesWithCapacity(4);
    uint64_t count = statements ? statements->count() : 1;
    BUXCObjectArray* renamed = BUXCObjectArray::arrayWithCapacity(count);
    BUXCObjectMap* found = BUXCObjectMap::mapWithCapacity(4);
    if (!asked || !own || !renaming || !renamed || !found) return nullptr;
    DUVCList* from = asked->terms();
    DUVCList* to = own->terms();
    uint64_t terms = from->count();
    for (uint64_t i = 0; i < terms && i < to->count(); ++i) {
        DUVBTerm* term = from->fetchAtIndex(i);
        DUVCVariable* v = term ? term->asVariable() : nullptr;
        DUVBTerm* w = to->fetchAtIndex(i);
        if (!v || !w || v->isWildcard()) continue;
        BUXCString* key = DUVFVariableBindingKey(v, renaming);
        if (!key || renaming->containsLabel(key)) continue;
        if (renaming->store_forLabel(w, key) != kBUXStatusOK) return nullptr;
    }
    DUVTBFSolverHost* host = record->owner;
    for (uint64_t s = 0; s < count; ++s) {
        auto* statement = static_cast<DUVCStatement*>(statements ? statements->fetchAtIndex(s) : one);
        found->clear();
        if (!DUVFCollectVariablesInList(found, statement->terms())) return nullptr;
        for (uint64_t i = 0; i < found->count(); ++i) {
            BUXBObject* name = nullptr;
            auto* v = static_cast<DUVCVariable*>(found->fetchAtIndex_key(i, &name));
            BUXCString* key = v ? DUVFVariableBindingKey(v, renaming) : nullptr;
            if (!key || renaming->containsLabel(key)) continue;
            DUVCVariable* fresh = DUVCVariable::variableWithLabel_andPinning(v->label(), renaming->pinning());
            if (!fresh || renaming->store_forLabel(fresh, key) != kBUXStatusOK) return nullptr;
        }
        DUVCStatement* made =
            DUVFSubstituteTerms(host->bfSources(), statement->label(), statement->terms(), renaming, statement->value());
        if (!made || renamed->append(made) != kBUXStatusOK) return nullptr;
    }
    *failed = false;
    return renamed;
}

// Sends conclusions to every asker of a record (its own asker and its followers), and keeps them
// in its history for followers still to join. `one` stands for the statements when there are
// none. Followers get conclusions with free variables renamed as their own solving would have made
// them (joinerStatements); should that fail for want of memory, they are solved on their own, and
// nobody joins any more.
// - `heldFrom`: the statements are, in order, the entries the record's set took from there on
//   (UINT32_MAX when that is not known).
// - `parts`: everyone, the record's own asker only, or its followers only (with the history), for
//   a batch whose followers go first (followersGoFirst; nothing climbs then).
// - `arrayed`: `one` stands for an array of one, and goes to each follower as that array would.
enum AnswerParts : uint8_t { kAnswerAll, kAnswerOwnAsker, kAnswerFollowers };
static void answerAskers(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, BUXCObjectArray* statements,
                         DUVCStatement* one, bool answered, uint32_t heldFrom = UINT32_MAX,
                         AnswerParts parts = kAnswerAll, bool arrayed = false) {
    Climbing climbing;
    bool climbs = parts == kAnswerAll && climbAnswers(record, query, statements, one, &climbing);
    size_t recorded = query->history().size();
    if (query->isShared() && parts != kAnswerOwnAsker) {
        try {
            uint64_t count = statements ? statements->count() : 1;
            // Named by their entries where each climbed as far as the others (or none climbed).
            if (heldFrom != UINT32_MAX && (!climbs || climbing.mLevels.empty())) {
                query->history().pushHeld(heldFrom, static_cast<uint32_t>(count), answered,
                                          climbs ? climbing.mAllLevels : 0);
                count = 0;
            }
            for (uint64_t i = 0; i < count; ++i) {
                BUXBObject* item = statements ? statements->fetchAtIndex(i) : one;
                query->history().push_back(static_cast<DUVCStatement*>(item), record->owner->bfLabel(), answered,
                                          climbs ? climbing.levelsAt(i) : 0);
            }
        } catch (const std::bad_alloc&) {
            // Without the whole history nobody may join any more.
            record->shared.remove(query);
        }
    }
    LeftTime left{query};
    if (climbs && !record->owner->bfKeepClimbed(std::move(climbing.mClimbed))) {
        // They take the levels one by one after all; a joiner takes nothing twice from below.
        climbs = false;
        for (size_t i = recorded; i < query->history().size(); ++i) query->history().setClimbed(i, 0);
    }
    if (climbs) {
        BUXCObjectArray* rest = climbing.mRest.get();
        if (rest && rest->count() != 0)
            answerOne(record, query->context(), query->incomingQuery(), rest, nullptr, left, answered,
                      query->asker());
        else if (answered)
            record->owner->bfAnswered(query->incomingQuery());
    } else if (!query->askerGone() && parts != kAnswerFollowers) {
        // The record's own asker is told how many conclusions the record was told to expect:
        // about as many answers come to its goal (a question over a join).
        // Its asker is told which of the record's entries the reply carries: replies that carry
        // them all from the first on carry distinct conclusions.
        answerOne(record, query->context(), query->incomingQuery(), statements, one, left, answered,
                  query->asker(), false, query->conclusions().expected(), query->firstReplyToQuestion(),
                  query->guid(), parts == kAnswerAll ? heldFrom : UINT32_MAX);
    }
    if (parts == kAnswerOwnAsker) return;
    // Answering may make a follower leave (nothing it sends comes back before this returns, but
    // stay safe against a host that answers at once).
    for (size_t f = 0; f < query->followers().size(); ++f) {
        DUVCBFSolverQuery::Follower follower = query->followers()[f];
        bool failed = false;
        BUXCObjectArray* own = joinerStatements(record, query, follower.mQuery.get(), statements, one, &failed);
        if (failed) {
            record->shared.remove(query);
            detachFollowers(record, query);
            return;
        }
        answerOne(record, follower.context(), follower.mQuery.get(), own ? own : statements, own ? nullptr : one,
                  left, answered, follower.mSelf ? query : follower.mAsker.get(), arrayed);
    }
}

// A new array of the statements from `from` on (nothing when memory runs out).
static BUXTRef<BUXCObjectArray> statementsFrom(BUXCObjectArray* statements, uint64_t from) {
    uint64_t count = statements->count();
    BUXCObjectArray* array = BUXCObjectArray::alloc();
    if (array) array = array->initWithCapacity(count - from);
    BUXTRef<BUXCObjectArray> made = BUXTRef<BUXCObjectArray>::adopt(array);
    for (uint64_t i = from; made && i < count; ++i)
        if (made->append(statements->fetchAtIndex(i)) != kBUXStatusOK) made.reset();
    return made;
}

void sendBatch(DUVTBFSolverPrivate* record, DUVTBFSolverBatch& batch) {
    BUXTRef<BUXCObjectArray> statements = std::move(batch.mStatements);
    uint32_t heldFrom = batch.mHeldRun ? batch.mHeldFrom : UINT32_MAX;
    bool answered = batch.mAnswered;
    batch.mAnswered = false;
    batch.mHeldRun = false;
    if (batch.mUnheard != 0) {
        // Conclusions whose reply would have reached nobody: counted as it would have been, and
        // the hook that follows a reply told as it would have been.
        DUVTBFSolverHost* host = record->owner;
        DUVCBFSolverQuery* query = batch.mRecord.get();
        uint32_t unheard = batch.mUnheard;
        batch.mUnheard = 0;
        host->bfCountUnheardReplies(unheard);
        if (answered && !query->askerGone() && host->bfLabel()) host->bfAnswered(query->incomingQuery());
        if (!statements) return;
    }
    if (!statements || statements->count() == 0) return;
    if (statements->count() >= kDUVBFSolverBatchMax) batch.mFilled = true;
    uint32_t followed = batch.mFollowed;
    bool followersAnswered = batch.mFollowersAnswered;
    batch.mFollowed = 0;
    batch.mFollowersAnswered = false;
    DUVCBFSolverQuery* query = batch.mRecord.get();
    if (followed == 0) {
        answerAskers(record, query, statements.get(), nullptr, answered, heldFrom);
        return;
    }
    // The followers had the first ones: the own asker takes them all, the followers the rest.
    BUXTRef<DUVCBFSolverQuery> held = batch.mRecord;
    uint64_t count = statements->count();
    BUXTRef<BUXCObjectArray> rest = followed < count ? statementsFrom(statements.get(), followed) : nullptr;
    answerAskers(record, query, statements.get(), nullptr, answered, UINT32_MAX, kAnswerOwnAsker);
    if (followed >= count) return;
    if (rest) {
        answerAskers(record, query, rest.get(), nullptr, followersAnswered,
                     heldFrom == UINT32_MAX ? UINT32_MAX : heldFrom + followed, kAnswerFollowers);
        return;
    }
    // No room to gather the rest: each goes alone.
    for (uint64_t i = followed; i < count; ++i)
        answerAskers(record, query, nullptr, static_cast<DUVCStatement*>(statements->fetchAtIndex(i)),
                     followersAnswered, UINT32_MAX, kAnswerFollowers);
}

void sendBatchToFollowers(DUVTBFSolverPrivate* record, DUVTBFSolverBatch& batch) {
    BUXCObjectArray* statements = batch.mStatements.get();
    uint64_t count = statements ? statements->count() : 0;
    uint32_t followed = batch.mFollowed;
    if (followed >= count) return;
    // Mostly one is new (a left recursion's next answer, made from the one before): it goes as
    // it is, with no array made for it.
    BUXTRef<DUVCStatement> one;
    BUXTRef<BUXCObjectArray> fresh;
    if (followed + 1 == count)
        one = BUXTRef<DUVCStatement>::retain(static_cast<DUVCStatement*>(statements->fetchAtIndex(followed)));
    else
        fresh = statementsFrom(statements, followed);
    if (!one && !fresh) {
        // No room for their part: the whole batch goes now.
        sendBatch(record, batch);
        return;
    }
    uint32_t heldFrom = batch.mHeldRun ? batch.mHeldFrom + followed : UINT32_MAX;
    bool answered = batch.mFollowersAnswered;
    batch.mFollowed = static_cast<uint32_t>(count);
    batch.mFollowersAnswered = false;
    // The batch may move while they are answered.
    BUXTRef<DUVCBFSolverQuery> query = batch.mRecord;
    answerAskers(record, query.get(), fresh.get(), one.get(), answered, heldFrom, kAnswerFollowers, true);
}

// The published hook for each asker that joined the record (its own asker hears it first).
static void publishedToFollowers(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCStatement* conclusion) {
    for (size_t f = 0; f < query->followers().size(); ++f) {
        BUXTRef<DUVCContext> context = BUXTRef<DUVCContext>::retain(query->followers()[f].context());
        bool failed = false;
        BUXCObjectArray* own = joinerStatements(record, query, query->followers()[f].mQuery.get(), nullptr, conclusion,
                                                &failed);
        if (failed) continue;
        record->owner->bfPublished(own ? static_cast<DUVCStatement*>(own->fetchAtIndex(0)) : conclusion, context.get());
    }
}

}  // namespace duv_solving

void DUVFBFSolverSpareStatements(DUVTBFSolverPrivate* record, BUXTRef<BUXCObjectArray>&& statements) {
    BUXTRef<BUXCObjectArray> array = std::move(statements);
    // Only an array nobody else holds, of a batch's size (its growth set as a batch's is).
    if (!record || record->spareBatchCount == DUVTBFSolverPrivate::kSpareBatches || !array ||
        array->retainCount() != 1 || array->capacity() > kDUVBFSolverBatchMax)
        return;
    array->clear();
    array->setGrowFactor(1.0f);
    record->spareBatches[record->spareBatchCount++] = std::move(array);
}

namespace duv_solving {

void sendSquibbed(DUVTBFSolverPrivate* record) {
    BUXTRef<BUXCObjectDeque> statements = std::move(record->squibbed);
    if (!statements || statements->count() == 0) return;
    DUVTBFSolverHost* host = record->owner;
    DUVCSquib* squib = DUVCSquib::squibWithLabel_statements_andTTL(host->bfLabel(), statements.get(), record->squibTTL);
    if (squib) host->bfPublish(squib);
}

// Whether the record's replies would reach nobody: they would go to its label's consumers alone
// (no asker of its own to hand them to in place, no follower, no history kept for followers that
// may join), and the label has no consumer and no observer now (a question's own record whose
// questioner nobody asked). Such a reply would be made, counted and let go of unread, so its
// conclusions are only counted, as the reply would count them.
static inline bool repliesReachNobody(DUVTBFSolverPrivate* record, const DUVCBFSolverQuery* query) {
    if (query->asker() || query->isShared() || query->hasFollowers()) return false;
    if (record->repliesToNobody >= 0 && record->demands.underWay()) return record->repliesToNobody != 0;
    return record->owner->bfRepliesReachNobody();
}

// A conclusion whose reply would reach nobody (repliesReachNobody): counted in the record's batch
// instead of gathered (`answered` as for gatherReply). False, with nothing done, where it is to
// be gathered: the reply is heard, or the batch already gathers conclusions (the host judged
// otherwise in an earlier turn).
static inline bool countedUnheard(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, bool answered) {
    if (!repliesReachNobody(record, query)) return false;
    DUVTBFSolverBatch* batch = record->batches.of(query);
    if (!batch || batch->mStatements) return false;
    if (answered) batch->mAnswered = true;
    if (++batch->mUnheard >= kDUVBFSolverBatchMax) sendBatch(record, *batch);
    return true;
}

// Gathers a conclusion for the asker of a record with a context.
// - `answered`: a completed goal's conclusion (the hook onAnsweredQuery follows the reply that
//   carries it).
// - `held`: the entry the record's set of conclusions sent has just taken for it (UINT32_MAX for
//   none).
// - `given`: the caller offers its reference to the conclusion. True when the batch took it,
//   which it does only while the batch stays gathered (it then keeps the conclusion until it goes).
static bool gatherReply(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCStatement* conclusion,
                        bool answered, uint32_t held, bool given = false) {
    DUVTBFSolverBatch* batch = record->batches.of(query);
    if (batch && !batch->mStatements) {
        // Most demands conclude once per record: room for one, grown by a block of answers. It
        // doubles (a quarter at a time it grew a dozen times for a bundle's 32), and a batch of
        // 32 or 64 fits it exactly. Once a batch went out full in this demand the next one will
        // most likely fill too: it is made full-sized at once (growing took six copies). An
        // array the host handed back is taken where it has the room.
        uint64_t room = batch->mFilled ? kDUVBFSolverBatchMax : 1;
        uint32_t spares = record->spareBatchCount;
        if (spares != 0 && record->spareBatches[spares - 1]->capacity() >= room) {
            batch->mStatements = std::move(record->spareBatches[spares - 1]);
            record->spareBatchCount = spares - 1;
        } else {
            BUXCObjectArray* array = BUXCObjectArray::alloc();
            if (array) array = array->initWithCapacity(room);
            if (array) array->setGrowFactor(1.0f);
            if (array) batch->mStatements = BUXTRef<BUXCObjectArray>::adopt(array);
        }
    }
    // The batch keeps the caller's reference unless it goes out at once (its last one), when
    // the caller goes on with the conclusion and lets go of it itself.
    bool take = given && batch && batch->mStatements && batch->mStatements->count() + 1 < kDUVBFSolverBatchMax;
    if (!batch || !batch->mStatements ||
        (take ? batch->mStatements->appendGiven(conclusion) : batch->mStatements->append(conclusion)) !=
            kBUXStatusOK) {
        // No room to gather it: it goes out alone.
        answerAskers(record, query, nullptr, conclusion, answered);
        return false;
    }
    if (answered) batch->mAnswered = batch->mFollowersAnswered = true;
    // The run goes on while each conclusion is the entry after the last one's.
    uint64_t count = batch->mStatements->count();
    bool next = held != UINT32_MAX && !conclusion->hasAncillary();
    if (count == 1) {
        batch->mHeldFrom = held;
        batch->mHeldRun = next;
    } else if (batch->mHeldRun && (!next || held != batch->mHeldFrom + count - 1)) {
        batch->mHeldRun = false;
    }
    if (count >= kDUVBFSolverBatchMax) sendBatch(record, *batch);
    return take;
}

}  // namespace duv_solving

// --- the batches of a demand ---

DUVTBFSolverBatch* DUVTBFSolverBatches::add(DUVCBFSolverQuery* query) {
    try {
        iList.emplace_back();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    DUVTBFSolverBatch* batch = &iList.back();
    batch->mRecord.reset(query);
    query->setBatchSlot(static_cast<uint32_t>(iList.size()));
    return batch;
}

DUVTBFSolverBatch DUVTBFSolverBatches::takeAt(size_t at) {
    DUVTBFSolverBatch taken = std::move(iList[at]);
    iList.erase(iList.begin() + static_cast<ptrdiff_t>(at));
    taken.mRecord->setBatchSlot(0);
    for (size_t i = at; i < iList.size(); ++i) iList[i].mRecord->setBatchSlot(static_cast<uint32_t>(i + 1));
    return taken;
}

bool DUVTBFSolverBatches::reserve(size_t count) {
    try {
        iList.reserve(count);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

namespace duv_solving {

void gatherSquib(DUVTBFSolverPrivate* record, DUVCStatement* conclusion, float left) {
    if (!record->squibbed) {
        BUXCObjectDeque* deque = BUXCObjectDeque::alloc();
        if (deque) deque = deque->initWithCapacity(1);
        if (deque) record->squibbed = BUXTRef<BUXCObjectDeque>::adopt(deque);
    }
    if (!record->squibbed || record->squibbed->append(conclusion) != kBUXStatusOK) {
        DUVCSquib* squib = DUVCSquib::squibWithLabel_statement_andTTL(record->owner->bfLabel(), conclusion, left);
        if (squib) record->owner->bfPublish(squib);
        return;
    }
    uint64_t count = record->squibbed->count();
    if (count == 1 || left < record->squibTTL) record->squibTTL = left;
    if (count >= kDUVBFSolverBatchMax) sendSquibbed(record);
}

}  // namespace duv_solving

namespace duv_solving {

// Whether the record sent the conclusion already; otherwise its set holds it now, `*held` the
// entry it took (UINT32_MAX when the set had no room for it).
// `looked`: the look-up of the conclusion's terms in the set just before, when the caller made one.
static bool sentAlready(DUVCBFSolverQuery* query, DUVCStatement* conclusion, BUXCString* label, uint32_t* held,
                        const LookedUp* looked) {
    uint32_t count = query->conclusions().count();
    // A record's first conclusion is new to its set: held without being hashed, it is indexed only
    // if the set is ever read (a level of a recursion concludes once and its set is never read).
    if (count == 0 && !looked) {
        *held = query->conclusions().holdNew(conclusion, label) ? 0 : UINT32_MAX;
        return false;
    }
    if (looked ? query->conclusions().checkOrHoldHashed(conclusion, DUVKGlobals.mEpsilon, label, looked->mHash,
                                                looked->mAbsentAt)
               : query->conclusions().checkOrHold(conclusion, DUVKGlobals.mEpsilon, label))
        return true;
    *held = query->conclusions().count() == count + 1 ? count : UINT32_MAX;
    return false;
}

// Calls the published hook for a conclusion the record's set took as its entry `held` (told the
// entry), or did not take for want of room (`held` UINT32_MAX). `label`: the solver's.
static void publishedHeld(DUVTBFSolverHost* host, BUXCString* label, DUVCBFSolverQuery* query,
                          DUVCStatement* conclusion, uint32_t held) {
    if (!query->context() || held == UINT32_MAX) {
        host->bfPublished(conclusion, query->context());
        return;
    }
    DUVTPublishedEntry entry;
    entry.mRecord = query;
    entry.mSet = &query->conclusions();
    entry.mLabel = label;
    entry.mEntry = held;
    host->bfPublishedHeld(conclusion, query->context(), entry);
}

// A goal's conclusion, made: gathered for the asker unless the record sent it already, or for a
// squib by a forward start.
// - `given`: the caller's reference goes with the conclusion, to the batch (which saves counting
//   it there and back for each answer) or let go of here.
// - `looked`: the look-up of the conclusion's terms in the record's set, where the caller made
//   one just before (nothing changed the set since).
// The published hooks run while the conclusion is still gathered: they send nothing of the
// record's, so the batch keeps the conclusion alive through them.
void concludeWith(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCStatement* conclusion,
                         bool given, const LookedUp* looked) {
    DUVTBFSolverHost* host = record->owner;
    bool taken = false;
    if (query->context()) {
        uint32_t held;
        BUXCString* label = host->bfLabel();
        if (!sentAlready(query, conclusion, label, &held, looked)) {
            if (!countedUnheard(record, query, true)) taken = gatherReply(record, query, conclusion, true, held, given);
            if (!query->askerGone()) publishedHeld(host, label, query, conclusion, held);
            if (query->hasFollowers()) publishedToFollowers(record, query, conclusion);
        }
    } else {
        float left = query->remainingTime();
        if (left != 0.0f) gatherSquib(record, conclusion, left);
        host->bfPublished(conclusion, nullptr);
    }
    if (given && !taken) conclusion->release();
}

// A conclusion known to be new to the record's set (passAnswersOn): held without a check, then
// gathered and published as concludeWith does it. The caller's reference goes with it.
void concludeNew(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCStatement* conclusion) {
    DUVTBFSolverHost* host = record->owner;
    BUXCString* label = host->bfLabel();
    uint32_t count = query->conclusions().count();
    uint32_t held = query->conclusions().holdNew(conclusion, label) ? count : UINT32_MAX;
    query->noteHeldFromRun();
    bool taken = !countedUnheard(record, query, true) && gatherReply(record, query, conclusion, true, held, true);
    if (!query->askerGone()) publishedHeld(host, label, query, conclusion, held);
    if (query->hasFollowers()) publishedToFollowers(record, query, conclusion);
    if (taken) return;
    // Held by nobody now (the set holds its terms, a reply would have held it): kept to be made
    // over for the next answer passed on.
    if (!record->spareConclusion && conclusion->retainCount() == 1)
        record->spareConclusion = BUXTRef<DUVCStatement>::adopt(conclusion);
    else
        conclusion->release();
}

// The term list of one of the goal's answers, where the conclusion's terms are exactly those
// (sameTermsAs): the earliest answer that has them. Earliest, for the cache: a join's last answer
// is a fact its holder has just sent, whose cache line the holder's worker is still using, while
// the first premise's answer was taken turns ago and its line is this worker's by now.
static DUVCList* sameTermsAsAnAnswer(DUVCBFSolverGoal* goal) {
    uint64_t premises = goal->premiseCount();
    DUVCList* pattern = goal->rule()->entrypoint();
    for (uint64_t i = 0; i < premises; ++i)
        if (DUVCList* terms = sameTermsAs(pattern, goal->bindings(), goal->answerAt(i))) return terms;
    return nullptr;
}

// The terms of the goal's conclusion, where each is a number, symbol or string (the rule head's
// own, or a variable's value: the very objects substitution would give); false otherwise. At
// most eight.
static constexpr uint64_t kPlainTermsMax = 8;
static bool plainConclusionTerms(DUVCBFSolverGoal* goal, DUVBTerm** terms, uint32_t* count) {
    DUVCList* pattern = goal->rule()->entrypoint();
    uint64_t n = pattern ? pattern->count() : 0;
    if (n == 0 || n > kPlainTermsMax) return false;
    // A term's kind is read once: numbers, symbols and strings are final, and a variable is the
    // one kind that stands for another term.
    for (uint64_t i = 0; i < n; ++i) {
        DUVBTerm* term = pattern->fetchAtIndex(i);
        if (!term) return false;
        uint32_t kind = term->ttid();
        if (kind == kDUVTtidVariable) {
            auto* variable = static_cast<DUVCVariable*>(term);
            if (variable->constraint()) return false;
            term = boundValue(variable, goal->bindings());
            if (!term) return false;
            kind = term->ttid();
        }
        if (kind != kDUVTtidSymbol && kind != kDUVTtidNumber && kind != kDUVTtidString) return false;
        terms[i] = term;
    }
    *count = static_cast<uint32_t>(n);
    return true;
}

// The terms of the earliest of the goal's answers that are exactly these (as sameTermsAsAnAnswer
// finds them for a conclusion of plain terms); nothing when none has them.
static DUVCList* answerWithTerms(DUVCBFSolverGoal* goal, DUVBTerm* const* terms, uint32_t count) {
    uint64_t premises = goal->premiseCount();
    for (uint64_t i = 0; i < premises; ++i) {
        DUVCStatement* answer = goal->answerAt(i);
        DUVCList* list = answer ? answer->terms() : nullptr;
        if (!list || list->count() != count) continue;
        uint32_t k = 0;
        while (k < count && list->fetchAtIndex(k) == terms[k]) ++k;
        if (k == count) return list;
    }
    return nullptr;
}

// A conclusion of plain terms, looked up in the record's set before it is made: a recursion over a
// graph reaches most facts many times, and a repeat is then dropped without making it. A new one
// is made from the terms (held here, not by the release pool, its reference handed on) and held
// in the set by the hash the look-up worked out, at the free slot it found. False, with nothing
// done, where memory runs out before it is made. (Made in one block with its terms, as a climbed
// conclusion is, a wide question's peak grew by 40 MB in 460k answers: kept apart.)
bool concludePlainTerms(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVBTerm** terms, uint32_t count,
                               float value) {
    DUVTBFSolverHost* host = record->owner;
    LookedUp looked;
    bool hashed = query->context() != nullptr;
    if (hashed && query->conclusions().holdsTerms(host->bfLabel(), terms, count, value, DUVKGlobals.mEpsilon, &looked.mHash,
                                          &looked.mAbsentAt))
        return true;
    DUVCList* list = DUVCList::alloc();
    if (list) list = list->initWithTerms_length(terms, count);
    BUXTRef<DUVCList> held = BUXTRef<DUVCList>::adopt(list);
    DUVCStatement* made = held ? DUVCStatement::alloc() : nullptr;
    if (made) made = made->initWithLabel_terms_andValue(host->bfLabel(), held.get(), value);
    if (!made) return false;
    concludeWith(record, query, made, true, hashed ? &looked : nullptr);
    return true;
}

// A failed conclusion (truth 0) known to be new to the record's set (passAnswersOn: an answer of
// truth 0 in a run): held without a check, then gathered, published and handed on as
// DUVFBFSolverDiscardInferrencing does it. The caller's reference goes with it.
void discardNew(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCStatement* conclusion) {
    DUVTBFSolverHost* host = record->owner;
    BUXCString* label = host->bfLabel();
    uint32_t count = query->conclusions().count();
    uint32_t held = query->conclusions().holdNew(conclusion, label) ? count : UINT32_MAX;
    query->noteHeldFromRun();
    float left = query->remainingTime();
    if (query->context() && !countedUnheard(record, query, false)) gatherReply(record, query, conclusion, false, held);
    if (left != 0.0f) gatherSquib(record, conclusion, left);
    if (!query->askerGone()) publishedHeld(host, label, query, conclusion, held);
    if (query->hasFollowers()) publishedToFollowers(record, query, conclusion);
    conclusion->release();
}

// A goal's conclusion of truth `value`, made on an answer's term list that has its very terms.
// Held here rather than by the release pool, its reference handed on: the batch keeps it (the set
// of conclusions sent retains it too), and most are let go of when the reply is done with.
void concludeOnList(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCList* terms, float value) {
    DUVCStatement* made = DUVCStatement::alloc();
    if (made) made = made->initWithLabel_terms_andValue(record->owner->bfLabel(), terms, value);
    if (made) concludeWith(record, query, made, true);
}

// A goal's conclusion of truth `value` (the least of its answers' truths), for a question not
// given up.
void concludeValued(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                           float value) {
    DUVTBFSolverHost* host = record->owner;
    DUVBTerm* terms[kPlainTermsMax];
    uint32_t count = 0;
    bool plain = plainConclusionTerms(goal, terms, &count);
    if (DUVCList* shared = plain ? answerWithTerms(goal, terms, count) : sameTermsAsAnAnswer(goal)) {
        concludeOnList(record, query, shared, value);
        return;
    }
    // A conclusion of plain terms is looked up in the record's set before it is made.
    if (plain && concludePlainTerms(record, query, terms, count, value)) return;
    DUVCStatement* conclusion = DUVFSubstituteTerms(host->bfSources(), host->bfLabel(), goal->rule()->entrypoint(),
                                                    goal->bindings(), value);
    if (conclusion) concludeWith(record, query, conclusion);
}


}  // namespace duv_solving

void DUVFBFSolverCompleteGoal(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal) {
    conclude(record, query, goal);
    if (query->goalAtIndex(goal->index()) == goal) query->emptyGoalAtIndex(goal->index());
}

void DUVFBFSolverDiscardInferrencing(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal) {
    DUVTBFSolverHost* host = record->owner;
    BUXCString* label = host->bfLabel();
    DUVCStatement* conclusion = DUVFSubstituteTerms(host->bfSources(), label, goal->rule()->entrypoint(),
                                                    goal->bindings(), 0.0f);
    if (!conclusion) return;
    uint32_t held;
    if (sentAlready(query, conclusion, label, &held, nullptr)) return;
    float left = query->remainingTime();
    if (query->context() && !countedUnheard(record, query, false)) gatherReply(record, query, conclusion, false, held);
    if (left != 0.0f) gatherSquib(record, conclusion, left);
    if (!query->askerGone()) publishedHeld(host, label, query, conclusion, held);
    if (query->hasFollowers()) publishedToFollowers(record, query, conclusion);
}

