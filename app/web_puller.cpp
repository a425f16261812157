/*
 * Keeps one statement label([time, status, headers, content]) up to date by fetching a URL with
 * HTTP GET, on a timer or when a query finds no statement yet, and holds the plain helpers for
 * URLs, headers and submission. A tick submits the request, whose callback posts the finished
 * routine back as a null-code bleep; a JSON answer then goes to the offloader for decoding, and
 * the completion notice publishes the statement and answers the parked queries. `iPending` marks
 * the one fetch under way from submission until decoding ends, and `iLoading` marks its decoding
 * phase. Bleeps, timeouts and notices are matched against these two by identity, so late ones fall
 * through. Each path that ends a fetch must go through `endFetch`, or later ticks would be
 * ignored.
 */
#include "app/web_puller.h"

#include <cmath>
#include <cstring>

#include "active/offloader.h"
#include "active/runtime.h"
#include "active/timer.h"
#include "bux/console.h"
#include "bux/invocation.h"
#include "bux/message.h"
#include "bux/refusal.h"
#include "bux/toolbox.h"
#include "json/reader.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/terms/atoms.h"
#include "reasoning/terms/compounds.h"
#include "reasoning/terms/context.h"
#include "reasoning/terms/conversions.h"
#include "reasoning/terms/statement.h"
#include "reasoning/unify/substitute.h"

BUX_IMPLEMENT_CLASS(QORCWebAPICallback);
BUX_IMPLEMENT_CLASS(QORCWebAPIPullerLCAction);
BUX_IMPLEMENT_CLASS(QORCWebAPIPuller, &BUXPEncodable);
DUV_ELEMENTAL_STANDS_ALONE(QORCWebAPIPuller);

// Sent as the User-Agent header unless the element's "headers" property supplies its own.
const char kQORWebAPIUserAgent[] = "quor/0.4.0-X (linux-gnu)";

namespace {

// Falls back to an empty string, so the result can go straight to a "%s" even for a null elemental
// or one without a label.
const char* labelChars(DUVBElemental* elemental) {
    BUXCString* label = elemental ? elemental->label() : nullptr;
    return label ? label->chars() : "";
}

// Turns seconds into whole milliseconds, rounding down and clamping to 32 bits: 2.5 gives 2500,
// 0.0004 gives 0, and 5000000 would be 5000000000 ms and so becomes UINT32_MAX. The test is
// written as !(ms > 0.0) so that NaN gives 0 as well as zero and negative values; callers read 0
// as "not set".
uint32_t periodOf(double seconds) {
    double ms = std::floor(seconds * 1000.0);
    if (!(ms > 0.0)) return 0;
    return ms >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(ms);
}

// Succeeds for a number term only. On failure `value` is left untouched, so a caller relying on it
// must initialise it first.
bool realProperty(DUVCFrame* properties, const char* name, double* value) {
    if (!properties) return false;
    DUVBTerm* term = properties->fetchForString(BUXCString::stringWithChars(name));
    DUVCNumber* number = term ? term->asNumber() : nullptr;
    if (!number) return false;
    *value = number->value()->real();
    return true;
}

// The value of a property with constants, volatiles and bound functions replaced; false when the
// substitution fails.
bool evaluate(DUVCSubstrate* substrate, DUVBTerm* term, DUVBTerm** out) {
    if (!term) return false;
    // With no substrate there is nothing to resolve names against, so the term is taken as it
    // stands.
    if (!substrate) {
        *out = term;
        return true;
    }
    // A substitution that reports success but yields no term counts as a failure, so callers may
    // use `*out` without a null check after true.
    return DUVFSubstituteTerm(substrate, term, nullptr, out) && *out;
}

// A text that may go into a request header line as it is.
bool headerSafe(BUXCString* text, bool label) {
    for (uint64_t i = 0, n = text->length(); i < n; ++i) {
        char c = text->chars()[i];
        // CR or LF would end the header line early and let the rest pass as another header, and a
        // NUL could cut the text short. A colon is refused in a label only, since it separates
        // label from value; values may contain it.
        if (c == '\r' || c == '\n' || c == '\0' || (label && c == ':')) return false;
    }
    // An empty value is acceptable, an empty label is not.
    return !label || text->length() > 0;
}

// A response header looked up without regard to case.
BUXCString* headerNamed(WWWCHttpHeaders* headers, const char* name) {
    // Scans in order, so the first match wins when a name occurs more than once. Returns null for
    // missing headers as well as for a name that is not there.
    if (!headers) return nullptr;
    for (uint64_t i = 0, n = headers->count(); i < n; ++i) {
        BUXCString* label = nullptr;
        BUXCString* value = headers->fetchAtIndex_label(i, &label);
        if (label && label->compareToChars_caseSensitive(name, false) == 0) return value;
    }
    return nullptr;
}

}  // namespace

// Prints the routine's output only when it is a string, which is how a failure's cause is told
// apart from a response; otherwise it prints nothing.
void QORFWebAPIPrintFailure(DUVBElemental* elemental, BUXCRoutine* routine) {
    BUXTRef<BUXCString> cause;
    {
        // The cause is retained while the lock is held and printed after the lock is released, so
        // console output does not hold up another user of the routine.
        BUXTObjectLockGuard guard(routine);
        BUXBObject* output = routine->output();
        if (output && output->isSubclassOfClass(BUXCString::staticClass())) {
            cause = BUXTRef<BUXCString>::retain(static_cast<BUXCString*>(output));
        }
    }
    if (cause) BUXFConsolePrintf("%s : %s", labelChars(elemental), cause->chars());
}

