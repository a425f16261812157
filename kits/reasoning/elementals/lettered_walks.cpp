// The lettered holder answering a query in turns: its walk, the turns' replies, the echoes that
// pace it by its asker, and its end.
#include "active/scheduler.h"
#include "reasoning/elementals/answers.h"
#include "reasoning/elementals/lettered.h"
#include "reasoning/substrate/substrate.h"

namespace {

// The item that runs a walk's next turn on the holder's worker.
bool DUVFLetteredTurnDue(TUJCActiveScheduler*, TUJBActiveObject* object, BUXBObject*, BUXTCode, BUXBObject* argument,
                         BUXCDictionary*, BUXBObject*) {
    if (!object || !argument || !object->isSubclassOfClass(DUVBLettered::staticClass()) ||
        !argument->isOfClass(DUVCLetteredWalk::staticClass())) {
        return true;
    }
    static_cast<DUVBLettered*>(object)->continueWalk(static_cast<DUVCLetteredWalk*>(argument));
    return true;
}

// A walk's serial as the code of its echo, and back.
BUXTCode letteredEchoCode(uint64_t serial) {
    return BUXTCode::make(0, static_cast<uint32_t>(serial), static_cast<uint32_t>(serial >> 32));
}

uint64_t letteredEchoSerial(const BUXTCode& code) { return (static_cast<uint64_t>(code.mCtx) << 32) | code.mTag; }

// The echo back on the holder's worker.
bool DUVFLetteredEchoBack(TUJCActiveScheduler*, TUJBActiveObject* object, BUXBObject*, BUXTCode code, BUXBObject*,
                          BUXCDictionary*, BUXBObject*) {
    if (object && object->isSubclassOfClass(DUVBLettered::staticClass()))
        static_cast<DUVBLettered*>(object)->echoReturned(letteredEchoSerial(code));
    return true;
}

// The echo on the asker's worker: the asker is not called; the echo goes back to the holder
// named by the argument.
bool DUVFLetteredEcho(TUJCActiveScheduler* scheduler, TUJBActiveObject*, BUXBObject*, BUXTCode code,
                      BUXBObject* argument, BUXCDictionary*, BUXBObject*) {
    if (scheduler && argument)
        scheduler->schedule_withCode_function_argument_async(argument, code, DUVFLetteredEchoBack, nullptr, true);
    return true;
}

}  // namespace

void DUVTLetteredWalks::append(DUVCLetteredWalk* walk) {
    walk->retain();
    walk->mListed = true;
    iIndex.add(walk, &walk->mSerial, sizeof walk->mSerial);
}

void DUVTLetteredWalks::remove(DUVCLetteredWalk* walk) {
    iIndex.remove(walk);
    walk->mListed = false;
    walk->release();
}

void DUVTLetteredWalks::clear() {
    DUVCLetteredWalk* walk = iIndex.first();
    iIndex.clear();
    while (walk) {
        DUVCLetteredWalk* next = newer(walk);
        walk->mListed = false;
        walk->release();
        walk = next;
    }
}

void DUVCLetteredWalk::reset() {
    mQuery = nullptr;
    mWalk.clear();
    if (mFound) mFound->clear();
    mBlock = nullptr;
    mLoose = nullptr;
    mSeen = 0;
    mCandidates = 0;
    mEpoch = 0;
    mTurn = kDUVLetteredFirstTurnMatches;
    mAsker = nullptr;
    mSerial = 0;
    mEchoes = 0;
    mWaited = 0;
    mQueued = false;
    mWork.reset();
}

