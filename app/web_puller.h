// The web API puller: a reporter that keeps one statement about a web resource,
//
//     label(time, status, headers, content)
//
// fetched with HTTP GET through the program's shared HTTP client (the substrate's global
// "httpclient") on a timer, at attach, when a query finds no statement yet, or when told. The
// URL is the "url" property, or "url.host" + "url.path" + "?" + the "url.query" frame or text
// (values escaped, lists joined by ","); it is composed once and cached until a "url..."
// property is poked. The request carries the "headers" frame and a default User-Agent. A JSON
// answer is decoded into frames on the runtime's offloader (`QORCWebAPIPullerLCAction`); any
// other answer publishes two empty frames. A "Last-Modified" equal to the last one seen (case
// aside) publishes nothing.
//
// Lifetimes: the HTTP client's callback only sends a bleep to the elemental by GUID through a
// retained context (`QORCWebAPICallback`, holding the substrate and the GUID), and the decoding
// notice goes to the GUID as well, so an answer that comes after the elemental was detached
// (or released) finds nobody and is dropped; detaching also cancels the pending fetch at the
// client. A fetch that is not answered within "timeout" seconds (default 30) is cancelled and
// reported as failed; a fetch that failed, or that the peer closed without answering, publishes
// nothing, so the last good statement stays. Header labels or values that would break the
// request text (CR, LF, NUL, or ":" in a label) fail the fetch before anything is sent.
//
// Every hook runs on the elemental's worker; the pending fetch, the caches and the awaiting
// queries are touched there only.
#pragma once

#include <cstdint>

#include "active/action.h"
#include "bux/object_map.h"
#include "reasoning/elementals/reporter.h"
#include "reasoning/messages/messages.h"
#include "web/http_client.h"

class DUVCFrame;
class DUVCList;
class YOXCFrame;

// The text the web elementals send as "User-Agent" unless their "headers" name one.
extern const char kQORWebAPIUserAgent[];

// The context of the HTTP client's callback: the substrate (retained) and the GUID of the
// elemental that submitted the fetch. The callback, on the client's thread, only sends the
// resolved routine to that GUID as the payload of a null-code bleep.
class QORCWebAPICallback : public BUXBObject {
    BUX_CLASS(QORCWebAPICallback, BUXBObject)

public:
    static QORCWebAPICallback* callbackWithSubstrate_andGuid(DUVCSubstrate* substrate, BUXCGuid* guid);
    QORCWebAPICallback* initWithSubstrate_andGuid(DUVCSubstrate* substrate, BUXCGuid* guid);
    // The invocation that resolving a routine runs: this context's `onFetched` with the routine.
    BUXCInvocation* invocation();
    // Performed with the resolved routine.
    void onFetched(BUXBObject* routine);

    DUVCSubstrate* substrate() const { return iSubstrate.get(); }
    BUXCGuid* target() const { return iGuid.get(); }

    static void buxRegisterMethods(BUXTClass* cls);

private:
    BUXTRef<DUVCSubstrate> iSubstrate;
    BUXTRef<BUXCGuid> iGuid;
};

// Decodes an answer off the elemental's worker: the response headers as a frame and the JSON
// document (from the body's file or its bytes) as a frame; empty frames when there is nothing to
// decode. The outcome is always 0.
class QORCWebAPIPullerLCAction : public TUJBActiveAction {
    BUX_CLASS(QORCWebAPIPullerLCAction, TUJBActiveAction)

public:
    static QORCWebAPIPullerLCAction* actionWithResponse_status_andFlags(WWWCHttpResponse* response, uint32_t status,
                                                                       uint32_t flags);
    QORCWebAPIPullerLCAction* initWithResponse_status_andFlags(WWWCHttpResponse* response, uint32_t status,
                                                               uint32_t flags);
    int32_t onExecutedBy_withAncillary(TUJCActiveScheduler* scheduler, BUXCDictionary* ancillary) override;