namespace {

// The routine's response, retained for the caller under the routine's lock.
BUXTRef<WWWCHttpResponse> responseOf(BUXCRoutine* routine) {
    BUXTObjectLockGuard guard(routine);
    BUXBObject* output = routine->output();
    // The class check comes before the cast because the same output slot may hold an error text or
    // nothing; both give an empty reference, which the caller treats as a failed fetch.
    if (!output || !output->isSubclassOfClass(WWWCHttpResponse::staticClass())) return {};
    return BUXTRef<WWWCHttpResponse>::retain(static_cast<WWWCHttpResponse*>(output));
}

}  // namespace

// --- the callback context ---

void QORCWebAPICallback::buxRegisterMethods(BUXTClass* cls) { BUX_ADD_METHOD(cls, QORCWebAPICallback, onFetched); }

QORCWebAPICallback* QORCWebAPICallback::callbackWithSubstrate_andGuid(DUVCSubstrate* substrate, BUXCGuid* guid) {
    QORCWebAPICallback* made = alloc();
    made = made ? made->initWithSubstrate_andGuid(substrate, guid) : nullptr;
    return made ? BUXFAutorelease(made) : nullptr;
}

QORCWebAPICallback* QORCWebAPICallback::initWithSubstrate_andGuid(DUVCSubstrate* substrate, BUXCGuid* guid) {
    // Both the substrate and the GUID are required, because `onFetched` uses them unchecked. On
    // failure the object releases itself, so the caller must go on with the returned pointer only.
    if (!init() || !substrate || !guid) {
        release();
        return nullptr;
    }
    // The substrate is retained so that it can still be messaged when the request ends after the
    // elemental has gone.
    iSubstrate = BUXTRef<DUVCSubstrate>::retain(substrate);
    iGuid = BUXTRef<BUXCGuid>::retain(guid);
    return this;
}

BUXCInvocation* QORCWebAPICallback::invocation() {
    return BUXCInvocation::invocationWithSelector_target(BUX_SEL(onFetched), this);
}

// Runs when the client finishes the routine. It touches no puller state and merely wraps the
// routine as the payload of a null-code bleep, the form that `onReceivedBleep_withSource`
// recognises as a fetch result.
void QORCWebAPICallback::onFetched(BUXBObject* routine) {
    if (!routine || !routine->isSubclassOfClass(BUXCRoutine::staticClass())) return;
    // Only a bleep: everything else runs on the elemental's worker, if it is still there.
    DUVCBleep* bleep = DUVCBleep::bleepWithCode_context_andPayload(BUXTCode{}, nullptr, routine);
    if (bleep) iSubstrate->message_target(bleep, iGuid.get());
}

// --- the decoding action ---

QORCWebAPIPullerLCAction* QORCWebAPIPullerLCAction::actionWithResponse_status_andFlags(WWWCHttpResponse* response,
                                                                                      uint32_t status,
                                                                                      uint32_t flags) {
    QORCWebAPIPullerLCAction* made = alloc();
    made = made ? made->initWithResponse_status_andFlags(response, status, flags) : nullptr;
    return made ? BUXFAutorelease(made) : nullptr;
}

QORCWebAPIPullerLCAction* QORCWebAPIPullerLCAction::initWithResponse_status_andFlags(WWWCHttpResponse* response,
                                                                                    uint32_t status,
                                                                                    uint32_t flags) {
    // A response is mandatory, since `onExecutedBy_withAncillary` dereferences it without a check.
    if (!init() || !response) {
        release();
        return nullptr;
    }
    // Retained because decoding happens later, when the routine that delivered the response may
    // already have been dropped by `endFetch`.
    iResponse = BUXTRef<WWWCHttpResponse>::retain(response);
    iStatus = status;
    iFlags = flags;
    return this;
}

// Does the conversion work away from the elemental, leaving its results in `iHeaders` and
// `iContent` for `onContentLoaded` to read. Unusable input is not an error here: it gives empty
// frames and still returns 0, so the statement is published with the status alone.
int32_t QORCWebAPIPullerLCAction::onExecutedBy_withAncillary(TUJCActiveScheduler*, BUXCDictionary*) {
    iHeaders = BUXTRef<DUVCFrame>::retain(QORFWebAPIPullerConvertHeaders(iResponse->headers()));
    // When the headers cannot be converted, the content is not decoded either and both terms
    // become empty frames.
    if (!iHeaders) {
        iHeaders = BUXTRef<DUVCFrame>::retain(DUVCFrame::frame());
        iContent = BUXTRef<DUVCFrame>::retain(DUVCFrame::frame());
        return 0;
    }
    WWWCHttpContent* content = iResponse->content();
    if (!content || content->size() == 0) {
        iContent = BUXTRef<DUVCFrame>::retain(DUVCFrame::frame());
        return 0;
    }
    // The body may lie in a file or in memory; the path is tried first, and the data is read only
    // when there is no path.
    YOXCFrame* document = content->path() ? QORFWebAPIPullerReadJSONFromPath(content->path())
                                          : QORFWebAPIPullerReadJSONFromData(content->data());
    // A body that does not parse as JSON keeps the converted headers and gets an empty content
    // frame.
    if (!document) {
        iContent = BUXTRef<DUVCFrame>::retain(DUVCFrame::frame());
        return 0;
    }
    // The decoded frame may be null here, which `onContentLoaded` checks for before publishing.
    // The flags are narrowed to their low eight bits.
    iContent = BUXTRef<DUVCFrame>::retain(DUVFJSONDecodeFrame(document, static_cast<uint8_t>(iFlags)));
    return 0;
}

