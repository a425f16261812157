/*
 * Answers queries by asking a web service with HTTP GET. A query's first term and the url
 * properties make the address, and the submitted routine is kept in iInFlight under the query's
 * context. The finished routine comes back as a bleep: JSON content goes through a decoding action
 * that ends in onContentLoaded, while other content is answered at once with an empty content
 * frame. The answer is label(q, [time, status, headers, content]). iInFlight decides which replies
 * still count, so cancelling, failing and finishing each remove the entry.
 */
#include "app/web_getter.h"

#include "active/offloader.h"
#include "active/runtime.h"
#include "bux/console.h"
#include "bux/message.h"
#include "bux/refusal.h"
#include "bux/toolbox.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/terms/atoms.h"
#include "reasoning/terms/builders.h"
#include "reasoning/terms/compounds.h"
#include "reasoning/terms/context.h"
#include "reasoning/terms/conversions.h"
#include "reasoning/terms/statement.h"

BUX_IMPLEMENT_CLASS(QORCWebAPIGetterLCAction);
BUX_IMPLEMENT_CLASS(QORCWebAPIGetter, &BUXPEncodable);
DUV_ELEMENTAL_STANDS_ALONE(QORCWebAPIGetter);

namespace {

// Gives an empty string rather than null, because the result goes straight into %s.
const char* labelChars(DUVBElemental* elemental) {
    BUXCString* label = elemental ? elemental->label() : nullptr;
    return label ? label->chars() : "";
}

// The response's "Last-Modified" value (any case), or nothing.
BUXCString* lastModifiedOf(WWWCHttpHeaders* headers) {
    // Without headers the bound is 0 and the loop is skipped. The first matching header wins.
    for (uint64_t i = 0, n = headers ? headers->count() : 0; i < n; ++i) {
        BUXCString* label = nullptr;
        BUXCString* value = headers->fetchAtIndex_label(i, &label);
        if (label && label->compareToChars_caseSensitive("Last-Modified", false) == 0) return value;
    }
    return nullptr;
}

// Whether the very query (not a later one of the same context) is still pending.
bool stillPending(DUVBProcessor* processor, DUVCQuery* query) {
    // The map is keyed by context, and a context can serve a later query, so finding a record is
    // not enough: it must hold this same query object.
    BUXCObjectMap* pending = processor->pendingQueries();
    auto* record = pending ? static_cast<DUVCProcessorQuery*>(pending->fetchForKey(query->context())) : nullptr;
    return record && record->query() == query;
}

BUXTRef<WWWCHttpResponse> responseOf(BUXCRoutine* routine) {
    // The output is read under the routine's lock and retained before the guard ends, so the
    // caller's response does not depend on what the routine does with its output afterwards. A
    // missing output or one of another class gives an empty reference.
    BUXTObjectLockGuard guard(routine);
    BUXBObject* output = routine->output();
    if (!output || !output->isSubclassOfClass(WWWCHttpResponse::staticClass())) return {};
    return BUXTRef<WWWCHttpResponse>::retain(static_cast<WWWCHttpResponse*>(output));
}

}  // namespace

// --- the decoding action ---

QORCWebAPIGetterLCAction* QORCWebAPIGetterLCAction::actionWithResponse_status_andFlags(WWWCHttpResponse* response,
                                                                                      uint32_t status,
                                                                                      uint32_t flags) {
    QORCWebAPIGetterLCAction* made = alloc();
    made = made ? static_cast<QORCWebAPIGetterLCAction*>(made->initWithResponse_status_andFlags(response, status, flags))
                : nullptr;
    return made ? BUXFAutorelease(made) : nullptr;
}

void QORCWebAPIGetterLCAction::setContext(DUVCQuery* query) {
    // The new query is retained before the old one is released, so setting the same query twice
    // cannot drop its last reference. The atomic exchange hands each old pointer to exactly one
    // caller, which then releases it once.
    if (query) query->retain();
    DUVCQuery* old = iContext.exchange(query, std::memory_order_acq_rel);
    if (old) old->release();
}

void QORCWebAPIGetterLCAction::dealloc() {
    // Gives back the reference that setContext took on the query.
    setContext(nullptr);
    super::dealloc();
}

// --- plain helpers ---

uint32_t QORFWebAPIGetterGetFlags(DUVCFrame* properties) { return QORFWebAPIPullerGetFlags(properties); }

