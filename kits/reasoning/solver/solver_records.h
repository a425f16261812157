// The state of the backward-chaining solver: the record (one per question, incoming query or
// forward-chaining start), the goal (one application of a rule, and each branch of it), the
// compact forms a waiting branch and a waiting forward start are kept in, the tables of records,
// and the action that runs one offloaded built-in premise on the runtime's offloader. The words
// are defined in README.md ("Terms").
//
// Records and goals live on the solver's worker only and take no lock. They keep their state
// private; the goal-solving functions (goal_solving.h) work through their methods.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "active/action.h"
#include "bux/deque.h"
#include "bux/guid.h"
#include "bux/object_memory.h"
#include "bux/tuple.h"
#include "reasoning/messages/messages.h"
#include "reasoning/solver/flat_index.h"
#include "reasoning/solver/solver_asked_once.h"
#include "reasoning/solver/solver_conclusions.h"
#include "reasoning/solver/solver_goal_list.h"
#include "reasoning/primitives/primitive.h"
#include "reasoning/terms/bindings.h"
#include "reasoning/terms/context.h"
#include "reasoning/terms/prototype.h"
#include "reasoning/terms/statement.h"

class DUVCBFSolverGoal;
class DUVCBFSolverQuery;

// Where a record's conclusions land when they climb its chain of askers in one step
// (goal_solving_climb.cpp): the goal `mGoal` of the record `mTarget` (the first one up the chain
// that is not passed), and how each conclusion becomes the target's. Worked out for one epoch.
//
// Each level of a recursion keeps one, so it is sized by the conclusions' terms: its terms follow
// it in the same block, room for `mTermRoom` of the target's terms and `mCheckRoom` checks (a chain of
// two-term conclusions with one ground term asked: 64 bytes). Positions are bytes, so a conclusion
// of more than kMax terms goes level by level.
//
// The epoch and the count of joins are kept in 32 bits: a solver's own counts compare with them
// whole, so once a count passes 2^32 no climb kept holds any more and each is worked out anew
// (as right, only slower).
struct DUVTBFSolverClimb {
    static constexpr uint32_t kMax = 255;
    DUVCBFSolverQuery* mTarget = nullptr;  // not held: used only while the epoch holds
    uint32_t mEpoch = 0;     // 0: not worked out yet
    uint32_t mJoins = 0;     // the solver's count of joins then
    uint32_t mGoal = 0;      // the target's goal (positions fit 32 bits)
    float mCap = 1.0f;       // the least truth of the earlier answers on the way
    uint32_t mLevels = 0;    // records passed on the way
    uint8_t mCount = 0;      // terms of the target's conclusion
    uint8_t mChecks = 0;     // terms the record's conclusion must hold (the ground terms asked)
    uint8_t mArity = 0;      // the term count of the record's conclusions
    bool mNone = true;       // the conclusions go level by level
    uint8_t mTermRoom;       // room for terms and checks (set as it is made)
    uint8_t mCheckRoom;
    uint8_t mBytes[6];       // the first positions; more follow past the header

    // Per term of the target's conclusion: a ground term, or nothing and the position of the
    // record's conclusion term that fills it.
    DUVBTerm* termAt(uint32_t k) const { return terms()[k]; }
    uint32_t fromAt(uint32_t k) const { return bytes()[k]; }
    // The checks: the record's conclusion must hold this term at this position.
    uint32_t checkAt(uint32_t c) const { return bytes()[mTermRoom + c]; }
    DUVBTerm* checkTermAt(uint32_t c) const { return terms()[mTermRoom + c]; }

    // Takes the terms (each retained; nothing for one the record's conclusion fills from `from`)
    // and checks, letting go of those it held; they must fit its room.
    void assign(DUVBTerm* const* terms, const uint8_t* from, uint32_t count, DUVBTerm* const* checkTerms,
                const uint8_t* checkAt, uint32_t checks);

    // The bytes of a climb with room for `terms` terms and `checks` checks.
    static constexpr size_t bytesFor(uint32_t terms, uint32_t checks);
    // A climb not worked out yet with that room; nothing when memory runs out or the room is
    // above kMax.
    static DUVTBFSolverClimb* make(uint32_t terms, uint32_t checks);
    // Lets go of its terms and frees it.
    static void destroy(DUVTBFSolverClimb* climb);

    DUVTBFSolverClimb(const DUVTBFSolverClimb&) = delete;
    DUVTBFSolverClimb& operator=(const DUVTBFSolverClimb&) = delete;

private:
    DUVTBFSolverClimb(uint32_t terms, uint32_t checks)
        : mTermRoom(static_cast<uint8_t>(terms)), mCheckRoom(static_cast<uint8_t>(checks)) {}
    ~DUVTBFSolverClimb() = default;
    // The positions (from, then check positions) start in the header's last bytes; the terms
    // (the target's, then the checks') after them, aligned.
    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(this) + bytesAt(); }
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this) + bytesAt(); }
    DUVBTerm* const* terms() const {
        return reinterpret_cast<DUVBTerm* const*>(reinterpret_cast<const char*>(this) + termsAt(mTermRoom, mCheckRoom));
    }
    static constexpr size_t bytesAt();
    static constexpr size_t termsAt(uint32_t terms, uint32_t checks);
    DUVBTerm** terms() { return const_cast<DUVBTerm**>(static_cast<const DUVTBFSolverClimb*>(this)->terms()); }
};

constexpr size_t DUVTBFSolverClimb::bytesAt() {
    return offsetof(DUVTBFSolverClimb, mBytes);
}

constexpr size_t DUVTBFSolverClimb::termsAt(uint32_t terms, uint32_t checks) {
    return (bytesAt() + terms + checks + sizeof(void*) - 1) / sizeof(void*) * sizeof(void*);
}

constexpr size_t DUVTBFSolverClimb::bytesFor(uint32_t terms, uint32_t checks) {
    size_t end = termsAt(terms, checks) + (size_t(terms) + checks) * sizeof(void*);
    return end < sizeof(DUVTBFSolverClimb) ? sizeof(DUVTBFSolverClimb) : end;
}
static_assert(sizeof(void*) != 8 || DUVTBFSolverClimb::bytesFor(2, 1) == 64,
              "a climb of a chain's level (two terms, one ground term asked) outgrew its 64 bytes");