// --- plain helpers ---

uint32_t QORFWebAPIPullerGetTSize(DUVCFrame* properties) {
    double seconds = 0.0;
    return realProperty(properties, "tick", &seconds) ? periodOf(seconds) : 0;
}

uint32_t QORFWebAPIPullerGetTimeout(DUVCFrame* properties) {
    double seconds = 0.0;
    uint32_t ms = realProperty(properties, "timeout", &seconds) ? periodOf(seconds) : 0;
    // A timeout that works out as 0 falls back to the default, so "timeout" cannot be used to
    // switch the limit off.
    return ms ? ms : periodOf(QORCWebAPIPuller::kDefaultTimeout);
}

uint32_t QORFWebAPIPullerGetFlags(DUVCFrame* properties) {
    DUVBTerm* flags = properties ? properties->fetchForString(BUX_STR("flags")) : nullptr;
    DUVCList* list = flags ? flags->asList() : nullptr;
    // Anything other than a list, including a single bare flag, counts as no flags.
    return list ? DUVFDecodeListAsFlags(list, kJSONDecodeFlags, 2) : 0;
}

namespace {

// Appends an atom's text, escaped; 2 when it cannot be made.
uint32_t appendEscaped(BUXCStringBuilder* builder, DUVBTerm* atom) {
    BUXCString* text = DUVFAtomToString(atom);
    BUXCString* escaped = text ? WWWFEscapeStringForURL(text) : nullptr;
    if (!escaped) return kBUXStatusNoMemory;
    return builder->append(escaped);
}

}  // namespace

// Writes slots in frame order: a = x and b = [y, z] become "a=x&b=y,z", and an empty list leaves
// "b=". Values are escaped, but labels and the separators are written as they are. On any status
// other than OK the builder may already hold part of the text, so the caller must discard it.
uint32_t QORFWebAPIAppendQuery(BUXCStringBuilder* builder, DUVCFrame* frame) {
    for (uint64_t i = 0, n = frame->count(); i < n; ++i) {
        DUVCSymbol* label = nullptr;
        DUVBTerm* value = frame->fetchAtIndex_label(i, &label);
        DUVCList* list = value ? value->asList() : nullptr;
        // A value must be an atom or a list; a nested frame or other compound is reported as a
        // wrong type, which the caller turns into its own message.
        if (!value || !label || (!value->isAtom() && !list)) return kBUXStatusWrongType;
        if (i > 0 && builder->appendWithChars("&") != kBUXStatusOK) return kBUXStatusNoMemory;
        if (builder->append(label->value()) != kBUXStatusOK || builder->appendWithChars("=") != kBUXStatusOK) {
            return kBUXStatusNoMemory;
        }
        if (!list) {
            if (appendEscaped(builder, value) != kBUXStatusOK) return kBUXStatusNoMemory;
            continue;
        }
        for (uint64_t j = 0, m = list->count(); j < m; ++j) {
            if (j > 0 && builder->appendWithChars(",") != kBUXStatusOK) return kBUXStatusNoMemory;
            if (appendEscaped(builder, list->fetchAtIndex(j)) != kBUXStatusOK) return kBUXStatusNoMemory;
        }
    }
    return kBUXStatusOK;
}

