// WWWCHttpClient: the program's HTTP/1.1 client, a service loop of its own.
//
// Callers submit routines (from any thread) whose input is a WWWCHttpRequest; each routine is
// resolved exactly once on the loop thread, with a status and, on success, the WWWCHttpResponse
// as its output. The client keeps one connection per scheme and host (its "name"), reuses it
// (keep-alive), pipelines up to `mMaxRequest` requests on it, admits at most `mMaxConnect` hosts
// at once (the others wait in arrival order), and closes connections idle for `mDNSTimeout`
// seconds. Name look-ups, connects, TLS handshakes and TLS shutdowns run on a small pool of its
// own, so the loop never blocks on them; reads are non-blocking, 512 bytes at a time and at most
// 15 per readiness event. Stopping the client answers every request it still holds with 16
// (cancelled).
//
// Routine statuses: 0 a response (the output; also a peer that closed before answering, with no
// output), 2 out of memory or a body beyond `mMaxBody`, 5 name not found or connection (TCP or
// TLS, certificate checks and the handshake time-out included) failed, 6 the response did not
// come whole within `mResponseTimeout`, 7 socket not attachable or request not sent whole, 12 not
// an HTTP/1.1 response (or a status outside 100-999), a malformed response, a header beyond
// 64 KiB or a request whose header or target would break the request text, 16 cancelled, 24 a
// routine without a request. A failed routine whose cause the client can name (a certificate
// that did not verify, a time-out) has that text, naming the host, as its output (a BUXCString).
//
// Slow peers: a connect and TLS handshake must end within `mHandshakeTimeout` (they run on the
// look-up pool, whose workers all stay, so one that waits never holds back another host's), and
// a response within `mResponseTimeout` of the time it is awaited (sent, or the one before it
// answered). A response that takes longer fails its routine with 6 and the connection is closed;
// the requests behind it go out again on a new connection. Stopping the client ends a connect or
// handshake under way at once, and TLS connections are closed without waiting for the peer.
//
// Safety: certificates are verified against the system's trust store (plus `mCAFile`) and must
// name the host, unless `mInsecure`; header labels and values that hold CR, LF or NUL (labels
// also ":") are refused; bodies go to private temporary files (mode 0600, created exclusively)
// that the response's content removes when it goes.
#pragma once

#include "bux/offloader.h"
#include "bux/object_table.h"
#include "bux/service.h"
#include "bux/stack_queue.h"
#include "bux/stream.h"
#include "web/http_values.h"

struct WWWTHttpClientSetup {
    float mDNSTimeout;     // seconds a connection with nothing queued or in flight stays open
    uint32_t mMaxConnect;  // hosts active at once (capped at 32)
    uint32_t mMaxRequest;  // requests in flight on one connection; 0 = no limit
    uint32_t mMaxResolve;  // most look-up workers; 0 is read as 4
    uint32_t mMaxContent;  // largest declared body kept in memory; larger ones go to a file
    uint64_t mMaxBody;     // largest body accepted at all; 0 is read as 64 MiB
    bool mInsecure;        // do not verify TLS peers
    const char* mCAFile;   // extra trusted authorities (PEM), or nothing; copied at construction
    float mHandshakeTimeout;  // seconds a connect and TLS handshake may take; 0 is read as 10
    float mResponseTimeout;   // seconds a response may take once awaited; 0 is read as 30
};

constexpr float kWWWHttpClientDefaultHandshakeTimeout = 10.0f;
constexpr float kWWWHttpClientDefaultResponseTimeout = 30.0f;

enum : uint32_t {
    kWWWHttpStatusCancelled = 16,
    kWWWHttpClientReadSize = 512,
    kWWWHttpClientReadsPerEvent = 15,
    kWWWHttpClientMaxHosts = 32,
    kWWWHttpClientMaxHeader = 64 * 1024,
    kWWWHttpClientMaxChunkLine = 4096,
    kWWWHttpClientIdleTick = 1000,
    kWWWHttpClientLookupIdleMS = 400,
};

constexpr uint64_t kWWWHttpClientDefaultMaxBody = 64ull * 1024 * 1024;

