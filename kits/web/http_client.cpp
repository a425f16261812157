/*
 * Answers HTTP GET requests over kept-alive connections, one for each address name, from a service
 * loop that receives routines, socket signals and ticks. The first request for a name makes a
 * host, whose look-up task on a pool worker resolves, connects and flashes the loop; the loop then
 * attaches the socket and writes the queued requests. A routine moves from the host's to-do queue
 * to its sent queue, which keeps the order of the awaited answers. Hosts beyond the limit wait
 * without a look-up until another one goes. The host's lock guards what the worker hands over; the
 * queues are used without it and belong to the loop.
 */
#include "web/http_client.h"

#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "bux/invocation.h"
#include "bux/message.h"
#include "bux/ticker.h"
#include "bux/toolbox.h"
#include "tls/socket.h"

BUX_IMPLEMENT_CLASS(WWWCHttpHost);
BUX_IMPLEMENT_CLASS(WWWCHttpClient);

namespace {

// The hash is the uid that flashes and socket signals carry. The host may have been removed since,
// so both hooks check for null.
WWWCHttpHost* HostByHash(WWWCHttpClient* client, uint32_t hash) {
    return static_cast<WWWCHttpHost*>(client->iByHash->fetchForKey(hash));
}

uint32_t MaxGoing(WWWCHttpClient* client) {
    uint32_t most = client->iSetup.mMaxConnect;
    return most > kWWWHttpClientMaxHosts ? kWWWHttpClientMaxHosts : most;
}

// Hands the host's look-up task to the pool once (the host's lock guards the decision).
void StartLookup(WWWCHttpClient* client, WWWCHttpHost* host) {
    BUXTObjectLockGuard guard(host);
    // `iDNRez` is set only when the pool took the task, so a refused one is tried again with the
    // host's next request. Before the first start there is no pool, and nothing is marked.
    if (host->iLooked || host->iDNRez || !client->iLookups) return;
    if (client->iLookups->submit_withCode_context_argument(WWWFDNSLookup, BUXTCode{}, client, host)) {
        host->iDNRez = true;
    }
}

// Resolves a routine that failed; the host's known cause, if any, becomes its output.
void Fail(WWWCHttpClient* client, WWWCHttpHost* host, BUXCRoutine* routine, int32_t status) {
    // `onRoutineCancelled` has resolved such a routine already; a second answer must not follow.
    if (routine->status() == kWWWHttpStatusCancelled) return;
    if (status != kBUXStatusOK && status != kWWWHttpStatusCancelled) {
        // The reference is taken under the lock and used outside it, so the lock is not held while
        // the routine is resolved.
        BUXTRef<BUXCString> cause;
        {
            // Written by the look-up task.
            BUXTObjectLockGuard guard(host);
            cause = host->iFailure;
        }
        if (cause) routine->setOutput(cause);
    }
    client->resolve_withStatus(routine, status);
}

// Resolves every routine still queued on the host (not sent yet) with the status.
void FailQueued(WWWCHttpClient* client, WWWCHttpHost* host, int32_t status) {
    while (BUXCRoutine* routine = static_cast<BUXCRoutine*>(host->iQTodo->pop())) Fail(client, host, routine, status);
}

// Seconds of a time-out setting, its default when not positive.
double SecondsOr(float seconds, float fallback) { return seconds > 0.0f ? seconds : fallback; }

// The abort event: readable while the client stops.
void SignalAbort(int fd) {
    if (fd < 0) return;
    uint64_t one = 1;
    // Adds 1 to the event's counter. The descriptor then stays readable for each connect that
    // polls it, until `ClearAbort` takes the count.
    ssize_t written = write(fd, &one, sizeof(one));
    (void)written;
}

void ClearAbort(int fd) {
    if (fd < 0) return;
    uint64_t count;
    // One read takes the whole count, so two signals are cleared together. With nothing signalled
    // the non-blocking descriptor makes the read fail at once instead of waiting.
    ssize_t got = read(fd, &count, sizeof(count));
    (void)got;
}

// A text that may stand in the request line or the "Host" line: no control bytes, no spaces.
bool IsTargetText(BUXCString* text) {
    // Unsigned, so that bytes above 0x7F pass; as signed characters they could be negative and
    // would count as control bytes.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text->chars());
    for (uint64_t i = 0; i < text->length(); ++i) {
        if (bytes[i] <= 0x20 || bytes[i] == 0x7F) return false;
    }
    return text->length() > 0;
}

// A header label or value that cannot end a line early or split a field.
bool IsHeaderText(BUXCString* text, bool label) {
    const char* bytes = text->chars();
    for (uint64_t i = 0; i < text->length(); ++i) {
        char c = bytes[i];
        // A zero byte is refused because the text is written with "%s", which would stop there. A
        // colon ends a label but is ordinary in a value.
        if (c == '\r' || c == '\n' || c == '\0' || (label && c == ':')) return false;
    }
    // A field may have an empty value, but not an empty label.
    return !label || text->length() > 0;
}

}  // namespace

