/*
 * Builds, copies and serializes the messages that reasoning code exchanges: questions, answers,
 * sets of either, and smaller notices. Factories allocate an instance, run its initializer and
 * hand the result to the release pool; a failing initializer releases the instance itself and
 * returns null. Encoders and decoders are pairs that must keep the same field order, and decoders
 * check the class of container elements because receivers cast without looking. Sets of queries or
 * replies exist in two forms, an array of whole messages or compact entries from which a member is
 * made on request, and both are written to a stream in the same layout. DUVTHereAnswers gathers
 * answers in a similar compact shape and turns single entries into replies.
 */
#include "reasoning/messages/messages.h"

#include <algorithm>
#include <new>

#include "active/scheduler.h"
#include "bux/coder.h"
#include "bux/guid.h"
#include "bux/toolbox.h"

BUX_IMPLEMENT_CLASS(DUVCQuery, &BUXPEncodable);
BUX_IMPLEMENT_CLASS(DUVCReply, &BUXPEncodable);
BUX_IMPLEMENT_CLASS(DUVCQueries, &BUXPEncodable);
BUX_IMPLEMENT_CLASS(DUVCReplies, &BUXPEncodable);
BUX_IMPLEMENT_CLASS(DUVCSquib, &BUXPEncodable);
BUX_IMPLEMENT_CLASS(DUVCScrap, &BUXPEncodable);
BUX_IMPLEMENT_CLASS(DUVCShift, &BUXPEncodable);
// Bleep and flash also list BUXPCopyable, to go with their copy and deepCopy. The protocol matters
// to a bleep's payload too: a deep copy duplicates a payload only when it conforms to
// BUXPCopyable.
BUX_IMPLEMENT_CLASS(DUVCBleep, &BUXPEncodable, &BUXPCopyable);
BUX_IMPLEMENT_CLASS(DUVCFlash, &BUXPEncodable, &BUXPCopyable);

