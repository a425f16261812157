// The lettered elemental: the default fact holder.
//
// It keeps statements in a knowledge base, optionally indexed by term position, and answers the
// queries of its label with every statement that matches, whether it holds variables or not:
// final statements in replies of at most eight, in the order the knowledge base produced them,
// then the non-final statements (those with variables), one reply each with the goal's bindings
// substituted. Manifesto properties:
//   "index"         a number or a list of numbers: the term positions to index (on attach, and
//                   again, as the complete set, whenever the property is poked);
//   "nearest.only"  yes: when several statements match, answer only the one nearest the "aeq"
//                   targets of the goal's variables (the product of the distances is smallest);
//   "no.match"      the symbol fail (any case): a query that matches nothing is answered with
//                   one statement of the goal's label and terms and truth value 0;
//   "s.limit"       a number: assertions are refused once that many statements are held (0
//                   refuses every assertion).
// Indexes never change what a query finds, only how fast.
//
// `DUVBLettered` holds the behaviour of queries, indexes and statistics; `DUVCLettered` adds the
// manifesto initializers and the knowledge hooks (assert, repeal, load, unload, save).
//
// A query with at most a reply's worth of candidates is answered at once, without a walk; the
// replies are those its walk would give. Such queries of an asker on the holder's own worker,
// where nobody else hears the label, may come by a direct call instead of a message
// (`answerHere_source`): they are answered the same way, and their replies handed back to the
// asker instead of routed. A query with many matches is answered in turns: a turn
// hands out a bounded number of matches, a whole number of replies: one reply's worth at first
// (`kDUVLetteredFirstTurnMatches`), so the asker has its first answers while the walk goes on,
// then twice as many each turn up to `kDUVLetteredTurnMatches`; the rest of the walk continues in
// a later item of the holder's own worker, queued behind whatever arrived meanwhile, so that
// other queries (a solver's sub-queries for the first answers, above all) are answered between
// two turns instead of after the last. The replies and their order are those of one walk: a
// block of eight is sent when it is complete, an empty block only once a later match shows
// that it is not the last. A walk in progress answers the knowledge as it was when asked
// (statements asserted since are not handed out); a scrap of its context or the end of its
// time to live drops it (`onScrappedQuery`); detaching drops it. A repeal, an unload, a
// re-indexing or a removal of knowledge never ends it early: the walk is held first (it goes on
// over its own copy of the candidates it has left), a statement removed before the walk reaches
// it is left out, and one already sent stays sent.
//
// A walk is paced by its asker: after each turn but the first (the asker's first answers, which
// go out at once) it sends an echo to the asker's worker below every delivery, so that it is
// served once that worker has nothing else queued (a busy asker takes the turn's replies, posted
// as the turn's item ends, first); from there it goes back to the holder. At most
// `kDUVLetteredEchoes` echoes are out at once; a walk with none left to send waits for one to
// come back before its next turn, so a slow asker (and what it asks in turn) is not flooded with
// replies it cannot take yet. Until its echo comes back the walk's work is queued on some worker,
// so the program is never seen idle while a walk waits. A walk without an asker, or whose echo
// cannot be sent, goes on unpaced; so does one found waiting at two pulses in a row (an echo
// lost with its asker, or an asker whose worker is never without work), so that no walk waits
// for ever.
//
// Pending queries: a table keyed by query context exists (a query whose context it holds is
// ignored, scraps and the pulse remove entries, detaching empties it), but queries are not
// entered into it: a solver may ask the same goal of one context again for each new binding
// of the goals before it, and every such query must be answered.
//
// Everything runs on the elemental's worker; its knowledge base and tables are its alone.
//
// The code: lettered.cpp (construction, coding, the messages taken, properties and indexes, the
// knowledge hooks), lettered_here.cpp (answering at once, and by a call), lettered_walks.cpp
// (answering in turns), lettered_nearest.cpp ("nearest.only").
#pragma once

#include <cstdint>

#include "active/work_tally.h"
#include "bux/array.h"
#include "bux/deque.h"
#include "bux/hash_index.h"
#include "bux/object_map.h"
#include "reasoning/knowledge/knowledge_base.h"
#include "reasoning/messages/messages.h"
#include "reasoning/substrate/elemental.h"
#include "reasoning/substrate/resident_holder.h"