// --- WWWCHttpHost ---

WWWCHttpHost* WWWCHttpHost::initWithName(BUXCString* name) {
    if (!BUXBObject::init()) return nullptr;
    if (!name) {
        release();
        return nullptr;
    }
    iName = BUXTRef<BUXCString>::retain(name);
    // Serves as the key in the client's hash table and as the uid of the socket's signals.
    iHash = name->hashCode();
    // A new host counts as going from the start; `onRoutineSubmitted` takes this back when the
    // host is one too many.
    iGoing = true;
    BUXCObjectQueue* todo = BUXCObjectQueue::alloc();
    iQTodo = BUXTRef<BUXCObjectQueue>::adopt(todo ? todo->initWithCapacity(4) : nullptr);
    BUXCObjectQueue* sent = BUXCObjectQueue::alloc();
    iQSent = BUXTRef<BUXCObjectQueue>::adopt(sent ? sent->initWithCapacity(4) : nullptr);
    BUXCMemoryIO* memory = BUXCMemoryIO::alloc();
    iMemory = BUXTRef<BUXCMemoryIO>::adopt(memory ? memory->initWithLength_andBlockSize(512, 512) : nullptr);
    if (!iQTodo || !iQSent || !iMemory) {
        release();
        return nullptr;
    }
    return this;
}

WWWCHttpHost* WWWCHttpHost::hostWithName(BUXCString* name) {
    WWWCHttpHost* fresh = alloc();
    return fresh ? BUXFAutorelease(fresh->initWithName(name)) : nullptr;
}

void WWWCHttpHost::dealloc() {
    WWWFHttpClientResetResponse(this);
    super::dealloc();
}

// --- WWWCHttpClient: life ---

WWWCHttpClient* WWWCHttpClient::initWithSetup(const WWWTHttpClientSetup* setup) {
    if (!BUXBService::init()) return nullptr;
    if (!setup) {
        release();
        return nullptr;
    }
    iSetup = *setup;
    // The copied pointer would still refer to the caller's memory, so the path is kept as a string
    // of its own and the copy cleared.
    iSetup.mCAFile = nullptr;
    if (setup->mCAFile && *setup->mCAFile) {
        iCAFile = BUXTRef<BUXCString>::adopt(BUXCString::alloc()->initWithChars(setup->mCAFile));
        if (!iCAFile) {
            release();
            return nullptr;
        }
    }
    BUXCObjectMap* byName = BUXCObjectMap::alloc();
    iByName = BUXTRef<BUXCObjectMap>::adopt(byName ? byName->initWithCapacity(4) : nullptr);
    BUXCObjectTable* byHash = BUXCObjectTable::alloc();
    iByHash = BUXTRef<BUXCObjectTable>::adopt(byHash ? byHash->initWithCapacity(8) : nullptr);
    BUXCObjectQueue* waiting = BUXCObjectQueue::alloc();
    iWaiting = BUXTRef<BUXCObjectQueue>::adopt(waiting ? waiting->initWithCapacity(4) : nullptr);
    // Look-up tasks lend this descriptor to their connects, which poll it but do not own it.
    iAbortFD = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    BUXCTicker* ticker = BUXCTicker::alloc();
    iTicker = BUXTRef<BUXCTicker>::adopt(ticker ? ticker->initWithUid(0) : nullptr);
    if (!iByName || !iByHash || !iWaiting || !iTicker || iAbortFD < 0) {
        release();
        return nullptr;
    }
    return this;
}

WWWCHttpClient* WWWCHttpClient::clientWithSetup(const WWWTHttpClientSetup* setup) {
    WWWCHttpClient* fresh = alloc();
    return fresh ? BUXFAutorelease(fresh->initWithSetup(setup)) : nullptr;
}

void WWWCHttpClient::dealloc() {
    // The loop goes first, then the pool (its running tasks finish and let go of their hosts and
    // sockets), then the hosts.
    stopAndJoin();
    // Connects and handshakes under way end now, so the pool joins at once.
    SignalAbort(iAbortFD);
    iLookups = nullptr;
    iWaiting = nullptr;
    iByHash = nullptr;
    iByName = nullptr;
    iTicker = nullptr;
    // Closed only after the pool is gone. A worker could otherwise still be polling the number,
    // which the system may already have given to another file.
    if (iAbortFD >= 0) close(iAbortFD);
    iAbortFD = -1;
    super::dealloc();
}

