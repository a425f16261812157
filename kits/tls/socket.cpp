/*
 * Runs a TLS client over the descriptor of a TCP socket: a connect builds an OpenSSL context and
 * connection, joins them to the connected descriptor and drives the handshake under one deadline.
 * The pair enters the socket's state only after the handshake succeeds, so a non-null connection
 * there is what sends, receives and both disconnects go by. Between connect and disconnect the
 * descriptor is non-blocking, and the library's "want read" and "want write" answers become polls
 * or the waiting flag. A connection must be gone again before the next connect, which is refused
 * otherwise.
 */
#include "tls/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "bux/log.h"

BUX_IMPLEMENT_CLASS(SSLCTCPSocket);

// The TLS context and connection of one socket; both empty outside a connection.
struct SSLTSocketState {
    // Both are released by `freeConnection`. The connection holds its own reference on the
    // context, so each pointer is freed once.
    SSL_CTX* mContext;
    SSL* mConnection;
};

namespace {

// How long the close exchange of `disconnect` waits for the peer at most.
constexpr int kCloseWaitSeconds = 2;
// How long a send waits for room in the socket's buffer at most.
constexpr int kSendWaitMS = 5000;

// The library writes with write(2), so a peer that has gone would raise SIGPIPE; a process that
// left the signal at its default gets it ignored once, and the write then fails instead.
void IgnoreBrokenPipes() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current;
        // With a null new action the call just reads the current one, so a handler the process
        // installed itself stays in place.
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
    });
}

// Changes O_NONBLOCK alone and keeps the other status flags; when the flags cannot be read the
// descriptor stays as it was.
void SetBlocking(int fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    fcntl(fd, F_SETFL, flags);
}