// Returns the URL text, or null after printing one line with the reason. A string "url" is used
// unevaluated and wins over the parts; otherwise "url.host", "url.path" and the optional
// "url.query" are evaluated and joined. Host h, path /p and a query frame with a = x give
// "h/p?a=x".
BUXCString* QORFWebAPIPullerGetUrl(QORCWebAPIPuller* state, DUVCFrame* properties) {
    const char* name = labelChars(state);
    DUVBTerm* url = properties ? properties->fetchForString(BUX_STR("url")) : nullptr;
    if (url && url->asString()) return url->asString()->value();
    DUVBTerm* host = properties ? properties->fetchForString(BUX_STR("url.host")) : nullptr;
    DUVBTerm* path = properties ? properties->fetchForString(BUX_STR("url.path")) : nullptr;
    if (!host || !path) {
        BUXFConsoleRefuse("%s : no url specified", name);
        return nullptr;
    }
    // A puller that is not attached has no substrate, in which case `evaluate` hands the parts
    // back unchanged and they must already be strings.
    DUVCSubstrate* substrate = state->substrate();
    DUVBTerm* hostValue = nullptr;
    DUVBTerm* pathValue = nullptr;
    if (!evaluate(substrate, host, &hostValue) || !evaluate(substrate, path, &pathValue)) {
        BUXFConsoleRefuse("%s : url.host or url.path property is incorrect", name);
        return nullptr;
    }
    if (!hostValue->asString() || !pathValue->asString()) {
        BUXFConsoleRefuse("%s : url.host and url.path must evaluate to strings", name);
        return nullptr;
    }
    // "url.query" is optional: when it is absent `queryValue` stays null and no "?" is written. A
    // query that is present but cannot be evaluated fails the whole URL instead of being dropped.
    DUVBTerm* query = properties->fetchForString(BUX_STR("url.query"));
    DUVBTerm* queryValue = nullptr;
    if (query && !evaluate(substrate, query, &queryValue)) {
        BUXFConsoleRefuse("%s : url.query must evaluate to a string or frame", name);
        return nullptr;
    }
    BUXCStringBuilder* builder = BUXCStringBuilder::builderWithCapacity(128);
    if (!builder || builder->append(hostValue->asString()->value()) != kBUXStatusOK ||
        builder->append(pathValue->asString()->value()) != kBUXStatusOK) {
        BUXFConsoleRefuse("%s : out of memory", name);
        return nullptr;
    }
    if (queryValue) {
        uint32_t status = kBUXStatusOK;
        // The "?" goes in before the query's kind is known, so an empty frame gives a URL ending
        // in "?".
        if (builder->appendWithChars("?") != kBUXStatusOK) {
            status = kBUXStatusNoMemory;
        } else if (DUVCFrame* frame = queryValue->asFrame()) {
            // A frame writes its own "=", "&" and "," around escaped values, while an atom is
            // escaped as a whole, so any separators inside its text go through the escaping too.
            status = QORFWebAPIAppendQuery(builder, frame);
        } else if (queryValue->isAtom()) {
            status = appendEscaped(builder, queryValue);
        } else {
            BUXFConsoleRefuse("%s : url.query must evaluate to a frame or a string", name);
            return nullptr;
        }
        if (status == kBUXStatusWrongType) {
            BUXFConsoleRefuse("%s : url.query's content must evaluate to atoms only", name);
            return nullptr;
        }
        if (status != kBUXStatusOK) {
            BUXFConsoleRefuse("%s : out of memory", name);
            return nullptr;
        }
    }
    BUXCString* text = builder->toString();
    if (!text) BUXFConsoleRefuse("%s : out of memory", name);
    return text;
}

BUXCString* QORFWebAPIPullerGetCachedURL(QORCWebAPIPuller* state) { return state ? state->cachedURL() : nullptr; }

// Copies the "headers" property into the request and then makes sure there is a User-Agent. A
// "headers" value that is not a frame is ignored, but one bad slot inside the frame fails the
// call. `headers` may then be partly filled, so the request must not be sent.
bool QORFWebAPIFillHeaders(DUVCSubstrate* substrate, DUVCFrame* properties, BUXCString* userAgent,
                           WWWCHttpHeaders* headers) {
    DUVBTerm* extra = properties ? properties->fetchForString(BUX_STR("headers")) : nullptr;
    if (DUVCFrame* frame = extra ? extra->asFrame() : nullptr) {
        for (uint64_t i = 0, n = frame->count(); i < n; ++i) {
            DUVCSymbol* label = nullptr;
            DUVBTerm* value = frame->fetchAtIndex_label(i, &label);
            DUVBTerm* evaluated = nullptr;
            // Each value is evaluated first and must come out as an atom, because a list or frame
            // has no single header text.
            if (!label || !evaluate(substrate, value, &evaluated) || !evaluated->isAtom()) return false;
            BUXCString* text = DUVFAtomToString(evaluated);
            if (!text || !headerSafe(label->value(), true) || !headerSafe(text, false)) return false;
            if (headers->store_forLabel(text, label->value()) != kBUXStatusOK) return false;
        }
    }
    // Checked after the property's headers are stored, so that a configured User-Agent takes
    // precedence over the built-in one.
    if (headers->contains(BUX_STR("User-Agent"))) return true;
    return userAgent && headers->store_forLabel(userAgent, BUX_STR("User-Agent")) == kBUXStatusOK;
}

bool QORCWebAPIPullerFillHeaders(QORCWebAPIPuller* state, WWWCHttpHeaders* headers) {
    return QORFWebAPIFillHeaders(state->substrate(), state->existingProperties(), state->userAgent(), headers);
}

// Builds the request, wraps it in a routine and hands it to the client; null means nothing was
// submitted. The returned routine identifies the fetch from then on, so the caller has to retain
// it for matching the result and for cancelling.
BUXCRoutine* QORFWebAPISubmitGet(WWWCHttpClient* client, BUXCString* url, DUVCSubstrate* substrate,
                                 DUVCFrame* properties, BUXCString* userAgent, QORCWebAPICallback* callback,
                                 BUXBObject* reference) {
    if (!client || !url || !callback) return nullptr;
    WWWCAddress* address = WWWCAddress::addressWithString(url);
    WWWCHttpRequest* request = address ? WWWCHttpRequest::requestWithMethod_andAddress(kWWWHttpMethodGet, address)
                                       : nullptr;
    BUXCRoutine* routine = request ? BUXCRoutine::routineWithInput(request) : nullptr;
    if (!routine) return nullptr;
    // The reference and the headers are set before submission because the client may start on the
    // routine as soon as it has it.
    if (reference) routine->setRef(reference);
    if (!QORFWebAPIFillHeaders(substrate, properties, userAgent, request->headers())) return nullptr;
    BUXCInvocation* invocation = callback->invocation();
    if (!invocation || !client->submit_withInvocation(routine, invocation)) return nullptr;
    return routine;
}