void WWWCHttpClient::onStarting() {
    // The last stop left the event readable; without this, each new connect would end at once as
    // aborted.
    ClearAbort(iAbortFD);
    if (!iLookups) {
        // Made with the first start, so that a client never started has no threads. Every
        // worker stays: the pool adds a worker only when more calls queue than it has workers,
        // so a look-up stuck in a slow handshake would hold back the next host's.
        const uint32_t workers = iSetup.mMaxResolve ? iSetup.mMaxResolve : 4;
        BUXTOffloaderSetup pool{workers, workers, kWWWHttpClientLookupIdleMS};
        BUXCOffloader* lookups = BUXCOffloader::alloc();
        iLookups = BUXTRef<BUXCOffloader>::adopt(lookups ? lookups->initWithSetup(&pool) : nullptr);
    }
    attachTicker(iTicker);
    // The tick checks idle connections and late responses: a short response time-out is looked
    // at more often.
    double response = SecondsOr(iSetup.mResponseTimeout, kWWWHttpClientDefaultResponseTimeout);
    // A quarter of the time-out, held between 50 ms and the idle tick: 0.1 s gives 25 ms and is
    // raised to 50, while 2 s gives 500 unless the idle tick is shorter. A late answer is thus
    // noticed up to about one period after its time ran out.
    double period = response * 1000.0 / 4.0;
    if (period > static_cast<double>(kWWWHttpClientIdleTick)) period = kWWWHttpClientIdleTick;
    if (period < 50.0) period = 50.0;
    iTicker->enable(static_cast<uint32_t>(period));
}

void WWWCHttpClient::onStopping() {
    // Comes first, so that workers in a connect or handshake start to give up while the loop still
    // tidies up.
    SignalAbort(iAbortFD);
    iTicker->cancel();
    detachTicker(iTicker);
    // Every request still held is answered now, as cancelled: no submitter waits for an answer
    // that can no longer come, and the routines let go of their invocations' contexts.
    for (uint64_t i = 0, n = iByName->count(); i < n; ++i) {
        auto* host = static_cast<WWWCHttpHost*>(iByName->fetchAtIndex(i));
        FailQueued(this, host, kWWWHttpStatusCancelled);
        while (BUXCRoutine* routine = static_cast<BUXCRoutine*>(host->iQSent->pop())) {
            // A cancelled routine keeps its place among the sent ones, but it has had its answer
            // already.
            if (routine->status() != kWWWHttpStatusCancelled) resolve_withStatus(routine, kWWWHttpStatusCancelled);
        }
    }
}

// --- admission and room ---

uint32_t WWWFHttpClientCountGoing(WWWCHttpClient* client) {
    uint32_t going = 0;
    for (uint64_t i = 0, n = client->iByName->count(); i < n; ++i) {
        if (static_cast<WWWCHttpHost*>(client->iByName->fetchAtIndex(i))->iGoing) ++going;
    }
    return going;
}

void WWWFHttpClientDequeue(WWWCHttpClient* client) {
    // Each host started here raises the count, which ends the loop at the limit even when more are
    // waiting.
    while (client->iWaiting->count() && WWWFHttpClientCountGoing(client) < MaxGoing(client)) {
        WWWCHttpHost* host = static_cast<WWWCHttpHost*>(client->iWaiting->pop());
        host->iGoing = true;
        // Renewed so that the time spent waiting for room does not count as idle time in
        // `onTicked`.
        host->iStamp = BUXFNowInS();
        StartLookup(client, host);
    }
}

void WWWFHttpClientRemove(WWWCHttpClient* client, WWWCHttpHost* host) {
    // The maps may hold the last references to the host, which is still needed after the first
    // removal.
    BUXTRef<WWWCHttpHost> keep = BUXTRef<WWWCHttpHost>::retain(host);
    // Compared by identity: the key may belong to a newer host by now, and that one must stay.
    // This also makes a second removal of the same host do nothing.
    if (client->iByHash->fetchForKey(host->iHash) == host) client->iByHash->removeForKey(host->iHash);
    if (client->iByName->fetchForKey(host->iName) == host) client->iByName->removeForKey(host->iName);
    if (!host->iGoing) client->iWaiting->remove(host);
}

// Called after routines were answered or a host changed. The host may be closed and removed on
// return, so a caller that goes on using it needs a reference of its own.
void WWWFHttpClientResolved(WWWCHttpClient* client, WWWCHttpHost* host) {
    // While no host waits for room, an idle connection is kept for later requests; it is given up
    // only when its place is wanted.
    if (client->iWaiting->count() == 0) return;
    if (host && host->iQTodo->count() == 0 && host->iQSent->count() == 0) {
        WWWFHttpClientClose(client, host);
        WWWFHttpClientRemove(client, host);
    }
    WWWFHttpClientDequeue(client);
}

