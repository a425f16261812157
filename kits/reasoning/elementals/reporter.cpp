/*
 * Keeps one statement and offers it in two ways: as a squib published to the label's consumers on
 * attach, and as a reply to each query it satisfies. Both go through the substrate under the
 * reporter's own GUID, and both do nothing while the statement or the substrate is absent. The
 * same statement is what the coder methods save and restore.
 */
#include "reasoning/elementals/reporter.h"

#include "bux/coder.h"

#include "reasoning/elementals/answers.h"
#include "reasoning/elementals/properties.h"
#include "reasoning/messages/messages.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/terms/bindings.h"
#include "reasoning/terms/knowledge.h"
#include "reasoning/unify/unify.h"

BUX_IMPLEMENT_CLASS(DUVBReporter, &BUXPEncodable);

namespace {

// Lets go of a half-built object and gives a null of its own type, so an initializer can give up
// in one return statement.
template <class T>
T* failed(T* self) {
    self->release();
    return nullptr;
}

}  // namespace

DUVBReporter* DUVBReporter::initWithGuid_label_alias_properties_andStatement(BUXCGuid* guid, BUXCString* label,
                                                                             BUXCString* alias,
                                                                             DUVCFrame* properties,
                                                                             DUVCStatement* statement) {
    if (!initWithGuid_label_alias_andProperties(guid, label, alias, properties)) return nullptr;
    iStatement = BUXTRef<DUVCStatement>::retain(statement);
    return this;
}

DUVBReporter* DUVBReporter::initWithManifesto(DUVCManifesto* manifesto) {
    if (!manifesto) return failed(this);
    return initWithGuid_label_alias_properties_andStatement(BUXCGuid::staticGuid(), manifesto->label(),
                                                            DUVFManifestoAlias(manifesto), manifesto->properties(),
                                                            nullptr);
}

DUVBReporter* DUVBReporter::initWithCoder(BUXBDecoder* coder) {
    if (!super::initWithCoder(coder)) return nullptr;
    bool follows = false;
    if (!coder->decodeBool(&follows)) return failed(this);
    if (follows) {
        BUXBObject* object = coder->decodeObject();
        // The decoder may yield an object of another class, so the class is checked before the
        // cast.
        if (!object || !object->isSubclassOfClass(DUVCStatement::staticClass())) return failed(this);
        iStatement = BUXTRef<DUVCStatement>::retain(static_cast<DUVCStatement*>(object));
    }
    return this;
}

bool DUVBReporter::encodeWithCoder(BUXBEncoder* coder) {
    if (!super::encodeWithCoder(coder)) return false;
    DUVCStatement* statement = iStatement.get();
    // The bool is written even without a statement, because initWithCoder reads it before deciding
    // whether an object follows.
    if (!coder->encodeBool(statement != nullptr)) return false;
    return !statement || coder->encodeObject(statement);
}

void DUVBReporter::setStatement(DUVCStatement* statement) {
    iStatement = BUXTRef<DUVCStatement>::retain(statement);
}

bool DUVBReporter::publish() {
    DUVCStatement* statement = iStatement.get();
    DUVCSubstrate* substrate = this->substrate();
    if (!statement || !substrate) return false;
    DUVCSquib* squib = DUVCSquib::squibWithLabel_statement_andTTL(label(), statement, substrate->configs()->mTTL);
    return squib && substrate->publish_source(squib, guid());
}

void DUVBReporter::onAttached() {
    super::onAttached();
    // The result is dropped, since having no statement yet is an ordinary state.
    publish();
}

void DUVBReporter::onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid*) {
    DUVCStatement* statement = iStatement.get();
    DUVCSubstrate* substrate = this->substrate();
    if (!statement || !query || !substrate) return;
    DUVCPredicate* goal = query->predicate();
    uint64_t terms = statement->terms()->count();
    // These two tests need no memory, so they come before the table is made. A goal of two terms,
    // for example, is turned away here by a statement of three.
    if (terms != goal->terms()->count() || !goal->checkValueAgaintLimit(statement->value())) return;
    DUVCVariables* table = DUVCVariables::alloc();
    // A statement without terms still gets a table with room for one binding.
    table = table ? table->initWithCapacity(terms ? terms : 1) : nullptr;
    if (!table) return;
    bool unified = DUVFUnifyLists(substrate, goal->terms(), statement->terms(), table);
    // Only the yes or no of the unification counts. The bindings can go at once, because the reply
    // carries the statement and not the goal with its variables filled in.
    table->release();
    if (!unified) return;
    DUVCReply* reply = DUVCReply::replyWithLabel_statement_context_andTTL(label(), statement, query->context(),
                                                                         DUVFHolderReplyTTL(query));
    if (reply) substrate->answers_source(reply, guid());
}