// The limits hold for each blocking read or write by itself, not for their sum, and have no effect
// while the descriptor is non-blocking.
void SetTimeouts(int fd, int seconds) {
    struct timeval tv;
    tv.tv_sec = seconds;
    tv.tv_usec = 0;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Answers true for an error or hang-up as well, which poll reports unasked; the TLS call that
// follows then finds the cause. A negative time waits without limit, and a signal starts the wait
// over with the full time.
bool WaitFor(int fd, short events, int ms) {
    struct pollfd p;
    p.fd = fd;
    p.events = events;
    p.revents = 0;
    int rc;
    do {
        rc = poll(&p, 1, ms);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds and stops at 0, because poll takes a negative time as "no
// limit": 0.9 ms left gives 0, and so does a deadline passed 20 ms ago.
int RemainingMS(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the events on the descriptor until the deadline or the abort descriptor turns
// readable: 1 ready, 0 out of time, -1 aborted.
int WaitUntilDeadline(int fd, short events, Clock::time_point deadline, int abortFD) {
    for (;;) {
        struct pollfd p[2];
        p[0].fd = fd;
        p[0].events = events;
        p[0].revents = 0;
        p[1].fd = abortFD;
        p[1].events = POLLIN;
        p[1].revents = 0;
        // The remaining time is worked out on each turn, so interruptions by signals cannot
        // stretch the wait past the deadline.
        int rc = poll(p, abortFD >= 0 ? 2 : 1, RemainingMS(deadline));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return 0;
        // Looked at before the descriptor, so the abort wins when both are ready; any event on it
        // counts, not just readability.
        if (abortFD >= 0 && p[1].revents) return -1;
        return 1;
    }
}

// inet_pton takes four decimal numbers joined by dots and nothing shorter, so a host name answers
// false.
bool IsIP4Text(const char* text) {
    struct in_addr address;
    return inet_pton(AF_INET, text, &address) == 1;
}

}  // namespace

// --- set-up ---

SSLCTCPSocket* SSLCTCPSocket::attachState() {
    // The zeroed memory gives two null pointers, which `isConnected` and `freeConnection` read as
    // "no connection". On failure the object releases itself, so an init method that answers null
    // leaves its caller nothing to release.
    iState = static_cast<SSLTSocketState*>(calloc(1, sizeof(SSLTSocketState)));
    if (!iState) {
        release();
        return nullptr;
    }
    return this;
}

SSLCTCPSocket* SSLCTCPSocket::init() {
    if (!BUXBTCPSocket::init()) return nullptr;
    return attachState();
}

SSLCTCPSocket* SSLCTCPSocket::initWithPort_andHost(uint16_t port, uint32_t host) {
    if (!BUXBTCPSocket::initWithPort_andHost(port, host)) return nullptr;
    return attachState();
}

SSLCTCPSocket* SSLCTCPSocket::initWithPort(uint16_t port) { return initWithPort_andHost(port, 0); }

SSLCTCPSocket* SSLCTCPSocket::socket() {
    SSLCTCPSocket* fresh = alloc();
    return fresh ? BUXFAutorelease(fresh->init()) : nullptr;
}

SSLCTCPSocket* SSLCTCPSocket::socketWithPort(uint16_t port) {
    SSLCTCPSocket* fresh = alloc();
    return fresh ? BUXFAutorelease(fresh->initWithPort(port)) : nullptr;
}

void SSLCTCPSocket::dealloc() {
    // The TLS state goes before the base socket closes its descriptor.
    freeConnection();
    free(iState);
    iState = nullptr;
    super::dealloc();
}

// Can run again at any time, since freed pointers are nulled. It sends no close notice and leaves
// the descriptor open: SSL_set_fd does not hand over its ownership.
void SSLCTCPSocket::freeConnection() {
    if (!iState) return;
    if (iState->mConnection) {
        SSL_free(iState->mConnection);
        iState->mConnection = nullptr;
    }
    if (iState->mContext) {
        SSL_CTX_free(iState->mContext);
        iState->mContext = nullptr;
    }
}

void SSLCTCPSocket::setPeerName(const char* name) {
    iPeerName = name ? BUXTRef<BUXCString>::adopt(BUXCString::alloc()->initWithChars(name)) : nullptr;
}

void SSLCTCPSocket::setTrustFile(const char* path) {
    iTrustFile = path && *path ? BUXTRef<BUXCString>::adopt(BUXCString::alloc()->initWithChars(path)) : nullptr;
}

void SSLCTCPSocket::setInsecure(bool insecure) { iInsecure = insecure; }

// Zero is raised to 1 ms: it asks for the shortest wait, not for an unlimited one.
void SSLCTCPSocket::setHandshakeTimeout(uint32_t ms) { iHandshakeMS = ms ? ms : 1; }

void SSLCTCPSocket::setAbortFD(int fd) { iAbortFD = fd; }

bool SSLCTCPSocket::isInsecure() const { return iInsecure; }

bool SSLCTCPSocket::isWaiting() const { return iWaiting; }

bool SSLCTCPSocket::hasPending() const {
    return iState && iState->mConnection && SSL_pending(iState->mConnection) > 0;
}

bool SSLCTCPSocket::isConnected() const { return iState && iState->mConnection; }

// --- connection ---

int32_t SSLCTCPSocket::connectTo(BUXTIP4Endpoint to) { return connectTo_withMethod(to, 1); }

int32_t SSLCTCPSocket::connectTo_withMethod(BUXTIP4Endpoint to, uint32_t method) {
    // A socket whose `disconnect` failed still has its connection and is refused here too.
    if (!iState || iState->mConnection) return kSSLStatusFailure;
    IgnoreBrokenPipes();
    // Context and connection stay in local variables until the handshake is done, so each early
    // return below has to free what was made so far.
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context) return kSSLStatusFailure;
    if (method != 0) {
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    }
    // Many servers close without a close notice; HTTP framing tells a cut body on its own, and
    // this keeps such a close an ordinary end of stream (and the shutdown possible).
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (iInsecure) {
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    } else {
        // The trust file adds to the default store. One that cannot be loaded fails the connect
        // instead of falling back to the default store alone.
        SSL_CTX_set_default_verify_paths(context);
        if (iTrustFile && SSL_CTX_load_verify_locations(context, iTrustFile->chars(), nullptr) != 1) {
            SSL_CTX_free(context);
            return kSSLStatusFailure;
        }
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    }
    // The connection takes its settings from the context at this moment, so versions, options and
    // verification have to be set before.
    SSL* connection = SSL_new(context);
    if (!connection) {
        SSL_CTX_free(context);
        return kSSLStatusFailure;
    }
    // An IPv4 text is checked as an address and not sent, since the server name extension carries
    // DNS names only. Without verification a DNS name is still sent, because a server may choose
    // its site by it.
    bool named = true;
    if (iPeerName && iPeerName->length()) {
        const char* name = iPeerName->chars();
        if (IsIP4Text(name)) {
            if (!iInsecure) named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(connection), name) == 1;
        } else {
            named = SSL_set_tlsext_host_name(connection, name) == 1;
            if (named && !iInsecure) named = SSL_set1_host(connection, name) == 1;
        }
    }
    if (!named) {
        SSL_free(connection);
        SSL_CTX_free(context);
        return kSSLStatusFailure;
    }
    // The connect and the handshake together get the handshake's time; a peer that stalls, or
    // dribbles its bytes, is given up when it runs out, and so is everything at an abort.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(iHandshakeMS);
    iFailure = nullptr;
    // The deadline above is already running: of 10000 ms, a connect that takes 3000 leaves the
    // handshake about 7000.
    int32_t status = SSLFConnectWithin(this, to, iHandshakeMS, iAbortFD);
    if (status != kBUXStatusOK) {
        SSL_free(connection);
        SSL_CTX_free(context);
        if (status == kBUXStatusTimedOut) {
            iFailure = BUXTRef<BUXCString>::retain(BUXCString::stringWithChars("connect timed out"));
            return kSSLStatusFailure;
        }
        return status;
    }
    int fd = recvFD();
    // The bounded connect leaves the descriptor blocking. The handshake needs it non-blocking, so
    // that a silent peer makes SSL_connect return and the waiting happens under the deadline.
    SetBlocking(fd, false);
    ERR_clear_error();
    bool connected = SSL_set_fd(connection, fd) == 1;
    bool late = false;
    while (connected) {
        // SSL_get_error also looks at the thread's error queue; an old entry left there would be
        // taken for the outcome of this call.
        ERR_clear_error();
        int result = SSL_connect(connection);
        if (result == 1) break;
        int error = SSL_get_error(connection, result);
        // Zero events mean an error that no waiting cures, such as a rejected certificate; the
        // loop then ends with `late` still false.
        short events = error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (events == 0 || WaitUntilDeadline(fd, events, deadline, iAbortFD) != 1) {
            late = events != 0;
            connected = false;
        }
    }
    if (!connected) {
        // Has to be read before the connection is freed. A handshake that failed for a reason
        // other than the certificate can still show X509_V_OK here, and then no reason is
        // recorded.
        long verified = SSL_get_verify_result(connection);
        if (late) {
            iFailure = BUXTRef<BUXCString>::retain(BUXCString::stringWithChars("handshake timed out"));
        } else if (!iInsecure && verified != X509_V_OK) {
            iFailure = BUXTRef<BUXCString>::retain(BUXCString::stringWithFormat(
                "certificate verify failed: %s", X509_verify_cert_error_string(verified)));
        }
        // The base's version is named on purpose: the override would return at once, as the state
        // holds no connection yet.
        BUXBTCPSocket::disconnect();
        SSL_free(connection);
        SSL_CTX_free(context);
        return kSSLStatusFailure;
    }
    iState->mContext = context;
    iState->mConnection = connection;
    iWaiting = false;
    return kBUXStatusOK;
}

uint64_t SSLCTCPSocket::send_bytesFrom(uint64_t count, const void* bytes) {
    // SSL_write takes an int. A larger count is refused rather than cut, because a send either
    // covers the whole count or answers 0.
    if (!isConnected() || !bytes || count == 0 || count > INT32_MAX) return 0;
    SSL* connection = iState->mConnection;
    int fd = recvFD();
    for (;;) {
        ERR_clear_error();
        // Partial writes are not enabled, so a positive result covers the whole count. A repeat
        // after a wait must pass the same bytes and length, which this loop does.
        int n = SSL_write(connection, bytes, static_cast<int>(count));
        if (n > 0) return static_cast<uint64_t>(n);
        int error = SSL_get_error(connection, n);
        // The descriptor is non-blocking: wait (bounded) for room, then repeat the same write.
        if (error == SSL_ERROR_WANT_WRITE && WaitFor(fd, POLLOUT, kSendWaitMS)) continue;
        // A write can need incoming protocol bytes first. The time limit holds for each wait, not
        // for the whole send.
        if (error == SSL_ERROR_WANT_READ && WaitFor(fd, POLLIN, kSendWaitMS)) continue;
        return 0;
    }
}

uint64_t SSLCTCPSocket::recv_bytesInto_block(uint64_t count, void* buffer, bool block) {
    // Cleared before the checks, so that the flag describes this call even when it returns early.
    iWaiting = false;
    if (!isConnected() || !buffer || count == 0) return 0;
    // A receive may be cut, unlike a send, since the caller learns the count from the result.
    if (count > INT32_MAX) count = INT32_MAX;
    SSL* connection = iState->mConnection;
    for (;;) {
        ERR_clear_error();
        int n = SSL_read(connection, buffer, static_cast<int>(count));
        if (n > 0) return static_cast<uint64_t>(n);
        int error = SSL_get_error(connection, n);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            // A blocking receive waits without a time limit. If that wait fails, the call ends
            // like a non-blocking one, with the flag set.
            if (block && WaitFor(recvFD(), error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, -1)) continue;
            iWaiting = true;
        }
        return 0;
    }
}