namespace {

// Releases a failed initializer's instance and gives nothing.
template <class T>
T* failed(T* self) {
    // Gives back the reference that alloc handed out. The caller's old pointer may be dangling
    // afterwards, which is why callers assign the initializer's result over it, as in `one =
    // one->initWithCapacity(1)`.
    self->release();
    return nullptr;
}

// Hands a fresh instance's initializer result to the current release pool.
template <class T>
T* pooled(T* made) {
    // A null here means that the initializer has already released the instance, so there is
    // nothing left to pool.
    return made ? BUXFAutorelease(made) : nullptr;
}

// A checked downcast: null stays null, and an object of an unrelated class becomes null too, so
// callers need a single test for both.
template <class T>
T* asKindOf(BUXBObject* object) {
    return object && object->isSubclassOfClass(T::staticClass()) ? static_cast<T*>(object) : nullptr;
}

// The next object when it is of the class, else nothing.
template <class T>
T* decodeOfClass(BUXBDecoder* coder) {
    // An unreadable object and one of the wrong class look the same to the caller: null. Decoders
    // chain on that and read the next object only when the previous one was good.
    return asKindOf<T>(coder->decodeObject());
}

// Whether every element of a container is of the class. Elements a decoded message hands on are
// read by receivers as that class without a check, so a stream must not smuggle in others.
template <class T, class Container>
bool holdsOnly(Container* container) {
    // An empty container passes, while a null element fails because asKindOf gives null for it.
    for (uint64_t i = 0, n = container->count(); i < n; ++i) {
        if (!asKindOf<T>(container->fetchAtIndex(i))) return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Query

DUVCQuery* DUVCQuery::initWithPredicate_context_andTTL(DUVCPredicate* predicate, DUVCContext* context, float ttl) {
    // The arguments are tested before super::init, but a refusal on either ground must still
    // release the instance, since the caller gives up its pointer to whatever the initializer
    // returns.
    if (!predicate || !context || !super::init()) return failed(this);
    iPredicate.reset(predicate);
    iContext.reset(context);
    iSTP = TUJFTurnNowInS();
    iTTL = ttl;
    return this;
}

DUVCQuery* DUVCQuery::initWithPredicate_context_ttl_andStamp(DUVCPredicate* predicate, DUVCContext* context, float ttl,
                                                             double stamp) {
    // Plain nullptr and not failed(this): the inner initializer has already released the instance
    // on failure, and a second release would hit a dead object.
    if (!initWithPredicate_context_andTTL(predicate, context, ttl)) return nullptr;
    // Replaces the current time set by the inner initializer, so a query rebuilt later keeps the
    // time it was first asked.
    iSTP = stamp;
    return this;
}

DUVCQuery* DUVCQuery::queryWithPredicate_context_andTTL(DUVCPredicate* predicate, DUVCContext* context, float ttl) {
    DUVCQuery* query = alloc();
    return query ? pooled(query->initWithPredicate_context_andTTL(predicate, context, ttl)) : nullptr;
}

bool DUVCQuery::encodeWithCoder(BUXBEncoder* coder) {
    // The order predicate, context, stamp, time to live is the stream layout that initWithCoder
    // reads back. The && chain stops at the first failed write, so a false answer can leave a
    // partly written message in the stream.
    return coder && coder->encodeObject(iPredicate) && coder->encodeObject(iContext) && coder->encodeReal64(iSTP) &&
           coder->encodeReal32(iTTL);
}

DUVCQuery* DUVCQuery::initWithCoder(BUXBDecoder* coder) {
    if (!coder || !super::init()) return failed(this);
    // Everything is read into locals first and the members are set only once all four reads have
    // succeeded. The context is not even attempted after a bad predicate, as the stream position
    // would no longer mean anything.
    DUVCPredicate* predicate = decodeOfClass<DUVCPredicate>(coder);
    DUVCContext* context = predicate ? decodeOfClass<DUVCContext>(coder) : nullptr;
    double stamp = 0.0;
    float ttl = 0.0f;
    if (!context || !coder->decodeReal64(&stamp) || !coder->decodeReal32(&ttl)) return failed(this);
    iPredicate.reset(predicate);
    iContext.reset(context);
    iSTP = stamp;
    iTTL = ttl;
    return this;
}

// ---------------------------------------------------------------------------------------------
// Reply

DUVCReply* DUVCReply::initWithLabel_statements_context_andTTL(BUXCString* label, BUXCObjectArray* statements,
                                                              DUVCContext* context, float ttl) {
    if (!label || !statements || !context || !super::init()) return failed(this);
    iLabel.reset(label);
    iStatements.reset(statements);
    iContext.reset(context);
    iTSP = TUJFTurnNowInS();
    iTTL = ttl;
    return this;
}

DUVCReply* DUVCReply::initWithLabel_statements_context_ttl_andStamp(BUXCString* label, BUXCObjectArray* statements,
                                                                     DUVCContext* context, float ttl, double stamp) {
    if (!initWithLabel_statements_context_andTTL(label, statements, context, ttl)) return nullptr;
    iTSP = stamp;
    return this;
}

DUVCReply* DUVCReply::initWithLabel_statement_context_andTTL(BUXCString* label, DUVCStatement* statement,
                                                             DUVCContext* context, float ttl) {
    // Without this test a null statement would be left to the array's append. The instance must be
    // released on each early way out, because the shared initializer at the end has not yet taken
    // charge of it.
    if (!statement) return failed(this);
    BUXCObjectArray* one = BUXCObjectArray::alloc();
    if (one) one = one->initWithCapacity(1);
    if (!one) return failed(this);
    // The ref takes over the reference from alloc and drops it when this method returns. The reply
    // keeps the array alive through its own iStatements.
    BUXTRef<BUXCObjectArray> array = BUXTRef<BUXCObjectArray>::adopt(one);
    if (array->append(statement) != kBUXStatusOK) return failed(this);
    return initWithLabel_statements_context_andTTL(label, array, context, ttl);
}

DUVCReply* DUVCReply::replyWithLabel_statements_context_andTTL(BUXCString* label, BUXCObjectArray* statements,
                                                               DUVCContext* context, float ttl) {
    DUVCReply* reply = alloc();
    return reply ? pooled(reply->initWithLabel_statements_context_andTTL(label, statements, context, ttl)) : nullptr;
}

DUVCReply* DUVCReply::replyWithLabel_statement_context_andTTL(BUXCString* label, DUVCStatement* statement,
                                                              DUVCContext* context, float ttl) {
    DUVCReply* reply = alloc();
    return reply ? pooled(reply->initWithLabel_statement_context_andTTL(label, statement, context, ttl)) : nullptr;
}

bool DUVCReply::encodeWithCoder(BUXBEncoder* coder) {
    // The context goes before the statements, unlike the order of the initializer's parameters.
    // The decoder follows this order, so a change here must be made there as well.
    return coder && coder->encodeObject(iLabel) && coder->encodeObject(iContext) && coder->encodeObject(iStatements) &&
           coder->encodeReal64(iTSP) && coder->encodeReal32(iTTL);
}

DUVCReply* DUVCReply::initWithCoder(BUXBDecoder* coder) {
    if (!coder || !super::init()) return failed(this);
    BUXCString* label = decodeOfClass<BUXCString>(coder);
    DUVCContext* context = label ? decodeOfClass<DUVCContext>(coder) : nullptr;
    BUXCObjectArray* statements = context ? decodeOfClass<BUXCObjectArray>(coder) : nullptr;
    // Tests the elements before any member is set. A reply with an empty array is accepted; one
    // with a single foreign element is refused as a whole.
    if (!statements || !holdsOnly<DUVCStatement>(statements)) return failed(this);
    iLabel.reset(label);
    iContext.reset(context);
    iStatements.reset(statements);
    iTSP = coder->decodeReal64();
    iTTL = coder->decodeReal32();
    return this;
}

// ---------------------------------------------------------------------------------------------
// Queries and replies taken together

namespace {

// Holds the GUID of each entry, once for a run of entries of one GUID.
template <class Entry>
bool holdGuids(const std::vector<Entry>& entries, std::vector<BUXTRef<BUXCGuid>>* guids) {
    // Growing the vector can throw, and the initializers report failure by returning null, so the
    // exception is turned into false here.
    try {
        for (const Entry& entry : entries) DUVFHoldOncePerRun(*guids, entry.mGuid);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Whether every element is a query (or reply) of the label.
template <class T>
bool allOfLabel(BUXCObjectArray* items, BUXCString* label) {
    // Labels are compared by content through compareTo, so two separate string objects with equal
    // text match. An item without a label fails the set, and an empty array passes.
    for (uint64_t i = 0, n = items->count(); i < n; ++i) {
        T* item = asKindOf<T>(items->fetchAtIndex(i));
        if (!item || !item->label() || item->label()->compareTo(label) != 0) return false;
    }
    return true;
}

}  // namespace

// Makes the whole form: iQueries is set and iEntries stays empty. The elements are not checked
// here, so the caller must pass DUVCQuery objects only; makeQueryAtIndex casts them without a
// test.
DUVCQueries* DUVCQueries::initWithLabel_queries(BUXCString* label, BUXCObjectArray* queries) {
    if (!label || !queries || !super::init()) return failed(this);
    iLabel.reset(label);
    iQueries.reset(queries);
    return this;
}

DUVCQueries* DUVCQueries::queriesWithLabel_queries(BUXCString* label, BUXCObjectArray* queries) {
    DUVCQueries* made = alloc();
    return made ? pooled(made->initWithLabel_queries(label, queries)) : nullptr;
}

// Makes the lean form, with iQueries left null. An entry must carry one of three things: a
// finished query; a GUID and a predicate; or a GUID with a shape, terms and a keeper, from which
// the predicate is made later. One entry that fits none of these refuses the whole set.
DUVCQueries* DUVCQueries::initWithLabel_entries_stamp(BUXCString* label, std::vector<DUVTQueriesEntry>&& entries,
                                                      double stamp) {
    if (!super::init()) return failed(this);
    // The move comes before the remaining checks, so a refusal for a missing label or an empty
    // list still uses up the caller's vector.
    iEntries = std::move(entries);
    if (!label || iEntries.empty()) return failed(this);
    try {
        // A run of entries by shape shares its shape and keeper: room for a few runs at once,
        // made by the first (entries with a goal of their own need none).
        DUVCPredicate* shape = nullptr;
        BUXBObject* keeper = nullptr;
        for (const DUVTQueriesEntry& entry : iEntries) {
            if (entry.mQuery) continue;
            // A finished query brings its own context; for the other entries makeQueryAtIndex
            // builds one from the GUID, so it cannot be missing.
            if (!entry.mGuid) return failed(this);
            if (entry.mPredicate) continue;
            if (!entry.mShape || !entry.mTerms || !entry.mKeeper) return failed(this);
            if (iShapes.empty()) iShapes.reserve(4);
            // Compares with the last shape only, not with all those held. Shapes A, A, B are
            // retained twice in total; A, B, A three times, which costs an extra reference but
            // keeps each one alive just the same. The keeper below is handled likewise.
            if (entry.mShape != shape) iShapes.push_back(BUXTRef<BUXBObject>::retain(shape = entry.mShape));
            if (entry.mKeeper != keeper) iShapes.push_back(BUXTRef<BUXBObject>::retain(keeper = entry.mKeeper));
        }
    } catch (const std::bad_alloc&) {
        return failed(this);
    }
    if (!holdGuids(iEntries, &iGuids)) return failed(this);
    iLabel.reset(label);
    iSTP = stamp;
    return this;
}

DUVCQueries* DUVCQueries::queriesWithLabel_entries_stamp(BUXCString* label, std::vector<DUVTQueriesEntry>&& entries,
                                                         double stamp) {
    DUVCQueries* made = alloc();
    return made ? pooled(made->initWithLabel_entries_stamp(label, std::move(entries), stamp)) : nullptr;
}

// Returns the entry's own predicate when it has one, and an empty ref when it has neither
// predicate nor shape. Otherwise a new predicate takes label, limit and flags from the shape and
// its terms from the entry, so many entries can share one shape and differ only in terms.
BUXTRef<DUVCPredicate> DUVTQueriesEntry::makePredicate() const {
    if (mPredicate || !mShape) return mPredicate;
    DUVCPredicate* made = DUVCPredicate::alloc();
    if (made)
        made = made->initWithLabel_terms_andLimit_andFlags_ancillary(mShape->label(), mTerms, mShape->limit(),
                                                                     mShape->flags(), nullptr);
    // The initializer has no parameter for the pcache, so it is carried over from the shape in a
    // separate step.
    if (made) made->setPcache(mShape->pcache());
    return BUXTRef<DUVCPredicate>::adopt(made);
}

// Gives the member as an owned reference, not a pooled one, whichever form the set has. The index
// is not checked and must be below the number of members. In the lean form a call makes a new
// query unless the entry already has one, so two calls for one index can give different objects.
// An empty ref means that an allocation or initializer failed.
BUXTRef<DUVCQuery> DUVCQueries::makeQueryAtIndex(uint64_t index) const {
    if (iQueries) return BUXTRef<DUVCQuery>::retain(static_cast<DUVCQuery*>(iQueries->fetchAtIndex(index)));
    const DUVTQueriesEntry& entry = iEntries[index];
    if (entry.mQuery) return entry.mQuery;
    BUXTRef<DUVCPredicate> goal = entry.makePredicate();
    if (!goal) return nullptr;
    DUVCContext* context = DUVCContext::alloc();
    // The entry's index, with two zeros, becomes the context's code. Together with the GUID it
    // tells apart queries that share a GUID.
    if (context) context = context->initWithGuid_andCode(entry.mGuid, BUXTCode::make(entry.mIndex, 0, 0));
    BUXTRef<DUVCContext> held = BUXTRef<DUVCContext>::adopt(context);
    if (!held) return nullptr;
    DUVCQuery* query = DUVCQuery::alloc();
    // The time to live is the entry's own, but the stamp belongs to the set, so members made here
    // carry one common time however late they are made.
    if (query) query = query->initWithPredicate_context_ttl_andStamp(goal.get(), held.get(), entry.mTTL, iSTP);
    return BUXTRef<DUVCQuery>::adopt(query);
}

namespace {

// Writes a set of messages as its label and its array; a lean set (no array) as the array of its
// members made whole, `makeAt(i)` making the member at i.
template <class MakeAt>
bool encodeSet(BUXBEncoder* coder, BUXCString* label, BUXCObjectArray* whole, size_t count, MakeAt makeAt) {
    // Since a lean set is written as an array of whole messages, a reader cannot tell which form
    // the sender had. Members are all made before the array is encoded; if one cannot be made the
    // answer is false, with the label already in the stream.
    if (!coder || !coder->encodeObject(label)) return false;
    if (whole) return coder->encodeObject(whole);
    BUXCObjectArray* made = BUXCObjectArray::alloc();
    if (made) made = made->initWithCapacity(count);
    BUXTRef<BUXCObjectArray> members = BUXTRef<BUXCObjectArray>::adopt(made);
    if (!members) return false;
    for (size_t i = 0; i < count; ++i) {
        auto member = makeAt(i);
        if (!member || members->append(member.get()) != kBUXStatusOK) return false;
    }
    return coder->encodeObject(members);
}

}  // namespace

bool DUVCQueries::encodeWithCoder(BUXBEncoder* coder) {
    return encodeSet(coder, iLabel.get(), iQueries.get(), iEntries.size(), [&](size_t i) { return makeQueryAtIndex(i); });
}

DUVCQueries* DUVCQueries::initWithCoder(BUXBDecoder* coder) {
    if (!coder || !super::init()) return failed(this);
    BUXCString* label = decodeOfClass<BUXCString>(coder);
    BUXCObjectArray* queries = label ? decodeOfClass<BUXCObjectArray>(coder) : nullptr;
    // A decoded set has the whole form. This check is what lets makeQueryAtIndex cast its
    // elements, and it also refuses a query whose label differs from the set's.
    if (!queries || !allOfLabel<DUVCQuery>(queries, label)) return failed(this);
    iLabel.reset(label);
    iQueries.reset(queries);
    return this;
}

// The whole form, as for queries: iReplies is set, the entries and statements stay empty, and the
// caller must see to it that the elements are DUVCReply objects, since statementCount and
// makeReplyAtIndex cast them.
DUVCReplies* DUVCReplies::initWithLabel_replies(BUXCString* label, BUXCObjectArray* replies) {
    if (!label || !replies || !super::init()) return failed(this);
    iLabel.reset(label);
    iReplies.reset(replies);
    return this;
}

DUVCReplies* DUVCReplies::repliesWithLabel_replies(BUXCString* label, BUXCObjectArray* replies) {
    DUVCReplies* made = alloc();
    return made ? pooled(made->initWithLabel_replies(label, replies)) : nullptr;
}

// The set owns one reference to each pointer in iStatements, handed over by the creator of the
// lean form. They are raw pointers, so nothing else would release them.
DUVCReplies::~DUVCReplies() {
    for (DUVCStatement* statement : iStatements) statement->release();
}

// Takes over the caller's reference to each statement whether it succeeds or not, so callers must
// not release them afterwards. Entries without a finished reply refer to a slice of the shared
// statement list through mFirst and mCount.
DUVCReplies* DUVCReplies::initWithLabel_entries_statements_stamp(BUXCString* label,
                                                                 std::vector<DUVTRepliesEntry>&& entries,
                                                                 std::vector<DUVCStatement*>&& statements,
                                                                 double stamp) {
    if (!super::init()) {
        // The statements have not been moved into the member yet, so the destructor would not see
        // them and they are released by hand. After the move below, failed(this) is enough,
        // because the destructor does it.
        for (DUVCStatement* statement : statements) statement->release();
        statements.clear();
        return failed(this);
    }
    iEntries = std::move(entries);
    iStatements = std::move(statements);
    if (!label || iEntries.empty()) return failed(this);
    for (const DUVTRepliesEntry& entry : iEntries) {
        if (entry.mReply) continue;
        // The sum is made in 64 bits because it could wrap in 32: mFirst 4294967295 with mCount 2
        // gives 4294967297 and is refused, where a wrapped sum of 1 could pass. A slice that ends
        // exactly at the end of the list is allowed.
        if ((!entry.mContext && !entry.mGuid) || uint64_t{entry.mFirst} + entry.mCount > iStatements.size())
            return failed(this);
    }
    if (!holdGuids(iEntries, &iGuids)) return failed(this);
    iLabel.reset(label);
    iTSP = stamp;
    return this;
}

DUVCReplies* DUVCReplies::repliesWithLabel_entries_statements_stamp(BUXCString* label,
                                                                   std::vector<DUVTRepliesEntry>&& entries,
                                                                   std::vector<DUVCStatement*>&& statements,
                                                                   double stamp) {
    DUVCReplies* made = alloc();
    if (!made) {
        // Ownership of the statements passes to this factory even when no instance can be
        // allocated, so they are released here to keep the same rule as the initializer.
        for (DUVCStatement* statement : statements) statement->release();
        statements.clear();
        return nullptr;
    }
    return pooled(made->initWithLabel_entries_statements_stamp(label, std::move(entries), std::move(statements), stamp));
}

// Makes the reply at an index that must be in range. A whole set or an entry with a finished reply
// gives the existing object; otherwise a new reply is put together from the entry's slice of
// statements, its context, its own time to live and the set's label and stamp. An empty ref
// reports failure.
BUXTRef<DUVCReply> DUVCReplies::makeReplyAtIndex(uint64_t index) const {
    if (iReplies) return BUXTRef<DUVCReply>::retain(static_cast<DUVCReply*>(iReplies->fetchAtIndex(index)));
    const DUVTRepliesEntry& entry = iEntries[index];
    if (entry.mReply) return entry.mReply;
    BUXCObjectArray* array = BUXCObjectArray::alloc();
    // An entry may have no statements at all; the capacity is then 1 and the reply gets an empty
    // array, which its initializer needs in place of null.
    if (array) array = array->initWithCapacity(entry.mCount ? entry.mCount : 1);
    BUXTRef<BUXCObjectArray> held = BUXTRef<BUXCObjectArray>::adopt(array);
    if (!held) return nullptr;
    DUVCStatement* const* statements = statementsOfEntry(entry);
    for (uint32_t i = 0; i < entry.mCount; ++i)
        if (held->append(statements[i]) != kBUXStatusOK) return nullptr;
    // The entry's own context wins. Without one, it is built from the GUID and index; the
    // initializer has made sure that at least one of the two sources is there.
    BUXTRef<DUVCContext> context = entry.mContext;
    if (!context) {
        DUVCContext* made = DUVCContext::alloc();
        if (made) made = made->initWithGuid_andCode(entry.mGuid, BUXTCode::make(entry.mIndex, 0, 0));
        context = BUXTRef<DUVCContext>::adopt(made);
        if (!context) return nullptr;
    }
    DUVCReply* reply = DUVCReply::alloc();
    if (reply)
        reply = reply->initWithLabel_statements_context_ttl_andStamp(iLabel.get(), held.get(), context.get(),
                                                                     entry.mTTL, iTSP);
    // Set after construction because the reply's initializers do not take it; a reply made without
    // this step would lose the entry's value.
    if (reply) reply->setCandidates(entry.mCandidates);
    return BUXTRef<DUVCReply>::adopt(reply);
}

// Appends one query's answers as a slice of the shared statement list. A null GUID, a count of 0
// or a total beyond what 32-bit positions can hold is refused. On false, entries and statements
// are as they were before the call.
bool DUVTHereAnswers::add(BUXCGuid* guid, uint32_t index, DUVCStatement* const* statements, uint64_t count,
                          float ttl) {
    uint64_t first = mStatements.size();
    if (!guid || count == 0 || first + count > UINT32_MAX) return false;
    try {
        // All steps that may run out of memory come first: once room is reserved, the appends
        // below need no allocation, so an entry can never be left pointing at statements that were
        // not stored.
        if (mEntries.capacity() == mEntries.size()) mEntries.reserve(std::max<size_t>(8, 2 * mEntries.size()));
        // Grown by doubling: a set's answers come one query at a time.
        if (mStatements.capacity() < first + count)
            mStatements.reserve(std::max<size_t>({8, first + count, 2 * mStatements.capacity()}));
        DUVFHoldOncePerRun(mGuids, guid);
    } catch (const std::bad_alloc&) {
        return false;
    }
    mEntries.push_back({guid, index, ttl, static_cast<uint32_t>(first), static_cast<uint32_t>(count)});
    mStatements.insert(mStatements.end(), statements, statements + count);
    // 0.0 marks an unset stamp, so the first successful add fixes the time for the whole batch and
    // later ones leave it alone.
    if (mStamp == 0.0) mStamp = TUJFTurnNowInS();
    return true;
}

void DUVTHereAnswers::clear() {
    mEntries.clear();
    mStatements.clear();
    mGuids.clear();
    // Must go back to 0.0, or the next batch would carry the time of this one. Clearing the
    // vectors keeps their capacity for reuse.
    mStamp = 0.0;
}

// Builds one whole reply from an entry of this batch. The label comes from the caller since the
// batch stores none, and the entry must belong to this batch, as its positions index mStatements.
// After clear() old entries no longer have statements behind them.
BUXTRef<DUVCReply> DUVTHereAnswers::makeReply(BUXCString* label, const Entry& entry) const {
    BUXCObjectArray* array = BUXCObjectArray::alloc();
    if (array) array = array->initWithCapacity(entry.mCount);
    BUXTRef<BUXCObjectArray> held = BUXTRef<BUXCObjectArray>::adopt(array);
    if (!held) return nullptr;
    // An entry with mFirst 3 and mCount 2 takes the statements at 3 and 4. The capacity above is
    // never 0 for entries made by add, which refuses an empty answer.
    for (uint32_t i = 0; i < entry.mCount; ++i)
        if (held->append(mStatements[entry.mFirst + i]) != kBUXStatusOK) return nullptr;
    DUVCContext* made = DUVCContext::alloc();
    if (made) made = made->initWithGuid_andCode(entry.mGuid, BUXTCode::make(entry.mIndex, 0, 0));
    BUXTRef<DUVCContext> context = BUXTRef<DUVCContext>::adopt(made);
    if (!context) return nullptr;
    DUVCReply* reply = DUVCReply::alloc();
    if (reply) reply = reply->initWithLabel_statements_context_ttl_andStamp(label, held.get(), context.get(), entry.mTTL, mStamp);
    return BUXTRef<DUVCReply>::adopt(reply);
}

// Adds up the statements without making any reply. In the lean form a finished reply counts its
// own array and other entries count mCount: a reply of 3 statements plus an entry of 2 gives 5. A
// reply without an array counts as 0.
uint64_t DUVCReplies::statementCount() const {
    uint64_t total = 0;
    if (iReplies) {
        for (uint64_t i = 0, n = iReplies->count(); i < n; ++i) {
            BUXCObjectArray* some = static_cast<DUVCReply*>(iReplies->fetchAtIndex(i))->statements();
            total += some ? some->count() : 0;
        }
        return total;
    }
    for (const DUVTRepliesEntry& entry : iEntries) {
        BUXCObjectArray* some = entry.mReply ? entry.mReply->statements() : nullptr;
        total += entry.mReply ? (some ? some->count() : 0) : entry.mCount;
    }
    return total;
}

bool DUVCReplies::encodeWithCoder(BUXBEncoder* coder) {
    return encodeSet(coder, iLabel.get(), iReplies.get(), iEntries.size(), [&](size_t i) { return makeReplyAtIndex(i); });
}

DUVCReplies* DUVCReplies::initWithCoder(BUXBDecoder* coder) {
    if (!coder || !super::init()) return failed(this);
    BUXCString* label = decodeOfClass<BUXCString>(coder);
    BUXCObjectArray* replies = label ? decodeOfClass<BUXCObjectArray>(coder) : nullptr;
    // As with queries, the class and label checks here are what the later casts of iReplies'
    // elements rest on.
    if (!replies || !allOfLabel<DUVCReply>(replies, label)) return failed(this);
    iLabel.reset(label);
    iReplies.reset(replies);
    return this;
}

// ---------------------------------------------------------------------------------------------
// Squib

DUVCSquib* DUVCSquib::initWithLabel_statements_andTTL(BUXCString* label, BUXCObjectDeque* statements, float ttl) {
    if (!label || !statements || !super::init()) return failed(this);
    iLabel.reset(label);
    iStatements.reset(statements);
    iSTP = TUJFTurnNowInS();
    iTTL = ttl;
    return this;
}

DUVCSquib* DUVCSquib::initWithLabel_andStatements(BUXCString* label, BUXCObjectDeque* statements) {
    // Leaves the time to live at 0 for callers that give none.
    return initWithLabel_statements_andTTL(label, statements, 0.0f);
}

DUVCSquib* DUVCSquib::initWithLabel_statement_andTTL(BUXCString* label, DUVCStatement* statement, float ttl) {
    // Wraps the single statement in a deque of its own so that a squib has one representation.
    // Each failure before the final call releases the instance here; from then on the shared
    // initializer is in charge of that.
    if (!statement) return failed(this);
    BUXCObjectDeque* one = BUXCObjectDeque::alloc();
    if (one) one = one->initWithCapacity(1);
    if (!one) return failed(this);
    BUXTRef<BUXCObjectDeque> deque = BUXTRef<BUXCObjectDeque>::adopt(one);
    if (deque->append(statement) != kBUXStatusOK) return failed(this);
    return initWithLabel_statements_andTTL(label, deque, ttl);
}

DUVCSquib* DUVCSquib::initWithLabel_andStatement(BUXCString* label, DUVCStatement* statement) {
    return initWithLabel_statement_andTTL(label, statement, 0.0f);
}

DUVCSquib* DUVCSquib::squibWithLabel_andStatement(BUXCString* label, DUVCStatement* statement) {
    DUVCSquib* squib = alloc();
    return squib ? pooled(squib->initWithLabel_andStatement(label, statement)) : nullptr;
}

DUVCSquib* DUVCSquib::squibWithLabel_statement_andTTL(BUXCString* label, DUVCStatement* statement, float ttl) {
    DUVCSquib* squib = alloc();
    return squib ? pooled(squib->initWithLabel_statement_andTTL(label, statement, ttl)) : nullptr;
}

DUVCSquib* DUVCSquib::squibWithLabel_andStatements(BUXCString* label, BUXCObjectDeque* statements) {
    DUVCSquib* squib = alloc();
    return squib ? pooled(squib->initWithLabel_andStatements(label, statements)) : nullptr;
}

DUVCSquib* DUVCSquib::squibWithLabel_statements_andTTL(BUXCString* label, BUXCObjectDeque* statements, float ttl) {
    DUVCSquib* squib = alloc();
    return squib ? pooled(squib->initWithLabel_statements_andTTL(label, statements, ttl)) : nullptr;
}

bool DUVCSquib::encodeWithCoder(BUXBEncoder* coder) {
    return coder && coder->encodeObject(iLabel) && coder->encodeObject(iStatements) && coder->encodeReal64(iSTP) &&
           coder->encodeReal32(iTTL);
}

DUVCSquib* DUVCSquib::initWithCoder(BUXBDecoder* coder) {
    if (!coder || !super::init()) return failed(this);
    BUXCString* label = decodeOfClass<BUXCString>(coder);
    BUXCObjectDeque* statements = label ? decodeOfClass<BUXCObjectDeque>(coder) : nullptr;
    // The same element test as for a reply, on a deque: one element that is not a statement
    // refuses the whole squib.
    if (!statements || !holdsOnly<DUVCStatement>(statements)) return failed(this);
    iLabel.reset(label);
    iStatements.reset(statements);
    iSTP = coder->decodeReal64();
    iTTL = coder->decodeReal32();
    return this;
}

// ---------------------------------------------------------------------------------------------
// Scrap

DUVCScrap* DUVCScrap::initWithLabel_awaiting(BUXCString* label, BUXCObjectArray* awaiting) {
    // An empty array is accepted, a null one is not; the decoder relies on the latter to have bad
    // input refused.
    if (!label || !awaiting || !super::init()) return failed(this);
    iLabel.reset(label);
    iAwaiting.reset(awaiting);
    iEndsQuestion = false;
    return this;
}

DUVCScrap* DUVCScrap::scrapWithLabel_awaiting(BUXCString* label, BUXCObjectArray* awaiting) {
    DUVCScrap* scrap = alloc();
    return scrap ? pooled(scrap->initWithLabel_awaiting(label, awaiting)) : nullptr;
}

bool DUVCScrap::encodeWithCoder(BUXBEncoder* coder) {
    return coder && coder->encodeObject(iLabel) && coder->encodeObject(iAwaiting);
}

DUVCScrap* DUVCScrap::initWithCoder(BUXBDecoder* coder) {
    // super::init is left to the shared initializer at the end, which would otherwise run it
    // twice.
    if (!coder) return failed(this);
    BUXCString* label = decodeOfClass<BUXCString>(coder);
    BUXCObjectArray* awaiting = label ? decodeOfClass<BUXCObjectArray>(coder) : nullptr;
    // Turning a bad list into null sends all refusals, a missing label included, through the
    // initializer's argument check, which releases the instance once.
    if (awaiting && !holdsOnly<DUVCContext>(awaiting)) awaiting = nullptr;
    return initWithLabel_awaiting(label, awaiting);
}

// ---------------------------------------------------------------------------------------------
// Shift

DUVCShift* DUVCShift::initWithLabel_attached_detached_andFlags(BUXCString* label, BUXCObjectArray* attached,
                                                               BUXCObjectArray* detached, uint8_t flags) {
    // Both lists are required even when one side has no change; an empty array stands for that.
    if (!label || !attached || !detached || !super::init()) return failed(this);
    iLabel.reset(label);
    iAttached.reset(attached);
    iDetached.reset(detached);
    iFlags = flags;
    return this;
}

DUVCShift* DUVCShift::shiftWithLabel_attached_detached_andFlags(BUXCString* label, BUXCObjectArray* attached,
                                                                BUXCObjectArray* detached, uint8_t flags) {
    DUVCShift* shift = alloc();
    return shift ? pooled(shift->initWithLabel_attached_detached_andFlags(label, attached, detached, flags)) : nullptr;
}

bool DUVCShift::encodeWithCoder(BUXBEncoder* coder) {
    return coder && coder->encodeObject(iLabel) && coder->encodeObject(iAttached) && coder->encodeObject(iDetached) &&
           coder->encodeByte(iFlags);
}

DUVCShift* DUVCShift::initWithCoder(BUXBDecoder* coder) {
    if (!coder) return failed(this);
    BUXCString* label = decodeOfClass<BUXCString>(coder);
    BUXCObjectArray* attached = label ? decodeOfClass<BUXCObjectArray>(coder) : nullptr;
    BUXCObjectArray* detached = attached ? decodeOfClass<BUXCObjectArray>(coder) : nullptr;
    // A non-null detached implies that label and attached were read too, so it serves as the mark
    // of success for the whole chain. Clearing it makes the initializer refuse the message.
    if (detached && (!holdsOnly<BUXCGuid>(attached) || !holdsOnly<BUXCGuid>(detached))) detached = nullptr;
    // The flags byte is the last field and is read only when the objects before it were good.
    uint8_t flags = detached ? coder->decodeByte() : 0;
    return initWithLabel_attached_detached_andFlags(label, attached, detached, flags);
}

// ---------------------------------------------------------------------------------------------
// Bleep

DUVCBleep* DUVCBleep::initWithCode_context_andPayload(BUXTCode code, DUVCContext* context, BUXBObject* payload) {
    // Unlike the other messages, a bleep needs neither context nor payload; bleepWithCode passes
    // null for both. Code that reads them must expect null.
    if (!super::init()) return failed(this);
    iCode = code;
    iSTP = TUJFTurnNowInS();
    iContext.reset(context);
    iPayload.reset(payload);
    return this;
}

DUVCBleep* DUVCBleep::bleepWithCode(BUXTCode code) { return bleepWithCode_context_andPayload(code, nullptr, nullptr); }

DUVCBleep* DUVCBleep::bleepWithCode_context_andPayload(BUXTCode code, DUVCContext* context, BUXBObject* payload) {
    DUVCBleep* bleep = alloc();
    return bleep ? pooled(bleep->initWithCode_context_andPayload(code, context, payload)) : nullptr;
}

// Keeps the code and the original stamp, so a copy does not look newer than its source. The
// context is shared in both kinds of copy; only the payload can be duplicated, and only when deep
// is set. A source that is null or not a bleep is refused.
DUVCBleep* DUVCBleep::initWithCopy_deep(BUXBObject* source, bool deep) {
    DUVCBleep* other = asKindOf<DUVCBleep>(source);
    if (!other || !super::init()) return failed(this);
    BUXBObject* payload = other->iPayload.get();
    // A payload that does not conform is shared even by a deep copy. The duplicate is made with
    // the payload's copy(), not deepCopy(), so how deep it goes depends on that class.
    if (deep && payload && payload->conformsToProtocol(&BUXPCopyable)) {
        payload = payload->copy();
        // A payload that could not be copied fails the deep copy; sharing the original instead
        // would leave the caller with an object it believes to be separate.
        if (!payload) return failed(this);
    }
    iCode = other->iCode;
    iSTP = other->iSTP;
    iContext = other->iContext;
    iPayload.reset(payload);
    return this;
}

DUVCBleep* DUVCBleep::copy() {
    DUVCBleep* bleep = alloc();
    return bleep ? pooled(bleep->initWithCopy_deep(this, false)) : nullptr;
}

DUVCBleep* DUVCBleep::deepCopy() {
    DUVCBleep* bleep = alloc();
    return bleep ? pooled(bleep->initWithCopy_deep(this, true)) : nullptr;
}

bool DUVCBleep::encodeWithCoder(BUXBEncoder* coder) {
    if (!coder || !coder->encodeUint32(iCode.mUid) || !coder->encodeUint32(iCode.mTag) ||
        !coder->encodeUint32(iCode.mCtx) || !coder->encodeReal64(iSTP)) {
        return false;
    }
    // Context and payload are each preceded by a flag that says whether an object follows, so null
    // itself is never written as an object. The reader needs both flags, present or not.
    if (!coder->encodeBool(iContext.get() != nullptr)) return false;
    if (iContext && !coder->encodeObject(iContext)) return false;
    // A payload the coder cannot write is left out rather than failing the whole bleep.
    const bool withPayload = iPayload && iPayload->conformsToProtocol(&BUXPEncodable);
    // The flag tells what was written, not what the bleep holds: a payload that is not encodable
    // gives false here, and the receiver gets a bleep without one.
    if (!coder->encodeBool(withPayload)) return false;
    return !withPayload || coder->encodeObject(iPayload);
}

DUVCBleep* DUVCBleep::initWithCoder(BUXBDecoder* coder) {
    if (!coder || !super::init()) return failed(this);
    BUXTCode code{};
    double stamp = 0.0;
    if (!coder->decodeUint32(&code.mUid) || !coder->decodeUint32(&code.mTag) || !coder->decodeUint32(&code.mCtx) ||
        !coder->decodeReal64(&stamp)) {
        return failed(this);
    }
    bool withContext = false;
    DUVCContext* context = nullptr;
    if (coder->decodeBool(&withContext) && withContext) context = decodeOfClass<DUVCContext>(coder);
    bool withPayload = false;
    if (!coder->decodeBool(&withPayload)) return failed(this);
    BUXBObject* payload = withPayload ? coder->decodeObject() : nullptr;
    // The payload may be of any class, so only its presence is tested. When the flag promised one
    // and none could be read, the bleep is refused, to keep that apart from a bleep sent without a
    // payload.
    if (withPayload && !payload) return failed(this);
    iCode = code;
    iSTP = stamp;
    iContext.reset(context);
    iPayload.reset(payload);
    return this;
}

// ---------------------------------------------------------------------------------------------
// Flash

DUVCFlash* DUVCFlash::initWithFunctor(DUVCFunc* functor) {
    if (!functor || !super::init()) return failed(this);
    iFunct.reset(functor);
    iSTP = TUJFTurnNowInS();
    return this;
}

DUVCFlash* DUVCFlash::flashWithFunctor(DUVCFunc* functor) {
    DUVCFlash* flash = alloc();
    return flash ? pooled(flash->initWithFunctor(functor)) : nullptr;
}

// The deep flag is ignored: both kinds of copy share the functor and keep the stamp, so a deep
// copy gives no separate functor to change.
DUVCFlash* DUVCFlash::initWithCopy_deep(BUXBObject* source, bool) {
    DUVCFlash* other = asKindOf<DUVCFlash>(source);
    if (!other || !super::init()) return failed(this);
    iFunct = other->iFunct;
    iSTP = other->iSTP;
    return this;
}

DUVCFlash* DUVCFlash::copy() {
    DUVCFlash* flash = alloc();
    return flash ? pooled(flash->initWithCopy_deep(this, false)) : nullptr;
}

DUVCFlash* DUVCFlash::deepCopy() {
    DUVCFlash* flash = alloc();
    return flash ? pooled(flash->initWithCopy_deep(this, true)) : nullptr;
}

bool DUVCFlash::encodeWithCoder(BUXBEncoder* coder) {
    // The stamp comes before the functor, and the decoder reads them in that order. A flash always
    // has a functor, so no presence flag is needed.
    return coder && coder->encodeReal64(iSTP) && coder->encodeObject(iFunct);
}

DUVCFlash* DUVCFlash::initWithCoder(BUXBDecoder* coder) {
    if (!coder || !super::init()) return failed(this);
    double stamp = 0.0;
    if (!coder->decodeReal64(&stamp)) return failed(this);
    DUVCFunc* functor = decodeOfClass<DUVCFunc>(coder);
    if (!functor) return failed(this);
    iFunct.reset(functor);
    iSTP = stamp;
    return this;
}
