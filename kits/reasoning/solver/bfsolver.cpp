#include "reasoning/solver/bfsolver.h"

#include <algorithm>
#include <new>

#include "active/offloader.h"
#include "active/scheduler.h"
#include "active/work_tally.h"
#include "reasoning/substrate/substrate.h"

BUX_IMPLEMENT_CLASS(DUVBBFSolver, &BUXPEncodable);
BUX_IMPLEMENT_CLASS(DUVCBFSolver, &BUXPEncodable);
DUV_ELEMENTAL_STANDS_ALONE(DUVCBFSolver);

void DUVBBFSolver::buxRegisterMethods(BUXTClass* cls) {
    BUX_ADD_METHOD(cls, DUVBBFSolver, onReceivedAction);
}

// --- construction ---

bool DUVBBFSolver::makeSolverPrivate() {
    if (!iSolver) iSolver = DUVFBFSolverPrivateMake(this);
    return iSolver != nullptr;
}

DUVBBFSolver* DUVBBFSolver::initWithManifesto(DUVCManifesto* manifesto) {
    if (!super::initWithManifesto(manifesto)) return nullptr;
    if (!makeSolverPrivate()) {
        release();
        return nullptr;
    }
    return this;
}

DUVBBFSolver* DUVBBFSolver::initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label,
                                                                  BUXCString* alias, DUVCFrame* properties) {
    if (!super::initWithGuid_label_alias_andProperties(guid, label, alias, properties)) return nullptr;
    if (!makeSolverPrivate()) {
        release();
        return nullptr;
    }
    return this;
}

// Query records are never coded: a decoded solver starts with no pending work.
DUVBBFSolver* DUVBBFSolver::initWithCoder(BUXBDecoder* coder) {
    if (!super::initWithCoder(coder)) return nullptr;
    if (!makeSolverPrivate()) {
        release();
        return nullptr;
    }
    return this;
}

void DUVBBFSolver::dealloc() {
    DUVFBFSolverPrivateFree(iSolver);
    iSolver = nullptr;
    super::dealloc();
}

DUVCBFSolver* DUVCBFSolver::initWithManifesto(DUVCManifesto* manifesto) {
    return static_cast<DUVCBFSolver*>(super::initWithManifesto(manifesto));
}

DUVCBFSolver* DUVCBFSolver::solverWithManifesto(DUVCManifesto* manifesto) {
    DUVCBFSolver* solver = alloc();
    return solver ? BUXFAutorelease(solver->initWithManifesto(manifesto)) : nullptr;
}

// --- the reasoner's hooks ---

void DUVBBFSolver::onReceivedAction(DUVCBFSolverAction* action) {
    DUVFBFSolverReceivedAction(iSolver, action);
}

void DUVBBFSolver::onCleanseQueries() {
    DUVFBFSolverCleanseQueries(iSolver);
    DUVFBFSolverKeptUpkeep(iSolver, substrate(), false);
}

void DUVBBFSolver::onDiscardQueries() {
    iKeptFirst = KeptFirst();
    iKept.clear();
    DUVFBFSolverDiscardAllQueries(iSolver);
    DUVFBFSolverKeptUpkeep(iSolver, substrate(), true);
}

void DUVBBFSolver::onDetached() {
    super::onDetached();
    if (iUnsteadyNoted)
        if (DUVCSubstrate* s = substrate()) s->noteUnsteady(false);
    iUnsteadyNoted = false;
    if (iOpenNoted)
        if (DUVCSubstrate* s = substrate()) s->noteBindingSensitive(false);
    iOpenNoted = false;
    if (iSolver) iSolver->openNoted = false;
}

void DUVBBFSolver::onRestateQueries(BUXCString* label, BUXCObjectArray* providers) {
    DUVFBFSolverSendInquiries(iSolver);
    DUVFBFSolverRestateQueries(iSolver, label, providers);
}

bool DUVBBFSolver::onUncoverQuery_withContext(DUVCQuery** query, DUVCContext* context) {
    return DUVFBFSolverUncoverQuery(iSolver, query, context);
}

void DUVBBFSolver::onDiscardQuery(DUVCQuery* query) {
    DUVFBFSolverDiscardQuery(iSolver, query);
}

void DUVBBFSolver::onReceivedScrap_withSource(DUVCScrap* scrap, BUXCGuid*) {
    DUVFBFSolverWithdrawScrapped(iSolver, scrap);
}

void DUVBBFSolver::onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid* source) {
    if (iOwnRouted != 0 && !iTakingKept && query && source && source->compareTo(guid()) == 0 &&
        DUVFSameLabel(query->label(), label()))
        --iOwnRouted;
    DUVTBFSolverDemand demand(iSolver);
    super::onReceivedQuery_withSource(query, source);
}

void DUVBBFSolver::onReceivedReply_withSource(DUVCReply* reply, BUXCGuid* source) {
    holdForItem();
    DUVTBFSolverDemand demand(iSolver);
    super::onReceivedReply_withSource(reply, source);
}

void DUVBBFSolver::onReceivedReplies_withSource(DUVCReplies* replies, BUXCGuid* source) {
    if (!replies || !iSolver || !replies->isLean() || !takesRepliesLean()) {
        super::onReceivedReplies_withSource(replies, source);
        return;
    }
    BUXTRef<DUVCReplies> held = BUXTRef<DUVCReplies>::retain(replies);
    DUVTBFSolverIntake intake;
    intake.mKeeper = replies;
    for (uint64_t i = 0, n = replies->count(); i < n; ++i) {
        const DUVTRepliesEntry* entry = replies->entryAtIndex(i);
        if (!entry->mReply) {
            holdForItem();
            DUVTBFSolverDemand demand(iSolver);
            DUVCContext* context = entry->mContext.get();
            BUXCGuid* guid = context ? context->guid() : entry->mGuid;
            uint64_t index = context ? context->uid() : entry->mIndex;
            intake.mCandidates = entry->mCandidates;
            if (DUVFBFSolverProcessStatements(iSolver, guid, index, replies->statementsOfEntry(*entry), entry->mCount,
                                              &intake))
                continue;
        }
        // A whole reply, or one nothing took here (the reasoner may still fire rules with it).
        BUXTRef<DUVCReply> reply = replies->makeReplyAtIndex(i);
        if (reply) onReceivedReply_withSource(reply.get(), source);
    }
}

