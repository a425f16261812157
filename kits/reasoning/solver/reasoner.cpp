/*
 * Turns arriving messages into searches of the elemental's own knowledge base and passes what they
 * find to the reply publisher or to virtual hooks. A query is matched against statements first and
 * prototypes second. Squibs and replies go through their own expiry and source checks, then share
 * one path that looks up the prototypes each statement triggers. The handlers share the iReasoner
 * record: an initializer must set its owner before a query can be answered, and its function maps
 * are filled on attach and dropped on detach. The default hooks do nothing, so a subclass has to
 * supply rule execution and the tracking of pending queries.
 */
#include "reasoning/solver/reasoner.h"

#include "bux/array.h"
#include "bux/toolbox.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/terms/conversions.h"
#include "reasoning/unify/substitute.h"
#include "reasoning/unify/unify.h"

BUX_IMPLEMENT_CLASS(DUVBReasoner, &BUXPEncodable);
BUX_IMPLEMENT_CLASS(DUVBDFSolver, &BUXPEncodable);
BUX_IMPLEMENT_CLASS(DUVCDFSolver, &BUXPEncodable);
DUV_ELEMENTAL_STANDS_ALONE(DUVCDFSolver);

// --- construction ---

DUVBReasoner* DUVBReasoner::initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label,
                                                                  BUXCString* alias, DUVCFrame* properties) {
    if (!super::initWithGuid_label_alias_andProperties(guid, label, alias, properties)) return nullptr;
    // The record is a member of this object, so the owner is a plain back pointer; retaining it
    // would make the object hold itself. The publishing routines dereference it without a test, so
    // every initializer sets it.
    iReasoner.mOwner = this;
    return this;
}

DUVBReasoner* DUVBReasoner::initWithManifesto(DUVCManifesto* manifesto) {
    if (!super::initWithManifesto(manifesto)) return nullptr;
    iReasoner.mOwner = this;
    return this;
}

DUVBReasoner* DUVBReasoner::initWithCoder(BUXBDecoder* coder) {
    if (!super::initWithCoder(coder)) return nullptr;
    iReasoner.mOwner = this;
    return this;
}

// --- configuration ---

uint32_t DUVBReasoner::sspr() {
    DUVCSubstrate* s = substrate();
    // A configured 0 is passed on as it is; DUVFReasonerPublishStatementsAsReply raises it to 1
    // for itself.
    return s ? s->configs()->mSspr : 8;
}

float DUVBReasoner::grace() {
    DUVCSubstrate* s = substrate();
    return s ? s->configs()->mGrace : 0.5f;
}

float DUVBReasoner::ttl() {
    DUVCSubstrate* s = substrate();
    return s ? s->configs()->mTTL : 15.0f;
}

// --- attach and detach ---

void DUVBReasoner::onAttached() {
    super::onAttached();
    DUVCSubstrate* s = substrate();
    iReasoner.mPrimitives.reset(s ? s->primitives() : nullptr);
    iReasoner.mVolatiles.reset(s ? s->volatiles() : nullptr);
    bool flag = true;
    DUVCFrame* frame = existingProperties();
    // A missing frame or a failed fetch puts the flag back to true, whatever the fetch left in it.
    // The flag is worked out afresh from the properties on every attach.
    if (!frame || !frame->fetchBool_forString(&flag, BUX_STR("replies.are.triggers"))) flag = true;
    iReasoner.mRepliesAreTriggers = flag;
    refreshQuiet();
}

void DUVBReasoner::onDetached() {
    iReasoner.mPrimitives = nullptr;
    iReasoner.mVolatiles = nullptr;
    // The maps are already gone when this hook runs, so an override cannot use primitives() or
    // volatiles() here. The superclass has not yet handled the detach.
    onDiscardQueries();
    super::onDetached();
}

void DUVBReasoner::onPulsated() {
    onCleanseQueries();
}

// --- properties ---

DUVBTerm* DUVBReasoner::onProperty_pokedWithValue(BUXCString* name, DUVBTerm* value) {
    if (!name || name->compareToChars("replies.are.triggers") != 0) return value;
    if (value && value->isAtom()) {
        bool flag = false;
        if (DUVFAtomToBoolean(value, &flag) != kBUXStatusOK) return value;
        iReasoner.mRepliesAreTriggers = flag;
        refreshQuiet();
    }
    return DUVCNumber::numberWithBool(iReasoner.mRepliesAreTriggers);
}

// --- messages ---