    // Read after the completion notice (the offloader's hand-over orders the writes before it).
    DUVCFrame* headers() const { return iHeaders.get(); }
    DUVCFrame* content() const { return iContent.get(); }
    uint32_t status() const { return iStatus; }
    bool verbose() const { return iVerbose.load(std::memory_order_acquire); }
    void setVerbose(bool verbose) { iVerbose.store(verbose, std::memory_order_release); }

protected:
    BUXTRef<WWWCHttpResponse> iResponse;
    uint32_t iStatus = 0;
    uint32_t iFlags = 0;
    BUXTRef<DUVCFrame> iHeaders;
    BUXTRef<DUVCFrame> iContent;
    std::atomic<bool> iVerbose{false};
};

class QORCWebAPIPuller : public DUVBReporter {
    BUX_CLASS(QORCWebAPIPuller, DUVBReporter)

public:
    static constexpr uint32_t kTimer = 170;  // the substrate timer of every puller
    // A fetch not answered within this many seconds (unless "timeout" says otherwise) is given up.
    static constexpr double kDefaultTimeout = 30.0;

    static QORCWebAPIPuller* pullerWithManifesto(DUVCManifesto* manifesto);
    static QORCWebAPIPuller* pullerWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label,
                                                                      BUXCString* alias, DUVCFrame* properties);
    QORCWebAPIPuller* initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label, BUXCString* alias,
                                                             DUVCFrame* properties);
    QORCWebAPIPuller* initWithManifesto(DUVCManifesto* manifesto) override;
    QORCWebAPIPuller* initWithCoder(BUXBDecoder* coder) override;

    // Takes the client, starts the timer (with a client and a nonzero "tick"), reads "verbose",
    // fetches when "pull.on.attach" is true. Publishes nothing.
    void onAttached() override;
    // Stops the timer and cancels the pending fetch.
    void onDetached() override;
    // A fetch, whatever the timer (nothing while one is pending).
    void onTicked(uint32_t timer) override;
    DUVBTerm* onProperty_pokedWithValue(BUXCString* name, DUVBTerm* value) override;
    // Answered from the statement; without one the query waits and a fetch starts.
    void onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid* source) override;
    void onReceivedScrap_withSource(DUVCScrap* scrap, BUXCGuid* source) override;
    // The resolved routine of the pending fetch (null-code bleeps only).
    void onReceivedBleep_withSource(DUVCBleep* bleep, BUXCGuid* source) override;
    // The offloader's notice: the decoded answer.
    void onContentLoaded(BUXBObject* action);
    // The runtime timer's notice: the fetch (the argument) took too long.
    void onFetchTimedOut(BUXBObject* routine);

    // State, for the plain helpers and tests (elemental's worker).
    BUXCString* userAgent() const { return iUserAgent.get(); }
    BUXCString* cachedURL() const { return iURL.get(); }
    void setCachedURL(BUXCString* url) { iURL = BUXTRef<BUXCString>::retain(url); }
    BUXCString* lastModified() const { return iLastModified.get(); }
    WWWCHttpClient* client() const { return iClient.get(); }
    BUXCRoutine* pending() const { return iPending.get(); }
    uint32_t period() const { return iPeriod; }
    BUXCObjectMap* awaiting() const { return iAwaiting.get(); }

    static void buxRegisterMethods(BUXTClass* cls);

private:
    bool setUpState();
    // Ends the pending fetch (and its time-out).
    void endFetch();
    // Publishes label(time, status, headers, content) as the statement; false (with the failure
    // line) when it cannot be made.
    bool publishWith(uint32_t status, DUVCFrame* headers, DUVCFrame* content);

    BUXTRef<BUXCString> iUserAgent;
    uint32_t iPeriod = 0;
    BUXTRef<WWWCHttpClient> iClient;  // the shared client, held while attached
    BUXTRef<BUXCString> iURL;
    BUXTRef<BUXCString> iLastModified;
    BUXTRef<BUXCRoutine> iPending;
    BUXTRef<QORCWebAPIPullerLCAction> iLoading;  // the pending fetch's answer being decoded
    BUXTRef<BUXCObjectMap> iAwaiting;  // query context -> query
};

// --- plain helpers, shared with the getter ---