void DUVBLettered::startWalk(DUVCQuery* query, BUXCGuid* asker) {
    if (answerFew(query)) return;
    BUXTRef<DUVCLetteredWalk> walk = std::move(iPrivate.mSpare);
    if (!walk) {
        walk = BUXTRef<DUVCLetteredWalk>::adopt(DUVCLetteredWalk::alloc());
        if (walk && !walk->init()) walk = nullptr;
        if (walk) {
            BUXCObjectDeque* found = BUXCObjectDeque::alloc();
            walk->mFound = BUXTRef<BUXCObjectDeque>::adopt(found ? found->initWithCapacity(kDUVLetteredCandidates) : nullptr);
        }
    }
    if (!walk || !walk->mFound || !iPrivate.mBase->beginMatching_with(&walk->mWalk, query->predicate())) {
        // Out of memory: answered as nothing matching.
        if (walk) walk->reset();
        onUnsolvedQuery(query);
        return;
    }
    walk->mQuery = BUXTRef<DUVCQuery>::retain(query);
    walk->mWork = TUJTWorkHold::current();
    walk->mCandidates = walk->mWalk.candidatesLeft();
    walk->mEpoch = iPrivate.mEpoch;
    walk->mSerial = ++iPrivate.mSerial;
    // An asker that is the holder itself takes its replies after the walk's turns anyway.
    if (asker && asker != guid() && asker->compareTo(guid()) != 0) walk->mAsker = BUXTRef<BUXCGuid>::retain(asker);
    if (turn(walk.get())) {
        iPrivate.mWalks.append(walk.get());
        // The first turn sends no echo: its replies are the asker's first answers, and they go
        // out as this item ends, after an echo that could wake the asker's worker first.
        if (queueTurn(walk.get())) return;
        iPrivate.mWalks.remove(walk.get());
        // No later turn can be had (the holder is not attached or is being detached, or out of
        // memory): nobody can be answered any more, and the walk ends where it stands.
    }
    finishWalk(walk.get());
    walk->reset();
    // A walk that met a very large turn does not keep its room for the next one.
    if (walk->mFound->capacity() > 1024) walk->mFound->resize(kDUVLetteredCandidates);
    iPrivate.mSpare = std::move(walk);
}

bool DUVBLettered::queueTurn(DUVCLetteredWalk* walk) {
    DUVCSubstrate* substrate = this->substrate();
    TUJCActiveScheduler* scheduler = substrate ? substrate->scheduler() : nullptr;
    walk->mQueued = scheduler && scheduler->schedule_withCode_function_argument_async(guid(), kNullActiveCode,
                                                                                      DUVFLetteredTurnDue, walk, true);
    return walk->mQueued;
}

bool DUVBLettered::pace(DUVCLetteredWalk* walk) {
    if (walk->mAsker) {
        DUVCSubstrate* substrate = this->substrate();
        TUJCActiveScheduler* scheduler = substrate ? substrate->scheduler() : nullptr;
        // Below every delivery: it is served once the asker's worker has nothing else queued.
        if (scheduler && scheduler->schedule_withCode_function_argument_async(
                             walk->mAsker.get(), letteredEchoCode(walk->mSerial), DUVFLetteredEcho, guid(), true)) {
            if (++walk->mEchoes >= kDUVLetteredEchoes) return true;
        } else {
            // The asker cannot be reached: nothing paces the walk any more.
            walk->mAsker = nullptr;
        }
    }
    return queueTurn(walk);
}

void DUVBLettered::noteOutOfTime(DUVCQuery* query) {
    DUVCSubstrate* s = substrate();
    BUXCGuid* asker = query && query->context() ? query->context()->guid() : nullptr;
    if (!s || !asker) return;
    // The asker is a record of the question, filed under its root, or the question itself.
    BUXTRef<BUXCGuid> root = s->rootForRecord(asker);
    s->noteRootOutOfTime(root ? root.get() : asker);
}

void DUVBLettered::dropGivenUpWalks() {
    DUVCSubstrate* s = substrate();
    if (s && s->abandonings() != iPrivate.mAbandonings) dropGivenUpWalksNow(s->abandonings());
}

void DUVBLettered::dropGivenUpWalksNow(uint64_t abandonings) {
    iPrivate.mAbandonings = abandonings;
    DUVTGivenUpAskers givenUp(substrate());
    for (DUVCLetteredWalk *walk = iPrivate.mWalks.oldest(), *next; walk; walk = next) {
        next = DUVTLetteredWalks::newer(walk);
        if (!givenUp.asks(walk->query())) continue;
        // Its turns and echoes still on their way find it gone.
        BUXTRef<DUVCLetteredWalk> held = BUXTRef<DUVCLetteredWalk>::retain(walk);
        iPrivate.mWalks.remove(walk);
        onScrappedQuery(walk->query());
        walk->reset();
    }
}

