// The messages elementals exchange. Elementals never call each other: a goal to answer travels as
// a query, its answers as replies, statements published without a question as squibs, queries
// given up as scraps, changes of a label's channel members as shifts, coded signals as bleeps and
// console commands as flashes. The substrate posts them to a label's channel groups or to one
// elemental, as the payload of an active message.
//
// A message is made whole by its initializer and never changed afterwards, so one object is read
// by several receivers on different workers at once without a lock. Every object it holds is
// retained. Stamps are wall-clock seconds since the epoch taken when the message is made
// (`BUXFNowInS`); times to live are seconds, and what is left of one at a later moment is
// `DUVFComputeNextTTL(ttl, stamp)`. Decoded messages keep the stamp they were written with.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "bux/array.h"
#include "bux/code.h"
#include "bux/deque.h"
#include "bux/string.h"
#include "reasoning/terms/compounds.h"
#include "reasoning/terms/context.h"
#include "reasoning/terms/predicate.h"
#include "reasoning/terms/statement.h"

// Whether two labels are the same: usually the same interned object, otherwise their texts decide.
inline bool DUVFSameLabel(BUXCString* a, BUXCString* b) {
    // Labels of another length differ without comparing their texts.
    return a == b || (a && b && a->length() == b->length() && a->compareToString(b) == 0);
}

// One goal to be answered, with the asker's context and how long the asker waits for replies.
class DUVCQuery : public BUXBObject {
    BUX_CLASS(DUVCQuery, BUXBObject)

public:
    // Nothing without a goal or a context.
    static DUVCQuery* queryWithPredicate_context_andTTL(DUVCPredicate* predicate, DUVCContext* context, float ttl);
    DUVCQuery* initWithPredicate_context_andTTL(DUVCPredicate* predicate, DUVCContext* context, float ttl);
    // As above with the stamp given (a query made again from a lean form keeps the stamp it was
    // asked with).
    DUVCQuery* initWithPredicate_context_ttl_andStamp(DUVCPredicate* predicate, DUVCContext* context, float ttl,
                                                      double stamp);

    DUVCPredicate* predicate() const { return iPredicate.get(); }
    DUVCContext* context() const { return iContext.get(); }
    // The goal's label.
    BUXCString* label() const { return iPredicate->label(); }
    double stp() const { return iSTP; }
    float ttl() const { return iTTL; }

    // goal, context, real64 stamp, real32 TTL. Decoding needs all four.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCQuery* initWithCoder(BUXBDecoder* coder) override;

private:
    // The time to live first: on 64-bit processors it fills the root object's tail padding, and
    // a query takes 48 bytes instead of 56 (a block of 64). A solver keeps one for each waiting
    // sub-query.
    float iTTL = 0.0f;
    BUXTRef<DUVCPredicate> iPredicate;
    BUXTRef<DUVCContext> iContext;
    double iSTP = 0.0;
};
static_assert(sizeof(void*) != 8 || sizeof(DUVCQuery) == 48, "a query fits a 48-byte block on 64-bit processors");

// The statements that answer a query, under the label answered and the query's context.
class DUVCReply : public BUXBObject {
    BUX_CLASS(DUVCReply, BUXBObject)

public:
    // Nothing without a label, statements or a context. The array is held as given.
    static DUVCReply* replyWithLabel_statements_context_andTTL(BUXCString* label, BUXCObjectArray* statements,
                                                               DUVCContext* context, float ttl);
    DUVCReply* initWithLabel_statements_context_andTTL(BUXCString* label, BUXCObjectArray* statements,
                                                       DUVCContext* context, float ttl);
    // One statement, put into a new one-element array; nothing without it.
    static DUVCReply* replyWithLabel_statement_context_andTTL(BUXCString* label, DUVCStatement* statement,
                                                              DUVCContext* context, float ttl);
    DUVCReply* initWithLabel_statement_context_andTTL(BUXCString* label, DUVCStatement* statement,
                                                      DUVCContext* context, float ttl);
    // As above with the stamp given (a reply made again from a lean form keeps the stamp it was
    // answered with).
    DUVCReply* initWithLabel_statements_context_ttl_andStamp(BUXCString* label, BUXCObjectArray* statements,
                                                             DUVCContext* context, float ttl, double stamp);

