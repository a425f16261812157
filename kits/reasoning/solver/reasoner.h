// DUVBReasoner: the skeleton of every elemental that answers queries from its knowledge base and
// reasons forward from what others publish. It fixes the order in which queries, replies, squibs,
// scraps, shifts and the pulse are handled, answers a query from its own statements, and leaves
// the rule-driven part to hooks that the solvers override (bfsolver.h). While attached it holds
// the substrate's maps of primitives and volatiles.
//
// DUVBDFSolver / DUVCDFSolver: the forward-chaining shell; its hooks do nothing, so it answers
// queries from its own statements only.
#pragma once

#include <cstdint>

#include "bux/pointer_map.h"
#include "reasoning/elementals/literate.h"
#include "reasoning/messages/messages.h"
#include "reasoning/terms/context.h"

class DUVBReasoner;

struct DUVTReasonerPrivate {
    DUVBReasoner* mOwner = nullptr;           // not retained
    BUXTRef<BUXCPointerMap> mPrimitives;      // label -> primitive function, while attached
    BUXTRef<BUXCPointerMap> mVolatiles;       // name -> volatile function, while attached
    bool mRepliesAreTriggers = true;          // the property "replies.are.triggers"
    // The list a query's matching statements and rules are collected in, kept empty between
    // queries (a query handled while another is, one answered in place, makes its own).
    BUXTRef<BUXCObjectDeque> mSpareFound;
};

class DUVBReasoner : public DUVBLiterate {
    BUX_CLASS(DUVBReasoner, DUVBLiterate)

public:
    // "replies.are.triggers": an atom that reads as a boolean sets the flag and the answer is the
    // flag as a number; an atom that does not is returned unchanged; anything else leaves the flag
    // and answers it. Every other name returns the value unchanged.
    DUVBTerm* onProperty_pokedWithValue(BUXCString* name, DUVBTerm* value) override;
    // A shift announcing providers sends them the pending sub-queries of their label.
    void onReceivedShift_withSource(DUVCShift* shift, BUXCGuid* source) override;
    void onReceivedScrap_withSource(DUVCScrap* scrap, BUXCGuid* source) override;
    void onReceivedReply_withSource(DUVCReply* reply, BUXCGuid* source) override;
    void onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid* source) override;
    void onReceivedSquib_withSource(DUVCSquib* squib, BUXCGuid* source) override;
    void onPulsated() override;
    void onDetached() override;
    void onAttached() override;

    // The substrate's configuration (the defaults while detached).
    uint32_t sspr();
    float grace();
    float ttl();
    BUXCPointerMap* volatiles() const { return iReasoner.mVolatiles.get(); }
    BUXCPointerMap* primitives() const { return iReasoner.mPrimitives.get(); }
    bool repliesAreTriggers() const { return iReasoner.mRepliesAreTriggers; }

    DUVBReasoner* initWithCoder(BUXBDecoder* coder) override;
    // Every initializer ends in the reasoner's own set-up, whichever of the literate's initializers
    // ran before it.
    DUVBReasoner* initWithManifesto(DUVCManifesto* manifesto) override;
    DUVBReasoner* initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label, BUXCString* alias,
                                                         DUVCFrame* properties);

    // --- hooks ---
    virtual void onScrappedQuery(DUVCQuery* query);
    // After each reply sent for a query.
    virtual void onAnsweredQuery(DUVCQuery* query);
    // Neither a statement nor a rule matched.
    virtual void onUnsolvedQuery(DUVCQuery* query);
    virtual void onHandlingQuery(DUVCQuery* query);
    // Every statement answered or concluded.
    virtual void onPublishedWithStatement_andContext(DUVCStatement* statement, DUVCContext* context);
    // Whether the statement may start forward chaining (YES).
    virtual bool onContinueWithStatement(DUVCStatement* statement);
    virtual void onCleanseQueries();
    virtual void onDiscardQueries();
    // Providers joined the label: the pending sub-queries of that label go to them.
    virtual void onRestateQueries(BUXCString* label, BUXCObjectArray* providers);
    virtual bool onUncoverQuery_withContext(DUVCQuery** query, DUVCContext* context);
    virtual void onDiscardQuery(DUVCQuery* query);
    virtual bool onProcessReply(DUVCReply* reply);
    // Whether a reply that would otherwise fire the rules is let go of unread (NO); asked after
    // the cheap checks only.
    virtual bool onDropReply(DUVCReply* reply);
    virtual bool onExecuteProto_withStatement_stamp_andTTL(DUVCPrototype* prototype, DUVCStatement* statement,
                                                           double stamp, float ttl);
    virtual bool onExecuteProto_withQuery(DUVCPrototype* prototype, DUVCQuery* query);
    virtual bool revoke(DUVCContext* context);
    virtual bool derive_withContext(DUVCPrototype* prototype, DUVCContext* context);

    DUVTReasonerPrivate* reasonerPrivate() { return &iReasoner; }

private:
    // Forward chaining from one statement of a squib or reply that may start it
    // (onContinueWithStatement); `rules` is room for the rules it triggers, made once per message.
    void fireRulesWithStatement_stamp_andTTL(DUVCStatement* statement, double stamp, float ttl,
                                             BUXCObjectDeque* rules);
    // Forward chaining from each statement of a squib's or reply's collection.
    template <class Collection>
    void fireRulesWithStatements_stamp_andTTL(Collection* statements, double stamp, float ttl);

    DUVTReasonerPrivate iReasoner;
};

// Answers a query from a collection of statements: final ones in batches of the configured sspr,
// then each one holding variables by itself, substituted (every statement answers).
void DUVFReasonerPublishStatementsAsReply(DUVTReasonerPrivate* record, BUXCObjectDeque* statements, DUVCQuery* query);

class DUVBDFSolver : public DUVBReasoner {
    BUX_CLASS(DUVBDFSolver, DUVBReasoner)

public:
    bool derive_withContext(DUVCPrototype* prototype, DUVCContext* context) override;
    bool revoke(DUVCContext* context) override;
    void onDiscardQuery(DUVCQuery* query) override;
    void onRestateQueries(BUXCString* label, BUXCObjectArray* providers) override;
    void onCleanseQueries() override;
    void onDiscardQueries() override;
    bool onProcessReply(DUVCReply* reply) override;
    bool onUncoverQuery_withContext(DUVCQuery** query, DUVCContext* context) override;
    // Two arguments: the reasoner never calls it.
    virtual bool onExecuteProto_withStatement(DUVCPrototype* prototype, DUVCStatement* statement);
    bool onExecuteProto_withQuery(DUVCPrototype* prototype, DUVCQuery* query) override;
};

class DUVCDFSolver : public DUVBDFSolver {
    BUX_CLASS(DUVCDFSolver, DUVBDFSolver)

public:
    static DUVCDFSolver* solverWithManifesto(DUVCManifesto* manifesto);
    DUVCDFSolver* initWithManifesto(DUVCManifesto* manifesto) override;
};