class DUVBLettered;

// Matches handed out by a walk's first turn and by one turn at most, and candidates looked at by
// one turn at most.
constexpr uint64_t kDUVLetteredFirstTurnMatches = 8;
constexpr uint64_t kDUVLetteredTurnMatches = 256;
constexpr uint64_t kDUVLetteredTurnLooks = 4096;
// Echoes a walk may have out at once: turns handed out ahead of what its asker took.
constexpr uint32_t kDUVLetteredEchoes = 4;
// Room for candidates a scan or a walk's turn starts with.
constexpr uint64_t kDUVLetteredCandidates = 16;

// A query being answered: the walk over its matches and the state of its replies.
class DUVCLetteredWalk : public BUXBObject {
    BUX_CLASS(DUVCLetteredWalk, BUXBObject)

public:
    DUVCQuery* query() const { return mQuery.get(); }
    // Lets go of the query and everything the walk holds (kept room stays for the next query).
    void reset();

    BUXTRef<DUVCQuery> mQuery;
    DUVTMatchWalk mWalk;
    BUXTRef<BUXCObjectDeque> mFound;   // the matches of the turn being answered
    BUXTRef<BUXCObjectArray> mBlock;   // the reply being filled, or nothing
    BUXTRef<BUXCObjectDeque> mLoose;   // the matches with variables, answered when the walk ends
    uint64_t mSeen = 0;                // matches handed out so far
    uint64_t mCandidates = 0;          // told with its first reply: the candidates it began with
    uint64_t mEpoch = 0;               // the holder's knowledge epoch when it was asked
    uint64_t mTurn = kDUVLetteredFirstTurnMatches;  // matches the next turn hands out at most
    BUXTRef<BUXCGuid> mAsker;          // where its echoes go; nothing: not paced
    uint64_t mSerial = 0;              // names the walk to its echoes (unique in its holder)
    uint32_t mEchoes = 0;              // echoes out
    uint32_t mWaited = 0;              // pulses that found it waiting, in a row
    bool mQueued = false;              // its next turn is queued
    // The work tally the query came under (active/work_tally.h), held until the walk ends: its
    // turns, whatever starts them, answer as part of the asker's work.
    TUJTWorkHold mWork;
    // Its place among the holder's walks in progress (DUVTLetteredWalks), keyed by its serial.
    UT_hash_handle hh{};
    bool mListed = false;
};

// The walks in progress, oldest first, each found at once by its serial (an echo) or by itself
// (a turn), and removed at once wherever it stands. A walk is retained while it is listed, and
// its serial stays put meanwhile (it is the key): a walk is reset only once it is removed.
class DUVTLetteredWalks {
public:
    DUVTLetteredWalks() = default;
    DUVTLetteredWalks(const DUVTLetteredWalks&) = delete;
    DUVTLetteredWalks& operator=(const DUVTLetteredWalks&) = delete;
    ~DUVTLetteredWalks() { clear(); }

    uint64_t count() const { return iIndex.count(); }
    DUVCLetteredWalk* oldest() const { return iIndex.first(); }
    // The walk listed after this one, or nothing.
    static DUVCLetteredWalk* newer(const DUVCLetteredWalk* walk) { return BUXTHashIndex<DUVCLetteredWalk>::next(walk); }
    DUVCLetteredWalk* withSerial(uint64_t serial) const { return iIndex.find(&serial, sizeof serial); }
    static bool lists(const DUVCLetteredWalk* walk) { return walk->mListed; }
    // Lists the walk as the newest (it has its serial), retaining it.
    void append(DUVCLetteredWalk* walk);
    // Unlists a listed walk and releases it: whoever goes on using it holds it first.
    void remove(DUVCLetteredWalk* walk);
    // Unlists and releases every walk.
    void clear();

private:
    BUXTHashIndex<DUVCLetteredWalk> iIndex;
};