    BUXCString* label() const { return iLabel.get(); }
    DUVCContext* context() const { return iContext.get(); }
    BUXCObjectArray* statements() const { return iStatements.get(); }
    double tsp() const { return iTSP; }
    float ttl() const { return iTTL; }
    // How many answers the query may have in all, as its answerer guessed it (a holder's walk
    // tells the candidates it began with in its first reply, a solver's record the conclusions it
    // was told to expect); 0 when not told. A guess for the asker's room, nothing more: neither
    // coded nor printed.
    uint64_t candidates() const { return iCandidates; }
    void setCandidates(uint64_t candidates) {
        iCandidates = candidates < UINT32_MAX ? static_cast<uint32_t>(candidates) : UINT32_MAX;
    }
    // The record whose conclusions the statements are, in order, as that record's set of
    // conclusions sent took them from its entry heldFrom() on, each new to it (a solver's record
    // answering its own asker); nothing when not told. Its asker may then know a run of such
    // replies that follow on from the record's first entry to be distinct conclusions. Neither
    // coded nor printed.
    BUXCGuid* heldBy() const { return iHeldBy.get(); }
    uint32_t heldFrom() const { return iHeldFrom; }
    void setHeld(BUXCGuid* by, uint32_t from) {
        iHeldBy = BUXTRef<BUXCGuid>::retain(by);
        iHeldFrom = from;
    }

    // label, context, statements, real64 stamp, real32 TTL. Decoding needs the three objects
    // (the array holding statements only) and takes stamp and TTL as read.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCReply* initWithCoder(BUXBDecoder* coder) override;

private:
    BUXTRef<BUXCString> iLabel;
    BUXTRef<DUVCContext> iContext;
    BUXTRef<BUXCObjectArray> iStatements;
    double iTSP = 0.0;
    float iTTL = 0.0f;
    uint32_t iCandidates = 0;  // beside the time to live, in what would be padding
    uint32_t iHeldFrom = 0;
    BUXTRef<BUXCGuid> iHeldBy;
};

// Holds `object` at the end of `held` unless it is the one held last: whoever keeps entries that
// come in runs of one GUID (or keeper) holds each run once. Nothing for no object; std::bad_alloc
// when `held` cannot grow.
template <class T>
inline void DUVFHoldOncePerRun(std::vector<BUXTRef<T>>& held, std::type_identity_t<T>* object) {
    if (object && (held.empty() || held.back().get() != object)) held.push_back(BUXTRef<T>::retain(object));
}

// One query of a DUVCQueries in its lean form: either a query made whole (`mQuery`), or only
// what a query would hold beside the message's stamp: the goal, the time to live and the context's
// parts, the asker's GUID and the index its code carries (code (index, 0, 0)). The GUID is not
// held by the entry: whoever keeps entries holds their GUIDs, once for a run of entries of one
// GUID (a GUID's count is one line that the asker's and the provider's workers would otherwise
// both write for every entry).
//
// The goal is either a predicate of its own (`mPredicate`) or a shape and terms: the goal is then
// `mShape`'s label, limit, flags and solver slot with the terms `mTerms` and no frame (a join's
// second premise asked by the very terms of an answer of its first: one premise for all its
// sub-queries, no predicate made for each). The terms are kept alive by `mKeeper` (the list
// itself, the statement holding it, or an array holding that statement, such as the reply that
// brought it, which nobody changes). Shape and keeper, like the GUID, are held once for a run of
// entries of one: a join's sub-queries of one reply hold their premise and that reply once, not
// each its own terms (a count on the answer's line that the worker which answered also writes).
// A few terms are also written into the entry itself (`mItems`, `mItemCount` of them, kept alive
// by the same keeper), so that a provider matching them reads nothing of the statement that
// holds the list, whose line the asker's worker writes again when it lets the answer go.
constexpr uint32_t kDUVQueriesEntryItems = 2;

struct DUVTQueriesEntry {
    BUXTRef<DUVCQuery> mQuery;
    BUXTRef<DUVCPredicate> mPredicate;
    DUVCPredicate* mShape = nullptr;
    DUVCList* mTerms = nullptr;
    BUXBObject* mKeeper = nullptr;
    BUXCGuid* mGuid = nullptr;
    uint32_t mIndex = 0;
    float mTTL = 0.0f;
    DUVBTerm* mItems[kDUVQueriesEntryItems] = {};
    uint32_t mItemCount = 0;  // 0: the terms are read from the list