void DUVBLettered::echoReturned(uint64_t serial) {
    dropGivenUpWalks();
    // Serials start at 1: 0 names no walk.
    DUVCLetteredWalk* walk = serial ? iPrivate.mWalks.withSerial(serial) : nullptr;
    if (!walk) return;
    if (walk->mEchoes > 0) --walk->mEchoes;
    if (walk->mQueued || (walk->mAsker && walk->mEchoes >= kDUVLetteredEchoes)) return;
    if (!queueTurn(walk)) endWalk(walk);
}

void DUVBLettered::endWalk(DUVCLetteredWalk* walk) {
    BUXTRef<DUVCLetteredWalk> held = BUXTRef<DUVCLetteredWalk>::retain(walk);
    iPrivate.mWalks.remove(walk);
    finishWalk(walk);
    walk->reset();
}

void DUVBLettered::knowledgeChanged() {
    ++iPrivate.mEpoch;
    for (DUVCLetteredWalk* walk = iPrivate.mWalks.oldest(); walk; walk = DUVTLetteredWalks::newer(walk))
        if (iPrivate.mBase->holdMatching(&walk->mWalk)) walk->mEpoch = iPrivate.mEpoch;
}

void DUVBLettered::continueWalk(DUVCLetteredWalk* walk) {
    dropGivenUpWalks();
    // A walk dropped meanwhile (its turn was queued before) is no longer listed.
    if (!DUVTLetteredWalks::lists(walk)) return;
    BUXTRef<DUVCLetteredWalk> held = BUXTRef<DUVCLetteredWalk>::retain(walk);
    // Whatever queued this turn, it answers as part of the asker's work.
    TUJTWorkScope scope(walk->mWork.tally());
    walk->mQueued = false;
    walk->mWaited = 0;
    if (walk->mEpoch != iPrivate.mEpoch) {
        // The knowledge changed under a walk that could not be held: it ends where it stands.
        endWalk(walk);
        return;
    }
    if (DUVFHolderReplyTTL(walk->query()) <= 0.0f) {
        // Its time to live ran out: nobody waits for the rest, and the question is told that it
        // was cut short (it would otherwise settle as if answered whole).
        noteOutOfTime(walk->query());
        iPrivate.mWalks.remove(walk);
        onScrappedQuery(walk->query());
        walk->reset();
        return;
    }
    {
        // The turn's blocks go as one message, sent before the echo that paces the next turn; the
        // last turn's with the walk's end (its last block, its matches with variables).
        DUVTSubstrateReplyGathering together(turnsGoTogether() ? substrate() : nullptr, guid(), label());
        if (!turn(walk, together.gathering())) {
            endWalk(walk);
            return;
        }
    }
    if (!pace(walk)) endWalk(walk);
}

// The same judgement as for queries that came together and their replies: no observer (so no
// /spy either), and every consumer of the label but one acts only on replies to its own queries.
// Each consumer then takes the replies in order as it would take each alone.
bool DUVBLettered::turnsGoTogether() {
    if (!isPlainHolder()) return false;
    DUVCSubstrate* substrate = this->substrate();
    return substrate && substrate->servesInPlace_label(label(), false, false);
}

void DUVBLettered::sendBlock(DUVCLetteredWalk* walk, DUVCQuery* query, float ttl) {
    // Only the walk's first reply tells its candidates.
    uint64_t candidates = walk->mCandidates;
    walk->mCandidates = 0;
    BUXCObjectArray* block = walk->mBlock.get();
    uint64_t n = block->count();
    if (n <= kDUVHolderReplyBlock) {
        DUVCStatement* statements[kDUVHolderReplyBlock];
        for (uint64_t i = 0; i < n; ++i) statements[i] = static_cast<DUVCStatement*>(block->fetchAtIndex(i));
        if (DUVTSubstrateReplyGathering::takeStatements(guid(), query->context(), nullptr, 0, statements, n, ttl,
                                                        candidates)) {
            walk->mBlock = nullptr;
            return;
        }
    }
    DUVFHolderSendBlock(this, block, query, ttl, candidates);
    walk->mBlock = nullptr;
}