// The record kept for a pending query.
class DUVCLetteredQuery : public BUXBObject {
    BUX_CLASS(DUVCLetteredQuery, BUXBObject)

public:
    // Retains the query and stamps the record now.
    DUVCLetteredQuery* initWithQuery(DUVCQuery* query);
    static DUVCLetteredQuery* letteredQueryWithQuery(DUVCQuery* query);

    DUVCQuery* query() const { return iQuery.get(); }
    bool discard() const { return iDiscard != 0; }
    void setDiscard(bool discard) { iDiscard = discard ? 1 : 0; }
    double timeStamp() const { return iTimeStamp; }

private:
    BUXTRef<DUVCQuery> iQuery;
    uint8_t iDiscard = 0;
    double iTimeStamp = 0.0;
};

// The lettered elemental's private record.
struct DUVTLetteredPrivate {
    DUVBLettered* mOwner = nullptr;          // not retained
    BUXTRef<DUVCKnowledgeBase> mBase;
    BUXTRef<BUXCObjectMap> mPending;         // context -> DUVCLetteredQuery
    BUXTRef<BUXCObjectDeque> mCandidates;    // reused by every scan, emptied after it
    DUVTLetteredWalks mWalks;                // walks waiting for their next turn, oldest first
    BUXTRef<DUVCLetteredWalk> mSpare;        // a finished walk kept for the next query
    uint64_t mSerial = 0;                    // the last walk's serial
    // Moves on at every change of the knowledge that removes or re-files statements; a walk
    // that was not held through one ends.
    uint64_t mEpoch = 0;
    // Where answerHere_key reads a join's keys, noted by answersGoalsHere for the asker's item.
    DUVTSameAtomsNote mHereKeys;
    bool mHereKeysNoted = false;
    // The substrate's count of questions given up when the walks were last looked through.
    uint64_t mAbandonings = 0;
    // "nearest.only" and "no.match" as read from the properties at their first use since the
    // holder was made or last poked (a poke is how its properties change while it is in use). A
    // "no.match" that is not final (it names a constant or a volatile) is read at every use.
    bool mPropertiesRead = false;
    bool mNearestOnly = false;
    bool mNoMatchFinal = false;
    uint8_t mNoMatch = 0;
};

class DUVBLettered : public DUVBElemental, public DUVTResidentHolder {
    BUX_CLASS(DUVBLettered, DUVBElemental)

public:
    // Hooks of the query's fate; nothing here.
    virtual void onScrappedQuery(DUVCQuery* query);
    virtual void onAnsweredQuery(DUVCQuery* query);
    virtual void onUnsolvedQuery(DUVCQuery* query);