BUXCString* QORFWebAPIGetterComposeURL(QORCWebAPIGetter* state, DUVCList* terms) {
    const char* name = labelChars(state);
    DUVCFrame* properties = state->existingProperties();
    DUVBTerm* host = properties ? properties->fetchForString(BUX_STR("url.host")) : nullptr;
    DUVBTerm* path = properties ? properties->fetchForString(BUX_STR("url.path")) : nullptr;
    // Both properties are checked before returning, so that a getter lacking the two reports both
    // in one go.
    if (!host) BUXFConsoleRefuse("%s : property url.host is missing", name);
    if (!path) BUXFConsoleRefuse("%s : property url.path is missing", name);
    if (!host || !path) return nullptr;
    DUVBTerm* q = terms ? terms->head() : nullptr;
    DUVCFrame* frame = q ? q->asFrame() : nullptr;
    // The request term must be a frame, giving named parameters, or a single atom. Anything else,
    // or no term, gives no URL, and onProcessQuery then discards the query.
    if (!q || (!frame && !q->isAtom())) return nullptr;
    BUXCString* hostText = DUVFAtomToString(host);
    BUXCString* pathText = DUVFAtomToString(path);
    BUXCStringBuilder* builder = BUXCStringBuilder::builderWithCapacity(128);
    // The parts are joined as they stand, with no slash added: host "h", path "/find" and the atom
    // 42 give "h/find?42". A separator must therefore be part of one of the properties.
    if (!builder || !hostText || !pathText || builder->append(hostText) != kBUXStatusOK ||
        builder->append(pathText) != kBUXStatusOK || builder->appendWithChars("?") != kBUXStatusOK) {
        BUXFConsoleRefuse("%s : out of memory", name);
        return nullptr;
    }
    uint32_t status = kBUXStatusOK;
    if (frame) {
        status = QORFWebAPIAppendQuery(builder, frame);
    } else {
        // A lone atom becomes the whole query string, escaped so that its characters cannot be
        // taken for URL syntax.
        BUXCString* text = DUVFAtomToString(q);
        BUXCString* escaped = text ? WWWFEscapeStringForURL(text) : nullptr;
        status = escaped ? builder->append(escaped) : kBUXStatusNoMemory;
    }
    // Only the frame branch can give this status; the message tells the user that a value in the
    // frame has an unsuitable type, apart from the memory failures reported below.
    if (status == kBUXStatusWrongType) {
        BUXFConsoleRefuse("%s : query's content must evaluate to atoms or list only", name);
        return nullptr;
    }
    BUXCString* url = status == kBUXStatusOK ? builder->toString() : nullptr;
    if (!url) BUXFConsoleRefuse("%s : out of memory", name);
    return url;
}

bool QORCWebAPIGetterFillHeaders(QORCWebAPIGetter* state, WWWCHttpHeaders* headers) {
    return QORFWebAPIFillHeaders(state->substrate(), state->existingProperties(), state->userAgent(), headers);
}

BUXCRoutine* QORFWebAPIGetterGetFromServiceAsync(QORCWebAPIGetter* state, BUXCString* url, DUVCQuery* query) {
    DUVCSubstrate* substrate = state->substrate();
    // The callback gets the getter's guid rather than a pointer to it. The query passed along with
    // it is what onReceivedBleep_withSource reads back from the routine's ref().
    QORCWebAPICallback* callback =
        substrate ? QORCWebAPICallback::callbackWithSubstrate_andGuid(substrate, state->guid()) : nullptr;
    return QORFWebAPISubmitGet(state->client(), url, substrate, state->existingProperties(), state->userAgent(),
                               callback, query);
}

// --- the getter ---

void QORCWebAPIGetter::buxRegisterMethods(BUXTClass* cls) { BUX_ADD_METHOD(cls, QORCWebAPIGetter, onContentLoaded); }

QORCWebAPIGetter* QORCWebAPIGetter::fetcherWithManifesto(DUVCManifesto* manifesto) {
    QORCWebAPIGetter* made = alloc();
    made = made ? made->initWithManifesto(manifesto) : nullptr;
    return made ? BUXFAutorelease(made) : nullptr;
}

QORCWebAPIGetter* QORCWebAPIGetter::fetcherWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label,
                                                                              BUXCString* alias,
                                                                              DUVCFrame* properties) {
    QORCWebAPIGetter* made = alloc();
    made = made ? made->initWithGuid_label_alias_andProperties(guid, label, alias, properties) : nullptr;
    return made ? BUXFAutorelease(made) : nullptr;
}

bool QORCWebAPIGetter::setUpState() {
    // Fills iUserAgent and iInFlight. The other methods use iInFlight without a null check, so an
    // object whose setup failed must not be used; it is released here and the initializer returns
    // nothing.
    if (!QORFWebAPISetUpState(&iUserAgent, &iInFlight)) {
        release();
        return false;
    }
    return true;
}