// A detached puller has no substrate, hence no callback, and `QORFWebAPISubmitGet` then returns
// null. A routine returned from here therefore implies that the puller has a substrate and a
// client, which `onTicked` relies on.
BUXCRoutine* QORFWebAPIPullerFetchFromServiceAsync(QORCWebAPIPuller* state, BUXCString* url) {
    DUVCSubstrate* substrate = state->substrate();
    QORCWebAPICallback* callback =
        substrate ? QORCWebAPICallback::callbackWithSubstrate_andGuid(substrate, state->guid()) : nullptr;
    return QORFWebAPISubmitGet(state->client(), url, substrate, state->existingProperties(), state->userAgent(),
                               callback, nullptr);
}

DUVCFrame* QORFWebAPIPullerConvertHeaders(WWWCHttpHeaders* headers) {
    if (!headers) return nullptr;
    // Asks for room for at least one slot, so that a response without headers still gives a valid
    // empty frame.
    DUVCFrame* frame = DUVCFrame::frameWithCapacity(headers->count() ? headers->count() : 1);
    if (!frame) return nullptr;
    for (uint64_t i = 0, n = headers->count(); i < n; ++i) {
        BUXCString* label = nullptr;
        BUXCString* value = headers->fetchAtIndex_label(i, &label);
        DUVCSymbol* symbol = label ? DUVFMakeSymbolFromString(label) : nullptr;
        DUVCString* text = value ? DUVCString::stringWithValue(value) : nullptr;
        // One header that cannot be converted fails the whole frame, so callers see a full
        // conversion or null.
        if (!symbol || !text || frame->store_forLabel(text, symbol) != kBUXStatusOK) return nullptr;
    }
    return frame;
}

YOXCFrame* QORFWebAPIPullerReadJSONFromPath(BUXCString* path) {
    YOXCReader* reader = path ? YOXCReader::reader() : nullptr;
    return reader ? reader->readFromPath(path) : nullptr;
}

YOXCFrame* QORFWebAPIPullerReadJSONFromData(BUXCData* data) {
    YOXCReader* reader = data ? YOXCReader::reader() : nullptr;
    return reader ? reader->readFromData(data) : nullptr;
}

// Answers the queries parked by `onReceivedQuery_withSource` once a statement exists. Without a
// statement they stay parked for a later fetch.
void QORCWebAPIPullerClearQueries(QORCWebAPIPuller* state) {
    BUXCObjectMap* awaiting = state->awaiting();
    if (!state->statement() || !awaiting || awaiting->count() == 0) return;
    // The map is held by a reference of its own for the length of the loop, and cleared after the
    // last query is served so that the indexes stay valid.
    BUXTRef<BUXCObjectMap> queries = BUXTRef<BUXCObjectMap>::retain(awaiting);
    for (uint64_t i = 0, n = queries->count(); i < n; ++i) {
        auto* query = static_cast<DUVCQuery*>(queries->fetchAtIndex(i));
        // The qualified call goes directly to the base's answering code, bypassing this class's
        // override, which decides whether to park a query.
        state->DUVBReporter::onReceivedQuery_withSource(query, nullptr);
    }
    queries->clear();
}

// No header means the current time; a header that cannot be parsed gives 0.0 instead, so the two
// cases remain distinguishable in the statement.
double QORFWebAPITimeOf(BUXCString* lastModified) {
    if (!lastModified) return BUXFNowInS();
    double seconds = 0.0;
    return BUXFNetworkTimeInSFromString(lastModified, &seconds) ? seconds : 0.0;
}

// Queues the action and asks for `onContentLoaded` on the owner's GUID when it is done. A null
// action is accepted and reported like a failed submission, so callers can pass the result of a
// factory unchecked.
bool QORFWebAPILoadContent(DUVBElemental* owner, TUJBActiveAction* action) {
    DUVCSubstrate* substrate = owner->substrate();
    if (action && substrate &&
        substrate->runtime()->offloader()->submit_andNotify_withSelector(action, owner->guid(),
                                                                          BUX_SEL(onContentLoaded)))
        return true;
    BUXFConsoleRefuse("%s : sorry, out of memory", owner->label() ? owner->label()->chars() : "");
    return false;
}

// Only checks the poked value and prints a complaint; `flag` is not stored, and the poke carries
// on to the base either way.
void QORFWebAPICheckVerbose(DUVBElemental* owner, BUXCString* name, DUVBTerm* value) {
    if (!name || name->compareToChars("verbose") != 0) return;
    bool flag = false;
    if (DUVFAtomToBoolean(value, &flag) != kBUXStatusOK) {
        BUXFConsoleRefuse("%s : expecting a symbol or boolean as value to the 'verbose' property",
                          owner->label() ? owner->label()->chars() : "");
    }
}