// How the body of the response being received is framed.
enum class WWWTBodyMode : uint8_t {
    kNone,        // no body (1xx, 204, 304)
    kLength,      // "Content-Length" bytes
    kChunked,     // chunked transfer coding
    kUntilClose,  // neither: the body ends when the peer closes
};

// Where the chunked body walk stands.
enum class WWWTChunkPhase : uint8_t {
    kSize,     // before a chunk-size line (empty lines between chunks are skipped)
    kData,     // inside a chunk
    kTrailer,  // after the zero-size chunk, up to the closing empty line
};

// One connection: its queues, its socket and the state of the response being received. Touched
// by the loop thread only, except the fields the look-up task writes under the host's lock.
class WWWCHttpHost : public BUXBObject {
    BUX_CLASS(WWWCHttpHost, BUXBObject)

public:
    WWWCHttpHost* initWithName(BUXCString* name);
    static WWWCHttpHost* hostWithName(BUXCString* name);
    void dealloc() override;

    BUXTRef<BUXCString> iName;
    BUXTRef<BUXCString> iHostN;
    uint32_t iHash = 0;
    bool iSecure = false;
    // Written by the look-up task under the host's lock.
    BUXTIP4Endpoint iHost{0, 0};
    BUXTRef<BUXBTCPSocket> iPort;
    bool iLooked = false;
    int32_t iError = 0;
    // Loop thread only from here on.
    bool iAttached = false;
    bool iReread = false;
    BUXTRef<BUXCMemoryIO> iMemory;
    BUXTRef<BUXCObjectQueue> iQTodo;
    BUXTRef<BUXCObjectQueue> iQSent;
    bool iDNRez = false;
    double iStamp = 0;
    bool iTrash = false;
    bool iGoing = true;
    double iAwaited = 0;               // when the head of iQSent began to be awaited
    BUXTRef<BUXCString> iFailure;      // why the connection failed, when known (look-up task)

    // The response being received.
    bool iGotHdr = false;
    uint32_t iHLines = 0;
    uint64_t iHBytes = 0;  // header bytes consumed so far
    bool iChunkd = false;
    bool iCEKnown = false;
    uint64_t iCESize = 0;
    uint64_t iCRSize = 0;
    BUXTRef<WWWCHttpResponse> iResponse;
    BUXTRef<BUXCMemoryIO> iContent;  // memory sink
    int iFileFD = -1;                // file sink
    BUXTRef<BUXCString> iCPath;
    BUXTRef<BUXCString> iCType;
    int32_t iStatus = 0;
    uint64_t iChunkL = 0;
    uint64_t iChunkR = 0;
    bool iChunkT = false;
    WWWTBodyMode iMode = WWWTBodyMode::kNone;
    WWWTChunkPhase iPhase = WWWTChunkPhase::kSize;
    bool iBodyDone = false;  // the body (or its absence) is complete
    bool iEarly = false;     // delivered before its body ended; the body is being skipped
    bool iSinkMade = false;  // the sink was chosen (or refused) for this body
};

class WWWCHttpClient : public BUXBService {
    BUX_CLASS(WWWCHttpClient, BUXBService)

public:
    void onStarting() override;
    void onStopping() override;
    void onRoutineSubmitted(BUXCRoutine* routine) override;
    void onRoutineCancelled(BUXCRoutine* routine) override;
    void onFlashed(uint32_t hash) override;
    void onSignaled(uint32_t hash) override;
    void onTicked(uint32_t uid) override;
    void onNudged() override;

    const WWWTHttpClientSetup& setup() const { return iSetup; }
    // Hosts known now (loop thread, or tests while the loop is stopped).
    uint64_t hostCount() { return iByName ? iByName->count() : 0; }

    void dealloc() override;
    WWWCHttpClient* initWithSetup(const WWWTHttpClientSetup* setup);
    static WWWCHttpClient* clientWithSetup(const WWWTHttpClientSetup* setup);