void DUVBReasoner::onReceivedShift_withSource(DUVCShift* shift, BUXCGuid*) {
    if (!shift) return;
    BUXCObjectArray* attached = shift->attached();
    // Both conditions must hold: a shift without the provider flag, or with nobody attached,
    // leaves pending queries alone.
    if (attached && attached->count() != 0 && (shift->flags() & kDUVShiftProvider))
        onRestateQueries(shift->label(), attached);
}

void DUVBReasoner::onReceivedScrap_withSource(DUVCScrap* scrap, BUXCGuid*) {
    BUXCObjectArray* awaiting = scrap ? scrap->awaiting() : nullptr;
    if (!awaiting) return;
    uint64_t count = awaiting->count();
    for (uint64_t i = 0; i < count; ++i) {
        BUXBObject* item = awaiting->fetchAtIndex(i);
        if (!item || !item->isSubclassOfClass(DUVCContext::staticClass())) continue;
        DUVCQuery* query = nullptr;
        // An override that returns true must also have filled in the query, because it is passed
        // on without a test.
        if (onUncoverQuery_withContext(&query, static_cast<DUVCContext*>(item))) {
            // Discarding may drop the last other reference to the query, so this one keeps it
            // alive for onScrappedQuery. That hook runs after the discard and should not expect
            // the query to be pending still.
            BUXTRef<DUVCQuery> held = BUXTRef<DUVCQuery>::retain(query);
            onDiscardQuery(query);
            onScrappedQuery(query);
        }
    }
}

void DUVBReasoner::onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid*) {
    if (!query) return;
    // A query whose context is already known is dropped, so one that comes back round is not
    // worked on twice. Overrides must accept a null query pointer, as only the yes or no matters
    // here.
    if (onUncoverQuery_withContext(nullptr, query->context())) return;
    // The collecting list is the reasoner's spare when it is free, handed back empty at the end.
    struct ReasonerFoundList {
        DUVTReasonerPrivate* mRecord;
        BUXTRef<BUXCObjectDeque> mList;
        ~ReasonerFoundList() {
            // A query handled inside this one finds the spare taken, makes its own list and leaves
            // that as the spare. The outer list is then simply released, so at most one is kept.
            if (!mList || mRecord->mSpareFound) return;
            mList->clear();
            mRecord->mSpareFound = std::move(mList);
        }
    } held{&iReasoner, std::move(iReasoner.mSpareFound)};
    if (!held.mList) {
        BUXCObjectDeque* made = BUXCObjectDeque::alloc();
        if (made) made = made->initWithCapacity(8);
        if (!made) return;
        held.mList = BUXTRef<BUXCObjectDeque>::adopt(made);
    }
    BUXCObjectDeque* found = held.mList.get();
    bool answered = searchWithPredicate_andCollectMatchingStatements(query->predicate(), found) && found->count() != 0;
    if (answered) DUVFReasonerPublishStatementsAsReply(&iReasoner, found, query);
    // The list is reused for prototypes, and the loop below casts its elements without a check, so
    // no statement may stay in it.
    found->clear();
    searchWithPredicate_andCollectMatchingPrototypes(query->predicate(), found);
    if (found->count() == 0) {
        if (!answered) onUnsolvedQuery(query);
        return;
    }
    // Stored answers do not stop the rules: with 2 final statements and 3 prototypes matching, the
    // statements are published first and then the hook runs 3 times.
    uint64_t count = found->count();
    for (uint64_t i = 0; i < count; ++i)
        onExecuteProto_withQuery(static_cast<DUVCPrototype*>(found->fetchAtIndex(i)), query);
}

void DUVBReasoner::fireRulesWithStatement_stamp_andTTL(DUVCStatement* statement, double stamp, float ttl,
                                                       BUXCObjectDeque* rules) {
    if (!statement || !rules) return;
    rules->clear();
    searchWithStatement_andCollectMatchingPredicates(statement, rules);
    uint64_t count = rules->count();
    for (uint64_t i = 0; i < count; ++i)
        onExecuteProto_withStatement_stamp_andTTL(static_cast<DUVCPrototype*>(rules->fetchAtIndex(i)), statement,
                                                  stamp, ttl);
    rules->clear();
}