    // The goal's limit, label and flags are read from this predicate...
    DUVCPredicate* shape() const { return mPredicate ? mPredicate.get() : mShape; }
    // ...and its terms from this list (or the entry's own terms, where it has them).
    DUVCList* terms() const { return mPredicate ? mPredicate->terms() : mTerms; }
    bool hasItems() const { return !mPredicate && mItemCount > 0; }
    // Writes the list's terms into the entry when they are few enough.
    void takeItems(DUVCList* terms) {
        uint64_t n = terms->count();
        if (n == 0 || n > kDUVQueriesEntryItems) return;
        for (uint64_t i = 0; i < n; ++i) mItems[i] = terms->fetchAtIndex(i);
        mItemCount = static_cast<uint32_t>(n);
    }
    // The goal as a predicate of its own (made for a shape and terms; nothing when memory runs
    // out), held for the caller.
    BUXTRef<DUVCPredicate> makePredicate() const;
};

// Queries of one label that travel to its providers together: each keeps its own goal, context
// and time to live, and a provider takes them in order as it would take each on its own. An
// asker sends them so only where nobody but the label's providers and itself hears them.
//
// The lean form keeps the queries as entries, so that an asker sending many sub-queries at once
// makes no query or context object for each. A provider that does not read entries is handed
// each as a query made for it (`makeQueryAtIndex`), with the same goal, context, stamp and time to
// live.
class DUVCQueries : public BUXBObject {
    BUX_CLASS(DUVCQueries, BUXBObject)

public:
    // Nothing without a label or the array; the array (queries of that label only) is held as
    // given.
    static DUVCQueries* queriesWithLabel_queries(BUXCString* label, BUXCObjectArray* queries);
    DUVCQueries* initWithLabel_queries(BUXCString* label, BUXCObjectArray* queries);
    // The lean form: the entries (taken over; the message holds their GUIDs and shapes from then
    // on) and the stamp of those without an object. Nothing without a label or an entry, or with
    // an entry that has neither a query nor a goal (a predicate, or a shape, terms and keeper) and
    // GUID.
    static DUVCQueries* queriesWithLabel_entries_stamp(BUXCString* label, std::vector<DUVTQueriesEntry>&& entries,
                                                       double stamp);
    DUVCQueries* initWithLabel_entries_stamp(BUXCString* label, std::vector<DUVTQueriesEntry>&& entries,
                                             double stamp);

    BUXCString* label() const { return iLabel.get(); }
    bool isLean() const { return !iQueries; }
    uint64_t count() const { return iQueries ? iQueries->count() : iEntries.size(); }
    // The array form's query at the index; in the lean form an entry's whole query, or nothing
    // (see makeQueryAtIndex).
    DUVCQuery* queryAtIndex(uint64_t index) const {
        return iQueries ? static_cast<DUVCQuery*>(iQueries->fetchAtIndex(index)) : iEntries[index].mQuery.get();
    }
    // The lean form's entry at the index (nothing in the array form).
    const DUVTQueriesEntry* entryAtIndex(uint64_t index) const { return iQueries ? nullptr : &iEntries[index]; }
    double stp() const { return iSTP; }
    // The query at the index, made from a lean entry when it has no object (nothing when memory
    // runs out).
    BUXTRef<DUVCQuery> makeQueryAtIndex(uint64_t index) const;

    // label, queries (a lean form is written as its queries made whole). Decoding needs both
    // (the array holding queries of that label only) and gives the array form.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCQueries* initWithCoder(BUXBDecoder* coder) override;

private:
    BUXTRef<BUXCString> iLabel;
    BUXTRef<BUXCObjectArray> iQueries;
    std::vector<DUVTQueriesEntry> iEntries;
    std::vector<BUXTRef<BUXCGuid>> iGuids;  // the entries' GUIDs, one hold for a run of one
    std::vector<BUXTRef<BUXBObject>> iShapes;  // the entries' shapes and keepers, one hold for a run of one
    double iSTP = 0.0;
};

// One reply of a DUVCReplies in its lean form: either a reply made whole (`mReply`), or only
// what a reply would hold beside the message's label and stamp: the context answered (the
// object, or the parts of a lean query's: its GUID and index), the time to live and a run of the
// message's statements.
// Its GUID is held as a query entry's is.
struct DUVTRepliesEntry {
    BUXTRef<DUVCReply> mReply;
    BUXTRef<DUVCContext> mContext;
    BUXCGuid* mGuid = nullptr;
    uint32_t mIndex = 0;
    float mTTL = 0.0f;
    uint32_t mFirst = 0;
    uint32_t mCount = 0;
    uint64_t mCandidates = 0;  // as DUVCReply::candidates tells it
};