// Answers the sent routines as well as the queued ones, so it fits only where no further response
// will be read from the connection.
void WWWFHttpClientClear(WWWCHttpClient* client, WWWCHttpHost* host, int32_t status) {
    BUXTRef<WWWCHttpHost> keep = BUXTRef<WWWCHttpHost>::retain(host);
    FailQueued(client, host, status);
    while (BUXCRoutine* routine = static_cast<BUXCRoutine*>(host->iQSent->pop())) Fail(client, host, routine, status);
    WWWFHttpClientResolved(client, host);
}

bool WWWFDisconnect(BUXTCode, void*, BUXBObject* argument) {
    static_cast<BUXBTCPSocket*>(argument)->disconnect();
    return true;
}

void WWWFHttpClientClose(WWWCHttpClient* client, WWWCHttpHost* host) {
    BUXTRef<BUXBTCPSocket> socket;
    {
        BUXTObjectLockGuard guard(host);
        // Moved out under the lock and closed outside it. A second call finds no port and just
        // resets the response state again.
        socket = host->iPort;
        host->iPort = nullptr;
    }
    WWWFHttpClientResetResponse(host);
    // Position 0 tells `onSignaled` that no part of a response is held; leftovers would be joined
    // to the next connection's bytes.
    host->iMemory->seek(0);
    host->iReread = false;
    if (!socket) return;
    if (host->iAttached) {
        // Detached before the close, since the system may give a closed descriptor's number to a
        // new file at once.
        client->detachSignal(socket);
        host->iAttached = false;
    }
    if (host->iSecure) {
        // The close notice goes out, but the peer's is not awaited: a slow peer would hold a
        // look-up worker (and the client's end) for as long as it takes.
        static_cast<SSLCTCPSocket*>(socket.get())->disconnectNow();
    } else {
        socket->disconnect();
    }
}

// A host that failed: its routines answered with the status, its connection closed, and it gone.
static void DropHost(WWWCHttpClient* client, WWWCHttpHost* host, int32_t status) {
    // `WWWFHttpClientClear` can already remove the host by way of `WWWFHttpClientResolved`, which
    // drops the maps' references. This one keeps it alive for the steps that follow.
    BUXTRef<WWWCHttpHost> keep = BUXTRef<WWWCHttpHost>::retain(host);
    WWWFHttpClientClose(client, host);
    WWWFHttpClientClear(client, host, status);
    WWWFHttpClientRemove(client, host);
    WWWFHttpClientDequeue(client);
}

// Picks the hosts `onTicked` has marked, so that they leave the map in one sweep after its loop
// over the indexes.
bool WWWFHttpClientTrashCB(BUXBObject* object, void*) { return static_cast<WWWCHttpHost*>(object)->iTrash; }

// --- look-up and connect (pool workers) ---

int32_t WWWFHttpClientSetup(WWWCHttpClient* client, WWWCHttpHost* host, BUXTIP4Endpoint endpoint,
                            BUXTRef<BUXBTCPSocket>* socket) {
    const double seconds = SecondsOr(client->iSetup.mHandshakeTimeout, kWWWHttpClientDefaultHandshakeTimeout);
    // Rounded to the nearest millisecond: 2.5 s gives 2500. Anything under half a millisecond
    // gives 0, which the calls below raise to 1.
    const uint32_t ms = static_cast<uint32_t>(seconds * 1000.0 + 0.5);
    const char* name = host->iHostN->chars();
    int32_t status;
    if (host->iSecure) {
        SSLCTCPSocket* tls = SSLCTCPSocket::alloc();
        tls = tls ? tls->init() : nullptr;
        if (!tls) return kBUXStatusNoMemory;
        *socket = BUXTRef<BUXBTCPSocket>::adopt(tls);
        // The settings have to be in place before `connectTo`, which reads them while it builds
        // its context and starts its deadline.
        tls->setPeerName(name);
        tls->setInsecure(client->iSetup.mInsecure);
        if (client->iCAFile) tls->setTrustFile(client->iCAFile->chars());
        tls->setHandshakeTimeout(ms ? ms : 1);
        tls->setAbortFD(client->iAbortFD);
        status = tls->connectTo(endpoint);
        if (status != kBUXStatusOK && tls->failureReason()) {
            // This runs on a pool worker, while the loop reads the cause in `Fail`; hence the
            // lock.
            BUXTObjectLockGuard guard(host);
            host->iFailure = BUXTRef<BUXCString>::retain(
                BUXCString::stringWithFormat("%s (%s)", tls->failureReason()->chars(), name));
        }
    } else {
        BUXCTCPSocket* plain = BUXCTCPSocket::alloc();
        plain = plain ? static_cast<BUXCTCPSocket*>(plain->init()) : nullptr;
        if (!plain) return kBUXStatusNoMemory;
        *socket = BUXTRef<BUXBTCPSocket>::adopt(plain);
        status = SSLFConnectWithin(plain, endpoint, ms ? ms : 1, client->iAbortFD);
        if (status == kBUXStatusTimedOut) {
            BUXTObjectLockGuard guard(host);
            host->iFailure = BUXTRef<BUXCString>::retain(BUXCString::stringWithFormat("connect timed out (%s)", name));
        }
    }
    // A failed connect comes back as one status whatever went wrong; the details, if known, are in
    // the host's `iFailure`. Clearing the reference lets go of the unusable socket.
    if (status != kBUXStatusOK) {
        *socket = nullptr;
        return kBUXStatusNotFound;
    }
    return kBUXStatusOK;
}