// Squibs carry a deque and replies an array; the template needs only count and fetchAtIndex from
// either.
template <class Collection>
void DUVBReasoner::fireRulesWithStatements_stamp_andTTL(Collection* statements, double stamp, float ttl) {
    BUXTRef<BUXCObjectDeque> rules;
    uint64_t count = statements->count();
    for (uint64_t i = 0; i < count; ++i) {
        BUXBObject* item = statements->fetchAtIndex(i);
        if (!item || !item->isSubclassOfClass(DUVCStatement::staticClass())) continue;
        auto* statement = static_cast<DUVCStatement*>(item);
        if (!onContinueWithStatement(statement)) continue;
        // The list is made at the first statement allowed to continue, so a message with none
        // costs no allocation. It belongs to this message alone, so another message handled while
        // a rule runs cannot empty it.
        if (!rules) {
            BUXCObjectDeque* made = BUXCObjectDeque::alloc();
            if (made) made = made->initWithCapacity(8);
            if (!made) return;
            rules = BUXTRef<BUXCObjectDeque>::adopt(made);
        }
        fireRulesWithStatement_stamp_andTTL(statement, stamp, ttl, rules.get());
    }
}

void DUVBReasoner::onReceivedSquib_withSource(DUVCSquib* squib, BUXCGuid* source) {
    if (!squib) return;
    // A squib is expired at the exact moment its life ends: with stamp 100 and ttl 15 it is
    // dropped from 115 on.
    if (!(squib->stp() + static_cast<double>(squib->ttl()) > BUXFNowInS())) return;
    // The elemental's own squibs must not trigger its rules, or a conclusion could set off the
    // rule that made it.
    if (source && guid() && source->compareTo(guid()) == 0) return;
    BUXCObjectDeque* statements = squib->statements();
    if (!statements) return;
    fireRulesWithStatements_stamp_andTTL(statements, squib->stp(), squib->ttl());
}

void DUVBReasoner::onReceivedReply_withSource(DUVCReply* reply, BUXCGuid* source) {
    if (!reply) return;
    // This comes before the source and trigger checks, so a reply that the hook claims is consumed
    // even if the elemental sent it itself or replies are not triggers.
    if (onProcessReply(reply)) return;
    if (source && guid() && source->compareTo(guid()) == 0) return;
    if (!iReasoner.mRepliesAreTriggers) return;
    float left = DUVFComputeNextTTL(reply->ttl(), reply->tsp());
    if (left == 0.0f) return;
    BUXCObjectArray* statements = reply->statements();
    if (!statements || statements->count() == 0 || onDropReply(reply)) return;
    // The remaining life goes with the present time; pairing it with the reply's own stamp would
    // count the elapsed time twice.
    fireRulesWithStatements_stamp_andTTL(statements, BUXFNowInS(), left);
}

// --- answering from statements ---

namespace {

void sendBatch(DUVTReasonerPrivate* record, BUXCObjectArray* batch, DUVCQuery* query, float left) {
    DUVBReasoner* owner = record->mOwner;
    DUVCReply* reply = DUVCReply::replyWithLabel_statements_context_andTTL(owner->label(), batch, query->context(), left);
    if (!reply) return;
    if (DUVCSubstrate* s = owner->substrate()) s->answers_source(reply, owner->guid());
    owner->onAnsweredQuery(query);
}

}  // namespace

void DUVFReasonerPublishStatementsAsReply(DUVTReasonerPrivate* record, BUXCObjectDeque* statements, DUVCQuery* query) {
    DUVBReasoner* owner = record->mOwner;
    uint64_t n = statements->count();
    uint32_t s = owner->sspr();
    // The batch test takes the index modulo this size, so zero would be a division by zero.
    if (s == 0) s = 1;
    float left = DUVFComputeNextTTL(query->ttl(), query->stp());
    BUXCObjectArray* batch = nullptr;
    uint64_t loose = 0;
    for (uint64_t i = 0; i < n; ++i) {
        if (batch && i % s == 0) {
            sendBatch(record, batch, query, left);
            batch = nullptr;
        }
        if (!batch) batch = BUXCObjectArray::arrayWithCapacity(s);
        auto* statement = static_cast<DUVCStatement*>(statements->fetchAtIndex(i));
        if (!statement->isFinal()) {
            ++loose;
        } else if (batch) {
            batch->append(statement);
            // The hook hears of a final statement as it joins its batch, before the reply carrying
            // it is sent.
            owner->onPublishedWithStatement_andContext(statement, query->context());
        }
    }
    // Sends the remainder: with a size of 8 and 20 final statements, batches of 8 went out at
    // indexes 8 and 16, and the last 4 go here.
    if (batch && batch->count() != 0) sendBatch(record, batch, query, left);
    // Every statement with variables answers too, alone and substituted: a final one never hides it.
    DUVTTermSources* sources = owner->substrate();
    for (uint64_t i = 0; loose && i < n; ++i) {
        auto* statement = static_cast<DUVCStatement*>(statements->fetchAtIndex(i));
        if (statement->isFinal()) continue;
        // Each statement gets a fresh table, so bindings made for one cannot affect the next.
        DUVCVariables* table = DUVCVariables::alloc();
        if (table) table = table->initWithCapacity(8);
        if (!table) continue;
        BUXTRef<DUVCVariables> held = BUXTRef<DUVCVariables>::adopt(table);
        DUVCStatement* instance = nullptr;
        // Unifying with the query binds the variables and substitution writes them in: likes(?x,
        // tea) asked as likes(ann, ?y) is answered as likes(ann, tea). A statement that fails
        // either step is skipped and the rest go on.
        if (!DUVFUnifyStatementWithPredicate(sources, statement, query->predicate(), table) ||
            !DUVFSubstituteStatement(sources, statement, table, &instance) || !instance)
            continue;
        DUVCReply* reply =
            DUVCReply::replyWithLabel_statement_context_andTTL(owner->label(), instance, query->context(), left);
        if (reply) {
            if (DUVCSubstrate* sub = owner->substrate()) sub->answers_source(reply, owner->guid());
            owner->onAnsweredQuery(query);
        }
        owner->onPublishedWithStatement_andContext(instance, query->context());
    }
}