int32_t SSLCTCPSocket::disconnect() {
    if (!isConnected()) return kBUXStatusAlreadyPresent;
    SSL* connection = iState->mConnection;
    int fd = recvFD();
    // The exchange of close notices waits for the peer: blocking, but bounded.
    SetBlocking(fd, true);
    SetTimeouts(fd, kCloseWaitSeconds);
    int result = 0;
    // SSL_shutdown answers 0 when our notice is out but the peer's has not come, and 1 when both
    // are done. The first call thus usually gives 0 and the second reads for the peer's notice,
    // for as long as the receive time-out lets it.
    for (int attempt = 0; attempt < 4; ++attempt) {
        ERR_clear_error();
        result = SSL_shutdown(connection);
        if (result != 0) break;
    }
    // The connection is kept and the descriptor made non-blocking again, so `disconnectNow` can
    // still end it.
    if (result != 1) {
        SetBlocking(fd, false);
        return kSSLStatusFailure;
    }
    BUXBTCPSocket::disconnect();
    SSL_clear(connection);
    freeConnection();
    iWaiting = false;
    return kBUXStatusOK;
}

int32_t SSLCTCPSocket::disconnectNow() {
    if (!isConnected()) return kBUXStatusAlreadyPresent;
    // One attempt at the close notice on the non-blocking descriptor; the peer's is not awaited.
    ERR_clear_error();
    // The result is not looked at: the socket closes whether or not the notice could go out.
    SSL_shutdown(iState->mConnection);
    BUXBTCPSocket::disconnect();
    freeConnection();
    iWaiting = false;
    return kBUXStatusOK;
}

