// The reporter: an elemental that reports one current fact. It holds a single statement,
// publishes it to the consumers of its label (on every attach, and whenever a subclass calls
// `publish` after replacing it), and answers the queries of its label with it: a query whose
// goal has the statement's term count, whose limit accepts its truth value and whose terms unify
// with its terms gets one reply carrying the held statement itself.
//
// The timer, random-value and web-service elementals of the application derive from it.
// Everything runs on the reporter's worker.
#pragma once

#include "reasoning/substrate/elemental.h"
#include "reasoning/terms/statement.h"

class DUVBReporter : public DUVBElemental {
    BUX_CLASS(DUVBReporter, DUVBElemental)

public:
    void onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid* source) override;
    // Publishes the statement.
    void onAttached() override;
    DUVCStatement* statement() const { return iStatement.get(); }
    // Retains the new statement before it lets the old one go.
    void setStatement(DUVCStatement* statement);
    // A squib of the label with the statement and the substrate's ttl; NO without a statement
    // (or without a substrate), else the substrate's answer.
    bool publish();

    // The elemental's form, then a bool "statement follows" and the statement.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVBReporter* initWithCoder(BUXBDecoder* coder) override;
    // The statement may be nothing.
    DUVBReporter* initWithGuid_label_alias_properties_andStatement(BUXCGuid* guid, BUXCString* label,
                                                                   BUXCString* alias, DUVCFrame* properties,
                                                                   DUVCStatement* statement);
    // A fresh GUID, the manifesto's label, its "alias" symbol and properties; no statement.
    DUVBReporter* initWithManifesto(DUVCManifesto* manifesto) override;

private:
    BUXTRef<DUVCStatement> iStatement;
};