// The answers a fact holder asked by a direct call hands straight to its asker
// (DUVBElemental::answerHere_entries), with no replies message: for each query answered with
// statements, its GUID and index, the time to live and a run of the statements. The statements
// are not held: they are the holder's own, and the holder, attached to the worker serving the
// asker's item, changes nothing it holds before that item ends (its knowledge changes in items of
// its own); the asker takes them within the item. The GUIDs are held, once for a run of one.
struct DUVTHereAnswers {
    struct Entry {
        BUXCGuid* mGuid = nullptr;
        uint32_t mIndex = 0;
        float mTTL = 0.0f;
        uint32_t mFirst = 0;
        uint32_t mCount = 0;
    };
    std::vector<Entry> mEntries;
    std::vector<DUVCStatement*> mStatements;
    std::vector<BUXTRef<BUXCGuid>> mGuids;
    // The stamp of the replies they stand for: the turn's clock when the first came.
    double mStamp = 0.0;

    // Adds the answer to the query of `guid` and `index` (at least one statement); false, with
    // nothing added, when memory runs out.
    bool add(BUXCGuid* guid, uint32_t index, DUVCStatement* const* statements, uint64_t count, float ttl);
    // Empty again, keeping the room.
    void clear();
    // The reply of the label an entry stands for, made whole (nothing when memory runs out).
    BUXTRef<DUVCReply> makeReply(BUXCString* label, const Entry& entry) const;
};

// The replies a provider gave to the queries it took together, in the order it gave them, going
// to the label's consumers as one message; each consumer takes them in order as it would take
// each on its own.
//
// The lean form keeps the replies as entries over one run of statements, so that a provider
// answering many queries at once makes no reply object and no array per query. A consumer that
// does not read entries is handed each as a reply made for it (`makeReplyAtIndex`), with the
// same label, context, statements, stamp and time to live.
class DUVCReplies : public BUXBObject {
    BUX_CLASS(DUVCReplies, BUXBObject)

public:
    // Nothing without a label or the array; the array (replies of that label only) is held as
    // given.
    static DUVCReplies* repliesWithLabel_replies(BUXCString* label, BUXCObjectArray* replies);
    DUVCReplies* initWithLabel_replies(BUXCString* label, BUXCObjectArray* replies);
    // The lean form: entries (each a whole reply of the label or a run of `statements`) and the
    // stamp of the replies without an object; both vectors are taken over, with the hold on each
    // statement (released when the message goes, or at once when it is not made); the message
    // holds the entries' GUIDs from then on. Nothing
    // without a label or an entry, or with a run outside the statements.
    static DUVCReplies* repliesWithLabel_entries_statements_stamp(BUXCString* label,
                                                                   std::vector<DUVTRepliesEntry>&& entries,
                                                                   std::vector<DUVCStatement*>&& statements,
                                                                   double stamp);
    DUVCReplies* initWithLabel_entries_statements_stamp(BUXCString* label, std::vector<DUVTRepliesEntry>&& entries,
                                                        std::vector<DUVCStatement*>&& statements,
                                                        double stamp);

    BUXCString* label() const { return iLabel.get(); }
    bool isLean() const { return !iReplies; }
    uint64_t count() const { return iReplies ? iReplies->count() : iEntries.size(); }
    // The whole reply at the index: the array's, or a lean entry's that has one; nothing for a
    // lean entry without one (see makeReplyAtIndex).
    DUVCReply* replyAtIndex(uint64_t index) const {
        return iReplies ? static_cast<DUVCReply*>(iReplies->fetchAtIndex(index)) : iEntries[index].mReply.get();
    }
    // The lean form's entry at the index (nothing in the array form).
    const DUVTRepliesEntry* entryAtIndex(uint64_t index) const { return iReplies ? nullptr : &iEntries[index]; }
    // The statements of a lean entry without a reply, in order.
    DUVCStatement* const* statementsOfEntry(const DUVTRepliesEntry& entry) const {
        return iStatements.data() + entry.mFirst;
    }
    double tsp() const { return iTSP; }
    // The reply at the index, made from a lean entry when it has no object (nothing when memory
    // runs out).
    BUXTRef<DUVCReply> makeReplyAtIndex(uint64_t index) const;
    // The statements the replies carry, together.
    uint64_t statementCount() const;