static_assert(kDUVLetteredFirstTurnMatches == kDUVHolderReplyBlock, "a first turn is one reply's worth");

bool DUVBLettered::turn(DUVCLetteredWalk* walk, bool together) {
    BUXCObjectDeque* found = walk->mFound.get();
    found->clear();
    const uint64_t limit = walk->mTurn;
    walk->mTurn = limit < kDUVLetteredTurnMatches / 2 ? limit * 2 : kDUVLetteredTurnMatches;
    bool more = iPrivate.mBase->continueMatching_into_limit_budget(&walk->mWalk, found, limit, kDUVLetteredTurnLooks);
    uint64_t n = found->count();
    if (n == 0) return more;
    DUVCQuery* query = walk->query();
    float ttl = DUVFHolderReplyTTL(query);
    uint64_t i = 0;
    if (together && !walk->mBlock && walk->mSeen % kDUVHolderReplyBlock == 0) {
        // Whole blocks of final matches go into the gathering by their statements as they fill,
        // with no array made for them: the replies and their order are those of the loop below.
        while (i + kDUVHolderReplyBlock <= n) {
            DUVCStatement* block[kDUVHolderReplyBlock];
            uint64_t k = 0;
            for (; k < kDUVHolderReplyBlock; ++k) {
                block[k] = static_cast<DUVCStatement*>(found->fetchAtIndex(i + k));
                if (!block[k]->isFinal()) break;
            }
            if (k < kDUVHolderReplyBlock ||
                !DUVTSubstrateReplyGathering::takeStatements(guid(), query->context(), nullptr, 0, block, k, ttl))
                break;
            i += kDUVHolderReplyBlock;
            walk->mCandidates = 0;
            walk->mSeen += kDUVHolderReplyBlock;
        }
    }
    for (; i < n; ++i) {
        // A block is sent when the next one begins: an empty one only then.
        if (walk->mSeen % kDUVHolderReplyBlock == 0 && walk->mBlock) sendBlock(walk, query, ttl);
        if (!walk->mBlock) {
            // Room for the matches left when they are known, up to a block: most queries have one.
            uint64_t left = more ? kDUVHolderReplyBlock : n - i;
            walk->mBlock = BUXTRef<BUXCObjectArray>::retain(
                BUXCObjectArray::arrayWithCapacity(left < kDUVHolderReplyBlock ? left : kDUVHolderReplyBlock));
        }
        auto* statement = static_cast<DUVCStatement*>(found->fetchAtIndex(i));
        ++walk->mSeen;
        if (statement->isFinal()) {
            if (walk->mBlock) walk->mBlock->append(statement);
        } else {
            // A match with variables is answered alone, substituted, after the blocks (as a query
            // answered without a walk has it).
            if (!walk->mLoose) {
                BUXCObjectDeque* loose = BUXCObjectDeque::alloc();
                walk->mLoose = BUXTRef<BUXCObjectDeque>::adopt(loose ? loose->initWithCapacity(4) : nullptr);
            }
            if (walk->mLoose) walk->mLoose->append(statement);
        }
    }
    // A complete block that holds statements goes now: it would go whatever comes next.
    if (more && walk->mBlock && walk->mSeen % kDUVHolderReplyBlock == 0 && walk->mBlock->count() > 0)
        sendBlock(walk, query, ttl);
    found->clear();
    return more;
}

void DUVBLettered::finishWalk(DUVCLetteredWalk* walk) {
    DUVCQuery* query = walk->query();
    if (!query) return;
    float ttl = DUVFHolderReplyTTL(query);
    if (walk->mBlock && walk->mBlock->count() > 0)
        DUVFHolderSendBlock(this, walk->mBlock.get(), query, ttl, walk->mCandidates);
    walk->mCandidates = 0;
    walk->mBlock = nullptr;
    if (BUXCObjectDeque* loose = walk->mLoose.get()) {
        for (uint64_t i = 0, n = loose->count(); i < n; ++i)
            DUVFHolderAnswerNonFinal(this, query, static_cast<DUVCStatement*>(loose->fetchAtIndex(i)), ttl);
    }
    walk->mLoose = nullptr;
    finishQuery(query, walk->mSeen > 0);
}