// Runs on a pool worker. It leaves the queues and maps alone and reports through the locked fields
// and the flash.
bool WWWFDNSLookup(BUXTCode, void* context, BUXBObject* argument) {
    auto* client = static_cast<WWWCHttpClient*>(context);
    auto* host = static_cast<WWWCHttpHost*>(argument);
    BUXTIP4Endpoint endpoint{0, 0};
    int32_t status = static_cast<int32_t>(
        BUXFNetworkFindIP4Host(host->iHostN->chars(), host->iSecure ? "https" : "http", &endpoint));
    BUXTRef<BUXBTCPSocket> socket;
    if (status == kBUXStatusOK) status = WWWFHttpClientSetup(client, host, endpoint, &socket);
    {
        // Result and `iLooked` change under one lock, so `onFlashed` sees either an unfinished
        // look-up or its complete outcome.
        BUXTObjectLockGuard guard(host);
        if (status == kBUXStatusOK) {
            host->iPort = socket;
            host->iHost = endpoint;
        } else {
            host->iError = status;
        }
        host->iLooked = true;
    }
    // Sent after the lock is released, as `onFlashed` takes it too. It carries the hash rather
    // than the host, which may have left the maps meanwhile.
    client->flash(host->iHash);
    return true;
}

// --- sending ---

uint32_t WWWFHttpClientHeadersInit(BUXCStringBuilder* builder, WWWCHttpRequest* request) {
    WWWCAddress* address = request->address();
    if (!address) return kBUXStatusMissingArgument;
    // Both texts go into the head unchanged: a space would end the target early, and a line break
    // would start a field of its own. They are checked before anything is appended.
    if (!IsTargetText(address->path()) || !IsTargetText(address->host())) return kBUXStatusMalformed;
    uint32_t status = builder->appendWithFormat("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: Keep-Alive\r\n",
                                                address->path()->chars(), address->host()->chars());
    return status;
}

uint32_t WWWFHttpClientHeadersFill(BUXCStringBuilder* builder, WWWCHttpHeaders* headers) {
    const uint64_t count = headers ? headers->count() : 0;
    // A first pass checks each field, so that a malformed one is found before any field is
    // written.
    for (uint64_t i = 0; i < count; ++i) {
        BUXCString* label = nullptr;
        BUXCString* value = headers->fetchAtIndex_label(i, &label);
        if (!label || !value || !IsHeaderText(label, true) || !IsHeaderText(value, false)) return kBUXStatusMalformed;
    }
    for (uint64_t i = 0; i < count; ++i) {
        BUXCString* label = nullptr;
        BUXCString* value = headers->fetchAtIndex_label(i, &label);
        uint32_t status = builder->appendWithFormat("%s: %s\r\n", label->chars(), value->chars());
        if (status != kBUXStatusOK) return status;
    }
    // The blank line ends the head. It is needed without any fields too, or the server would wait
    // for more.
    return builder->appendWithChars("\r\n");
}

