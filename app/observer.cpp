// The console's observer.
#include "app/observer.h"

#include "bux/console.h"
#include "reasoning/messages/messages.h"

// Prints what an observer receives to the console, one print per item, led by its alias or by an
// empty string when it has none. A letter after the alias tells the kind: S for a squib's
// statement, Q for a query's predicate, R for a reply's statement, T for a scrap. The handlers
// keep no state between calls.
BUX_IMPLEMENT_CLASS(QORCObserver);

QORCObserver* QORCObserver::observerWithAlias(BUXCString* alias) {
    QORCObserver* observer = alloc();
    return BUXFAutorelease(
        observer ? static_cast<QORCObserver*>(observer->initWithGuid_alias_labels_andProperties(
                       BUXCGuid::staticGuid(), alias, nullptr, nullptr))
                 : nullptr);
}

// Leaves the writer untouched and reports success, so the observer itself adds nothing to the
// saved knowledge.
bool QORCObserver::onSavingKnowledge(DUVCWriter*) { return true; }

// Events other than 0 and 1 print nothing.
void QORCObserver::onObservedLabel_event(BUXCString* label, uint32_t event) {
    const char* alias = this->alias() ? this->alias()->chars() : "";
    if (event == 0)
        BUXFConsolePrintf("%s : observing %s", alias, label ? label->chars() : "");
    else if (event == 1)
        BUXFConsolePrintf("%s : ignoring %s", alias, label ? label->chars() : "");
}

void QORCObserver::onReceivedSquib_withSource(DUVCSquib* squib, BUXCGuid*) {
    const char* alias = this->alias() ? this->alias()->chars() : "";
    BUXCObjectDeque* statements = squib ? squib->statements() : nullptr;
    // A null squib or list counts as 0, so the loop never reaches squib->ttl().
    uint64_t count = statements ? statements->count() : 0;
    for (uint64_t i = 0; i < count; i++)
        BUXFConsolePrintf("%s : S %s (%f)", alias, statements->fetchAtIndex(i)->toChars(),
                          static_cast<double>(squib->ttl()));
}

void QORCObserver::onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid*) {
    // No count guards the single print below, so a null query must leave here.
    if (!query) return;
    const char* alias = this->alias() ? this->alias()->chars() : "";
    BUXFConsolePrintf("%s : Q %s (%f)", alias, query->predicate()->toChars(), static_cast<double>(query->ttl()));
}

void QORCObserver::onReceivedReply_withSource(DUVCReply* reply, BUXCGuid*) {
    const char* alias = this->alias() ? this->alias()->chars() : "";
    BUXCObjectArray* statements = reply ? reply->statements() : nullptr;
    uint64_t count = statements ? statements->count() : 0;
    for (uint64_t i = 0; i < count; i++)
        BUXFConsolePrintf("%s : R %s (%f)", alias, statements->fetchAtIndex(i)->toChars(),
                          static_cast<double>(reply->ttl()));
}

void QORCObserver::onReceivedScrap_withSource(DUVCScrap* scrap, BUXCGuid*) {
    const char* alias = this->alias() ? this->alias()->chars() : "";
    BUXCObjectArray* awaiting = scrap ? scrap->awaiting() : nullptr;
    uint64_t count = awaiting ? awaiting->count() : 0;
    // Repeats the scrap's label once per awaiting entry: two entries print it twice, none prints
    // nothing.
    for (uint64_t i = 0; i < count; i++) BUXFConsolePrintf("%s : T %s", alias, scrap->label()->chars());
}