    void onReceivedScrap_withSource(DUVCScrap* scrap, BUXCGuid* source) override;
    void onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid* source) override;
    // Queries that came together are answered as each would be alone, in order; the plain
    // holder then sends their replies together, as one message.
    void onReceivedQueries_withSource(DUVCQueries* queries, BUXCGuid* source) override;
    // The plain holder answers a lean set directly as far as each query has few candidates
    // (`answerFew`, `answerFewLean`); it stops at the first that would need a walk.
    uint64_t answerHere_source(DUVCQueries* queries, BUXCGuid* source, BUXTRef<DUVCReplies>* replies) override;
    // The same for lean entries, as far as each is answered with final statements only (or, where
    // a miss sends nothing, with none): the matches go to `into` as they are found.
    uint64_t answerHere_entries(BUXCString* label, const DUVTQueriesEntry* entries, uint64_t count, double stamp,
                                DUVTHereAnswers* into) override;
    // The plain holder, of its own label, unless it answers only the nearest match or is large
    // (its look-ups are fetched ahead when asked together).
    bool answersGoalsHere(BUXCString* label) override;
    // One such entry given as its goal, answered the same way or not at all.
    bool answerHere_goal(DUVCPredicate* shape, const DUVTGoalTerms& terms, DUVCStatement** found, uint64_t room,
                         uint64_t* count) override;
    // Reads the key where answersGoalsHere noted its base reads a key's very atoms (one
    // catalog, no pending query); -1 where nothing was noted.
    int answerHere_key(DUVCPredicate* shape, const DUVTGoalTerms& terms, DUVCStatement** found, uint64_t room,
                       uint64_t* count) override;
    // "index" (any case) re-indexes to exactly the positions given; every value is returned so
    // that it is stored in the properties. After any poke, nearestOnly and noMatch read the
    // properties again.
    DUVBTerm* onProperty_pokedWithValue(BUXCString* name, DUVBTerm* value) override;
    void onQueryingStatistics(DUVTKnowledgeStats* stats) override;
    // Expires pending queries older than the substrate's ttl plus grace; a walk found waiting for
    // its echo at two pulses in a row goes on unpaced.
    void onPulsated() override;
    void onDetached() override;
    // Applies "index".
    void onAttached() override;

    bool remove(DUVCKnowledge* knowledge);
    bool append(DUVCKnowledge* knowledge);

    // The elemental's form, then the knowledge base.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    // Also accepts an array of knowledges in the base's place.
    DUVBLettered* initWithCoder(BUXBDecoder* coder) override;
    // An empty knowledge base (one slot) and an empty pending table.
    DUVBLettered* initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label, BUXCString* alias,
                                                         DUVCFrame* properties);

    DUVCKnowledgeBase* knowledgeBase() const { return iPrivate.mBase.get(); }
    // "nearest.only" (a boolean, no when absent) and "no.match" (as DUVFElementalNoMatch) without
    // a look-up in the properties each time.
    bool nearestOnly() {
        if (!iPrivate.mPropertiesRead) readProperties();
        return iPrivate.mNearestOnly;
    }
    uint32_t noMatch();
    BUXCObjectMap* pendingQueries() const { return iPrivate.mPending.get(); }
    DUVTLetteredPrivate* internals() { return &iPrivate; }
    // The next turn of a walk in progress (nothing when it was dropped meanwhile).
    void continueWalk(DUVCLetteredWalk* walk);
    // An echo of the walk named by `serial` came back: its next turn is queued if it waited.
    void echoReturned(uint64_t serial);
    // Called before the knowledge loses or re-files statements: holds every walk in progress so
    // that it goes on unchanged. A walk that cannot be held (out of memory) ends at its next turn.
    void knowledgeChanged();

private:
    // Whether this is the plain holder: a subclass may answer in ways of its own, so the ways of
    // answering without a message of each reply are the plain holder's only.
    bool isPlainHolder() const;
    // Notes where its base reads a join's keys for answerHere_key (see mHereKeys).
    void noteHereKeys();
    // The end of a query's answering: answered when something matched; otherwise as "no.match"
    // says (a value-0 statement, answered without one, or left unsolved).
    void finishQuery(DUVCQuery* query, bool matched);
    // Answers a query by walking its matches, paced by `asker` (nothing: unpaced); the first
    // turn runs now.
    void startWalk(DUVCQuery* query, BUXCGuid* asker);
    // Answers a query whose candidates fit one reply at once, as its walk would in its one turn
    // (the usual sub-query with a bound indexed key); false when it has more candidates.
    bool answerFew(DUVCQuery* query);
    // The same for a query that came in a lean set (no query object), where its matches are
    // final and fit one reply and the gathering under way keeps them, or where it matches nothing
    // (a plain miss sends nothing; under "no.match = fail" its value-0 statement is kept); false,
    // with nothing sent, when it is to be answered as a query made whole (matches with
    // variables, more candidates, nothing kept).
    bool answerFewLean(const DUVTQueriesEntry& entry, double stamp);
    // Answers one turn's matches; false when the walk is over. `together`: a gathering of this
    // holder's replies is under way (see turnsGoTogether).
    bool turn(DUVCLetteredWalk* walk, bool together = false);
    // Sends the walk's block: kept by its statements in the gathering under way for this holder
    // when there is one, else as a reply of its own.
    void sendBlock(DUVCLetteredWalk* walk, DUVCQuery* query, float ttl);
    // Whether the blocks of a later turn go out together, as one message: a plain holder (a
    // subclass may answer in ways of its own) whose label's replies nobody hears but the asker.
    bool turnsGoTogether();
    // The end of a walk: the last reply, the matches with variables, and the query's fate.
    void finishWalk(DUVCLetteredWalk* walk);
    // Asks for the walk's next turn on the holder's worker; false when it cannot be queued.
    bool queueTurn(DUVCLetteredWalk* walk);
    // After a turn that left more: sends the turn's echo and queues the next turn unless the
    // walk is to wait for an echo; false when the walk cannot go on.
    bool pace(DUVCLetteredWalk* walk);
    // Tells the question a query of it works for that it was cut short for lack of time.
    void noteOutOfTime(DUVCQuery* query);
    // Ends the walks of questions given up since the walks were last looked through, without
    // another turn or reply: a runaway's walks stop at once.
    void dropGivenUpWalks();
    void dropGivenUpWalksNow(uint64_t abandonings);
    // Ends a walk in progress: drops it, sends what it has left and readies it for another query.
    void endWalk(DUVCLetteredWalk* walk);

    // Reads the properties nearestOnly and noMatch answer from.
    void readProperties();
    bool setUpPrivate(DUVCKnowledgeBase* base);
    void applyIndexes(DUVBTerm* value);
    // Indexes the positions of the "index" property quietly, ahead of the knowledge.
    void prepareIndexes();

    DUVTLetteredPrivate iPrivate;
};