void WWWFHttpClientSend(WWWCHttpClient* client, WWWCHttpHost* host) {
    BUXTRef<BUXCStringBuilder> builder;
    while (!host->iError && host->iPort) {
        // Requests go out without waiting for earlier answers, up to this many; 0 sets no limit.
        // With a limit of 4 and 4 unanswered, the fifth stays queued until an answer makes room.
        if (client->iSetup.mMaxRequest && host->iQSent->count() >= client->iSetup.mMaxRequest) break;
        BUXTRef<BUXCRoutine> routine =
            BUXTRef<BUXCRoutine>::retain(static_cast<BUXCRoutine*>(host->iQTodo->pop()));
        if (!routine) break;
        if (routine->status() == kWWWHttpStatusCancelled) continue;
        uint32_t status = kBUXStatusOK;
        // Made for the first routine that needs it and reused for the others, so each path that
        // goes on with the loop has to clear it.
        if (!builder) {
            BUXCStringBuilder* made = BUXCStringBuilder::alloc();
            builder = BUXTRef<BUXCStringBuilder>::adopt(made ? made->initWithCapacity(256) : nullptr);
            if (!builder) status = kBUXStatusNoMemory;
        }
        auto* request = static_cast<WWWCHttpRequest*>(routine->input());
        if (status == kBUXStatusOK) status = WWWFHttpClientHeadersInit(builder, request);
        if (status == kBUXStatusOK) status = WWWFHttpClientHeadersFill(builder, request->headers());
        if (status == kBUXStatusMalformed) {
            // This request alone cannot be written; nothing went on the wire, the connection
            // stays good for the others.
            builder->clear();
            client->resolve_withStatus(routine, static_cast<int32_t>(status));
            continue;
        }
        // Queued before the write, so that a push that fails does so while nothing is on the wire.
        // If the write fails, the routine is taken out again and answered below.
        if (status == kBUXStatusOK) status = host->iQSent->push(routine);
        if (status == kBUXStatusOK) {
            const uint64_t length = builder->length();
            if (host->iPort->send_bytesFrom(length, builder->chars()) != length) {
                status = kBUXStatusFailure;
                host->iQSent->remove(routine);
            } else {
                host->iStamp = BUXFNowInS();
                // The first in line is awaited from now on; the others from the answer before.
                if (host->iQSent->count() == 1) WWWFHttpClientAwaitHead(host);
            }
        }
        builder->clear();
        if (status != kBUXStatusOK) {
            // Stays set on the host: later requests are refused in `onRoutineSubmitted`, and this
            // loop does not run for it again.
            host->iError = static_cast<int32_t>(status);
            client->resolve_withStatus(routine, static_cast<int32_t>(status));
            // Nothing more can go out on this connection.
            FailQueued(client, host, host->iError);
            WWWFHttpClientResolved(client, host);
            break;
        }
    }
}

// --- hooks ---

static WWWCHttpRequest* RequestOf(BUXCRoutine* routine) {
    // Null for a missing input or one of another class; the hooks treat that like a request
    // without an address.
    BUXBObject* input = routine->input();
    return input && input->isSubclassOfClass(WWWCHttpRequest::staticClass()) ? static_cast<WWWCHttpRequest*>(input)
                                                                             : nullptr;
}


void WWWCHttpClient::onRoutineSubmitted(BUXCRoutine* routine) {
    WWWCHttpRequest* request = RequestOf(routine);
    WWWCAddress* address = request ? request->address() : nullptr;
    if (!address) {
        resolve_withStatus(routine, kBUXStatusMissingArgument);
        return;
    }
    BUXCString* name = address->name();
    WWWCHttpHost* host = static_cast<WWWCHttpHost*>(iByName->fetchForKey(name));
    if (!host) {
        host = WWWCHttpHost::hostWithName(name);
        // In the map before the limit is checked, because `WWWFHttpClientCountGoing` counts what
        // the map holds.
        if (!host || iByName->store_forKey(host, name) != kBUXStatusOK) {
            resolve_withStatus(routine, kBUXStatusNoMemory);
            return;
        }
        // Two names with one hash cannot both be told apart by socket events.
        if (iByHash->containsKey(host->iHash) || iByHash->store_forKey(host, host->iHash) != kBUXStatusOK) {
            iByName->removeForKey(name);
            resolve_withStatus(routine, kBUXStatusNoMemory);
            return;
        }
        host->iHostN = BUXTRef<BUXCString>::retain(address->host());
        // Schemes are compared without regard to case. The result decides which socket class is
        // made and how it is closed, so it is set before the look-up can start.
        host->iSecure = strcasecmp(address->scheme()->chars(), "https") == 0;
        host->iStamp = BUXFNowInS();
        // The new host is in the map and counts itself: with a limit of 4, the fourth host gives 4
        // > 4 and goes, the fifth gives 5 > 4 and waits.
        if (WWWFHttpClientCountGoing(this) > MaxGoing(this)) {
            host->iGoing = false;
            if (iWaiting->push(host) != kBUXStatusOK) {
                WWWFHttpClientRemove(this, host);
                resolve_withStatus(routine, kBUXStatusNoMemory);
                return;
            }
        }
    }
    // The host can still be here after a failed send, while answers to its earlier requests are
    // due; new requests are refused at once.
    if (host->iError) {
        resolve_withStatus(routine, host->iError);
        WWWFHttpClientResolved(this, host);
        return;
    }
    // Asked with each request, as `StartLookup` ignores repeats. A waiting host gets its look-up
    // from `WWWFHttpClientDequeue` instead.
    if (host->iGoing) StartLookup(this, host);
    if (host->iQTodo->push(routine) != kBUXStatusOK) {
        resolve_withStatus(routine, kBUXStatusNoMemory);
        WWWFHttpClientResolved(this, host);
        return;
    }
    // Without an attached socket the routine just stays queued; `onFlashed` sends it once the
    // connection is there.
    if (host->iGoing && host->iAttached) WWWFHttpClientSend(this, host);
}