// A prefix match without regard to case, so that a type with parameters such as "application/json;
// charset=utf-8" is accepted. A null type is not JSON.
bool QORFWebAPIIsJSON(BUXCString* type) {
    return type && type->startWith_caseSensitive(BUX_STR("application/json"), false);
}

bool QORFWebAPISetUpState(BUXTRef<BUXCString>* userAgent, BUXTRef<BUXCObjectMap>* requests) {
    *userAgent = BUXTRef<BUXCString>::retain(BUXCString::stringWithChars(kQORWebAPIUserAgent));
    // The map comes from alloc and init, so its reference is adopted; retaining it, as is done for
    // the autoreleased string above, would leak it.
    BUXCObjectMap* map = BUXCObjectMap::alloc();
    *requests = BUXTRef<BUXCObjectMap>::adopt(map ? map->initWithCapacity(4) : nullptr);
    return *userAgent && *requests;
}

BUXTRef<WWWCHttpClient> QORFWebAPISharedClient(DUVCSubstrate* substrate) {
    // The client is looked up in the substrate's globals and its class is checked before the cast;
    // a missing or foreign object gives an empty reference, and the puller then starts no timer.
    BUXBObject* client = substrate ? substrate->globals()->objectForKey(BUX_STR("httpclient")) : nullptr;
    return client && client->isSubclassOfClass(WWWCHttpClient::staticClass())
               ? BUXTRef<WWWCHttpClient>::retain(static_cast<WWWCHttpClient*>(client))
               : BUXTRef<WWWCHttpClient>();
}

// --- the puller ---

void QORCWebAPIPuller::buxRegisterMethods(BUXTClass* cls) {
    // The offloader's notice and the timeout timer both reach the puller by selector, so the two
    // methods have to be registered here.
    BUX_ADD_METHOD(cls, QORCWebAPIPuller, onContentLoaded);
    BUX_ADD_METHOD(cls, QORCWebAPIPuller, onFetchTimedOut);
}

QORCWebAPIPuller* QORCWebAPIPuller::pullerWithManifesto(DUVCManifesto* manifesto) {
    QORCWebAPIPuller* made = alloc();
    made = made ? made->initWithManifesto(manifesto) : nullptr;
    return made ? BUXFAutorelease(made) : nullptr;
}

QORCWebAPIPuller* QORCWebAPIPuller::pullerWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label,
                                                                             BUXCString* alias,
                                                                             DUVCFrame* properties) {
    QORCWebAPIPuller* made = alloc();
    made = made ? made->initWithGuid_label_alias_andProperties(guid, label, alias, properties) : nullptr;
    return made ? BUXFAutorelease(made) : nullptr;
}

// Shared last step of the initialisers. On failure it has already released the object, so the
// initialiser must return null without touching a member.
bool QORCWebAPIPuller::setUpState() {
    if (!QORFWebAPISetUpState(&iUserAgent, &iAwaiting)) {
        release();
        return false;
    }
    return true;
}

QORCWebAPIPuller* QORCWebAPIPuller::initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label,
                                                                           BUXCString* alias, DUVCFrame* properties) {
    // When the base initialiser returns null there is no object left to release, so null is simply
    // passed on.
    if (!initWithGuid_label_alias_properties_andStatement(guid, label, alias, properties, nullptr)) return nullptr;
    return setUpState() ? this : nullptr;
}

QORCWebAPIPuller* QORCWebAPIPuller::initWithManifesto(DUVCManifesto* manifesto) {
    if (!super::initWithManifesto(manifesto)) return nullptr;
    return setUpState() ? this : nullptr;
}

QORCWebAPIPuller* QORCWebAPIPuller::initWithCoder(BUXBDecoder* coder) {
    if (!super::initWithCoder(coder)) return nullptr;
    // Fetch state is not read from the coder: a decoded puller starts with a fresh user agent and
    // an empty map of parked queries.
    return setUpState() ? this : nullptr;
}

void QORCWebAPIPuller::onAttached() {
    // The reporter's hook is left out on purpose: nothing is published at attach.
    DUVBElemental::onAttached();
    DUVCSubstrate* substrate = this->substrate();
    iClient = QORFWebAPISharedClient(substrate);
    DUVCFrame* properties = existingProperties();
    iPeriod = QORFWebAPIPullerGetTSize(properties);
    // A client implies a substrate, since `QORFWebAPISharedClient` finds none without it; that is
    // why the substrate is used unchecked here.
    if (iClient && iPeriod != 0) substrate->startTimer_target_every(kTimer, guid(), iPeriod);
    bool pull = false;
    // Runs after the client is set, because the first fetch needs it. With a timer running this
    // adds an immediate fetch instead of waiting a full period, and it also works with no tick at
    // all.
    if (properties && properties->fetchBool_forString(&pull, BUX_STR("pull.on.attach")) && pull) onTicked(kTimer);
}

void QORCWebAPIPuller::onDetached() {
    DUVCSubstrate* substrate = this->substrate();
    if (iClient && iPeriod != 0 && substrate) substrate->abortTimer_target(kTimer, guid());
    // Cancelling has to come before `endFetch`, which drops `iPending`, and before the client is
    // let go. The base's detach is last because the steps above still need the substrate.
    if (iPending && iClient) iClient->cancel(iPending.get());
    endFetch();
    iClient = BUXTRef<WWWCHttpClient>();
    super::onDetached();
}

