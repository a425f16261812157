// The console's observer (alias "spy"): prints the traffic of the labels the user watches, one
// line a statement, query, reply or scrap. It is never frozen and writes nothing when knowledge is
// saved.
#pragma once

#include "reasoning/solver/observer.h"

class QORCObserver : public DUVBObserver {
    BUX_CLASS(QORCObserver, DUVBObserver)

public:
    static QORCObserver* observerWithAlias(BUXCString* alias);

    bool encodable() override { return false; }
    bool onSavingKnowledge(DUVCWriter* writer) override;

    void onObservedLabel_event(BUXCString* label, uint32_t event) override;
    void onReceivedSquib_withSource(DUVCSquib* squib, BUXCGuid* source) override;
    void onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid* source) override;
    void onReceivedReply_withSource(DUVCReply* reply, BUXCGuid* source) override;
    void onReceivedScrap_withSource(DUVCScrap* scrap, BUXCGuid* source) override;
};