void WWWCHttpClient::onRoutineCancelled(BUXCRoutine* routine) {
    WWWCHttpRequest* request = RequestOf(routine);
    WWWCAddress* address = request ? request->address() : nullptr;
    WWWCHttpHost* host = address ? static_cast<WWWCHttpHost*>(iByName->fetchForKey(address->name())) : nullptr;
    if (!host) return;
    bool queued = host->iQTodo->contains(routine);
    bool sent = !queued && host->iQSent->contains(routine);
    if (!queued && !sent) return;
    // The queue may hold the last reference, and the routine is still resolved after its removal.
    BUXTRef<BUXCRoutine> keep = BUXTRef<BUXCRoutine>::retain(routine);
    // Set before anything else happens to the routine, since `Fail` and the sending loop go by
    // this status to leave it out.
    routine->setStatus(kWWWHttpStatusCancelled);
    // A routine already sent stays in line: its response is read and dropped when it comes.
    if (queued) host->iQTodo->remove(routine);
    resolve_withStatus(routine, kWWWHttpStatusCancelled);
    WWWFHttpClientResolved(this, host);
}

void WWWCHttpClient::onFlashed(uint32_t hash) {
    WWWCHttpHost* host = HostByHash(this, hash);
    // An attached host has its connection already, so a further flash changes nothing.
    if (!host || !host->iGoing || host->iAttached) return;
    bool looked;
    int32_t error;
    BUXTRef<BUXBTCPSocket> socket;
    {
        BUXTObjectLockGuard guard(host);
        looked = host->iLooked;
        error = host->iError;
        socket = host->iPort;
    }
    // A flash from the task of an earlier host of the same name finds this one still looking.
    if (!looked) return;
    if (!error && !socket) error = kBUXStatusNotFound;
    // The hash given here as uid comes back with each signal and leads `onSignaled` to this host.
    if (!error && !attachSignal_withUid(socket, hash)) error = kBUXStatusFailure;
    if (error) {
        host->iError = error;
        DropHost(this, host, error);
        return;
    }
    // Set before the send, because a failure there can lead to `WWWFHttpClientClose`, which
    // detaches the socket only when this is true.
    host->iAttached = true;
    WWWFHttpClientSend(this, host);
    WWWFHttpClientResolved(this, host);
}

void WWWCHttpClient::onSignaled(uint32_t hash) {
    // Feeding, sending or dropping can remove the host from the maps, so a reference is held for
    // the whole call.
    BUXTRef<WWWCHttpHost> host = BUXTRef<WWWCHttpHost>::retain(HostByHash(this, hash));
    if (!host || !host->iPort) return;
    host->iStamp = BUXFNowInS();
    BUXBTCPSocket* socket = host->iPort;
    uint8_t bytes[kWWWHttpClientReadSize];
    uint64_t total = 0;
    // Bounded, so that one busy connection cannot keep the loop from the other hosts.
    for (uint32_t reads = 0; reads < kWWWHttpClientReadsPerEvent; ++reads) {
        uint64_t n = socket->recv_bytesInto_block(sizeof(bytes), bytes, false);
        if (n == 0) break;
        total += n;
        // Bytes go to the parser while answers are awaited or a response is under way.
        if (host->iQSent->count() == 0 && !host->iGotHdr && host->iMemory->position() == 0) continue;
        uint32_t status = WWWFHttpClientFeed(this, host, bytes, n);
        if (status != kBUXStatusOK) {
            DropHost(this, host, static_cast<int32_t>(status));
            return;
        }
    }
    auto* tls = host->iSecure ? static_cast<SSLCTCPSocket*>(socket) : nullptr;
    // Zero here means that the very first read gave nothing. A close that follows data in the same
    // event is left for the next one.
    if (total == 0) {
        // Over TLS a readable socket may carry no application bytes yet.
        if (tls && tls->isWaiting()) return;
        // Has to come before the host is dropped, because closing resets the response state it
        // works from.
        WWWFHttpClientFinishAtClose(this, host);
        DropHost(this, host, kBUXStatusOK);
        return;
    }
    if (host->iQSent->count() || host->iGotHdr) WWWFHttpClientBreak(this, host);
    WWWFHttpClientSend(this, host);
    WWWFHttpClientResolved(this, host);
    // Bytes the TLS layer decrypted already do not make the socket readable again.
    if (tls && host->iPort && tls->hasPending()) {
        // The rest is read from `onNudged` rather than here, which keeps the limit on reads per
        // event.
        host->iReread = true;
        nudge();
    }
}

void WWWCHttpClient::onNudged() {
    for (uint64_t i = 0; i < iByName->count(); ++i) {
        auto* host = static_cast<WWWCHttpHost*>(iByName->fetchAtIndex(i));
        if (host->iReread) {
            // Cleared before the read, because `onSignaled` sets it again when decrypted bytes are
            // still left.
            host->iReread = false;
            onSignaled(host->iHash);
        }
    }
}