// Returns the puller to idle. Dropping both references is also what makes a late bleep, timeout or
// decoding notice of this fetch fail its identity check. It may be called with nothing pending.
void QORCWebAPIPuller::endFetch() {
    DUVCSubstrate* substrate = this->substrate();
    if (iPending && substrate) substrate->runtime()->timer()->unschedule_withSelector(guid(), BUX_SEL(onFetchTimedOut));
    iPending = BUXTRef<BUXCRoutine>();
    iLoading = BUXTRef<QORCWebAPIPullerLCAction>();
}

void QORCWebAPIPuller::onTicked(uint32_t) {
    // One fetch at a time: a tick that arrives while a request is out or its answer is being
    // decoded is skipped, not queued.
    if (iPending) return;
    const char* name = labelChars(this);
    // The URL is resolved once and reused by later ticks until a property starting with "url" is
    // poked. A failed attempt leaves `iURL` empty, so the next tick tries again.
    if (!iURL) iURL = BUXTRef<BUXCString>::retain(QORFWebAPIPullerGetUrl(this, existingProperties()));
    if (!iURL) {
        if (verbose()) BUXFConsolePrintf("%s : failed to resolve URL", name);
        return;
    }
    BUXCRoutine* routine = QORFWebAPIPullerFetchFromServiceAsync(this, iURL.get());
    if (!routine) {
        if (verbose()) BUXFConsolePrintf("%s : fetching %s failed", name, iURL->chars());
        return;
    }
    iPending = BUXTRef<BUXCRoutine>::retain(routine);
    // The routine goes along as the argument so that `onFetchTimedOut` can tell whether the
    // timeout belongs to the fetch now pending.
    substrate()->runtime()->timer()->schedule_withSelector_argument_andPriority_after(
        guid(), BUX_SEL(onFetchTimedOut), routine, 128, QORFWebAPIPullerGetTimeout(existingProperties()));
    if (verbose()) BUXFConsolePrintf("%s : fetching %s", name, iURL->chars());
}

void QORCWebAPIPuller::onFetchTimedOut(BUXBObject* routine) {
    // A timeout for an earlier fetch does not match `iPending`. Once decoding has begun the answer
    // is already here, so the limit no longer applies.
    if (!routine || routine != iPending.get() || iLoading) return;
    if (iClient) iClient->cancel(iPending.get());
    endFetch();
    BUXFConsoleRefuse("%s : sorry, something went wrong", labelChars(this));
}

bool QORCWebAPIPuller::publishWith(uint32_t status, DUVCFrame* headers, DUVCFrame* content) {
    // The time is taken from the last stored "Last-Modified" text, so `iLastModified` has to be
    // updated before this is called.
    DUVCNumber* time = DUVCNumber::numberWithReal(QORFWebAPITimeOf(iLastModified.get()));
    DUVCNumber* code = DUVCNumber::numberWithUint(status);
    DUVCList* terms = time && code && headers && content
                          ? DUVCList::listWithTerms(time, code, headers, content, nullptr)
                          : nullptr;
    DUVCStatement* statement = terms ? DUVCStatement::statementWithLabel_terms_andValue(label(), terms, 1.0f) : nullptr;
    // Any term that could not be made ends up as a null statement here; the previous statement
    // then stays in place and nothing is published.
    if (!statement) {
        BUXFConsoleRefuse("%s : sorry, failed to create statement", labelChars(this));
        return false;
    }
    setStatement(statement);
    publish();
    return true;
}

void QORCWebAPIPuller::onReceivedBleep_withSource(DUVCBleep* bleep, BUXCGuid* source) {
    // Null-code bleeps are kept for fetch results; every other bleep belongs to the base.
    if (!bleep || !bleep->code().isNull()) {
        super::onReceivedBleep_withSource(bleep, source);
        return;
    }
    BUXBObject* payload = bleep->payload();
    // Only the fetch still pending counts: one that was cancelled or given up is over.
    if (!payload || payload != iPending.get() || iLoading) return;
    BUXCRoutine* routine = iPending.get();
    const char* name = labelChars(this);
    // The response gets its own reference, so its status, content and type text can still be used
    // after `endFetch` has dropped the routine.
    BUXTRef<WWWCHttpResponse> response = responseOf(routine);
    if (routine->status() != 0 || !response) {
        // A failure, or a peer that closed without answering: the statement stays as it is.
        if (verbose()) QORFWebAPIPrintFailure(this, routine);
        endFetch();
        BUXFConsoleRefuse("%s : sorry, something went wrong", name);
        return;
    }
    BUXCString* modified = headerNamed(response->headers(), "Last-Modified");
    // An answer with the same "Last-Modified" as the one before is taken as unchanged: it is
    // neither decoded nor published. An answer without that header never takes this branch.
    if (iLastModified && modified && iLastModified->compareToChars_caseSensitive(modified->chars(), false) == 0) {
        endFetch();
        if (verbose()) BUXFConsolePrintf("%s : content not modified", name);
        return;
    }
    if (modified) iLastModified = BUXTRef<BUXCString>::retain(modified);
    WWWCHttpContent* content = response->content();
    BUXCString* type = content ? content->type() : nullptr;
    if (content && QORFWebAPIIsJSON(type)) {
        QORCWebAPIPullerLCAction* action = QORCWebAPIPullerLCAction::actionWithResponse_status_andFlags(
            response.get(), response->status(), QORFWebAPIPullerGetFlags(existingProperties()));
        if (action) action->setVerbose(verbose());
        if (!QORFWebAPILoadContent(this, action)) {
            endFetch();
            return;
        }
        // `iPending` deliberately stays set beside `iLoading`, so ticks are held off until
        // `onContentLoaded` calls `endFetch`. The timeout is removed at this point because
        // decoding is not covered by it.
        iLoading = BUXTRef<QORCWebAPIPullerLCAction>::retain(action);
        substrate()->runtime()->timer()->unschedule_withSelector(guid(), BUX_SEL(onFetchTimedOut));
        if (verbose()) BUXFConsolePrintf("%s : loading received content ...", name);
        return;
    }
    endFetch();
    if (verbose()) BUXFConsolePrintf("%s : received un-supported content type (%s)", name, type ? type->chars() : "");
    // An answer that is not JSON still updates the statement with its time and status, but headers
    // and content are both empty frames.
    publishWith(response->status(), DUVCFrame::frame(), DUVCFrame::frame());
}

