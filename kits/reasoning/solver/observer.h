// DUVBObserver: watches the traffic of chosen labels without taking part in it. For each label it
// joins the label's observer group, so the substrate delivers it a copy of every query, reply,
// squib and scrap of the label; it is promiscuous, so those copies pass the dispatcher's label
// tests. The base only keeps the list of observed labels; subclasses override the message hooks
// (the console's "spy" prints them). Bleeps (kDUVBleepApplication, kDUVBleepAdd) add labels and
// (kDUVBleepApplication, kDUVBleepRemove) remove them (reasoning/messages/messages.h).
#pragma once

#include "bux/deque.h"
#include "reasoning/substrate/elemental.h"

class DUVBObserver : public DUVBElemental {
    BUX_CLASS(DUVBObserver, DUVBElemental)

public:
    // Event 0: a label was added and registered; 1: a label was unregistered (before it leaves
    // the list).
    virtual void onObservedLabel_event(BUXCString* label, uint32_t event);
    // kDUVBleepAdd observes, kDUVBleepRemove stops observing: a string payload, or a deque of
    // strings taken from the position the bleep's context word gives.
    void onReceivedBleep_withSource(DUVCBleep* bleep, BUXCGuid* source) override;
    void onDetached() override;
    void onAttached() override;
    // YES when the label is not observed; otherwise the withhold's answer (the label leaves the
    // list only when it was withheld).
    bool removeLabel(BUXCString* label);
    // YES when already observed; otherwise the disclose's answer (the label stays only when it
    // was disclosed).
    bool appendLabel(BUXCString* label);
    bool verifyLabel(BUXCString* label);
    BUXCObjectDeque* labels() const { return iLabels.get(); }

    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVBObserver* initWithCoder(BUXBDecoder* coder) override;
    // Without a label; the deque given (retained) or a new one with room for 16; promiscuous.
    DUVBObserver* initWithGuid_alias_labels_andProperties(BUXCGuid* guid, BUXCString* alias, BUXCObjectDeque* labels,
                                                          DUVCFrame* properties);
    DUVBObserver* initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label, BUXCString* alias,
                                                         DUVCFrame* properties);

private:
    BUXTRef<BUXCObjectDeque> iLabels;
};

// YES for a list element equal to the label given as context.
bool DUVFObserverMatchingIterator(BUXBObject* element, void* label);