// A record's climb, or only the epoch for which its conclusions were found to go no further than
// its asker, kept in the pointer's room (tagged by its lowest bit, which a climb's alignment
// leaves clear). That is all a record needs that climbs no level while no record below climbs
// past it (most records of a hierarchy: a climb block of 80 bytes each was about 42 bytes an
// answer); the block is made when one below does. An epoch too large for the room takes a block.
class DUVTBFSolverClimbSlot {
public:
    DUVTBFSolverClimbSlot() = default;
    DUVTBFSolverClimbSlot(const DUVTBFSolverClimbSlot&) = delete;
    DUVTBFSolverClimbSlot& operator=(const DUVTBFSolverClimbSlot&) = delete;
    ~DUVTBFSolverClimbSlot() { reset(nullptr); }

    // The climb block, nothing where there is none or only the epoch is kept.
    DUVTBFSolverClimb* get() const { return iBits & 1 ? nullptr : reinterpret_cast<DUVTBFSolverClimb*>(iBits); }
    // Whether only the epoch is kept and it is that one.
    bool levelByLevelAt(uint64_t epoch) const { return (iBits & 1) && (iBits >> 1) == epoch; }
    // Puts the climb (taken over; nothing to have none) in place of what it had.
    void reset(DUVTBFSolverClimb* climb) {
        if (DUVTBFSolverClimb* held = get()) DUVTBFSolverClimb::destroy(held);
        iBits = reinterpret_cast<uintptr_t>(climb);
    }
    // Keeps only the epoch, letting go of the block it had; false (nothing changed) where the
    // epoch does not fit.
    bool keepLevelByLevel(uint64_t epoch) {
        if (epoch > (UINTPTR_MAX >> 1)) return false;
        reset(nullptr);
        iBits = uintptr_t(epoch) << 1 | 1;
        return true;
    }

private:
    uintptr_t iBits = 0;
};
static_assert(alignof(DUVTBFSolverClimb) >= 2, "a climb's lowest address bit tags the slot");

// A record's goal list and the compact waiting branches and first answers: solver_goal_list.h.

// A row of held objects that a record keeps (the rules applied to it, the records made for its
// goals' sub-queries): a lone entry in the row itself, more in a block from the small-block lists
// that doubles as it fills; 16 bytes in the record where a vector took 24 (a deep recursion keeps
// a record per level, each with a row or two of one or two entries: a level's one child takes no
// block).
template <class T>
class DUVTRecordRow {
public:
    using Ref = BUXTRef<T>;
    DUVTRecordRow() {}
    DUVTRecordRow(const DUVTRecordRow&) = delete;
    DUVTRecordRow& operator=(const DUVTRecordRow&) = delete;
    ~DUVTRecordRow() { clear(); }

    const Ref* begin() const { return iRoom == 1 ? &iOne : iItems; }
    const Ref* end() const { return begin() + iCount; }
    size_t size() const { return iCount; }
    bool empty() const { return iCount == 0; }
    // Appends the reference (taken over); throws std::bad_alloc when memory runs out (nothing is
    // appended then, and the caller's reference stays the caller's).
    void push_back(Ref&& item) {
        if (iRoom == 0) {
            new (&iOne) Ref(std::move(item));
            iRoom = iCount = 1;
            return;
        }
        if (iCount == iRoom) grow(iRoom * 2);
        new (&iItems[iCount]) Ref(std::move(item));
        ++iCount;
    }
    // Room for `room` entries; throws as push_back does.
    void reserve(uint32_t room) {
        if (room > iRoom && room > 1) grow(room);
    }
    // Lets go of every entry and of the block.
    void clear() {
        if (iRoom == 1) {
            iCount = iRoom = 0;
            Ref one(std::move(iOne));
            iOne.~Ref();
            iItems = nullptr;
            return;
        }
        Ref* items = iItems;
        uint32_t count = iCount, room = iRoom;
        iItems = nullptr;
        iCount = iRoom = 0;
        for (uint32_t i = 0; i < count; ++i) items[i].~Ref();
        if (items) BUXFSmallBlockFree(items, size_t(room) * sizeof(Ref));
    }

private:
    // A block with room for `room` entries (two or more), the entries moved over.
    void grow(uint32_t room) {
        auto* items = static_cast<Ref*>(BUXFSmallBlockAlloc(size_t(room) * sizeof(Ref)));
        if (!items) throw std::bad_alloc();
        Ref* held = iRoom == 1 ? &iOne : iItems;
        for (uint32_t i = 0; i < iCount; ++i) {
            new (&items[i]) Ref(std::move(held[i]));
            held[i].~Ref();
        }
        if (iRoom > 1) BUXFSmallBlockFree(iItems, size_t(iRoom) * sizeof(Ref));
        iItems = items;
        iRoom = room;
    }

    union {
        Ref* iItems = nullptr;  // room for two or more: the block
        Ref iOne;               // room for one: the entry
    };
    uint32_t iCount = 0;
    uint32_t iRoom = 0;
};

// A record: what the solver keeps for one question, one incoming query or one forward-chaining
// start. It holds the goals that solve it, the conclusions it has sent (each fact once per value),
// and who hears them: its own asker (the question, a query's context) and the followers that
// joined it later, asking the same thing within the same question (a shared solving).
class DUVCBFSolverQuery : public BUXBObject {
    BUX_CLASS(DUVCBFSolverQuery, BUXBObject)
public:
    // Each initializer also makes the GUID, the goal list and the cache and stamps the record now
    // (a record of a query counts from the query's stamp instead); nothing when one of them
    // cannot be made.
    DUVCBFSolverQuery* initWithPredicate(DUVCPredicate* predicate);
    DUVCBFSolverQuery* initWithContext(DUVCContext* context);
    // Retains the query, its predicate and its context.
    DUVCBFSolverQuery* initWithQuery(DUVCQuery* query);
    // A forward start made again from its compact form: the GUID and stamp it had.
    DUVCBFSolverQuery* initWithPredicate_guid_andStamp(DUVCPredicate* predicate, BUXCGuid* guid, double stamp);

