#include "reasoning/solver/bfsolver.h"

#include "active/offloader.h"
#include "reasoning/substrate/substrate.h"

BUX_IMPLEMENT_CLASS(DUVBBFSolver, &BUXPEncodable);
BUX_IMPLEMENT_CLASS(DUVCBFSolver, &BUXPEncodable);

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
}

void DUVBBFSolver::onDiscardQueries() {
    DUVFBFSolverDiscardAllQueries(iSolver);
}

void DUVBBFSolver::onRestateQueries(BUXCString* label, BUXCObjectArray* providers) {
    DUVFBFSolverRestateQueries(iSolver, label, providers);
}

bool DUVBBFSolver::onUncoverQuery_withContext(DUVCQuery** query, DUVCContext* context) {
    return DUVFBFSolverUncoverQuery(iSolver, query, context);
}

void DUVBBFSolver::onDiscardQuery(DUVCQuery* query) {
    DUVFBFSolverDiscardQuery(iSolver, query);
}

void DUVBBFSolver::onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid* source) {
    DUVTBFSolverDemand demand(iSolver);
    super::onReceivedQuery_withSource(query, source);
}

void DUVBBFSolver::onReceivedReply_withSource(DUVCReply* reply, BUXCGuid* source) {
    DUVTBFSolverDemand demand(iSolver);
    super::onReceivedReply_withSource(reply, source);
}

void DUVBBFSolver::onReceivedSquib_withSource(DUVCSquib* squib, BUXCGuid* source) {
    DUVTBFSolverDemand demand(iSolver);
    super::onReceivedSquib_withSource(squib, source);
}

bool DUVBBFSolver::onProcessReply(DUVCReply* reply) {
    return DUVFBFSolverProcessReply(iSolver, reply);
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

bool DUVBBFSolver::derive_withContext(DUVCPrototype* prototype, DUVCContext* context) {
    return DUVFBFSolverDerive(iSolver, prototype, context);
}

// --- the host ---

DUVTTermSources* DUVBBFSolver::bfSources() {
    return substrate();
}

DUVTPrimitiveFunction DUVBBFSolver::bfPrimitiveForLabel(BUXCString* name) {
    BUXCPointerMap* map = primitives();
    return map && name ? reinterpret_cast<DUVTPrimitiveFunction>(map->fetchForKey(name)) : nullptr;
}

bool DUVBBFSolver::bfInquire(DUVCQuery* query) {
    DUVCSubstrate* s = substrate();
    return s && s->inquire_source(query, guid());
}

bool DUVBBFSolver::bfInquireTarget(DUVCQuery* query, BUXCGuid* target) {
    DUVCSubstrate* s = substrate();
    return s && s->inquire_source_target(query, guid(), target);
}

bool DUVBBFSolver::bfAnswer(DUVCReply* reply) {
    DUVCSubstrate* s = substrate();
    return s && s->answers_source(reply, guid());
}

bool DUVBBFSolver::bfPublish(DUVCSquib* squib) {
    DUVCSubstrate* s = substrate();
    return s && s->publish_source(squib, guid());
}

bool DUVBBFSolver::bfNeglect(DUVCScrap* scrap) {
    DUVCSubstrate* s = substrate();
    return s && s->neglect_source(scrap, guid());
}

bool DUVBBFSolver::bfOffload(DUVCBFSolverAction* action) {
    DUVCSubstrate* s = substrate();
    TUJBActiveRuntime* runtime = s ? s->runtime() : nullptr;
    TUJCActiveOffloader* offloader = runtime ? runtime->offloader() : nullptr;
    return offloader && offloader->submit_andNotify_withSelector(action, guid(), BUX_SEL(onReceivedAction));
}

void DUVBBFSolver::bfPublished(DUVCStatement* statement, DUVCContext* context) {
    onPublishedWithStatement_andContext(statement, context);
}

void DUVBBFSolver::bfAnswered(DUVCQuery* query) {
    onAnsweredQuery(query);
}