int32_t SSLCTCPSocket::accept(BUXTIP4Endpoint*) {
    BUXFLog("SSLCTCPSocket-accept: not implemented");
    return kBUXStatusNotSupported;
}

// --- bounded connect ---

int32_t SSLFConnectWithin(BUXBTCPSocket* socket, BUXTIP4Endpoint to, uint32_t ms, int abortFD) {
    if (!socket) return kBUXStatusFailure;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
    int fd = socket->recvFD();
    if (fd < 0) return socket->connectTo(to);
    SetBlocking(fd, false);
    // Named as the base's version, because a virtual call on a TLS socket would lead through its
    // override back into this function.
    int32_t status = socket->BUXBTCPSocket::connectTo(to);
    // errno must be read before any other call can change it. EINPROGRESS is the normal start of a
    // non-blocking connect, not a failure.
    if (status != kBUXStatusOK && errno == EINPROGRESS) {
        int ready = WaitUntilDeadline(fd, POLLOUT, deadline, abortFD);
        if (ready != 1) {
            SetBlocking(fd, true);
            return kBUXStatusTimedOut;
        }
        int error = 0;
        socklen_t length = sizeof(error);
        // Writable only says that the attempt has ended; SO_ERROR tells how. 0 means connected,
        // while a refused connection, for example, leaves ECONNREFUSED and gives the failure
        // status.
        status = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0 ? kBUXStatusOK
                                                                                          : kBUXStatusFailure;
    }
    SetBlocking(fd, true);
    return status;
}

// --- library ---

void SSLFInit() {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(0, nullptr);
}

void SSLFExit() { CONF_modules_unload(1); }

BUXCString* SSLFGetLastError() {
    char text[256];
    text[0] = '\0';
    // Takes the entry off the queue, so repeated calls go from the oldest error to the newest. The
    // queue belongs to the calling thread: ask on the thread where the call failed, before a later
    // TLS call clears it.
    unsigned long error = ERR_get_error();
    if (error != 0) ERR_error_string_n(error, text, sizeof(text));
    return BUXCString::stringWithChars(text);
}