void QORCWebAPIPuller::onContentLoaded(BUXBObject* object) {
    // A notice for decoding that was abandoned, for example by a detach, no longer matches
    // `iLoading` and is dropped. The match also justifies the cast below, as `iLoading` holds
    // nothing but this action type.
    if (!object || object != iLoading.get()) return;
    auto* action = static_cast<QORCWebAPIPullerLCAction*>(object);
    const char* name = labelChars(this);
    if (verbose()) BUXFConsolePrintf("%s : content loaded", name);
    // An outcome of 0 is not enough, because decoding can finish normally and still leave a null
    // content frame.
    if (action->outcome() == 0 && action->content() && action->headers()) {
        publishWith(action->status(), action->headers(), action->content());
    } else {
        BUXFConsoleRefuse("%s : sorry, loading received content failed", name);
    }
    // Comes after publishing, since it drops the puller's reference to the action whose frames
    // were just used. The parked queries are served last, when the new statement is in place.
    endFetch();
    QORCWebAPIPullerClearQueries(this);
}

void QORCWebAPIPuller::onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid* source) {
    // With a statement in hand the base answers at once, even if that statement is due for a
    // refresh; only queries that come before the first statement are parked.
    if (statement()) {
        super::onReceivedQuery_withSource(query, source);
        return;
    }
    DUVCContext* context = query ? query->context() : nullptr;
    // Queries are parked by context, so a repeat with the same context is ignored and the first
    // one is kept.
    if (!context || iAwaiting->containsKey(context)) return;
    if (iAwaiting->store_forKey(query, context) != kBUXStatusOK) return;
    // A parked query starts a fetch itself, which lets a puller without a "tick" work on demand.
    // If a fetch is already out, the query waits for that one.
    if (!iPending) onTicked(kTimer);
}

void QORCWebAPIPuller::onReceivedScrap_withSource(DUVCScrap* scrap, BUXCGuid* source) {
    BUXCObjectArray* contexts = scrap ? scrap->awaiting() : nullptr;
    for (uint64_t i = 0, n = contexts ? contexts->count() : 0; i < n; ++i) {
        // Parked queries whose contexts were scrapped are forgotten so that they are not answered
        // later. The fetch itself goes on, and its result can still become the statement.
        if (BUXBObject* context = contexts->fetchAtIndex(i)) iAwaiting->removeForKey(context);
    }
    super::onReceivedScrap_withSource(scrap, source);
}

DUVBTerm* QORCWebAPIPuller::onProperty_pokedWithValue(BUXCString* name, DUVBTerm* value) {
    if (!name) return super::onProperty_pokedWithValue(name, value);
    if (name->compareToChars("tick") == 0) {
        DUVCNumber* number = value ? value->asNumber() : nullptr;
        if (!number) {
            BUXFConsoleRefuse("%s : expecting a number as value to the 'tick' property", labelChars(this));
            return nullptr;
        }
        DUVCSubstrate* substrate = this->substrate();
        // The old timer is stopped while `iPeriod` still tells whether one was started; only then
        // is the period replaced. Poking 2.5 restarts it at 2500 ms, and poking 0 or a negative
        // number leaves it stopped.
        if (iPeriod != 0 && iClient && substrate) substrate->abortTimer_target(kTimer, guid());
        iPeriod = periodOf(number->value()->real());
        if (iPeriod != 0 && iClient && substrate) substrate->startTimer_target_every(kTimer, guid(), iPeriod);
        return value;
    }
    // The prefix covers "url" as well as "url.host", "url.path" and "url.query". Dropping the
    // cached text makes the next tick resolve it again, while a request already out keeps its old
    // URL.
    if (name->startWith(BUX_STR("url"))) {
        iURL = BUXTRef<BUXCString>();
        return value;
    }
    QORFWebAPICheckVerbose(this, name, value);
    return super::onProperty_pokedWithValue(name, value);
}