// What every web elemental holds from its making: the user agent text and an empty map (of its
// requests) of capacity 4. False when either cannot be had.
bool QORFWebAPISetUpState(BUXTRef<BUXCString>* userAgent, BUXTRef<BUXCObjectMap>* requests);
// The substrate's shared HTTP client (its global "httpclient"), held; nothing without one.
BUXTRef<WWWCHttpClient> QORFWebAPISharedClient(DUVCSubstrate* substrate);

// "tick" in whole milliseconds (floor(seconds * 1000)); 0 when absent or not a number.
uint32_t QORFWebAPIPullerGetTSize(DUVCFrame* properties);
// The fetch time-out in milliseconds: "timeout" seconds when a positive number, else the default.
uint32_t QORFWebAPIPullerGetTimeout(DUVCFrame* properties);
// The URL from the properties (every failure prints its line and gives nothing).
BUXCString* QORFWebAPIPullerGetUrl(QORCWebAPIPuller* state, DUVCFrame* properties);
// The cached URL, or nothing.
BUXCString* QORFWebAPIPullerGetCachedURL(QORCWebAPIPuller* state);
// The JSON decoding flags of the "flags" list; 0 without one.
uint32_t QORFWebAPIPullerGetFlags(DUVCFrame* properties);
// Appends the query part of a URL: the frame's slots as label=value joined by "&" (a list's
// escaped values joined by ","), or an atom's escaped text. 0; 2 when a text cannot be made; 20
// when a slot holds something else than an atom or a list.
uint32_t QORFWebAPIAppendQuery(BUXCStringBuilder* builder, DUVCFrame* frame);
// The request headers: the "headers" frame (values evaluated to atoms when a substrate is given,
// taken as they are otherwise), then the user agent unless the frame named "User-Agent". False
// when a value cannot be had, when a label or value holds CR, LF or NUL (or a label ":"), or
// when a store fails.
bool QORFWebAPIFillHeaders(DUVCSubstrate* substrate, DUVCFrame* properties, BUXCString* userAgent,
                           WWWCHttpHeaders* headers);
bool QORCWebAPIPullerFillHeaders(QORCWebAPIPuller* state, WWWCHttpHeaders* headers);
// A GET of the URL, submitted to the client with the callback's invocation; the routine (with
// the reference set) or nothing when nothing was submitted.
BUXCRoutine* QORFWebAPISubmitGet(WWWCHttpClient* client, BUXCString* url, DUVCSubstrate* substrate,
                                 DUVCFrame* properties, BUXCString* userAgent, QORCWebAPICallback* callback,
                                 BUXBObject* reference);
BUXCRoutine* QORFWebAPIPullerFetchFromServiceAsync(QORCWebAPIPuller* state, BUXCString* url);
// One slot per response header, in order: the label made a symbol, the value a string term.
DUVCFrame* QORFWebAPIPullerConvertHeaders(WWWCHttpHeaders* headers);
YOXCFrame* QORFWebAPIPullerReadJSONFromPath(BUXCString* path);
YOXCFrame* QORFWebAPIPullerReadJSONFromData(BUXCData* data);
// Hands every awaiting query to the reporter's answering once a statement is held.
void QORCWebAPIPullerClearQueries(QORCWebAPIPuller* state);
// Seconds since 1970 of an HTTP date, 0 when it does not parse; now without a date.
double QORFWebAPITimeOf(BUXCString* lastModified);
// The cause the client gave a failed routine ("certificate verify failed: ... (host)", a
// time-out), printed as "<label> : <cause>"; nothing when it gave none.
void QORFWebAPIPrintFailure(DUVBElemental* elemental, BUXCRoutine* routine);
// Whether the content type starts with "application/json" (any case).
bool QORFWebAPIIsJSON(BUXCString* type);
// Loads received JSON content on the substrate's offloader, `onContentLoaded` of `owner` told
// when done; false, after "<label> : sorry, out of memory", when the action was not made or could
// not be handed over.
bool QORFWebAPILoadContent(DUVBElemental* owner, TUJBActiveAction* action);
// Says so when a poked "verbose" value is neither a symbol nor a boolean.
void QORFWebAPICheckVerbose(DUVBElemental* owner, BUXCString* name, DUVBTerm* value);