// Replies come in bundles (up to 32 in one item of the worker, handed over one by one): a demand
// held over the whole item sends what they conclude as one reply per record instead of one per
// reply, and the asker has one reply to take instead of many. Nobody waits for such an item, so
// sending at its end delays nothing anyone can see; elsewhere (no item, a synchronous one) each
// reply is its own demand as before.
void DUVBBFSolver::holdForItem() {
    if (!iSolver || DUVFBFSolverInDemand(iSolver)) return;
    if (!TUJFNoticeAtItemEnd(&DUVBBFSolver::itemEnded, this)) return;
    DUVFBFSolverHoldBegin(iSolver);
}

void DUVBBFSolver::itemEnded(BUXBObject* object) {
    DUVFBFSolverHoldEnd(static_cast<DUVBBFSolver*>(object)->iSolver);
}

void DUVBBFSolver::onReceivedSquib_withSource(DUVCSquib* squib, BUXCGuid* source) {
    DUVTBFSolverDemand demand(iSolver);
    super::onReceivedSquib_withSource(squib, source);
}

bool DUVBBFSolver::onProcessReply(DUVCReply* reply) { return DUVFBFSolverProcessReply(iSolver, reply); }

bool DUVBBFSolver::onDropReply(DUVCReply* reply) {
    // A reply to a record of a question given up or revoked, which went with its question: let
    // go of unread, as its record would have, rather than fired with as a trigger (a revoked join
    // over a dense graph otherwise went on as forward derivations, its holder serving their walks
    // for seconds ahead of the next question).
    DUVCContext* context = reply ? reply->context() : nullptr;
    DUVCSubstrate* s = substrate();
    return context && s && s->isAskerAbandoned(context->guid());
}

bool DUVBBFSolver::onExecuteProto_withStatement_stamp_andTTL(DUVCPrototype* prototype, DUVCStatement* statement,
                                                             double stamp, float ttl) {
    return DUVFBFSolverExecuteWithStatement(iSolver, prototype, statement, stamp, ttl);
}

bool DUVBBFSolver::onExecuteProto_withQuery(DUVCPrototype* prototype, DUVCQuery* query) {
    return DUVFBFSolverExecuteWithQuery(iSolver, prototype, query);
}

bool DUVBBFSolver::revoke(DUVCContext* context) {
    return DUVFBFSolverRevoke(iSolver, context);
}

BUXTRef<BUXCGuid> DUVBBFSolver::rootOfContext(DUVCContext* context) {
    DUVCBFSolverQuery* query = iSolver && context ? iSolver->contexts.fetch(context) : nullptr;
    return BUXTRef<BUXCGuid>::retain(query ? query->root() : nullptr);
}

bool DUVBBFSolver::derive_withContext(DUVCPrototype* prototype, DUVCContext* context) {
    return DUVFBFSolverDerive(iSolver, prototype, context);
}

// --- the host ---

DUVTTermSources* DUVBBFSolver::bfSources() {
    return substrate();
}

DUVTPrimitiveFunction DUVBBFSolver::bfPrimitiveForLabel(BUXCString* name) {
    BUXCPointerMap* map = primitives();
    auto function = map && name ? reinterpret_cast<DUVTPrimitiveFunction>(map->fetchForKey(name)) : nullptr;
    // Looked up once per premise: a rule that calls a built-in whose answers are not fixed by its
    // terms (or none at all: an error line) keeps every solver from keeping conclusions.
    if (!iUnsteadyNoted && isPlainSolver() && (!function || !DUVFBFSolverPurePrimitive(name)))
        if (DUVCSubstrate* s = substrate()) {
            iUnsteadyNoted = true;
            s->noteUnsteady(true);
        }
    return function;
}

// Only a plain solver's rules answer others' queries from what it keeps across questions.
void DUVBBFSolver::bfNoteBindingSensitive() {
    if (iOpenNoted || !isPlainSolver()) return;
    if (DUVCSubstrate* s = substrate()) {
        iOpenNoted = true;
        s->noteBindingSensitive(true);
    }
}

// --- answering in place ---
//
// A recursive rule asks its own label. When the solver is that label's only provider and nobody
// else would act on the query or its replies (no observer, every other consumer one that takes
// only replies to its own queries), routing the query to itself and every reply back costs a
// hand-off between workers per answer and level; the solver keeps them instead and handles them
// before its turn ends, as if they had been delivered (the substrate still counts them). Pending
// sub-queries stay recorded as ever, so a provider that joins later is asked them.

bool DUVBBFSolver::judgeInPlace(BUXCString* asked, bool query) {
    DUVCSubstrate* s = substrate();
    BUXCString* own = label();
    if (!s || !own || !asked || !DUVFBFSolverInDemand(iSolver)) return false;
    if (asked != own && asked->compareTo(own) != 0) return false;
    // Asked once per turn: a member joining meanwhile is as one joining after the turn (a
    // provider is then sent the pending sub-queries, as ever). Replies of the label reach the
    // solver only when it consumes it.
    int8_t& known = query ? iInPlaceQueries : iInPlaceReplies;
    if (known < 0)
        known = countForLabel(own) != 0 && s->servesInPlace_label(own, query, notedQuiet()) ? 1 : 0;
    iInPlaceLabel = own;
    return known == 1;
}

// A reply of the own label that reaches nobody is counted, not made (the conclusions a question's
// record sends only to its questioner's label, which nobody asks or watches). Judged once per turn,
// as the judgements above: a consumer or observer joining meanwhile is as one joining after it.
bool DUVBBFSolver::judgeRepliesToNobody() {
    DUVCSubstrate* s = substrate();
    if (!s || !DUVFBFSolverInDemand(iSolver)) return false;
    bool counted = false;
    bool nobody = s->repliesReachNobody_label(label(), &counted);
    iRepliesToNobody = static_cast<int8_t>(!nobody ? 0 : counted ? 2 : 1);
    iSolver->repliesToNobody = nobody ? 1 : 0;
    return nobody;
}