    // label, replies (a lean form is written as its replies made whole). Decoding needs both
    // (the array holding replies of that label only) and gives the array form.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCReplies* initWithCoder(BUXBDecoder* coder) override;

private:
    BUXTRef<BUXCString> iLabel;
    BUXTRef<BUXCObjectArray> iReplies;
    std::vector<DUVTRepliesEntry> iEntries;
    std::vector<DUVCStatement*> iStatements;  // each held
    std::vector<BUXTRef<BUXCGuid>> iGuids;    // the entries' GUIDs, one hold for a run of one
    double iTSP = 0.0;

public:
    ~DUVCReplies() override;
};

// Statements published without a query: asserted, repealed or concluded.
class DUVCSquib : public BUXBObject {
    BUX_CLASS(DUVCSquib, BUXBObject)

public:
    // One statement, put into a new one-element deque; nothing without a label or the statement.
    // Without a TTL it is 0.
    static DUVCSquib* squibWithLabel_andStatement(BUXCString* label, DUVCStatement* statement);
    static DUVCSquib* squibWithLabel_statement_andTTL(BUXCString* label, DUVCStatement* statement, float ttl);
    DUVCSquib* initWithLabel_andStatement(BUXCString* label, DUVCStatement* statement);
    DUVCSquib* initWithLabel_statement_andTTL(BUXCString* label, DUVCStatement* statement, float ttl);
    // The deque is held as given (not copied).
    static DUVCSquib* squibWithLabel_andStatements(BUXCString* label, BUXCObjectDeque* statements);
    static DUVCSquib* squibWithLabel_statements_andTTL(BUXCString* label, BUXCObjectDeque* statements, float ttl);
    DUVCSquib* initWithLabel_andStatements(BUXCString* label, BUXCObjectDeque* statements);
    DUVCSquib* initWithLabel_statements_andTTL(BUXCString* label, BUXCObjectDeque* statements, float ttl);

    BUXCString* label() const { return iLabel.get(); }
    BUXCObjectDeque* statements() const { return iStatements.get(); }
    double stp() const { return iSTP; }
    float ttl() const { return iTTL; }

    // label, statements, real64 stamp, real32 TTL. Decoding needs both objects (the deque holding
    // statements only) and takes stamp and TTL as read.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCSquib* initWithCoder(BUXBDecoder* coder) override;

private:
    BUXTRef<BUXCString> iLabel;
    BUXTRef<BUXCObjectDeque> iStatements;
    double iSTP = 0.0;
    float iTTL = 0.0f;
};

// The contexts of queries of a label that are no longer awaited.
class DUVCScrap : public BUXBObject {
    BUX_CLASS(DUVCScrap, BUXBObject)

public:
    // Nothing without a label or the array.
    static DUVCScrap* scrapWithLabel_awaiting(BUXCString* label, BUXCObjectArray* awaiting);
    DUVCScrap* initWithLabel_awaiting(BUXCString* label, BUXCObjectArray* awaiting);

    BUXCString* label() const { return iLabel.get(); }
    BUXCObjectArray* awaiting() const { return iAwaiting.get(); }
    // Whether the question its contexts were asked for has ended as a whole (its askers' records
    // all went together): a solver may then let go of every record of that question it holds at
    // once, instead of one asker at a time. Never encoded: a decoded scrap withdraws its contexts
    // one by one, to the same end.
    bool endsQuestion() const { return iEndsQuestion; }
    void markEndsQuestion() { iEndsQuestion = true; }

    // label, awaiting. Decoding needs both (the array holding contexts only).
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCScrap* initWithCoder(BUXBDecoder* coder) override;

private:
    BUXTRef<BUXCString> iLabel;
    BUXTRef<BUXCObjectArray> iAwaiting;
    bool iEndsQuestion = false;
};

// Role bits of a shift: the channel groups the GUIDs joined or left.
enum : uint8_t {
    kDUVShiftProvider = 1,
    kDUVShiftConsumer = 2,
    kDUVShiftObserver = 4,
};

// The elementals (by GUID) that joined or left the channel groups of a label.
class DUVCShift : public BUXBObject {
    BUX_CLASS(DUVCShift, BUXBObject)

public:
    // Nothing without a label or either array.
    static DUVCShift* shiftWithLabel_attached_detached_andFlags(BUXCString* label, BUXCObjectArray* attached,
                                                                BUXCObjectArray* detached, uint8_t flags);
    DUVCShift* initWithLabel_attached_detached_andFlags(BUXCString* label, BUXCObjectArray* attached,
                                                        BUXCObjectArray* detached, uint8_t flags);