// --- hooks: nothing here ---

void DUVBReasoner::onScrappedQuery(DUVCQuery*) {}
void DUVBReasoner::onAnsweredQuery(DUVCQuery*) {}
void DUVBReasoner::onUnsolvedQuery(DUVCQuery*) {}
void DUVBReasoner::onHandlingQuery(DUVCQuery*) {}
void DUVBReasoner::onPublishedWithStatement_andContext(DUVCStatement*, DUVCContext*) {}
bool DUVBReasoner::onContinueWithStatement(DUVCStatement*) { return true; }
void DUVBReasoner::onCleanseQueries() {}
void DUVBReasoner::onDiscardQueries() {}
void DUVBReasoner::onRestateQueries(BUXCString*, BUXCObjectArray*) {}
// False means the context belongs to no pending query, so onReceivedQuery goes on with the query
// and onReceivedScrap passes the context over.
bool DUVBReasoner::onUncoverQuery_withContext(DUVCQuery**, DUVCContext*) { return false; }
void DUVBReasoner::onDiscardQuery(DUVCQuery*) {}
// False lets the reply go on to the trigger checks; true ends its handling.
bool DUVBReasoner::onProcessReply(DUVCReply*) { return false; }
bool DUVBReasoner::onDropReply(DUVCReply*) { return false; }
// The callers ignore the result, so returning true does not keep later matching rules from
// running.
bool DUVBReasoner::onExecuteProto_withStatement_stamp_andTTL(DUVCPrototype*, DUVCStatement*, double, float) {
    return false;
}
bool DUVBReasoner::onExecuteProto_withQuery(DUVCPrototype*, DUVCQuery*) { return false; }
bool DUVBReasoner::revoke(DUVCContext*) { return false; }
bool DUVBReasoner::derive_withContext(DUVCPrototype*, DUVCContext*) { return false; }

// --- the forward-chaining shell ---

bool DUVBDFSolver::derive_withContext(DUVCPrototype*, DUVCContext*) { return false; }
bool DUVBDFSolver::revoke(DUVCContext*) { return false; }
void DUVBDFSolver::onDiscardQuery(DUVCQuery*) {}
void DUVBDFSolver::onRestateQueries(BUXCString*, BUXCObjectArray*) {}
void DUVBDFSolver::onCleanseQueries() {}
void DUVBDFSolver::onDiscardQueries() {}
bool DUVBDFSolver::onProcessReply(DUVCReply*) { return false; }
bool DUVBDFSolver::onUncoverQuery_withContext(DUVCQuery**, DUVCContext*) { return false; }
bool DUVBDFSolver::onExecuteProto_withStatement(DUVCPrototype*, DUVCStatement*) { return false; }
// A query matched only by prototypes gets no reply here, and onUnsolvedQuery is not called either,
// because the search did find something.
bool DUVBDFSolver::onExecuteProto_withQuery(DUVCPrototype*, DUVCQuery*) { return false; }

DUVCDFSolver* DUVCDFSolver::initWithManifesto(DUVCManifesto* manifesto) {
    // The inherited initializer returns this object under a base type, so the downcast holds for
    // an instance of this class.
    return static_cast<DUVCDFSolver*>(super::initWithManifesto(manifesto));
}

DUVCDFSolver* DUVCDFSolver::solverWithManifesto(DUVCManifesto* manifesto) {
    DUVCDFSolver* solver = alloc();
    // The solver is returned autoreleased, so a caller that wants to keep it must retain it.
    return solver ? BUXFAutorelease(solver->initWithManifesto(manifesto)) : nullptr;
}