    // --- what it answers ---
    // The incoming query it answers (nothing for a question or a forward start).
    DUVCQuery* incomingQuery() const { return iAnswers == kQuery ? static_cast<DUVCQuery*>(iWhat.get()) : nullptr; }
    // The asker's context its answers go to (nothing for a forward start, which publishes).
    DUVCContext* context() const {
        return iAnswers == kQuery     ? static_cast<DUVCQuery*>(iWhat.get())->context()
               : iAnswers == kContext ? static_cast<DUVCContext*>(iWhat.get())
                                      : nullptr;
    }
    // What it solves (nothing for a question).
    DUVCPredicate* predicate() const {
        return iAnswers == kQuery       ? static_cast<DUVCQuery*>(iWhat.get())->predicate()
               : iAnswers == kPredicate ? static_cast<DUVCPredicate*>(iWhat.get())
                                        : nullptr;
    }
    // Its own GUID: the context of its goals' sub-queries names it.
    BUXCGuid* guid() const { return iGuid.get(); }
    // The GUID of the record its question started from: its own, or its asker's root when the
    // asker is a record of the same solver or told it. Set once, as the record is made (nothing:
    // the record starts its own question).
    BUXCGuid* root() const { return iRoot.get(); }
    void setRoot(BUXCGuid* root) { iRoot = root ? BUXTRef<BUXCGuid>::retain(root) : iGuid; }

    // --- its time ---
    // The time to live, counted from the stamp.
    float ttl() const { return iTTL; }
    void setTTL(float ttl) { iTTL = ttl; }
    // The stamp the remaining time counts from: the incoming query's, else the record's own.
    double stamp() const;
    // What is left of the record's time to live (never below 0).
    float remainingTime() const;

    // --- its goals, by position ---
    // Positions never move: a completed goal leaves an empty position.
    uint64_t goalCount() const { return iGoals.count(); }
    DUVCBFSolverGoal* goalAtIndex(uint64_t index) const { return iGoals.at(index); }
    // Appends the goal and sets its index to its position; false when memory runs out.
    bool appendGoal(DUVCBFSolverGoal* goal);
    // Takes a position that stays empty (a goal that concluded at once); false when memory runs out.
    bool appendEmptyGoal() { return iGoals.appendEmpty(); }
    // Empties the goal's position.
    void emptyGoalAtIndex(uint64_t index);
    // The waiting branch at a position (whether there is one); putting a goal or a waiting branch
    // in place of what is there (goal_solving_branches.cpp keeps waiting branches so); the next
    // position in use at or after `index` (the count when none is).
    bool waitingAtIndex(uint64_t index, DUVTBFSolverGoalList::Waiting* out,
                        const DUVTWaitingFirst** first = nullptr) const {
        return iGoals.waitingAt(index, out, first);
    }
    bool emptyAtIndex(uint64_t index) const { return iGoals.emptyAt(index); }
    void placeGoalAtIndex(uint64_t index, DUVCBFSolverGoal* goal) { iGoals.place(index, goal); }
    void placeBranchAtIndex(uint64_t index, DUVTWaitingBranch* branch) { iGoals.place(index, branch); }
    const DUVTWaitingFirst* firstAtIndex(uint64_t index) const { return iGoals.firstAt(index); }
    DUVTWaitingBranch* branchAtIndex(uint64_t index) const { return iGoals.branchAt(index); }
    void placeFirstAtIndex(uint64_t index, DUVTWaitingFirst* first) { iGoals.place(index, first); }
    bool placeAnswerAtIndex(uint64_t index, DUVCBFSolverGoal* parent, DUVCStatement* answer, uint64_t joins,
                            const DUVTBFSolverGoalList::Bound& bound, bool adopt = false) {
        return iGoals.placeAnswer(index, parent, answer, joins, bound, adopt);
    }
    bool placeAnswerAtPageEnd(uint64_t index, DUVCBFSolverGoal* parent, DUVCStatement* answer, uint64_t joins,
                              const DUVTBFSolverGoalList::Bound& bound) {
        return iGoals.placeAnswerAtPageEnd(index, parent, answer, joins, bound);
    }
    bool placeAfterAtIndex(uint64_t index, uint64_t from, DUVCStatement* answer, uint64_t joins,
                           const DUVTBFSolverGoalList::Bound& bound) {
        return iGoals.placeAfter(index, from, answer, joins, bound);
    }
    void cutWaitingAtIndex(uint64_t index) { iGoals.cutWaitingAt(index); }
    uint64_t nextGoalInUse(uint64_t index) const { return iGoals.nextInUse(index); }
    // The record's layout the same as `wanted` (added when it has none); nothing when memory
    // runs out.
    const DUVTBranchLayout* layoutLike(const DUVTBranchLayout& wanted);

    // --- the conclusions it has sent ---
    // Each fact once per value (the history reads them; it lets go of nothing of theirs, so the
    // set may go first).
    DUVTConclusionSet& conclusions() { return iSent; }
    const DUVTConclusionSet& conclusions() const { return iSent; }
    // The same in the order they were sent, for askers that join later; most of them by their
    // entries in the set.
    DUVTSentHistory& history() { return iHistory; }
    const DUVTSentHistory& history() const { return iHistory; }
    // Replies that carried, in order and from its first on, the entries of one record's set of
    // conclusions sent (DUVCReply::heldBy: a record of another solver answering this one) form a
    // run. Whether a reply of `count` statements held by the record `by` from its entry `from` on
    // follows on from that run: a record's first such reply (from its first entry) starts it;
    // once one does not follow on, none does any more. A reply that names no entries (`by`
    // nothing) leaves the run as it is and is not in it.
    // Without memory for the run the reply is not in it, and the run is broken.
    bool followsRun(BUXCGuid* by, uint32_t from, uint32_t count) {
        if (!by || iRunBroken) return false;
        // The GUID held tells the record: no other GUID object has its address while it is held.
        Rare* rare = iRare.get();
        if ((!rare || !rare->mRunBy) && from == 0 && (rare = makeRare())) {
            rare->mRunBy = BUXTRef<BUXCGuid>::retain(by);
            rare->mRunNext = count;
            return true;
        }
        if (rare && rare->mRunBy.get() == by && from == rare->mRunNext) {
            rare->mRunNext += count;
            return true;
        }
        iRunBroken = true;
        return false;
    }
    // While every conclusion the set holds was passed on as one of the run's stood, they are
    // distinct, and the next one may be held without a check.
    bool holdsOnlyTheRun() const { return iSent.count() == iRunHeld; }
    // The conclusion just held without a check was one of the run's.
    void noteHeldFromRun() { iRunHeld = iSent.count(); }
    // Whether the record's next reply to its own asker is its first to the question's own record
    // (asked from another elemental by the root itself); told once per record.
    bool firstReplyToQuestion() {
        if (iRepliedOnce) return false;
        iRepliedOnce = true;
        DUVCContext* context = this->context();
        return !iAsker && iRoot && context && iRoot.get() != iGuid.get() && iRoot->compareTo(context->guid()) == 0;
    }
    // 1 + the position of the record's batch among its solver's gathered conclusions, 0 when it
    // has none (DUVTBFSolverBatches keeps it).
    uint32_t batchSlot() const { return iBatch; }
    void setBatchSlot(uint32_t slot) { iBatch = slot; }