// Counted with the turn's kept statements; where the turn has ended already, at once.
void DUVBBFSolver::bfCountUnheardReplies(uint64_t statements) {
    if (iRepliesToNobody == 2) {
        iKeptStatements += statements;
        return;
    }
    DUVCSubstrate* s = substrate();
    bool counted = false;
    if (iRepliesToNobody < 0 && s && s->repliesReachNobody_label(label(), &counted) && counted)
        s->countInPlace_query(statements, false);
}

bool DUVBBFSolver::bfHandleKept() {
    if (iKeptFirst.mAsker) {
        // As bfKeepAnswers's array of one would be handled: it is the first of what was kept.
        BUXTRef<DUVCBFSolverQuery> asker = std::move(iKeptFirst.mAsker);
        BUXTRef<DUVCStatement> statement = std::move(iKeptFirst.mStatement);
        uint64_t goal = iKeptFirst.mGoal;
        iKeptFirst.mSet = false;
        DUVTBFSolverDemand demand(iSolver);
        DUVFBFSolverProcessAnswer(iSolver, asker.get(), goal, statement.get());
        return true;
    } else if (iKeptFirst.mQuery) {
        // As the kept item of the query would be handled.
        BUXTRef<DUVCQuery> query = std::move(iKeptFirst.mQuery);
        BUXTRef<DUVCBFSolverQuery> leader = std::move(iKeptFirst.mLeader);
        iKeptFirst.mSet = false;
        takeKeptQuery(query.get(), leader.get());
        return true;
    } else if (iKeptFirst.mHere) {
        // As a kept item of the holder's answers alone would be handled.
        std::unique_ptr<DUVTHereAnswers> here = std::move(iKeptFirst.mHere);
        BUXTRef<BUXCGuid> source = std::move(iKeptFirst.mSource);
        BUXCString* asked = iKeptFirst.mHereLabel;
        iKeptFirst.mSet = false;
        takeHere(*here, asked, source.get());
        if (!iSpareHere) {
            here->clear();
            iSpareHere = std::move(here);
        }
        return true;
    }
    if (iKept.empty()) {
        endTurn();
        return false;
    }
    if (iKept.front().mClimbed) {
        // Answers that climb (one in each level of a right recursion): only their block is taken.
        std::unique_ptr<DUVTBFSolverClimbed> climbed = std::move(iKept.front().mClimbed);
        iKept.pop_front();
        {
            DUVTBFSolverDemand demand(iSolver);
            DUVFBFSolverProcessClimbed(iSolver, *climbed);
        }
        DUVFBFSolverSpareStatements(iSolver, std::move(climbed->mStatements));
        if (!iSpareClimbed) {
            *climbed = DUVTBFSolverClimbed();
            iSpareClimbed = std::move(climbed);
        }
        return true;
    }
    if (iKept.front().mHere && !iKept.front().mMessage) {
        // A holder's answers alone (the next level's first premise, asked by a call): only they
        // and their source are taken.
        Kept& front = iKept.front();
        std::unique_ptr<DUVTHereAnswers> here = std::move(front.mHere);
        BUXTRef<BUXCGuid> source = std::move(front.mSource);
        BUXCString* label = front.mHereLabel;
        iKept.pop_front();
        takeHere(*here, label, source.get());
        if (!iSpareHere) {
            here->clear();
            iSpareHere = std::move(here);
        }
        return true;
    }
    Kept kept = std::move(iKept.front());
    iKept.pop_front();
    if (kept.mAsker && !kept.mMessage) {
        // As the reply carrying them would be handled.
        {
            DUVTBFSolverDemand demand(iSolver);
            DUVFBFSolverProcessAnswers(iSolver, kept.mAsker.get(), kept.mGoal, kept.mStatements.get());
        }
        DUVFBFSolverSpareStatements(iSolver, std::move(kept.mStatements));
        return true;
    }
    BUXBObject* message = kept.mMessage.get();
    if (kept.mSource) {
        if (kept.mHere) {
            takeHere(*kept.mHere, kept.mHereLabel, kept.mSource.get());
            if (!iSpareHere) {
                kept.mHere->clear();
                iSpareHere = std::move(kept.mHere);
            }
        }
        if (message) onReceivedReplies_withSource(static_cast<DUVCReplies*>(message), kept.mSource.get());
    } else if (message->isSubclassOfClass(DUVCQuery::staticClass())) {
        takeKeptQuery(static_cast<DUVCQuery*>(message), kept.mAsker.get());
    } else {
        onReceivedReply_withSource(static_cast<DUVCReply*>(message), guid());
    }
    return true;
}

void DUVBBFSolver::endTurn() {
    iInPlaceQueries = iInPlaceReplies = -1;
    iInPlaceLabel = nullptr;
    iRepliesToNobody = -1;
    if (iSolver) iSolver->repliesToNobody = -1;
    DUVCSubstrate* s = substrate();
    if (s && iKeptQueries) s->countInPlace_query(iKeptQueries, true);
    if (s && iKeptStatements) s->countInPlace_query(iKeptStatements, false);
    iKeptQueries = iKeptStatements = 0;
    for (Resident& resident : iResidents) resident.mTurn = -1;
    // Nothing reaches the holder while the held item runs but these calls.
    if (!iSolver || !iSolver->demands.held()) iHereGoals = HereGoals();
    iTogetherTurn = -1;
    iObservedTurn = -1;
}

void DUVBBFSolver::takeKeptQuery(DUVCQuery* query, DUVCBFSolverQuery* leader) {
    bool was = iTakingKept;
    iTakingKept = true;
    DUVCQuery* arriving = nullptr;
    DUVCBFSolverQuery* arrivingLeader = nullptr;
    if (iSolver) {
        arriving = std::exchange(iSolver->arriving, leader ? query : nullptr);
        arrivingLeader = std::exchange(iSolver->arrivingLeader, leader);
    }
    onReceivedQuery_withSource(query, guid());
    if (iSolver) {
        iSolver->arriving = arriving;
        iSolver->arrivingLeader = arrivingLeader;
    }
    iTakingKept = was;
}

