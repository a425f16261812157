// The console questioner and observer.
#include "app/questioner.h"

#include <cstdio>
#include <new>

#include "bux/console.h"
#include "bux/lexicon.h"
#include "bux/toolbox.h"
#include "reasoning/messages/messages.h"
#include "reasoning/terms/terms.h"

BUX_IMPLEMENT_CLASS(QORCDerivation);
BUX_IMPLEMENT_CLASS(QORCQuestioner);
BUX_IMPLEMENT_CLASS(QORCObserver);

namespace {

// An answer already printed is printed again only when its truth moved by at least this much
// (the single-precision 0.001, widened).
const double kAnswerMargin = static_cast<double>(0.001f);
// How long a printed answer keeps its repeats quiet, in seconds.
const double kAnswerLifetime = 5.0;

}  // namespace

// --- Answers --------------------------------------------------------------------------------

BUXCString* QORFHeadlessStatement2String(DUVCStatement* statement, BUXBObject*) {
    if (!statement) return nullptr;
    BUXCStringBuilder* builder = BUXCStringBuilder::builderWithCapacity(128);
    if (!builder) return nullptr;
    builder->appendWithChars("( ");
    DUVCList* terms = statement->terms();
    uint64_t count = terms ? terms->count() : 0;
    for (uint64_t i = 0; i < count; i++) {
        if (i) builder->appendWithChars(" , ");
        builder->appendWithObject(terms->fetchAtIndex(i));
    }
    builder->appendWithFormat(" ) := %.2f", static_cast<double>(statement->value()));
    return builder->toString();
}

// --- Derivation record ----------------------------------------------------------------------

QORCDerivation* QORCDerivation::initWithPrototype_andStamp(DUVCPrototype* prototype, double stamp) {
    iProto = BUXTRef<DUVCPrototype>::retain(prototype);
    iStamp = stamp;
    return this;
}

QORCDerivation* QORCDerivation::derivationWithPrototype_andStamp(DUVCPrototype* prototype, double stamp) {
    QORCDerivation* record = alloc();
    return BUXFAutorelease(record ? record->initWithPrototype_andStamp(prototype, stamp) : nullptr);
}

// --- Questioner -----------------------------------------------------------------------------

QORCQuestioner* QORCQuestioner::init() {
    BUXCGuid* guid = BUXCGuid::staticGuid();
    if (!guid || !initWithGuid_label_alias_andProperties(guid, nullptr, BUX_STR("questioner"), nullptr)) return nullptr;
    BUXCLexicon* derivations = BUXCLexicon::alloc();
    iDerivations = BUXTRef<BUXCLexicon>::adopt(derivations ? derivations->initWithCapacity(2) : nullptr);
    iCache = BUXTRef<DUVCStatementCache>::retain(
        DUVCStatementCache::cacheWithLabel_andCapacity(BUX_STR("questioner"), 256));
    if (!iDerivations || !iCache) {
        release();
        return nullptr;
    }
    return this;
}

QORCQuestioner* QORCQuestioner::questioner() {
    QORCQuestioner* questioner = alloc();
    return BUXFAutorelease(questioner ? questioner->init() : nullptr);
}

bool QORCQuestioner::onSavingKnowledge(DUVCWriter*) { return true; }

void QORCQuestioner::onDeriving_withContext_andStamp(DUVCPrototype* prototype, DUVCContext* context, double stamp) {
    if (!context) return;
    QORCDerivation* record = QORCDerivation::derivationWithPrototype_andStamp(prototype, stamp);
    if (record) iDerivations->storeObject_forKey(record, context);
    iCount = 0;
}

void QORCQuestioner::onRevoking(DUVCContext* context) {
    if (context) iDerivations->remove(context);
    iCache->clear();
    iDue.clear();
}

void QORCQuestioner::onPulsated() {
    // Answers are cached in the order they were printed, all with the same lifetime, so the
    // ones due lead the queue: a pulse looks at those only, never at the whole cache. A fact
    // printed again later has a later entry; its earlier one finds the record still alive and
    // leaves it.
    if (iDue.empty()) return;
    double now = BUXFNowInS();
    while (!iDue.empty() && now - iDue.front().first > kAnswerLifetime) {
        iCache->expire_at(iDue.front().second.get(), now);
        iDue.pop_front();
    }
}

void QORCQuestioner::onPublishedWithStatement_andContext(DUVCStatement* statement, DUVCContext* context) {
    if (!context || !statement) return;
    double now = BUXFNowInS();
    QORCDerivation* record = static_cast<QORCDerivation*>(iDerivations->objectForKey(context));
    if (!record) return;
    if (iCache->check_withMargin(statement, kAnswerMargin)) return;
    if (iCache->cache_withLifetime(statement, kAnswerLifetime)) {
        try {
            iDue.emplace_back(BUXFNowInS(), BUXTRef<DUVCStatement>::retain(statement));
        } catch (const std::bad_alloc&) {
            // Not queued: the record stays until the question is revoked.
        }
    }
    // False answers are printed only for questions without variables.
    float truth = statement->value();
    DUVCList* entry = record->proto() ? record->proto()->entrypoint() : nullptr;
    if (!(truth > 0.0f) && entry && entry->count() > 0) return;
    BUXCString* text = QORFHeadlessStatement2String(statement, nullptr);
    if (!text) return;
    iCount++;
    // The line goes to the console's printer, which writes answers in large writes: this worker
    // goes on deriving instead of waiting for the terminal.
    char tail[48];
    int tailLength = snprintf(tail, sizeof(tail), " (%0.3lf) %u", now - record->stamp(), iCount);
    if (tailLength < 0 || static_cast<size_t>(tailLength) >= sizeof(tail)) return;
    try {
        iLine.assign("-> ");
        iLine.append(text->chars(), static_cast<size_t>(text->length()));
        iLine.append(tail, static_cast<size_t>(tailLength));
    } catch (const std::bad_alloc&) {
        return;
    }
    BUXFConsoleOutputLater(iLine.data(), iLine.size());
    // A long answer does not keep its room.
    if (iLine.capacity() > 4096) std::string().swap(iLine);
}

// --- Observer -------------------------------------------------------------------------------

QORCObserver* QORCObserver::observerWithAlias(BUXCString* alias) {
    QORCObserver* observer = alloc();
    return BUXFAutorelease(
        observer ? static_cast<QORCObserver*>(observer->initWithGuid_alias_labels_andProperties(
                       BUXCGuid::staticGuid(), alias, nullptr, nullptr))
                 : nullptr);
}

bool QORCObserver::onSavingKnowledge(DUVCWriter*) { return true; }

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
    uint64_t count = statements ? statements->count() : 0;
    for (uint64_t i = 0; i < count; i++)
        BUXFConsolePrintf("%s : S %s (%f)", alias, statements->fetchAtIndex(i)->toChars(),
                          static_cast<double>(squib->ttl()));
}

void QORCObserver::onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid*) {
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
    for (uint64_t i = 0; i < count; i++) BUXFConsolePrintf("%s : T %s", alias, scrap->label()->chars());
}