    // The client's state, for its plain functions.
    WWWTHttpClientSetup iSetup{};
    BUXTRef<BUXCString> iCAFile;
    BUXTRef<BUXCObjectMap> iByName;
    BUXTRef<BUXCObjectTable> iByHash;
    BUXTRef<BUXCObjectQueue> iWaiting;
    BUXTRef<BUXCOffloader> iLookups;
    BUXTRef<BUXCTicker> iTicker;
    int iAbortFD = -1;  // readable while the client stops: ends connects and handshakes under way
};

// --- the client's steps (loop thread unless said) ---
uint32_t WWWFHttpClientCountGoing(WWWCHttpClient* client);
void WWWFHttpClientDequeue(WWWCHttpClient* client);
// The look-up task, on a look-up worker: context the client, argument the host.
bool WWWFDNSLookup(BUXTCode code, void* context, BUXBObject* argument);
// Makes and connects the host's socket (look-up worker): 0, 2 or 5.
int32_t WWWFHttpClientSetup(WWWCHttpClient* client, WWWCHttpHost* host, BUXTIP4Endpoint endpoint,
                            BUXTRef<BUXBTCPSocket>* socket);
void WWWFHttpClientSend(WWWCHttpClient* client, WWWCHttpHost* host);
// The request text of one request: 0, 2 when it cannot be built, 12 when a part would break it.
uint32_t WWWFHttpClientHeadersInit(BUXCStringBuilder* builder, WWWCHttpRequest* request);
uint32_t WWWFHttpClientHeadersFill(BUXCStringBuilder* builder, WWWCHttpHeaders* headers);
// Feeds received bytes (none: go on with what is buffered) to the response parser: 0, or 12 for
// a response that cannot be parsed. done tells that the current response is complete.
uint32_t WWWFHttpClientRecv(WWWCHttpClient* client, WWWCHttpHost* host, const void* bytes, uint64_t count,
                            bool* done);
// One header line (NUL-terminated, without its CR LF): 0, 2 or 12.
uint32_t WWWFHttpClientRecvHeader(WWWCHttpClient* client, WWWCHttpHost* host, char* line);
// Body bytes: consumes what belongs to the body (used) and tells when it is complete: 0 or 12.
uint32_t WWWFHttpClientRecvContent(WWWCHttpClient* client, WWWCHttpHost* host, const uint8_t* bytes,
                                   uint64_t count, uint64_t* used, bool* done);
// Feeds bytes and delivers every response they complete: 0 or the parser's failure.
uint32_t WWWFHttpClientFeed(WWWCHttpClient* client, WWWCHttpHost* host, const void* bytes, uint64_t count);
// Delivers the current response when complete, or early (without body) when it is not a 200;
// true when a routine was answered or a skipped body ended.
bool WWWFHttpClientBreak(WWWCHttpClient* client, WWWCHttpHost* host);
// The peer closed: a body that runs until the close is complete now.
void WWWFHttpClientFinishAtClose(WWWCHttpClient* client, WWWCHttpHost* host);
// Forgets the response being received (a temporary file not handed over is removed).
void WWWFHttpClientResetResponse(WWWCHttpHost* host);
void WWWFHttpClientResolved(WWWCHttpClient* client, WWWCHttpHost* host);
void WWWFHttpClientClear(WWWCHttpClient* client, WWWCHttpHost* host, int32_t status);
void WWWFHttpClientClose(WWWCHttpClient* client, WWWCHttpHost* host);
// Notes that the head of the host's sent routines is awaited from now on (when there is one).
void WWWFHttpClientAwaitHead(WWWCHttpHost* host);
// A response that took too long: its routine fails with 6, the connection closes, and the other
// routines of the host go out again on a new connection.
void WWWFHttpClientTimeOut(WWWCHttpClient* client, WWWCHttpHost* host);
// Takes the host out of both maps and the waiting queue (only entries that are this host).
void WWWFHttpClientRemove(WWWCHttpClient* client, WWWCHttpHost* host);
// A disconnect task for a look-up worker (argument: the socket), for a close that waits for the
// peer; the client itself closes TLS connections without waiting (`disconnectNow`).
bool WWWFDisconnect(BUXTCode code, void* context, BUXBObject* argument);
bool WWWFHttpClientTrashCB(BUXBObject* object, void* context);