QORCWebAPIGetter* QORCWebAPIGetter::initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label,
                                                                           BUXCString* alias, DUVCFrame* properties) {
    if (!super::initWithGuid_label_alias_andProperties(guid, label, alias, properties)) return nullptr;
    return setUpState() ? this : nullptr;
}

QORCWebAPIGetter* QORCWebAPIGetter::initWithManifesto(DUVCManifesto* manifesto) {
    if (!super::initWithManifesto(manifesto)) return nullptr;
    return setUpState() ? this : nullptr;
}

QORCWebAPIGetter* QORCWebAPIGetter::initWithCoder(BUXBDecoder* coder) {
    if (!super::initWithCoder(coder)) return nullptr;
    return setUpState() ? this : nullptr;
}

void QORCWebAPIGetter::onAttached() {
    super::onAttached();
    // Fetched on attaching because it is looked up through the substrate; onDetached drops it
    // again.
    iClient = QORFWebAPISharedClient(substrate());
}

void QORCWebAPIGetter::onDetached() {
    if (iClient) {
        // The requests are cancelled before the map is cleared, since the map is what tells which
        // routines belong to this getter. A reply that still arrives later finds no entry and is
        // ignored.
        for (uint64_t i = 0, n = iInFlight->count(); i < n; ++i) {
            iClient->cancel(static_cast<BUXCRoutine*>(iInFlight->fetchAtIndex(i)));
        }
    }
    iInFlight->clear();
    iClient = BUXTRef<WWWCHttpClient>();
    super::onDetached();
}

void QORCWebAPIGetter::onProcessQuery(DUVCQuery* query) {
    DUVCList* terms = query->predicate()->terms();
    // The first term supplies the request and an answer carries two terms, q and the result list,
    // so a shorter query is refused before a URL is composed.
    if (terms->count() < 2) {
        BUXFConsoleRefuse("%s : expecting at least 2 terms to any query", labelChars(this));
        return;
    }
    BUXCString* url = QORFWebAPIGetterComposeURL(this, terms);
    BUXCRoutine* routine = url ? QORFWebAPIGetterGetFromServiceAsync(this, url, query) : nullptr;
    // Covers both a URL that could not be composed and a request that could not be submitted. The
    // query is discarded at once, as no reply will come to end it.
    if (!routine) {
        discardQuery(query);
        return;
    }
    // A routine that is not in the map would have its reply ignored, so when storing fails the
    // request is cancelled and the query given up.
    if (iInFlight->store_forKey(routine, query->context()) != kBUXStatusOK) {
        iClient->cancel(routine);
        discardQuery(query);
    }
}

void QORCWebAPIGetter::onScrappedQuery(DUVCQuery* query) {
    DUVCContext* context = query ? query->context() : nullptr;
    auto* routine = context ? static_cast<BUXCRoutine*>(iInFlight->fetchForKey(context)) : nullptr;
    if (!routine) return;
    // Cancelled before the entry is removed, because the pointer was borrowed from the map and no
    // reference of its own is taken here.
    if (iClient) iClient->cancel(routine);
    iInFlight->removeForKey(context);
}

void QORCWebAPIGetter::finish(DUVCQuery* query) {
    // The entry goes first; should discarding lead back to onScrappedQuery, it finds nothing left
    // to cancel.
    iInFlight->removeForKey(query->context());
    discardQuery(query);
}

void QORCWebAPIGetter::answer(DUVCQuery* query, double time, uint32_t status, DUVCFrame* headers,
                              DUVCFrame* content) {
    DUVBTerm* q = query->predicate()->terms()->head();
    DUVCNumber* stamp = DUVCNumber::numberWithReal(time);
    DUVCNumber* code = DUVCNumber::numberWithUint(status);
    // The parts are checked beforehand because a null ends the argument list: a missing header
    // frame would otherwise cut the list short after the status.
    DUVCList* result = stamp && code && headers && content
                           ? DUVCList::listWithTerms(stamp, code, headers, content, nullptr)
                           : nullptr;
    DUVCStatement* statement = result && q ? DUVFMakeStatementWith2Terms(label(), q, result, 1.0f) : nullptr;
    // Without a statement nothing is answered. The query is not ended here in either case; callers
    // do that with finish.
    if (statement) answersQuery_withStatement(query, statement);
}