void WWWFHttpClientAwaitHead(WWWCHttpHost* host) {
    // Only the head's time runs. A request sent behind a slow answer is not charged for that wait;
    // its own time starts when it becomes the head.
    if (host->iQSent->count()) host->iAwaited = BUXFNowInS();
}

void WWWFHttpClientTimeOut(WWWCHttpClient* client, WWWCHttpHost* host) {
    BUXTRef<WWWCHttpHost> keep = BUXTRef<WWWCHttpHost>::retain(host);
    // The head of the sent queue is the late one. With A, B and C sent and D queued, A is answered
    // as timed out, and B, C and D are submitted again in that order.
    BUXTRef<BUXCRoutine> late = BUXTRef<BUXCRoutine>::retain(static_cast<BUXCRoutine*>(host->iQSent->pop()));
    // GET is safe to repeat: what was sent behind the late answer, and what waited to be sent,
    // goes out again on a new connection, in its order.
    std::vector<BUXTRef<BUXCRoutine>> again;
    while (BUXCRoutine* routine = static_cast<BUXCRoutine*>(host->iQSent->pop())) {
        if (routine->status() != kWWWHttpStatusCancelled) again.push_back(BUXTRef<BUXCRoutine>::retain(routine));
    }
    while (BUXCRoutine* routine = static_cast<BUXCRoutine*>(host->iQTodo->pop())) {
        if (routine->status() != kWWWHttpStatusCancelled) again.push_back(BUXTRef<BUXCRoutine>::retain(routine));
    }
    WWWFHttpClientClose(client, host);
    // The host must leave the map before the routines are submitted again, or they would find this
    // closed host instead of making a new one.
    WWWFHttpClientRemove(client, host);
    // A cancelled head was answered at its cancellation; its late response still costs the
    // connection, as those behind it cannot be read.
    if (late && late->status() != kWWWHttpStatusCancelled) {
        const double seconds = SecondsOr(client->iSetup.mResponseTimeout, kWWWHttpClientDefaultResponseTimeout);
        late->setOutput(BUXCString::stringWithFormat("no response within %gs (%s)", seconds, host->iHostN->chars()));
        client->resolve_withStatus(late, kBUXStatusTimedOut);
    }
    // Hosts already waiting get the freed place before the repeated requests ask for one.
    WWWFHttpClientDequeue(client);
    for (BUXTRef<BUXCRoutine>& routine : again) client->onRoutineSubmitted(routine);
}

void WWWCHttpClient::onTicked(uint32_t) {
    const double now = BUXFNowInS();
    // Late responses first: their hosts go, and their other requests start again elsewhere.
    const double response = SecondsOr(iSetup.mResponseTimeout, kWWWHttpClientDefaultResponseTimeout);
    // Collected first, because timing out a host removes it from the map and can add a new one,
    // which would upset a loop over the indexes.
    std::vector<BUXTRef<WWWCHttpHost>> late;
    for (uint64_t i = 0, n = iByName->count(); i < n; ++i) {
        auto* host = static_cast<WWWCHttpHost*>(iByName->fetchAtIndex(i));
        // With a time-out of 30 s, a head awaited since second 100 is late at the first tick after
        // second 130.
        if (host->iAttached && host->iQSent->count() && now - host->iAwaited > response) {
            late.push_back(BUXTRef<WWWCHttpHost>::retain(host));
        }
    }
    for (BUXTRef<WWWCHttpHost>& host : late) WWWFHttpClientTimeOut(this, host);
    bool marked = false;
    for (uint64_t i = 0, n = iByName->count(); i < n; ++i) {
        auto* host = static_cast<WWWCHttpHost*>(iByName->fetchAtIndex(i));
        // Hosts waiting for room and hosts with unanswered routines are not idle, however old
        // their stamp is.
        if (!host->iGoing || host->iQTodo->count() || host->iQSent->count()) continue;
        // The setting serves as the idle limit in seconds. The stamp is renewed by each send and
        // each signal, so a connection in use stays.
        if (now - host->iStamp <= static_cast<double>(iSetup.mDNSTimeout)) continue;
        host->iTrash = true;
        marked = true;
        // The hash entry goes at once, so that signals no longer find the host. The name entry has
        // to wait, as this loop runs over that map.
        if (iByHash->fetchForKey(host->iHash) == host) iByHash->removeForKey(host->iHash);
        WWWFHttpClientClose(this, host);
    }
    if (!marked) return;
    iByName->removeEachMatchWithFunction_andContext(WWWFHttpClientTrashCB, nullptr);
    // The removed hosts have left places under the limit, which waiting hosts can take now.
    WWWFHttpClientDequeue(this);
}