bool DUVBBFSolver::bfKeepQuery(DUVCQuery* query, DUVCBFSolverQuery* leader) {
    if (!query || !keepsInPlace(query->label(), true)) return false;
    if (iKept.empty() && !keptFirst()) {
        // The first of what is kept: ahead of the queue, without an item of its own.
        iKeptFirst.mQuery.reset(query);
        iKeptFirst.mLeader.reset(leader);
        iKeptFirst.mSet = true;
        ++iKeptQueries;
        return true;
    }
    try {
        // The record its ask found goes where a kept answer's asker goes.
        iKept.push_back({BUXTRef<BUXBObject>::retain(query), BUXTRef<DUVCBFSolverQuery>::retain(leader), nullptr, 0,
                         nullptr, nullptr, nullptr, nullptr});
        ++iKeptQueries;
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool DUVBBFSolver::bfInquire(DUVCQuery* query, uint64_t* joins) {
    *joins = 0;
    DUVCSubstrate* s = substrate();
    if (!s || !query) return false;
    if (bfKeepQuery(query)) return true;
    if (!s->inquire_source_joins(query, guid(), joins)) return false;
    noteRouted(query->label(), 1);
    return true;
}

// The most labels whose fact holders a solver remembers (see residentHolder).
constexpr size_t kDUVBFSolverResidentsMax = 8;

void DUVBBFSolver::noteRouted(BUXCString* asked, uint64_t count) {
    if (!asked) return;
    if (DUVFSameLabel(asked, label()))
        iOwnRouted += count;
    else
        noteRoutedElsewhere(asked);
}

void DUVBBFSolver::noteRoutedElsewhere(BUXCString* asked) {
    for (Resident& each : iResidents)
        if (each.mLabel.get() == asked || each.mLabel->compareTo(asked) == 0) {
            each.mRouted = true;
            return;
        }
    if (iResidents.size() >= kDUVBFSolverResidentsMax) {
        iRoutedUnnoted = true;
        return;
    }
    try {
        iResidents.push_back({BUXTRef<BUXCString>::retain(asked), 0, nullptr, 0, -1, true});
    } catch (const std::bad_alloc&) {
        iRoutedUnnoted = true;
    }
}

// Sub-queries of another label travel together where nobody but its providers and this solver
// hears them: the same judgement as for answering in place (no observer, so no /spy either; every
// other consumer acts only on replies to its own queries), the solver a consumer of the label.
// Each provider then takes them in order as if each had come alone, and a fact holder answers
// them with one message of their replies.
// Judged once per turn for the label last asked, as answering in place and asking a holder by a
// call are: a left recursion's drain asks the same label once for every answer, each in a demand
// of its own.
bool DUVBBFSolver::bfInquiresTogether(BUXCString* asked) {
    DUVCSubstrate* s = substrate();
    if (!s || !asked || !DUVFBFSolverInDemand(iSolver)) return false;
    // The label judged in this turn was not kept in place then, and whether it is stays as it
    // was until the turn ends, when both are asked afresh.
    if (iTogetherTurn >= 0 && iTogetherLabel.get() == asked) return iTogetherTurn == 1;
    if (keepsInPlace(asked, true)) return false;
    if (iTogetherTurn >= 0 && iTogetherLabel->compareTo(asked) == 0) return iTogetherTurn == 1;
    bool together = countForLabel(asked) != 0 && s->servesInPlace_label(asked, false, notedQuiet());
    iTogetherLabel = BUXTRef<BUXCString>::retain(asked);
    iTogetherTurn = together ? 1 : 0;
    return together;
}

BUXCString* DUVBBFSolver::neighbourLabel() {
    DUVCKnowledgeBase* base = knowledgeBase();
    BUXCString* own = label();
    // The label every rule asks last, while each rule is a join that asks it last only.
    BUXCString* last = nullptr;
    bool joins = true;
    // The one label asked besides this solver's own, while there is one only, and whether the
    // rules ask their own label.
    BUXCString* other = nullptr;
    bool others = false;
    bool recurs = false;
    for (uint64_t k = 0; base && k < base->count(); ++k) {
        DUVCKnowledge* knowledge = base->fetchAtIndex(k);
        BUXCObjectDeque* rules = knowledge ? knowledge->prototypes() : nullptr;
        for (uint64_t r = 0; rules && r < rules->count(); ++r) {
            DUVCPredicates* goals = static_cast<DUVCPrototype*>(rules->fetchAtIndex(r))->predicates();
            uint64_t lastAt = 0, asked = 0;
            for (uint64_t g = 0; goals && g < goals->count(); ++g) {
                DUVCPredicate* goal = goals->fetchAtIndex(g);
                if (goal->isTrigger()) return nullptr;
                if (goal->isBuiltin() || !goal->label()) continue;
                lastAt = g;
                ++asked;
                BUXCString* asks = goal->label();
                if (own && asks->compareTo(own) == 0) {
                    recurs = true;
                    continue;
                }
                if (!other) {
                    other = asks;
                } else if (other->compareTo(asks) != 0) {
                    others = true;
                }
            }
            if (!joins) continue;
            // A rule asking one goal asks it once per question: it names no neighbour.
            if (asked < 2) continue;
            BUXCString* at = goals->fetchAtIndex(lastAt)->label();
            if (last && last->compareTo(at) != 0) joins = false;
            for (uint64_t g = 0; joins && g < lastAt; ++g) {
                DUVCPredicate* goal = goals->fetchAtIndex(g);
                if (!goal->isBuiltin() && goal->label() && goal->label()->compareTo(at) == 0) joins = false;
            }
            last = at;
        }
    }
    if (joins && last && (!own || last->compareTo(own) != 0)) return last;
    return recurs && !others ? other : nullptr;
}

bool DUVBBFSolver::bfInquireSet(DUVCQueries* queries, uint64_t* joins) {
    *joins = 0;
    DUVCSubstrate* s = substrate();
    if (!s || !queries) return false;
    if (askHere(queries, joins)) return true;
    if (!s->inquireAll_source_joins(queries, guid(), joins)) return false;
    noteRouted(queries->label(), queries->count());
    return true;
}

// --- asking a fact holder directly ---
//
// A join asks its inner fact holder once per answer of the goals before it, a left recursion once
// per answer of its own label. Where the label's one provider is attached to the worker serving
// the solver right now and nobody else would hear the queries or their replies (the judgement of
// answering in place), each sub-query costing a message, the holder's reply and a delivery back
// is a large part of the work: the solver calls the holder instead, which answers the queries it
// can answer at once as it would answer them delivered, and keeps the replies to handle before
// its turn ends, as if they had come (the substrate still counts queries and replies). The holder
// stays the worker's while the solver's item runs; the record of it is remembered for the label
// and checked at each call.

DUVBBFSolver::Holder DUVBBFSolver::residentHolder(BUXCString* asked, uint64_t* joins) {
    DUVCSubstrate* s = substrate();
    if (!s || !asked || !DUVFBFSolverInDemand(iSolver)) return {};
    Resident* resident = nullptr;
    for (Resident& each : iResidents)
        if (each.mLabel.get() == asked || each.mLabel->compareTo(asked) == 0) resident = &each;
    if (!resident) {
        if (iResidents.size() >= kDUVBFSolverResidentsMax) return {};
        try {
            iResidents.push_back({BUXTRef<BUXCString>::retain(asked), 0, nullptr, 0, -1});
        } catch (const std::bad_alloc&) {
            return {};
        }
        resident = &iResidents.back();
    }
    if (resident->mTurn < 0) {
        // Judged once per turn, as answering in place is; only on the solver's worker, where a
        // provider found elsewhere stays elsewhere.
        resident->mTurn = 0;
        if (TUJCActiveScheduler::current() != s->scheduler()) return {};
        bool quiet = notedQuiet();
        uint64_t stamp = countForLabel(asked) != 0 ? s->soleProviderInPlace_label(asked, quiet, joins, nullptr) : 0;
        if (stamp != 0 && stamp != resident->mStamp) {
            // Another provider than the one remembered: its record is looked up once.
            BUXTRef<BUXCGuid> provider;
            stamp = s->soleProviderInPlace_label(asked, quiet, joins, &provider);
            resident->mStamp = stamp;
            resident->mTicket = provider ? s->scheduler()->residentTicket(provider.get()) : nullptr;
            resident->mObject = nullptr;
            resident->mHere = nullptr;
        }
        if (stamp == 0 || !resident->mTicket) return {};
        resident->mJoins = *joins;
        resident->mTurn = 1;
    }
    if (resident->mTurn != 1) return {};
    *joins = resident->mJoins;
    TUJBActiveObject* object = TUJCActiveScheduler::residentOfTicket(resident->mTicket.get());
    if (!object) return {};
    if (object != resident->mObject) {
        resident->mObject = object;
        resident->mHere = DUVFResidentHolderOf(object);
    }
    // The substrate attaches elementals only.
    return {static_cast<DUVBElemental*>(object), resident->mHere};
}

bool DUVBBFSolver::askHere(DUVCQueries* queries, uint64_t* joins) {
    uint64_t known = 0;
    Holder found = residentHolder(queries->label(), &known);
    if (!found) return false;
    DUVBElemental* holder = found.mElemental;
    BUXTRef<DUVCReplies> replies;
    uint64_t answered = found.mHere->answerHere_source(queries, guid(), &replies);
    if (answered == 0) return false;
    DUVCSubstrate* s = substrate();
    *joins = known;
    iKeptQueries += answered;
    if (replies) {
        try {
            iKept.push_back({BUXTRef<BUXBObject>::retain(replies.get()), nullptr, nullptr, 0, nullptr,
                             BUXTRef<BUXCGuid>::retain(holder->guid()), nullptr, nullptr});
            iKeptStatements += replies->statementCount();
        } catch (const std::bad_alloc&) {
            s->answersAll_source(replies.get(), holder->guid());
        }
    }
    routeRest(queries, answered);
    return true;
}

void DUVBBFSolver::routeRest(DUVCQueries* queries, uint64_t from) {
    DUVCSubstrate* s = substrate();
    uint64_t n = queries->count();
    if (!s || from >= n) return;
    // The rest goes as the set would have: its providers take it after what was answered here.
    std::vector<DUVTQueriesEntry> rest;
    try {
        rest.reserve(n - from);
        for (uint64_t i = from; i < n; ++i) rest.push_back(*queries->entryAtIndex(i));
    } catch (const std::bad_alloc&) {
        rest.clear();
    }
    uint64_t routed = 0;
    noteRoutedElsewhere(queries->label());
    if (queries->isLean()) {
        DUVFBFSolverFileRoots(iSolver, queries->label(), queries->entryAtIndex(from), n - from);
    } else {
        for (uint64_t i = from; i < n; ++i) {
            DUVTQueriesEntry whole;
            whole.mQuery = BUXTRef<DUVCQuery>::retain(queries->queryAtIndex(i));
            DUVFBFSolverFileRoots(iSolver, queries->label(), &whole, 1);
        }
    }
    BUXTRef<DUVCQueries> more =
        rest.empty() ? nullptr
                     : BUXTRef<DUVCQueries>::retain(
                           DUVCQueries::queriesWithLabel_entries_stamp(queries->label(), std::move(rest), queries->stp()));
    if (more && s->inquireAll_source_joins(more.get(), guid(), &routed)) return;
    for (uint64_t i = from; i < n; ++i) {
        BUXTRef<DUVCQuery> query = queries->makeQueryAtIndex(i);
        if (query) s->inquire_source_joins(query.get(), guid(), &routed);
    }
}

// The usual call: the holder hands its answers straight over as it finds them, with no set of
// queries, no replies message and no hold on each statement (it keeps them while the item runs,
// and they are taken before it ends). Where it stops (a walk, matches with variables, a miss it
// answers with a statement, a whole query), the rest is asked as a set as above, and both parts
// are taken as one kept item, in order.
bool DUVBBFSolver::bfAskHere(BUXCString* asked, std::vector<DUVTQueriesEntry>& entries, double stamp,
                             uint64_t* joins, uint64_t* whole) {
    *joins = 0;
    *whole = 0;
    // A subclass is handed each reply made whole.
    if (!isPlainSolver()) return false;
    uint64_t known = 0;
    Holder found = asked ? residentHolder(asked, &known) : Holder();
    if (!found) return false;
    DUVBElemental* holder = found.mElemental;
    std::unique_ptr<DUVTHereAnswers> here = std::move(iSpareHere);
    if (!here) {
        try {
            here = std::make_unique<DUVTHereAnswers>();
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    uint64_t n = entries.size();
    uint64_t answered = found.mHere->answerHere_entries(asked, entries.data(), n, stamp, here.get());
    if (answered == 0) {
        here->clear();
        iSpareHere = std::move(here);
        return false;
    }
    *joins = known;
    *whole = answered;
    iKeptQueries += answered;
    iKeptStatements += here->mStatements.size();
    Kept kept;
    kept.mSource = BUXTRef<BUXCGuid>::retain(holder->guid());
    if (!here->mEntries.empty()) {
        kept.mHere = std::move(here);
        kept.mHereLabel = holder->label();
    } else if (!iSpareHere) {
        iSpareHere = std::move(here);
    }
    BUXTRef<DUVCQueries> rest;
    uint64_t more = 0;
    if (answered < n) {
        std::vector<DUVTQueriesEntry> left;
        try {
            left.reserve(n - answered);
            for (uint64_t i = answered; i < n; ++i) left.push_back(std::move(entries[i]));
        } catch (const std::bad_alloc&) {
            left.clear();
        }
        DUVCQueries* made = left.empty() ? nullptr : DUVCQueries::alloc();
        rest = BUXTRef<DUVCQueries>::adopt(made ? made->initWithLabel_entries_stamp(asked, std::move(left), stamp)
                                                : nullptr);
        BUXTRef<DUVCReplies> replies;
        if (rest) more = found.mHere->answerHere_source(rest.get(), guid(), &replies);
        if (more) iKeptQueries += more;
        if (replies) {
            iKeptStatements += replies->statementCount();
            kept.mMessage = BUXTRef<BUXBObject>::retain(replies.get());
        }
    }
    if (kept.mHere && !kept.mMessage && iKept.empty() && !keptFirst()) {
        // The first of what is kept: ahead of the queue (see iKeptFirst).
        iKeptFirst.mSource = std::move(kept.mSource);
        iKeptFirst.mHere = std::move(kept.mHere);
        iKeptFirst.mHereLabel = kept.mHereLabel;
        iKeptFirst.mSet = true;
    } else if (kept.mHere || kept.mMessage) {
        try {
            iKept.push_back(std::move(kept));
        } catch (const std::bad_alloc&) {
            // No room to keep them: they go as the holder's replies, in order.
            DUVCSubstrate* s = substrate();
            for (uint64_t i = 0, count = kept.mHere ? kept.mHere->mEntries.size() : 0; s && i < count; ++i) {
                BUXTRef<DUVCReply> reply = kept.mHere->makeReply(kept.mHereLabel, kept.mHere->mEntries[i]);
                if (reply) s->answers_source(reply.get(), holder->guid());
            }
            if (s && kept.mMessage) s->answersAll_source(static_cast<DUVCReplies*>(kept.mMessage.get()), holder->guid());
        }
    }
    if (rest) routeRest(rest.get(), more);
    return true;
}

// A join's sub-query asked of the holder as its branch is made, with nothing gathered: where the
// holder answers it at once, the solver takes the answers there and then, as it would take them
// from the kept item bfAskHere makes (and nothing else is kept before them, so none is taken out
// of order).
bool DUVBBFSolver::bfAnswerHere(BUXCString* asked, DUVCPredicate* shape, const DUVTGoalTerms& terms,
                                DUVCStatement** found, uint64_t room, uint64_t* count, uint64_t* joins) {
    if (keptFirst() || !iKept.empty() || !asked) return false;
    // A join asks one label once per answer: its holder is judged at the first of the item.
    if (iHereGoals.mLabel.get() != asked) {
        iHereGoals = HereGoals();
        uint64_t known = 0;
        Holder found = isPlainSolver() ? residentHolder(asked, &known) : Holder();
        iHereGoals.mLabel = BUXTRef<BUXCString>::retain(asked);
        if (found && found.mHere->answersGoalsHere(asked)) {
            iHereGoals.mHolder = found.mHere;
            iHereGoals.mJoins = known;
        }
    }
    DUVTResidentHolder* holder = iHereGoals.mHolder;
    if (!holder) return false;
    // A join's key is read the quicker way where the holder offers it; a miss is asked again the
    // usual way, which knows how the holder answers it.
    int same = -1;
    if (terms.mFinal) {
        same = holder->answerHere_key(shape, terms, found, room, count);
        if (same == 0) return false;
        if (*count == 0) same = -1;
    }
    if (same < 0 && !holder->answerHere_goal(shape, terms, found, room, count)) return false;
    *joins = iHereGoals.mJoins;
    ++iKeptQueries;
    iKeptStatements += *count;
    return true;
}

void DUVBBFSolver::takeHere(const DUVTHereAnswers& here, BUXCString* asked, BUXCGuid* source) {
    DUVTBFSolverIntake intake;
    for (const DUVTHereAnswers::Entry& entry : here.mEntries) {
        {
            holdForItem();
            DUVTBFSolverDemand demand(iSolver);
            if (DUVFBFSolverProcessStatements(iSolver, entry.mGuid, entry.mIndex, here.mStatements.data() + entry.mFirst,
                                              entry.mCount, &intake))
                continue;
        }
        // One nothing took here (the reasoner may still fire rules with it).
        BUXTRef<DUVCReply> reply = here.makeReply(asked, entry);
        if (reply) onReceivedReply_withSource(reply.get(), source);
    }
}

bool DUVBBFSolver::bfInquireAll(BUXCString* asked, BUXCObjectArray* queries, uint64_t* joins) {
    *joins = 0;
    DUVCSubstrate* s = substrate();
    DUVCQueries* together = s ? DUVCQueries::queriesWithLabel_queries(asked, queries) : nullptr;
    if (!together || !s->inquireAll_source_joins(together, guid(), joins)) return false;
    noteRouted(asked, together->count());
    return true;
}

uint64_t DUVBBFSolver::bfJoinStamp(BUXCGuid* provider, BUXCString* label) {
    DUVCSubstrate* s = substrate();
    return s ? s->joinStampOfProvider_label(provider, label) : 0;
}

bool DUVBBFSolver::bfInquireTarget(DUVCQuery* query, BUXCGuid* target) {
    DUVFBFSolverSendInquiries(iSolver);  // what was gathered goes first
    DUVCSubstrate* s = substrate();
    if (!s || !s->inquire_source_target(query, guid(), target)) return false;
    if (target->compareTo(guid()) == 0)
        noteRouted(query->label(), 1);
    else if (!DUVFSameLabel(query->label(), label()))
        noteRoutedElsewhere(query->label());
    return true;
}

bool DUVBBFSolver::bfAnswer(DUVCReply* reply) {
    DUVFBFSolverSendInquiries(iSolver);  // what was gathered goes first
    DUVCSubstrate* s = substrate();
    if (!s || !reply) return false;
    DUVCContext* context = reply->context();
    if (context && DUVFBFSolverHasRecord(iSolver, context->guid()) && keepsInPlace(reply->label(), false)) {
        try {
            iKept.push_back({BUXTRef<BUXBObject>::retain(reply), nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr});
            BUXCObjectArray* statements = reply->statements();
            iKeptStatements += statements ? statements->count() : 0;
            return true;
        } catch (const std::bad_alloc&) {
        }
    }
    return s->answers_source(reply, guid());
}

bool DUVBBFSolver::bfAnswerQuestion(DUVCReply* reply) {
    const bool sent = bfAnswer(reply);
    TUJFHandOffNow();
    return sent;
}

bool DUVBBFSolver::bfKeepAnswers(DUVCBFSolverQuery* asker, uint64_t goal, BUXCObjectArray* statements) {
    if (!asker || !statements || !keepsInPlace(label(), false)) return false;
    try {
        iKept.push_back({nullptr, BUXTRef<DUVCBFSolverQuery>::retain(asker), BUXTRef<BUXCObjectArray>::retain(statements),
                         goal, nullptr, nullptr, nullptr, nullptr});
    } catch (const std::bad_alloc&) {
        return false;
    }
    iKeptStatements += statements->count();
    return true;
}

// Judged once per turn for the label last asked, as the other judgements are: a join asks the
// same label once for each answer of the goals before it.
bool DUVBBFSolver::bfObserved(BUXCString* asked) {
    DUVCSubstrate* s = substrate();
    if (!s) return true;
    if (!asked) return false;
    const bool inDemand = DUVFBFSolverInDemand(iSolver);
    if (inDemand && iObservedTurn >= 0 &&
        (iObservedLabel.get() == asked || iObservedLabel->compareTo(asked) == 0))
        return iObservedTurn == 1;
    const bool observed = s->observed_label(asked);
    if (inDemand) {
        iObservedLabel = BUXTRef<BUXCString>::retain(asked);
        iObservedTurn = observed ? 1 : 0;
    }
    return observed;
}

// Not counted as replies: no reply was asked for them.
bool DUVBBFSolver::bfKeepShared(DUVCBFSolverQuery* asker, uint64_t goal, BUXCObjectArray* statements) {
    if (!asker || !statements || !DUVFBFSolverInDemand(iSolver)) return false;
    try {
        iKept.push_back({nullptr, BUXTRef<DUVCBFSolverQuery>::retain(asker), BUXTRef<BUXCObjectArray>::retain(statements),
                         goal, nullptr, nullptr, nullptr, nullptr});
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool DUVBBFSolver::bfKeepAnswer(DUVCBFSolverQuery* asker, uint64_t goal, DUVCStatement* statement) {
    // Kept ahead of the others only when there are none (else the caller makes the array).
    if (!asker || !statement || keptFirst() || !iKept.empty() || !keepsInPlace(label(), false)) return false;
    iKeptFirst.mAsker.reset(asker);
    iKeptFirst.mGoal = goal;
    iKeptFirst.mStatement.reset(statement);
    iKeptFirst.mSet = true;
    ++iKeptStatements;
    return true;
}

// Answers that climb past levels of the recursion: counted as the replies of every level they
// pass would have been.
bool DUVBBFSolver::bfKeepClimbed(DUVTBFSolverClimbed&& climbed) {
    if (!climbed.mStatements || !keepsInPlace(label(), false)) return false;
    uint64_t counted = climbed.mStatements->count() * (uint64_t{climbed.mLevels} + 1);
    try {
        std::unique_ptr<DUVTBFSolverClimbed> held =
            iSpareClimbed ? std::move(iSpareClimbed) : std::make_unique<DUVTBFSolverClimbed>();
        iKept.push_back({nullptr, nullptr, nullptr, 0, std::move(held), nullptr, nullptr, nullptr});
    } catch (const std::bad_alloc&) {
        return false;
    }
    *iKept.back().mClimbed = std::move(climbed);
    iKeptStatements += counted;
    return true;
}

// Only the plain solver is known to hear nothing of a level that answers pass (the reasoner's
// hooks do nothing); a class of its own may override them.
bool DUVBBFSolver::bfClimbs() {
    return isPlainSolver() && keepsInPlace(label(), false);
}

// Questions across solvers: the substrate keeps the root of the records whose queries leave the
// solver (a query kept in place reaches nobody else).
BUXTRef<BUXCGuid> DUVBBFSolver::bfRootOf(BUXCGuid* record) {
    DUVCSubstrate* s = substrate();
    return s ? s->rootForRecord(record) : nullptr;
}

bool DUVBBFSolver::bfFileRoot(BUXCGuid* root, BUXCGuid* record, BUXCString* label) {
    DUVCSubstrate* s = substrate();
    if (!s || keepsInPlace(label, true)) return false;
    return s->fileRoot_forRecord(root, record);
}

void DUVBBFSolver::bfForgetRoot(BUXCGuid* record) {
    if (DUVCSubstrate* s = substrate()) s->forgetRootForRecord(record);
}

bool DUVBBFSolver::bfAbandoned(BUXCGuid* root) {
    DUVCSubstrate* s = substrate();
    return s && s->isRootAbandoned(root);
}

void DUVBBFSolver::bfOutOfTime(BUXCGuid* root) {
    if (DUVCSubstrate* s = substrate()) s->noteRootOutOfTime(root);
}

bool DUVBBFSolver::bfPublish(DUVCSquib* squib) {
    DUVFBFSolverSendInquiries(iSolver);  // what was gathered goes first
    DUVCSubstrate* s = substrate();
    return s && s->publish_source(squib, guid());
}

bool DUVBBFSolver::bfNeglect(DUVCScrap* scrap) {
    DUVFBFSolverSendInquiries(iSolver);  // what was gathered goes first
    DUVCSubstrate* s = substrate();
    return s && s->neglect_source(scrap, guid());
}

// A scrap reaches the providers of its label and its observers. Of the solver's own label, with
// no observer and the solver its only provider, it reaches the solver alone, after the queries the
// solver routed to itself before it: none is on its way (each kept one has been handled), and
// a scrap whose contexts no record serves then finds nothing when it arrives. Only the plain
// solver is known to do nothing else with a scrap.
bool DUVBBFSolver::bfOwnScrapsReachOnlyItself() {
    if (!isPlainSolver()) return false;
    DUVCSubstrate* s = substrate();
    BUXCString* own = label();
    return s && own && iOwnRouted == 0 && iKept.empty() && !keptFirst() &&
           s->joinStampOfProvider_label(guid(), own) != 0 && s->servesInPlace_label(own, true, notedQuiet());
}

// Every sub-query of the label went to the holder remembered for it by a direct call, where it
// was answered whole, or it would have been noted as routed: that holder keeps no walk and nothing
// pending for them. While it is still the label's only provider and nobody else hears the label
// (no observer, so no /spy), a scrap of the label reaches it alone and stops nothing. Only the
// plain solver asks holders by a call.
bool DUVBBFSolver::bfScrapsReachNothing(BUXCString* asked) {
    DUVCSubstrate* s = substrate();
    if (!s || !asked || iRoutedUnnoted || !isPlainSolver()) return false;
    for (const Resident& each : iResidents) {
        if (each.mLabel.get() != asked && each.mLabel->compareTo(asked) != 0) continue;
        if (each.mRouted || each.mStamp == 0 || countForLabel(asked) == 0) return false;
        uint64_t joins = 0;
        return s->soleProviderInPlace_label(asked, notedQuiet(), &joins, nullptr) == each.mStamp;
    }
    return false;
}

void DUVBBFSolver::bfScrappedInPlace(uint64_t contexts) {
    if (DUVCSubstrate* s = substrate()) s->countScrappedInPlace(contexts);
}

namespace {
// Work of the solver's own on its worker, in an item of its own: a later turn of letting go of the
// records of ended questions (dropSomeDue), the rest of a long drain (drainKeptDue).
template <void (DUVBBFSolver::*Due)()>
bool DUVFBFSolverDue(TUJCActiveScheduler*, TUJBActiveObject* object, BUXBObject*, BUXTCode, BUXBObject*,
                     BUXCDictionary*, BUXBObject*) {
    if (object && object->isSubclassOfClass(DUVBBFSolver::staticClass()))
        (static_cast<DUVBBFSolver*>(object)->*Due)();
    return true;
}
}  // namespace

void DUVBBFSolver::dropSomeDue() {
    if (iSolver) DUVFBFSolverDropSome(iSolver);
}

void DUVBBFSolver::drainKeptDue() {
    if (iSolver) DUVFBFSolverDrainDue(iSolver);
}

bool DUVBBFSolver::bfDrainLater(bool queued) {
    DUVCSubstrate* s = substrate();
    TUJCActiveScheduler* scheduler = s ? s->scheduler() : nullptr;
    if (!scheduler || s->shuttingDown()) return false;
    // Behind the messages waiting on the worker (at their priority), under the work of the item
    // that kept what is left, as a message would be.
    TUJTActiveFunction due = DUVFBFSolverDue<&DUVBBFSolver::drainKeptDue>;
    if (!queued && !scheduler->schedule_withCode_function_argument_async(guid(), kNullActiveCode, due, nullptr, true))
        return false;
    endTurn();
    return true;
}

bool DUVBBFSolver::bfDropLater() {
    DUVCSubstrate* s = substrate();
    TUJCActiveScheduler* scheduler = s ? s->scheduler() : nullptr;
    if (!scheduler || s->shuttingDown()) return false;
    // At the lowest priority, after the messages the worker has: the end of a question is no
    // question's work, and the next question's settling does not wait for it.
    TUJTWorkScope untallied(nullptr);
    TUJTActiveFunction due = DUVFBFSolverDue<&DUVBBFSolver::dropSomeDue>;
    return scheduler->schedule_withCode_function_argument_async(guid(), kNullActiveCode, due, nullptr, true);
}

bool DUVBBFSolver::bfProgramEnding() {
    DUVCSubstrate* s = substrate();
    return s && s->programEnding();
}

uint64_t DUVBBFSolver::bfQuestionsStarted() {
    DUVCSubstrate* s = substrate();
    return s ? s->questionsStarted() : 0;
}

bool DUVBBFSolver::bfOffload(DUVCBFSolverAction* action) {
    DUVCSubstrate* s = substrate();
    TUJBActiveRuntime* runtime = s ? s->runtime() : nullptr;
    TUJCActiveOffloader* offloader = runtime ? runtime->offloader() : nullptr;
    return offloader && offloader->submit_andNotify_withSelector(action, guid(), BUX_SEL(onReceivedAction));
}

void DUVBBFSolver::bfPublished(DUVCStatement* statement, DUVCContext* context) {
    const DUVTPublishedEntry* outer = iPublished;
    iPublished = nullptr;
    onPublishedWithStatement_andContext(statement, context);
    iPublished = outer;
}

void DUVBBFSolver::bfPublishedHeld(DUVCStatement* statement, DUVCContext* context, const DUVTPublishedEntry& entry) {
    const DUVTPublishedEntry* outer = iPublished;
    iPublished = &entry;
    onPublishedWithStatement_andContext(statement, context);
    iPublished = outer;
}

void DUVBBFSolver::bfAnswered(DUVCQuery* query) {
    onAnsweredQuery(query);
}