void QORCWebAPIGetter::onReceivedBleep_withSource(DUVCBleep* bleep, BUXCGuid* source) {
    // Bleeps with a null code carry finished requests; those with another code belong to the base
    // class.
    if (!bleep || !bleep->code().isNull()) {
        super::onReceivedBleep_withSource(bleep, source);
        return;
    }
    BUXBObject* payload = bleep->payload();
    // Payload and reference are checked for their class before each cast, and a bleep that does
    // not fit is dropped silently.
    if (!payload || !payload->isSubclassOfClass(BUXCRoutine::staticClass())) return;
    auto* routine = static_cast<BUXCRoutine*>(payload);
    BUXBObject* reference = routine->ref();
    if (!reference || !reference->isSubclassOfClass(DUVCQuery::staticClass())) return;
    auto* query = static_cast<DUVCQuery*>(reference);
    // Only the request still in flight for the query counts (not one cancelled meanwhile).
    if (iInFlight->fetchForKey(query->context()) != routine) return;
    BUXTRef<WWWCHttpResponse> response = responseOf(routine);
    if (routine->status() != 0 || !response) {
        // A failure, or a peer that closed without answering: no answer; the query expires.
        if (verbose()) QORFWebAPIPrintFailure(this, routine);
        // Unlike finish, this forgets only the request and leaves the query pending.
        iInFlight->removeForKey(query->context());
        return;
    }
    const char* name = labelChars(this);
    WWWCHttpContent* content = response->content();
    BUXCString* type = content ? content->type() : nullptr;
    if (content && QORFWebAPIIsJSON(type)) {
        QORCWebAPIGetterLCAction* action = QORCWebAPIGetterLCAction::actionWithResponse_status_andFlags(
            response.get(), response->status(), QORFWebAPIGetterGetFlags(existingProperties()));
        if (action) {
            // The action holds its own reference to the query, which keeps the pointer valid until
            // onContentLoaded compares it with the pending one.
            action->setContext(query);
            action->setVerbose(verbose());
        }
        // If decoding cannot be started, onContentLoaded will not come to end the query, so it is
        // ended here.
        if (!QORFWebAPILoadContent(this, action)) {
            finish(query);
            return;
        }
        // The entry stays in iInFlight during decoding; onContentLoaded removes it through finish.
        if (verbose()) BUXFConsolePrintf("%s : loading received content ...", name);
        return;
    }
    DUVCFrame* headers = QORFWebAPIPullerConvertHeaders(response->headers());
    // Reached when there is no content or it is not JSON. The status and headers are still worth
    // an answer: a 404 with an HTML page gives label(q, [time, 404, headers, an empty frame]).
    // Headers that cannot be converted are replaced by an empty frame too.
    answer(query, QORFWebAPITimeOf(lastModifiedOf(response->headers())), response->status(),
           headers ? headers : DUVCFrame::frame(), DUVCFrame::frame());
    finish(query);
    if (verbose()) BUXFConsolePrintf("%s : received un-supported content type (%s)", name, type ? type->chars() : "");
}

void QORCWebAPIGetter::onContentLoaded(BUXBObject* object) {
    if (!object || !object->isSubclassOfClass(QORCWebAPIGetterLCAction::staticClass())) return;
    auto* action = static_cast<QORCWebAPIGetterLCAction*>(object);
    DUVCQuery* query = action->context();
    // A query that expired or was scrapped meanwhile is over (its context may be in use again).
    if (!query || !stillPending(this, query)) return;
    const char* name = labelChars(this);
    if (verbose()) BUXFConsolePrintf("%s : content loaded", name);
    DUVCFrame* headers = action->headers();
    // A decoded answer needs a zero outcome, content and headers together; if one is lacking, the
    // failure is printed even when the getter is not verbose.
    if (action->outcome() == 0 && action->content() && headers) {
        DUVBTerm* date = headers->fetchForString(BUX_STR("Last-Modified"));
        // A date that is absent or not a string passes null on, just as lastModifiedOf does when
        // the header is missing.
        BUXCString* text = date && date->asString() ? date->asString()->value() : nullptr;
        answer(query, QORFWebAPITimeOf(text), action->status(), headers, action->content());
    } else {
        BUXFConsoleRefuse("%s : sorry, loading received content failed", name);
    }
    // Runs after success and failure alike, so a query whose content could not be decoded does not
    // stay pending.
    finish(query);
}

DUVBTerm* QORCWebAPIGetter::onProperty_pokedWithValue(BUXCString* name, DUVBTerm* value) {
    // Looks at the poke first and does not consume it: the base class receives each property, and
    // its result is what the caller gets.
    QORFWebAPICheckVerbose(this, name, value);
    return super::onProperty_pokedWithValue(name, value);
}
