/*
 * Keeps a list of labels an observer watches and mirrors it in the substrate it is attached to.
 * Initializers and the decoder fill the list with no call to the substrate; attaching discloses
 * each label under the observer's guid, and detaching withholds them. While attached, add and
 * remove bleeps go through the same append and remove methods that callers use, so the list and
 * the substrate change together. Both directions pass the same observer flag.
 */
#include "reasoning/solver/observer.h"

#include "bux/coder.h"
#include "bux/log.h"
#include "reasoning/messages/messages.h"
#include "reasoning/substrate/substrate.h"

BUX_IMPLEMENT_CLASS(DUVBObserver, &BUXPEncodable);

namespace {

constexpr uint8_t kObserverFlag = kDUVShiftObserver;

// Compares the exact class, so of the string types only the plain and the literal one pass; null
// is refused.
bool isLabelString(BUXBObject* object) {
    if (!object) return false;
    BUXTClass* cls = object->class_();
    return cls == BUXCString::staticClass() || cls == BUXCLiteralString::staticClass();
}

// An empty list of labels to watch (room for 16); nothing when memory runs out.
BUXTRef<BUXCObjectDeque> emptyLabels() {
    // Either step may yield null, which is then adopted as an empty reference; the initializers
    // test for that.
    BUXCObjectDeque* deque = BUXCObjectDeque::alloc();
    if (deque) deque = deque->initWithCapacity(16);
    return BUXTRef<BUXCObjectDeque>::adopt(deque);
}

}  // namespace

// Labels match by content, not by pointer, so two string objects with equal text count as one
// label. A null on either side matches nothing.
bool DUVFObserverMatchingIterator(BUXBObject* element, void* label) {
    return element && label && static_cast<BUXCString*>(label)->compareToString(static_cast<BUXCString*>(element)) == 0;
}

DUVBObserver* DUVBObserver::initWithGuid_alias_labels_andProperties(BUXCGuid* guid, BUXCString* alias,
                                                                   BUXCObjectDeque* labels, DUVCFrame* properties) {
    if (!super::initWithGuid_label_alias_andProperties(guid, nullptr, alias, properties)) return nullptr;
    // The caller's deque is shared, not copied: labels appended or removed later show in it too.
    iLabels = labels ? BUXTRef<BUXCObjectDeque>::retain(labels) : emptyLabels();
    if (!iLabels) {
        release();
        return nullptr;
    }
    setPromiscuous(true);
    return this;
}

DUVBObserver* DUVBObserver::initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label,
                                                                  BUXCString* alias, DUVCFrame* properties) {
    if (!super::initWithGuid_label_alias_andProperties(guid, label, alias, properties)) return nullptr;
    iLabels = emptyLabels();
    if (!iLabels) {
        release();
        return nullptr;
    }
    setPromiscuous(true);
    return this;
}

bool DUVBObserver::encodeWithCoder(BUXBEncoder* coder) {
    // The labels follow the superclass's data; initWithCoder reads them back in that order.
    return super::encodeWithCoder(coder) && coder->encodeObject(iLabels.get());
}

DUVBObserver* DUVBObserver::initWithCoder(BUXBDecoder* coder) {
    if (!super::initWithCoder(coder)) return nullptr;
    BUXBObject* labels = coder->decodeObject();
    if (!labels || !labels->isSubclassOfClass(BUXCObjectDeque::staticClass())) {
        release();
        return nullptr;
    }
    iLabels.reset(static_cast<BUXCObjectDeque*>(labels));
    setPromiscuous(true);
    return this;
}

void DUVBObserver::onObservedLabel_event(BUXCString*, uint32_t) {}

bool DUVBObserver::verifyLabel(BUXCString* label) {
    return label && iLabels->iterateUntilMatchWithFunction_andContext(DUVFObserverMatchingIterator, label) != nullptr;
}

bool DUVBObserver::appendLabel(BUXCString* label) {
    if (!label) return false;
    // A duplicate succeeds at once, with no second entry, disclosure or event.
    if (verifyLabel(label)) return true;
    if (iLabels->append(label) != kBUXStatusOK) return false;
    DUVCSubstrate* s = substrate();
    if (s && s->disclose_withGuid_andFlags(label, guid(), kObserverFlag)) {
        onObservedLabel_event(label, 0);
        return true;
    }
    // Undoes the append above when there is no substrate or it refuses, so a label that was not
    // disclosed does not stay listed.
    iLabels->removeTail();
    return false;
}

bool DUVBObserver::removeLabel(BUXCString* label) {
    // A label that is not watched counts as removed already.
    if (!label || !verifyLabel(label)) return true;
    // The label passed in may be the very object the list holds; without this reference, removing
    // it could free the string while it is still being compared.
    BUXTRef<BUXCString> held = BUXTRef<BUXCString>::retain(label);
    DUVCSubstrate* s = substrate();
    // Without a substrate, or when it refuses, the label stays listed and the result is false.
    bool withheld = s && s->withhold_withGuid_andFlags(label, guid(), kObserverFlag);
    if (withheld) {
        onObservedLabel_event(label, 1);
        iLabels->removeEachMatchWithFunction_andContext(DUVFObserverMatchingIterator, label);
    }
    return withheld;
}

void DUVBObserver::onAttached() {
    DUVCSubstrate* s = substrate();
    if (!s) return;
    uint64_t count = iLabels->count();
    for (uint64_t i = 0; i < count; ++i)
        s->disclose_withGuid_andFlags(static_cast<BUXCString*>(iLabels->fetchAtIndex(i)), guid(), kObserverFlag);
}

// The list itself is left untouched, so attaching again discloses the same labels.
void DUVBObserver::onDetached() {
    DUVCSubstrate* s = substrate();
    if (!s) return;
    uint64_t count = iLabels->count();
    for (uint64_t i = 0; i < count; ++i)
        s->withhold_withGuid_andFlags(static_cast<BUXCString*>(iLabels->fetchAtIndex(i)), guid(), kObserverFlag);
}

void DUVBObserver::onReceivedBleep_withSource(DUVCBleep* bleep, BUXCGuid*) {
    if (!bleep || bleep->uid() != kDUVBleepApplication) return;
    if (bleep->tag() != kDUVBleepAdd && bleep->tag() != kDUVBleepRemove) return;
    bool adding = bleep->tag() == kDUVBleepAdd;
    BUXBObject* payload = bleep->payload();
    if (isLabelString(payload)) {
        auto* label = static_cast<BUXCString*>(payload);
        if (adding)
            appendLabel(label);
        else
            removeLabel(label);
        return;
    }
    if (payload && payload->class_() == BUXCObjectDeque::staticClass()) {
        auto* deque = static_cast<BUXCObjectDeque*>(payload);
        uint64_t count = deque->count();
        // The bleep's ctx is the index of the first label to take: with ctx 1 and three items,
        // items 1 and 2 are handled. A ctx at or past the count handles none.
        for (uint64_t i = bleep->ctx(); i < count; ++i) {
            BUXBObject* item = deque->fetchAtIndex(i);
            if (!isLabelString(item)) continue;
            if (adding)
                appendLabel(static_cast<BUXCString*>(item));
            else
                removeLabel(static_cast<BUXCString*>(item));
        }
        return;
    }
    // Reached by a null payload too, since both type checks above refuse it.
    BUXFLog("%s-onReceivedBleep:withSource: malformed message", class_()->className());
}