class DUVCLettered : public DUVBLettered {
    BUX_CLASS(DUVCLettered, DUVBLettered)

public:
    // A plain fact holder (this very class) answers from its facts alone.
    bool answersFromKnowledgeAlone() const override { return class_() == DUVCLettered::staticClass(); }
    bool onRepealedStatement(DUVCStatement* statement) override;
    // With an "s.limit" number: NO at 0, NO once that many statements are held; otherwise the
    // knowledge base's assert.
    bool onAssertedStatement(DUVCStatement* statement) override;
    // One manifesto of the label, the properties and the merged knowledge; nothing is written
    // when there is no knowledge.
    bool onSavingKnowledge(DUVCWriter* writer) override;
    // NO without knowledge; otherwise removes the knowledges of that source (detaching itself
    // when none is left) and answers YES.
    bool onUnloadingKnowledge(BUXCString* source) override;
    bool onLoadingKnowledge(DUVCKnowledge* knowledge) override;

    // A fresh GUID, the manifesto's label and its "alias" symbol.
    DUVCLettered* initWithManifesto(DUVCManifesto* manifesto) override;
    DUVCLettered* initWithGuid_label_alias_andManifesto(BUXCGuid* guid, BUXCString* label, BUXCString* alias,
                                                        DUVCManifesto* manifesto);
    static DUVCLettered* letteredWithGuid_label_alias_andManifesto(BUXCGuid* guid, BUXCString* label,
                                                                   BUXCString* alias, DUVCManifesto* manifesto);
    static DUVCLettered* letteredWithManifesto(DUVCManifesto* manifesto);
};

inline bool DUVBLettered::isPlainHolder() const {
    BUXTClass* mine = class_();
    return mine == DUVCLettered::staticClass() || mine == DUVBLettered::staticClass();
}

// Answers a query from the knowledge base; NO when nothing matched (or the candidate deque
// could not be had), YES when replies went out.
bool DUVFLetteredScanStatementsInKBase(DUVTLetteredPrivate* record, DUVCQuery* query);
// Keeps, of the candidates, only the one nearest the "aeq" targets of the goal's variables;
// answers the number of candidates left.
uint64_t DUVFLetteredPruneStatements(DUVTLetteredPrivate* record, DUVCQuery* query, BUXCObjectDeque* candidates);
// Turns a map of variables (identifier -> variable) into the map of their "aeq" targets
// (identifier -> number), removing the variables without one; YES when any is left.
bool DUVFLetteredRemoveAllNonAEQConstrainedVariables(BUXCObjectMap* variables);
// The match function of the pending table's sweep: the record's discard flag.
bool DUVFLetteredDiscardQueries(BUXBObject* record, void* context);
// YES for a knowledge whose source equals the string given as context; NO without a source.
bool DUVFLetteredRemoveMatchingKnowledge(BUXBObject* knowledge, void* source);