    // --- its askers ---
    // Further askers of the same predicate, answered with everything the record concludes
    // (`mAsker`: the asker's record when it is one of this solver's, as asker(); `mSelf`: the
    // record asks itself, a left recursion, and is its own asker, which it does not hold).
    // Its context is its query's (a record much followed, a node of many children in a
    // hierarchy, keeps 24 bytes a follower).
    struct Follower {
        BUXTRef<DUVCQuery> mQuery;
        BUXTRef<DUVCBFSolverQuery> mAsker;
        bool mSelf = false;
        DUVCContext* context() const { return mQuery->context(); }
    };
    const std::vector<Follower>& followers() const { return iRare ? iRare->mFollowers : kNoFollowers; }
    bool hasFollowers() const { return iFollowed; }
    // The position of the follower with that context, or the count when none has it.
    size_t followerOf(DUVCContext* context) const {
        const std::vector<Follower>& all = followers();
        size_t count = all.size();
        for (size_t f = 0; f < count; ++f) {
            DUVCContext* held = all[f].context();
            if (held == context || held->compareTo(context) == 0) return f;
        }
        return count;
    }
    // Whether a follower has that context. Looked for from the newest: a follower's query is
    // offered the rules right after it joined, and a record much asked (a node of many children
    // in a hierarchy) has thousands.
    bool isFollower(DUVCContext* context) const {
        const std::vector<Follower>& all = followers();
        for (size_t f = all.size(); f-- > 0;) {
            DUVCContext* held = all[f].context();
            if (held == context || held->compareTo(context) == 0) return true;
        }
        return false;
    }
    // Adds a follower (throws std::bad_alloc when memory runs out).
    void addFollower(Follower&& follower) {
        Rare* rare = iRare ? iRare.get() : makeRare();
        if (!rare) throw std::bad_alloc();
        rare->mFollowers.push_back(std::move(follower));
        iFollowed = true;
    }
    void removeFollower(size_t at) {
        iRare->mFollowers.erase(iRare->mFollowers.begin() + static_cast<ptrdiff_t>(at));
        iFollowed = !iRare->mFollowers.empty();
    }
    void removeLastFollower() {
        iRare->mFollowers.pop_back();
        iFollowed = !iRare->mFollowers.empty();
    }
    // Every follower leaves (handed to the caller).
    std::vector<Follower> takeFollowers() {
        iFollowed = false;
        return iRare ? std::exchange(iRare->mFollowers, {}) : std::vector<Follower>();
    }
    void clearFollowers() {
        iFollowed = false;
        if (iRare) iRare->mFollowers.clear();
    }
    // The record of the same solver that asked the query (a goal's sub-query handled in place),
    // so that answers kept in place reach it without a reply and a look-up of its GUID.
    DUVCBFSolverQuery* asker() const { return iAsker.get(); }
    // Links the record to that asker, which lists it among the records made for its goals'
    // sub-queries; false when memory runs out (the asker lists it not).
    bool linkToAsker(DUVCBFSolverQuery* asker) {
        iAsker.reset(asker);
        try {
            asker->iChildren.push_back(BUXTRef<DUVCBFSolverQuery>::retain(this));
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    // The records made for its goals' sub-queries (a record joined later takes into its history
    // what climbed past it from them).
    const auto& children() const { return iChildren; }
    // The first asker withdrew its query; the followers are still served.
    bool askerGone() const { return iAskerGone; }
    void noteAskerGone() { iAskerGone = true; }
    // The rules applied to the query, for followers that must be solved on their own after all.
    const auto& rules() const { return iRules; }
    // Notes a rule applied (throws std::bad_alloc when memory runs out).
    void noteRule(DUVCPrototype* rule) {
        // A recursion mostly applies two rules (the step down and the end): room for both.
        if (iRules.empty()) iRules.reserve(2);
        iRules.push_back(BUXTRef<DUVCPrototype>::retain(rule));
    }

    // --- its state among the solver's tables ---
    // Filed in its solver's records by GUID: a reply may reach it (DUVTBFSolverQueryTable).
    bool isFiled() const { return iFiled; }
    // Filed in its solver's table of shared solvings: a follower may join it
    // (DUVTBFSolverShareTable).
    bool isShared() const { return iShared; }
    // Its root is filed with the substrate (its queries left the solver).
    bool rootFiled() const { return iRootFiled; }
    void setRootFiled(bool filed) { iRootFiled = filed; }
    // Made again from a compact forward start whose expiry is filed (by its GUID's bytes).
    bool waitDue() const { return iWaitDue; }
    void setWaitDue(bool due) { iWaitDue = due; }
    // The record is done with (expired, dropped with its question): it takes nothing more.
    bool discarded() const { return iDiscard; }
    void discard() { iDiscard = true; }
    // A cut withdrew some of its goals.
    bool cutApplied() const { return iCutted; }
    void noteCut() { iCutted = true; }
    // A rule with a cut was applied: its answers depend on their order, and it is never shared.
    bool unshareable() const { return iUnshareable; }
    void markUnshareable() { iUnshareable = true; }

    // --- climbing conclusions (goal_solving_climb.cpp) ---
    // The record's climb, made when it first concludes for an asker (nothing until then, and
    // nothing where its conclusions go level by level).
    DUVTBFSolverClimb* climb() const { return iClimb.get(); }
    // Puts the climb (taken over; nothing to have none) in place of the one it had.
    void setClimb(DUVTBFSolverClimb* climb) { iClimb.reset(climb); }
    // Notes that its conclusions go level by level for the epoch, without a block where it can
    // (false: it could not, and nothing changed).
    bool noteLevelByLevel(uint64_t epoch) { return iClimb.keepLevelByLevel(epoch); }
    // Whether that was noted for the epoch.
    bool levelByLevelAt(uint64_t epoch) const { return iClimb.levelByLevelAt(epoch); }
    // How much of its history its asker has taken in (mergeClimbed); false when memory runs out
    // (nothing changes then).
    size_t mergedUpTo() const { return iRare ? iRare->mMerged : 0; }
    // The sub-queries the record asked once for all its goals asking the same (nothing when none
    // were); made on first use (nothing when memory runs out).
    DUVTAskedOnce* askedOnce() const { return iRare ? iRare->mAskedOnce.get() : nullptr; }
    // Counts a sub-query of another label the record might share; true from the kAskedOnceFrom-th
    // on, where the table is made: a record that asks few (a level of a recursion asks one or two)
    // keeps none, at the cost of asking such a one again where it repeats.
    static constexpr uint8_t kAskedOnceFrom = 4;
    bool mayAskOnce() {
        if (iOtherAsked < kAskedOnceFrom) ++iOtherAsked;
        return iOtherAsked >= kAskedOnceFrom;
    }
    DUVTAskedOnce* makeAskedOnce() {
        Rare* rare = makeRare();
        if (rare && !rare->mAskedOnce) rare->mAskedOnce.reset(new (std::nothrow) DUVTAskedOnce);
        return rare ? rare->mAskedOnce.get() : nullptr;
    }
    bool setMergedUpTo(size_t end) {
        Rare* rare = iRare ? iRare.get() : end != 0 ? makeRare() : nullptr;
        if (rare) rare->mMerged = end;
        return rare || end == 0;
    }

    // Where the root and the flags lie, for a walk over many records that fetches them ahead.
    const void* rootSlot() const { return &iRoot; }
    const void* flagsSlot() const { return &iAnswers; }  // the flag bits follow it
    // The record's table by GUID was taken whole with its question (DUVTBFSolverTakenTables): it
    // is filed no more, and unfile() follows when the taken table lets go of it.
    void noteTakenOut() { iFiled = false; }
    // The record left its solver's records by GUID: nothing reaches it in place any more, and it
    // lets go of the records it answers (a record may follow itself).
    void unfile() {
        iFiled = false;
        iAsker = nullptr;
        iChildren.clear();
        if (iRare)
            for (auto& follower : iRare->mFollowers) follower.mAsker = nullptr;
    }

private:
    // The tables keep the flags that say the record is filed in them.
    friend class DUVTBFSolverQueryTable;
    friend class DUVTBFSolverShareTable;

    // The GUID, and the stamp now unless `stamped` is false (the record counts from its query's).
    bool makeParts(bool stamped = true);
    // Keeps what the record answers (retained; nothing keeps nothing).
    void keep(uint8_t kind, BUXBObject* what) {
        iWhat.reset(what);
        iAnswers = what ? kind : kNothing;
    }

    // What few records need, made on first use: a deep recursion keeps a record per level, and
    // none of them has followers, a run of replies from another solver or a history merged.
    struct Rare : BUXTSmallBlockNew {
        std::vector<Follower> mFollowers;
        // The run of replies (followsRun): the record that holds it and the entry its next reply
        // must begin with.
        BUXTRef<BUXCGuid> mRunBy;
        uint32_t mRunNext = 0;
        size_t mMerged = 0;  // mergedUpTo
        // The layouts of the record's compact branches (a record with many branches: a join's).
        std::unique_ptr<DUVTBranchLayout> mLayouts;
        // Its sub-queries asked once for all its goals asking the same.
        std::unique_ptr<DUVTAskedOnce> mAskedOnce;
    };
    // The rare part, made where the record has none; nothing when memory runs out.
    Rare* makeRare() {
        if (!iRare) iRare.reset(new (std::nothrow) Rare);
        return iRare.get();
    }
    static inline const std::vector<Follower> kNoFollowers{};

    // Laid out to fit 288 bytes on 64-bit processors (a deep recursion keeps a record per level):
    // the time to live in the root object's tail padding, the flags in bits.
    float iTTL = 0.0f;
    // What the record answers, one object: an incoming query (which names its predicate and
    // context, and whose stamp the record counts from), else a question's context or a forward
    // start's predicate (or nothing). Messages never change, so what the query names is read
    // from it.
    static constexpr uint8_t kNothing = 0, kQuery = 1, kContext = 2, kPredicate = 3;
    BUXTRef<BUXBObject> iWhat;
    BUXTRef<BUXCGuid> iGuid;
    // Declared before the goals, whose compact branches use its layouts.
    std::unique_ptr<Rare> iRare;
    DUVTBFSolverGoalList iGoals;
    double iTimeStamp = 0.0;  // read only where there is no incoming query
    BUXTRef<BUXCGuid> iRoot;
    DUVTSentHistory iHistory{&iSent};
    DUVTConclusionSet iSent;
    DUVTRecordRow<DUVCPrototype> iRules;
    BUXTRef<DUVCBFSolverQuery> iAsker;
    uint8_t iAnswers = kNothing;  // what iWhat is
    bool iDiscard : 1 = false;
    bool iCutted : 1 = false;
    bool iFiled : 1 = false;
    bool iShared : 1 = false;
    bool iUnshareable : 1 = false;
    bool iAskerGone : 1 = false;
    bool iRootFiled : 1 = false;
    bool iRepliedOnce : 1 = false;
    bool iWaitDue : 1 = false;
    bool iRunBroken : 1 = false;  // the run of replies (followsRun) is broken: a reply did not follow on
    bool iFollowed : 1 = false;   // it has followers (in its rare part)
    uint8_t iOtherAsked : 3 = 0;  // mayAskOnce's count
    // The set's count after the last conclusion held from the run without a check (read for
    // every answer of a run: kept here, in room the flags leave).
    uint32_t iRunHeld = 0;
    uint32_t iBatch = 0;
    DUVTBFSolverClimbSlot iClimb;
    DUVTRecordRow<DUVCBFSolverQuery> iChildren;
};

// The records of a solver by their GUIDs; it marks the records it holds as filed. A forward
// closure keeps a record per step until it expires, hundreds of thousands of them coming and
// going one at a time, and a deep recursion one per level: filing a record allocates nothing but
// the index's growth, and a record takes a slot of 12 bytes (the GUID's hash and the record; the
// GUID is read from the record) in a flat index at most seven eighths full (flat_index.h).
// Records are visited in no particular order.
class DUVTBFSolverQueryTable {
public:
    DUVTBFSolverQueryTable() = default;
    DUVTBFSolverQueryTable(const DUVTBFSolverQueryTable&) = delete;
    DUVTBFSolverQueryTable& operator=(const DUVTBFSolverQueryTable&) = delete;
    ~DUVTBFSolverQueryTable() { clear(); }

    uint64_t count() const { return iIndex.count(); }
    DUVCBFSolverQuery* fetch(BUXCGuid* guid) const { return guid ? fetchBytes(guid->bytes()) : nullptr; }
    // The record of the GUID of those 16 bytes.
    DUVCBFSolverQuery* fetchBytes(const uint8_t* guid) const;
    // Files the record under its own GUID, in place of a record filed under an equal one; false
    // when memory runs out.
    bool store(DUVCBFSolverQuery* record);
    void remove(BUXCGuid* guid);
    // Every record (held meanwhile), in no particular order; `function` must not change the table.
    template <class F>
    void forEach(F function) const {
        iIndex.forEach([&](DUVCBFSolverQuery* record) { function(record); });
    }
    // Removes the records `match` accepts (each is asked once); `match` must not change the table.
    template <class F>
    void removeIf(F match) {
        iIndex.removeIf([&](DUVCBFSolverQuery* record) { return match(record); }, letGo);
    }
    // Every record, as forEach, with `prefetch` called a few records ahead.
    template <class F, class P>
    void forEach(F function, P prefetch) const {
        iIndex.forEachIn(0, iIndex.capacity(), function, prefetch);
    }
    // Empties the table at once into `into` (empty), each record still held: its holder marks
    // each one (DUVCBFSolverQuery::noteTakenOut), and unfiles and lets go of it later.
    void takeAll(DUVTFlatIndex<DUVCBFSolverQuery*>& into) { iIndex.swap(into); }
    void clear();
    // Empties the table, handing each record to `function` just before letting go of it: one walk
    // over records that are mostly out of the cache (a solver detached with a forward closure's
    // records), each freed while it is at hand.
    template <class F>
    void drain(F function) {
        iIndex.drain(
            [&](DUVCBFSolverQuery* record) {
                function(record);
                letGo(record);
            },
            [](DUVCBFSolverQuery* next) { __builtin_prefetch(next); });
    }

private:
    static uint32_t hashOf(const uint8_t* guid);
    static void letGo(DUVCBFSolverQuery* record);

    DUVTFlatIndex<DUVCBFSolverQuery*> iIndex;  // each record retained
};

// The bytes of a fresh record GUID: the thread's base counted up by one. A forward start made
// compact at once takes its GUID here, as its record would have.
void DUVFBFSolverNextRecordGuid(uint8_t bytes[16]);

// A compact start: a forward start that waits for the answers of its one sub-query, kept in a
// small entry instead of its record. Every start of a forward closure waits until it expires,
// hundreds of thousands of them, and the full record (record, GUID object, goal, answer slots,
// binding table) would be most of the memory such a run takes.
//
// Only a start that nothing else holds is kept so: no asker, follower, conclusion held, cut,
// offloaded call or other goal; its one goal walks forward from the statement that started it
// and waits on the premise after it. The entry keeps what the record is made again from when
// something reaches it (a reply, a provider joining, its expiry, the solver detached): the GUID's
// bytes, the stamp and time to live, the rule (by its place among the solver's forward rules),
// the statement that started it, the goal's positions, and the binding table's pinning and
// bindings (these follow the entry in the same block).
struct DUVTForwardWait {
    uint8_t mGuid[16];
    double mStamp;
    uint64_t mPinning;
    uint64_t mJoins;              // the label's count of provider joins when the query was routed
    DUVCStatement* mStatement;    // retained
    float mTTL;
    uint32_t mPositions;          // goal positions: the waiting goal at 0, the others empty
    uint16_t mRule;               // its place among the solver's forward rules
    uint16_t mOrigin;             // the premise the statement answers; the goal waits on the next
    uint8_t mBindings;
    bool mDue;                    // its expiry is filed by its GUID's bytes
    // The bindings in insertion order: key, term, key, term ... (retained).
    BUXBObject** pairs() { return reinterpret_cast<BUXBObject**>(this + 1); }

    // Makes an entry with room for `bindings` bindings (zeroed); nothing when memory runs out.
    static DUVTForwardWait* make(uint32_t bindings);
    // Releases what the entry holds and frees it.
    static void destroy(DUVTForwardWait* wait);
};

// The times records or compact starts expire at, earliest first, each named by its GUID's bytes.
// A solver's records draw their GUIDs from one base that counts up (solver_records.cpp), and most
// come due in the order they were made (one time to live, or one question's deadline): those
// filed no earlier than the last one filed so wait in a queue of runs, which grows by small blocks
// and is never copied, and a run of GUIDs that count up one by one takes one entry (a deep
// recursion's records, a forward closure's starts); the others wait in a heap, earliest first.
// An entry names its record by its GUID's bytes and holds nothing: a record that went earlier is
// found missing when its entry comes due.
class DUVTDueQueue {
public:
    // Files the time; false when memory runs out.
    bool file(const uint8_t* guid, double due);
    // Takes out the GUID bytes of the earliest entry due at `now` less the grace: false when none.
    bool take(double now, float grace, uint8_t* guid);
    bool empty() const { return iDueInOrder.empty() && iDue.empty(); }
    // The entries kept (a run counts once).
    uint64_t entries() const { return iDueInOrder.size() + iDue.size(); }
    void clear() {
        std::deque<Run>().swap(iDueInOrder);
        std::vector<Due>().swap(iDue);
    }

private:
    // An entry filed out of order, by its GUID's base and count.
    struct Due {
        double mDue;
        uint64_t mBase;
        uint64_t mCount;
    };
    // A run of entries whose GUIDs count up one by one from `mCount` (of base `mBase`) and that
    // come due together at `mDue`, the latest of theirs (no more than the slack after the first's,
    // `mFirst`): the starts of one squib, a forward closure's and a deep recursion's records, which
    // all share one deadline (less the clock's drift from level to level), take one entry between
    // them instead of one each.
    struct Run {
        double mDue;
        double mFirst;
        uint64_t mBase;
        uint64_t mCount;
        uint64_t mLength;
    };
    std::deque<Run> iDueInOrder;
    std::vector<Due> iDue;
};

// The compact starts by their GUIDs, and the times they expire at (a due queue). A solver's
// records draw their GUIDs from one base that counts up in its last eight bytes
// (solver_records.cpp), so a start is found by its count: the table is a run of slots from the
// oldest start kept to the newest, grown at its ends a block at a time, with no hashing or
// probing (a closure files hundreds of thousands). A GUID of another base is not kept here: its
// start stays a full record.
//
// An expiry entry names its start by its GUID's bytes: a start that went earlier, or was made a
// record again, is looked for where it is when the entry comes due.
class DUVTForwardWaitTable {
public:
    DUVTForwardWaitTable() = default;
    DUVTForwardWaitTable(const DUVTForwardWaitTable&) = delete;
    DUVTForwardWaitTable& operator=(const DUVTForwardWaitTable&) = delete;
    ~DUVTForwardWaitTable() { clear(); }

    uint64_t count() const { return iCount; }
    DUVTForwardWait* fetch(const uint8_t* guid) const;
    // Files the entry; false when its GUID is of another base than those filed, or memory runs
    // out (nothing is filed then).
    bool store(DUVTForwardWait* wait);
    // Takes the entry out of the table and hands it to the caller; nothing when none is filed.
    DUVTForwardWait* take(const uint8_t* guid);
    // Every entry, oldest first; `function` must not change the table.
    template <class F>
    void forEach(F function) const {
        for (DUVTForwardWait* wait : iSlots)
            if (wait) function(wait);
    }
    // Empties the table, handing each entry to `function` before it is destroyed.
    template <class F>
    void drain(F function) {
        std::deque<DUVTForwardWait*> slots;
        slots.swap(iSlots);
        iCount = 0;
        for (DUVTForwardWait* wait : slots) {
            if (!wait) continue;
            function(wait);
            DUVTForwardWait::destroy(wait);
        }
        clearDue();
    }
    void clear() {
        drain([](DUVTForwardWait*) {});
    }

    // Files the time a start expires at (its stamp plus time to live); false when memory runs out.
    bool fileDue(const uint8_t* guid, double due) { return iDue.file(guid, due); }
    // Takes out the GUID bytes of the earliest start due at `now` less the grace: false when none.
    bool takeDue(double now, float grace, uint8_t* guid) { return iDue.take(now, grace, guid); }
    void clearDue() { iDue.clear(); }

private:
    // Tests read the times due through it (tests/solver).
    friend struct DUVTForwardWaitTableProbe;

    // The slot of the GUID's count, or -1 when it is of another base or outside the run.
    int64_t slotOf(const uint8_t* guid) const;

    std::deque<DUVTForwardWait*> iSlots;  // by count, from iFirst; empty slots hold nothing
    uint64_t iBase = 0;                   // the first eight bytes of the GUIDs filed
    uint64_t iFirst = 0;                  // the count of the first slot
    uint64_t iCount = 0;
    DUVTDueQueue iDue;
};

// One application of a rule to a record's question, and each branch of it: the rule, the bindings
// made so far, the answer taken for each premise, and where the goal stands in its walk of the
// premises. A goal walks forward from its first premise; a forward-chaining goal starts at the
// premise its statement answers (its origin), walks backward to the first premise, then forward
// past the origin.
class DUVCBFSolverGoal : public BUXBObject {
    BUX_CLASS(DUVCBFSolverGoal, BUXBObject)
public:
    // Releases the goal's rule and clears it.
    void revoke();
    // A new goal sharing the rule, predicate and trigger statement, with its own copies of the
    // answer slots and bindings; offset, origin, direction and hush carried over; break, cut,
    // pending query and index cleared. Pooled.
    DUVCBFSolverGoal* copy() override;
    DUVCBFSolverGoal* deepCopy() override;
    DUVCBFSolverGoal* initWithCopy_deep(BUXBObject* source, bool deep) override;
    // A forward-chaining goal: the statement answers premise `offset`; the goal walks forward
    // when the offset is 0, backward otherwise. Nothing for an offset beyond the premises.
    // `bindings`: room for the rule's variables (the table grows beyond it).
    DUVCBFSolverGoal* initWithStatement_offset_andPrototype(DUVCStatement* statement, uint64_t offset,
                                                           DUVCPrototype* rule, uint32_t bindings = 4);
    // A goal for an incoming query (the context is not kept).
    DUVCBFSolverGoal* initWithPredicate_context_andPrototype(DUVCPredicate* predicate, DUVCContext* context,
                                                            DUVCPrototype* rule);
    // A goal for a question (the context is not kept).
    DUVCBFSolverGoal* initWithContext_andPrototype(DUVCContext* context, DUVCPrototype* rule);
    ~DUVCBFSolverGoal() override;

    // --- the rule and the bindings ---
    DUVCPrototype* rule() const { return iPrototype.get(); }
    // The incoming query's predicate the goal was made for (nothing for a question's goal or a
    // forward-chaining goal).
    DUVCPredicate* predicate() const { return iPredicate.get(); }
    // The variables bound so far.
    DUVCVariables* bindings() const { return iVariables.get(); }
    uint64_t premiseCount() const { return iPrototype ? iPrototype->predicates()->count() : 0; }
    DUVCPredicate* premiseAt(uint64_t index) const { return iPrototype->predicates()->fetchAtIndex(index); }

    // --- the answer slots, one per premise ---
    uint64_t slotCount() const { return iSlotCount; }
    // The statement that answered the premise (retained), or nothing.
    DUVCStatement* answerAt(uint64_t index) const { return index < iSlotCount ? slots()[index] : nullptr; }
    // Keeps the statement (or nothing) in a slot, letting go of the one there; nothing happens
    // past the last slot.
    void storeAnswerAt(DUVCStatement* statement, uint64_t index);
    // For a goal standing in for one of its branches: puts the statement in the slot without
    // retaining it and hands back what was there without letting it go; the caller puts that back
    // the same way before anything else can see the slot, and keeps the statement alive until
    // then. Saves the counts of a fact shared with the worker that answered it. Nothing past the
    // last slot.
    DUVCStatement* lendAnswerAt(DUVCStatement* statement, uint64_t index) {
        if (index >= iSlotCount) return nullptr;
        DUVCStatement*& slot = iSlotCount <= 1 ? iOneAnswer : iAnswers[index];
        DUVCStatement* was = slot;
        slot = statement;
        return was;
    }
    // The statement that started a forward-chaining goal (it answers the premise at the origin,
    // and that slot is never written again); nothing otherwise.
    DUVCStatement* statement() const { return iFromStatement ? answerAt(iOrigin) : nullptr; }
    bool startedFromStatement() const { return iFromStatement; }

    // --- where the goal stands in its walk ---
    // The premise the goal is at (the one it asks or waits on).
    uint64_t offset() const { return iOffset; }
    DUVCPredicate* premiseAtOffset() const { return premiseAt(iOffset); }
    // The premise a forward-chaining goal's statement answers (0 for any other goal).
    uint32_t origin() const { return iOrigin; }
    bool walksForward() const { return iForward; }
    // Whether the goal waits on its rule's last premise, walking forward.
    bool atLastPremise() const { return iForward && iOffset + 1 == premiseCount(); }
    // Moves to the premise after this one in the walk: one forward, or one backward until the
    // first premise, then forward past the origin. The offset reaches the premise count when the
    // walk is done.
    void moveToNextPremise() {
        if (iForward) {
            ++iOffset;
        } else if (iOffset == 0) {
            iForward = true;
            iOffset = uint64_t(iOrigin) + 1;
        } else {
            --iOffset;
        }
    }
    // Sets the premise the goal is at. A goal standing in for one of its branches moves on and
    // back (the caller puts it back before anything else sees the goal); a goal made again from a
    // compact branch or start resumes, walking forward, where that one waited.
    void setOffset(uint64_t offset) { iOffset = offset; }
    void resumeForwardAt(uint64_t offset) {
        iForward = true;
        iOffset = offset;
    }

    // --- its position in its record's goal list ---
    uint64_t index() const { return iIndex; }
    void setIndex(uint64_t index) { iIndex = static_cast<uint32_t>(index); }

    // --- its pending sub-query ---
    // A goal waits on at most one sub-query (or offloaded call), of the premise at its offset. The
    // query is kept only where the solver may answer it in place (its own label) or it runs on
    // the offloader; every other one is made again from the premise, the bindings and the
    // record's GUID when it must be withdrawn or sent again (a join keeps a waiting branch for
    // every answer of its first premise, and a forward closure a waiting goal per step).
    bool pending() const { return iQueried || iAsked != kNotAsked; }
    // The pending query when it is kept; nothing otherwise.
    DUVCQuery* keptQuery() const { return iQueried.get(); }
    // Whether a sub-query is pending that is not kept.
    bool asksUnkept() const { return iAsked != kNotAsked; }
    // The goal asked a sub-query it does not keep. `joins`: the label's count of provider joins
    // when it was routed (0 until it is).
    void noteAskedUnkept(uint64_t joins = 0) {
        iQueried = nullptr;
        iAsked = kAsked;
        iQueriedJoins = joins;
    }
    // The sub-query it does not keep was answered in full by a call (a fact holder asked by the
    // solver itself, whose final matches were taken at once): no reply to it is due.
    void noteAnsweredHere() {
        if (iAsked == kAsked) iAsked = kAnsweredHere;
    }
    bool answeredHere() const { return iAsked == kAnsweredHere; }
    // The goal asked a sub-query it keeps (its routing's count of joins told later).
    void noteAskedKept(DUVCQuery* query) {
        iQueried.reset(query);
        iQueriedJoins = 0;
    }
    // The goal's built-in premise runs on the offloader as this query.
    void noteOffloaded(DUVCQuery* query) { iQueried.reset(query); }
    // The label's count of provider joins when the pending query was routed: a provider whose
    // join stamp is at most this got it.
    uint64_t queriedJoins() const { return iQueriedJoins; }
    void setQueriedJoins(uint64_t joins) { iQueriedJoins = joins; }

    // --- what stops or silences it ---
    // A built-in premise told the goal to complete at once, without its later premises.
    bool breaks() const { return iBreak; }
    void setBreaks(bool breaks) { iBreak = breaks; }
    // A hushed goal publishes nothing (a built-in premise asked for it).
    bool hushed() const { return iHush; }
    void hush() { iHush = true; }
    // A cut withdrew the goal: it takes no more answers.
    bool isCut() const { return iCutted; }
    void markCut() { iCutted = true; }

private:
    bool makeParts(DUVCPrototype* rule, uint32_t bindings = 4);
    bool makeSlots(uint64_t count);
    DUVCStatement* const* slots() const { return iSlotCount <= 1 ? &iOneAnswer : iAnswers; }

    // Laid out to fit 96 bytes on 64-bit processors: a forward closure keeps a waiting goal per
    // step. The started statement lives in its answer slot only; positions and indexes fit 32
    // bits (a goal list holds fewer goals).
    BUXTRef<DUVCPredicate> iPredicate;
    BUXTRef<DUVCPrototype> iPrototype;
    // The answer slots: in the goal itself for a rule of one premise, else a plain block from
    // the small-block lists (no object header: every branch of a goal has its own slots).
    union {
        DUVCStatement* iOneAnswer = nullptr;
        DUVCStatement** iAnswers;
    };
    BUXTRef<DUVCVariables> iVariables;
    uintptr_t iOffset = 0;
    uint32_t iOrigin = 0;
    uint32_t iIndex = 0;
    BUXTRef<DUVCQuery> iQueried;
    uint64_t iQueriedJoins = 0;
    bool iForward = true;
    bool iBreak = false;
    bool iHush = false;
    bool iCutted = false;
    // A sub-query pending that is not kept: none, asked, asked and answered in full by a call.
    enum : uint8_t { kNotAsked, kAsked, kAnsweredHere };
    uint8_t iAsked = kNotAsked;
    bool iFromStatement = false;
    // Answer slots (the rule's premises: a goal of a rule with more than 65,535 cannot be made).
    uint16_t iSlotCount = 0;
};

class DUVCSubstrate;

// One offloaded call of a built-in premise's primitive. Built on the solver's worker, executed on
// an offloader thread, read back on the worker after the offloader's notice.
class DUVCBFSolverAction : public TUJBActiveAction {
    BUX_CLASS(DUVCBFSolverAction, TUJBActiveAction)
public:
    // Nothing when the query is missing or the deque cannot be made.
    static DUVCBFSolverAction* actionWithSubstrate_query_andFunction(DUVCSubstrate* substrate, DUVCQuery* query,
                                                                    DUVTPrimitiveFunction function);
    DUVCBFSolverAction* initWithSubstrate_query_andFunction(DUVCSubstrate* substrate, DUVCQuery* query,
                                                            DUVTPrimitiveFunction function);
    // Read under the action's lock: the deque is filled on the offloader thread.
    DUVCQuery* query();
    BUXCObjectDeque* statements();
    int32_t onExecutedBy_withAncillary(TUJCActiveScheduler* scheduler, BUXCDictionary* ancillary) override;

private:
    DUVCSubstrate* iSubstrate = nullptr;
    BUXTRef<DUVCQuery> iQuery;
    DUVTPrimitiveFunction iFunction = nullptr;
    BUXTRef<BUXCObjectDeque> iStatements;
};
