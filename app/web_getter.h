// The web API getter: a processor that answers each query label(q, R, ...) with one HTTP GET
// through the program's shared HTTP client, to "url.host" + "url.path" + "?" + q (a frame's slots
// as label=value joined by "&", a list's values joined by ",", or an atom's text, each value
// escaped), and the reply
//
//     label(q, [time, status, headers, content])
//
// where time is the answer's "Last-Modified" (seconds since 1970) or now, headers the response
// headers as a frame and content the JSON document as a frame (decoded on the runtime's offloader
// by `QORCWebAPIGetterLCAction`; empty for any other answer). Nothing is cached: every query is
// its own request. A query is answered once and discarded; a failed request, or one the peer
// closed without answering, gets no answer and the query expires in the processor base, which
// also cancels the request still in flight (on expiry or scrap) at the client.
//
// Lifetimes and safety are those of the puller (app/web_puller.h): the client's callback and the
// decoding notice reach the elemental by GUID only, and header texts that would break the
// request fail it before anything is sent.
#pragma once

#include <cstdint>

#include "app/web_puller.h"
#include "reasoning/elementals/processor.h"

class QORCWebAPIGetterLCAction : public QORCWebAPIPullerLCAction {
    BUX_CLASS(QORCWebAPIGetterLCAction, QORCWebAPIPullerLCAction)

public:
    static QORCWebAPIGetterLCAction* actionWithResponse_status_andFlags(WWWCHttpResponse* response, uint32_t status,
                                                                       uint32_t flags);
    // The query to answer; set before submission, read after the completion notice.
    DUVCQuery* context() const { return iContext.load(std::memory_order_acquire); }
    void setContext(DUVCQuery* query);
    void dealloc() override;

private:
    std::atomic<DUVCQuery*> iContext{nullptr};  // retained
};

class QORCWebAPIGetter : public DUVBProcessor {
    BUX_CLASS(QORCWebAPIGetter, DUVBProcessor)

public:
    static QORCWebAPIGetter* fetcherWithManifesto(DUVCManifesto* manifesto);
    static QORCWebAPIGetter* fetcherWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label,
                                                                       BUXCString* alias, DUVCFrame* properties);
    QORCWebAPIGetter* initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label, BUXCString* alias,
                                                             DUVCFrame* properties);
    QORCWebAPIGetter* initWithManifesto(DUVCManifesto* manifesto) override;
    QORCWebAPIGetter* initWithCoder(BUXBDecoder* coder) override;

    // The base's attach, then the client.
    void onAttached() override;
    // Cancels the requests in flight, then the base's detach (which forgets the queries).
    void onDetached() override;
    void onProcessQuery(DUVCQuery* query) override;
    // Cancels the query's request when one is in flight.
    void onScrappedQuery(DUVCQuery* query) override;
    // The resolved routine of a request (null-code bleeps only).
    void onReceivedBleep_withSource(DUVCBleep* bleep, BUXCGuid* source) override;
    void onContentLoaded(BUXBObject* action);
    DUVBTerm* onProperty_pokedWithValue(BUXCString* name, DUVBTerm* value) override;

    BUXCString* userAgent() const { return iUserAgent.get(); }
    WWWCHttpClient* client() const { return iClient.get(); }
    // Query context -> the routine submitted for it.
    BUXCObjectMap* inFlight() const { return iInFlight.get(); }

    static void buxRegisterMethods(BUXTClass* cls);

private:
    bool setUpState();
    // Answers label(q, [time, status, headers, content]) when the query is still pending.
    void answer(DUVCQuery* query, double time, uint32_t status, DUVCFrame* headers, DUVCFrame* content);
    // Removes the query's request entry and discards the query.
    void finish(DUVCQuery* query);

    BUXTRef<BUXCString> iUserAgent;
    BUXTRef<WWWCHttpClient> iClient;  // the shared client, held while attached
    BUXTRef<BUXCObjectMap> iInFlight;
};

// The URL for the query's terms (every failure but a first term of another kind prints its
// line), or nothing.
BUXCString* QORFWebAPIGetterComposeURL(QORCWebAPIGetter* state, DUVCList* terms);
BUXCRoutine* QORFWebAPIGetterGetFromServiceAsync(QORCWebAPIGetter* state, BUXCString* url, DUVCQuery* query);
bool QORCWebAPIGetterFillHeaders(QORCWebAPIGetter* state, WWWCHttpHeaders* headers);
uint32_t QORFWebAPIGetterGetFlags(DUVCFrame* properties);