    BUXCString* label() const { return iLabel.get(); }
    BUXCObjectArray* attached() const { return iAttached.get(); }
    BUXCObjectArray* detached() const { return iDetached.get(); }
    uint8_t flags() const { return iFlags; }

    // label, attached, detached, byte flags. Decoding needs the three objects (arrays holding
    // GUIDs only) and takes the flags as read.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCShift* initWithCoder(BUXBDecoder* coder) override;

private:
    BUXTRef<BUXCString> iLabel;
    BUXTRef<BUXCObjectArray> iAttached;
    BUXTRef<BUXCObjectArray> iDetached;
    uint8_t iFlags = 0;
};

// The application's bleeps to its inferrers and observers: the family's uid, then the tag that
// adds (a question, carried with its context, to an inferrer; labels to an observer) and the tag
// that removes (the question of that context; the labels).
constexpr uint32_t kDUVBleepApplication = 10;
constexpr uint32_t kDUVBleepAdd = 1;
constexpr uint32_t kDUVBleepRemove = 2;
// Their codes, as a bleep is made with them (the context word 0).
inline const BUXTCode kDUVBleepAddCode = BUXTCode::make(kDUVBleepApplication, kDUVBleepAdd, 0);
inline const BUXTCode kDUVBleepRemoveCode = BUXTCode::make(kDUVBleepApplication, kDUVBleepRemove, 0);

// A coded signal to one elemental or to all, with an optional question context and payload.
class DUVCBleep : public BUXBObject {
    BUX_CLASS(DUVCBleep, BUXBObject)

public:
    static DUVCBleep* bleepWithCode(BUXTCode code);
    // The code is copied whole; context and payload may be nothing.
    static DUVCBleep* bleepWithCode_context_andPayload(BUXTCode code, DUVCContext* context, BUXBObject* payload);
    DUVCBleep* initWithCode_context_andPayload(BUXTCode code, DUVCContext* context, BUXBObject* payload);

    // Code and stamp copied, context shared. A shallow copy shares the payload; a deep copy holds
    // the payload's `copy` when the payload adopts BUXPCopyable (nothing when that copy fails)
    // and shares any other payload.
    DUVCBleep* initWithCopy_deep(BUXBObject* source, bool deep) override;
    DUVCBleep* copy() override;
    DUVCBleep* deepCopy() override;

    BUXTCode code() const { return iCode; }
    uint32_t uid() const { return iCode.mUid; }
    uint32_t tag() const { return iCode.mTag; }
    uint32_t ctx() const { return iCode.mCtx; }
    double stp() const { return iSTP; }
    DUVCContext* context() const { return iContext.get(); }
    BUXBObject* payload() const { return iPayload.get(); }

    // u32 uid, u32 tag, u32 ctx, real64 stamp, bool "context follows", [context], bool "payload
    // follows", [payload]. A payload that does not adopt BUXPEncodable is left out (flag NO).
    // Decoding needs the code words, the stamp and the payload flag (and the payload when it is
    // flagged); a context that cannot be read leaves the bleep without one.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCBleep* initWithCoder(BUXBDecoder* coder) override;

private:
    BUXTCode iCode{};
    double iSTP = 0.0;
    BUXTRef<DUVCContext> iContext;
    BUXTRef<BUXBObject> iPayload;
};

// A command functor flashed to one elemental or to several.
class DUVCFlash : public BUXBObject {
    BUX_CLASS(DUVCFlash, BUXBObject)

public:
    // Nothing without the functor.
    static DUVCFlash* flashWithFunctor(DUVCFunc* functor);
    DUVCFlash* initWithFunctor(DUVCFunc* functor);

    // The stamp copied and the functor shared, by both kinds of copy.
    DUVCFlash* initWithCopy_deep(BUXBObject* source, bool deep) override;
    DUVCFlash* copy() override;
    DUVCFlash* deepCopy() override;

    DUVCFunc* functor() const { return iFunct.get(); }
    double stp() const { return iSTP; }

    // real64 stamp, functor. Decoding needs both.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCFlash* initWithCoder(BUXBDecoder* coder) override;

private:
    BUXTRef<DUVCFunc> iFunct;
    double iSTP = 0.0;
};
