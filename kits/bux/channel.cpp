/*
 * Wraps POSIX pipes, borrowed descriptors, UDP sockets and TCP sockets as objects whose byte
 * operations each make at most one transfer call and return the bytes moved. Initializers follow
 * one pattern: base init first, then the system calls, and on failure release() and null, so
 * dealloc must cope with half-built objects. Static constructors pass the initializer's result to
 * BUXFAutorelease. The descriptor fields carry the state: -1 means none, and the transfer
 * functions refuse it before any system call. A TCP object switches its traffic to an accepted
 * connection while it holds one.
 */
#include "bux/channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

BUX_DEFINE_PROTOCOL(BUXPSignaling);

BUX_IMPLEMENT_CLASS(BUXCPipe, &BUXPSignaling);
BUX_IMPLEMENT_CLASS(BUXCLine, &BUXPSignaling);
BUX_IMPLEMENT_CLASS(BUXCEvent, &BUXPSignaling);
BUX_IMPLEMENT_CLASS(BUXCUDPSocket, &BUXPSignaling);
BUX_IMPLEMENT_CLASS(BUXBTCPSocket, &BUXPSignaling);
BUX_IMPLEMENT_CLASS(BUXCTCPSocket);

namespace {

uint64_t readOnce(int fd, uint64_t count, void* buffer) {
    if (fd < 0 || count == 0 || !buffer) return 0;
    ssize_t n = read(fd, buffer, static_cast<size_t>(count));
    // An empty non-blocking descriptor, end of input and an error all come back as 0. Without the
    // test, a result of -1 would turn into 18446744073709551615 in the unsigned cast.
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}

uint64_t writeOnce(int fd, uint64_t count, const void* bytes) {
    if (fd < 0 || count == 0 || !bytes) return 0;
    ssize_t n = write(fd, bytes, static_cast<size_t>(count));
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}

// Takes the field by reference so that it becomes -1 as well: a second call then does nothing,
// instead of closing a number the system may have given to another file meanwhile.
void closeIfOpen(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Takes host and port in host byte order and stores them in network order: port 80 (0x0050) lies
// in memory as the bytes 00 50. Host 0 is INADDR_ANY, which binds to every local interface.
struct sockaddr_in socketAddress(uint32_t host, uint16_t port) {
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(host);
    address.sin_port = htons(port);
    return address;
}

// The address a socket is bound to, in host byte order; false when it cannot be read.
bool boundHost(int fd, uint32_t* host) {
    struct sockaddr_in address;
    socklen_t length = sizeof(address);
    memset(&address, 0, sizeof(address));
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) return false;
    *host = ntohl(address.sin_addr.s_addr);
    return true;
}

// Callers spell out the argument types, which fixes the initializer's signature. The value passed
// on is the initializer's result, not `fresh`: a failed initializer has already released the
// object and returns null.
template <class T, class... A>
T* pooled(T* fresh, T* (T::*initializer)(A...), A... arguments) {
    if (!fresh) return nullptr;
    return BUXFAutorelease((fresh->*initializer)(arguments...));
}

}  // namespace

// --- BUXCPipe ---

BUXCPipe* BUXCPipe::init() {
    if (!BUXBObject::init()) return nullptr;
    if (pipe2(iFDs, O_NONBLOCK | O_CLOEXEC) != 0) {
        // Both ends are marked as absent before release(), so that dealloc closes nothing.
        iFDs[0] = iFDs[1] = -1;
        release();
        return nullptr;
    }
    return this;
}

BUXCPipe* BUXCPipe::initAtPath_createIfNeeded(const char* path, bool create) {
    if (!BUXBObject::init()) return nullptr;
    struct stat info;
    bool exists = path && stat(path, &info) == 0;
    // errno is still the one stat left here. With create true, a missing path (ENOENT) goes on to
    // mkfifo, while a path that could not be looked up for another reason, such as EACCES, fails.
    if (!path || (exists && !S_ISFIFO(info.st_mode)) || (!exists && (!create || errno != ENOENT))) {
        release();
        return nullptr;
    }
    // Copied before the FIFO is made: dealloc needs the path to remove it, so running out of
    // memory here leaves no file behind.
    iPath = strdup(path);
    if (!iPath) {
        release();
        return nullptr;
    }
    if (!exists) {
        // Only the owner may read or write the commands that travel through the FIFO.
        if (mkfifo(path, 0600) != 0) {
            release();
            return nullptr;
        }
        // Set only after mkfifo succeeded. If another process made the path first, mkfifo fails
        // and dealloc leaves that process's FIFO alone.
        iCreated = true;
    }
    // Opened for both directions, so on Linux the open does not wait for a peer. As this object is
    // itself a writer, an empty FIFO reads as "nothing yet" rather than as end of input when other
    // writers leave.
    int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // Something may have replaced the path since it was looked up: use a FIFO only.
    if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode))) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        release();  // removes a FIFO this object made
        return nullptr;
    }
    iFDs[0] = iFDs[1] = fd;
    return this;
}

BUXCPipe* BUXCPipe::initAtPath(const char* path) { return initAtPath_createIfNeeded(path, false); }

BUXCPipe* BUXCPipe::pipeAtPath_createIfNeeded(const char* path, bool create) {
    return pooled<BUXCPipe, const char*, bool>(alloc(), &BUXCPipe::initAtPath_createIfNeeded, path, create);
}

BUXCPipe* BUXCPipe::pipeAtPath(const char* path) {
    return pooled<BUXCPipe, const char*>(alloc(), &BUXCPipe::initAtPath, path);
}

BUXCPipe* BUXCPipe::pipe() {
    BUXCPipe* fresh = alloc();
    return fresh ? BUXFAutorelease(fresh->init()) : nullptr;
}

void BUXCPipe::dealloc() {
    // With both ends equal to 7, say, closing each in turn would close 7 twice, and the second
    // close could hit a descriptor opened in between by another thread.
    if (iFDs[1] == iFDs[0]) iFDs[1] = -1;  // a named pipe holds one descriptor for both ends
    closeIfOpen(iFDs[0]);
    closeIfOpen(iFDs[1]);
    // Must come before the path is freed. A FIFO that was merely opened stays in place.
    if (iCreated && iPath) unlink(iPath);
    free(iPath);
    iPath = nullptr;
    super::dealloc();
}

uint64_t BUXCPipe::recv_bytesInto(uint64_t count, void* buffer) { return readOnce(iFDs[0], count, buffer); }

uint64_t BUXCPipe::send_bytesFrom(uint64_t count, const void* bytes) {
    return writeOnce(iFDs[1], count, bytes);
}

// --- BUXCLine ---

BUXCLine* BUXCLine::init() { return initWithRecv_send(-1, -1); }
BUXCLine* BUXCLine::initWithSend(int32_t send) { return initWithRecv_send(-1, send); }
BUXCLine* BUXCLine::initWithRecv(int32_t recv) { return initWithRecv_send(recv, -1); }

// The other initializers end here, with -1 for a side that is not given; transfers on that side
// return 0 without a system call.
BUXCLine* BUXCLine::initWithRecv_send(int32_t recv, int32_t send) {
    if (!BUXBObject::init()) return nullptr;
    iRecvFD = recv;
    iSendFD = send;
    iRecvFlags = 0;
    return this;
}

BUXCLine* BUXCLine::lineWithSend(int32_t send) {
    return pooled<BUXCLine, int32_t>(alloc(), &BUXCLine::initWithSend, send);
}

BUXCLine* BUXCLine::lineWithRecv(int32_t recv) {
    return pooled<BUXCLine, int32_t>(alloc(), &BUXCLine::initWithRecv, recv);
}

BUXCLine* BUXCLine::lineWithRecv_send(int32_t recv, int32_t send) {
    return pooled<BUXCLine, int32_t, int32_t>(alloc(), &BUXCLine::initWithRecv_send, recv, send);
}

// Whether this waits depends on how the owner opened the descriptor: the line does not change its
// mode.
uint64_t BUXCLine::recv_bytesInto(uint64_t count, void* buffer) { return readOnce(iRecvFD, count, buffer); }
uint64_t BUXCLine::send_bytesFrom(uint64_t count, const void* bytes) { return writeOnce(iSendFD, count, bytes); }

// --- BUXCEvent ---

BUXCEvent* BUXCEvent::init() {
    if (!BUXBObject::init()) return nullptr;
    if (pipe2(iFDs, O_NONBLOCK | O_CLOEXEC) != 0) {
        iFDs[0] = iFDs[1] = -1;
        release();
        return nullptr;
    }
    return this;
}

BUXCEvent* BUXCEvent::event() {
    BUXCEvent* fresh = alloc();
    return fresh ? BUXFAutorelease(fresh->init()) : nullptr;
}

void BUXCEvent::dealloc() {
    closeIfOpen(iFDs[0]);
    closeIfOpen(iFDs[1]);
    super::dealloc();
}

// Signals add up as bytes: three calls leave three bytes, and one reset clears them all. A false
// result from a full pipe still leaves the event readable.
bool BUXCEvent::signal() {
    const uint8_t mark = 0xFF;
    return writeOnce(iFDs[1], 1, &mark) == 1;
}

void BUXCEvent::reset() {
    uint8_t sink[255];
    // With 600 bytes waiting the reads give 255, 255, 90 and then 0, which ends the loop. This
    // relies on the non-blocking pipe; otherwise the last read would wait forever. A signal that
    // arrives during the loop may be drained with the rest.
    while (readOnce(iFDs[0], sizeof(sink), sink) > 0) {
    }
}

// --- BUXCUDPSocket ---

BUXCUDPSocket* BUXCUDPSocket::initWithPort_andHost(uint16_t port, uint32_t host) {
    if (!BUXBObject::init()) return nullptr;
    iFD = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    struct sockaddr_in address = socketAddress(host, port);
    uint32_t bound = 0;
    // The tests run in this order and stop at the first failure. Without SO_BROADCAST the system
    // refuses sends to a broadcast address, and the bound host can be read only after bind.
    if (iFD < 0 || setsockopt(iFD, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0 ||
        bind(iFD, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0 || !boundHost(iFD, &bound)) {
        release();
        return nullptr;
    }
    iPort = port;
    iHost = bound;
    return this;
}

BUXCUDPSocket* BUXCUDPSocket::initWithPort(uint16_t port) { return initWithPort_andHost(port, 0); }

BUXCUDPSocket* BUXCUDPSocket::socketWithPort(uint16_t port) {
    return pooled<BUXCUDPSocket, uint16_t>(alloc(), &BUXCUDPSocket::initWithPort, port);
}

void BUXCUDPSocket::dealloc() {
    closeIfOpen(iFD);
    super::dealloc();
}

// A datagram longer than count is cut to count and its remainder is lost, so the buffer must hold
// the largest message expected.
uint64_t BUXCUDPSocket::recv_bytesInto_source(uint64_t count, void* buffer, BUXTIP4Endpoint* source) {
    if (iFD < 0 || !buffer) return 0;
    struct sockaddr_in from;
    socklen_t length = sizeof(from);
    memset(&from, 0, sizeof(from));
    ssize_t n = recvfrom(iFD, buffer, static_cast<size_t>(count), MSG_DONTWAIT,
                         reinterpret_cast<struct sockaddr*>(&from), &length);
    // Only a negative result means nothing was read. An empty datagram also returns 0 but fills
    // the source, which is how a caller can tell the two apart.
    if (n < 0) return 0;
    if (source) {
        source->mHost = ntohl(from.sin_addr.s_addr);
        source->mPort = ntohs(from.sin_port);
    }
    return static_cast<uint64_t>(n);
}

// The socket itself is in blocking mode and no flag overrides that here, so a full send buffer can
// make this wait.
uint64_t BUXCUDPSocket::send_bytesFrom_target(uint64_t count, const void* bytes, BUXTIP4Endpoint target) {
    if (iFD < 0 || !bytes) return 0;
    struct sockaddr_in to = socketAddress(target.mHost, target.mPort);
    ssize_t n = sendto(iFD, bytes, static_cast<size_t>(count), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof(to));
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}

// --- BUXBTCPSocket ---

BUXBTCPSocket* BUXBTCPSocket::setUp(bool bindIt, uint16_t port, uint32_t host) {
    if (!BUXBObject::init()) return nullptr;
    iConnection = -1;
    iFD = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    bool ok = iFD >= 0;
    if (ok && bindIt) {
        struct sockaddr_in address = socketAddress(host, port);
        ok = bind(iFD, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0;
    }
    uint32_t bound = 0;
    if (!ok || !boundHost(iFD, &bound)) {
        release();
        return nullptr;
    }
    // An unbound client keeps port 0 here, even after connecting has given it a local port.
    iPort = bindIt ? port : 0;
    iHost = bound;
    return this;
}

BUXBTCPSocket* BUXBTCPSocket::init() { return setUp(false, 0, 0); }
BUXBTCPSocket* BUXBTCPSocket::initWithPort_andHost(uint16_t port, uint32_t host) { return setUp(true, port, host); }
BUXBTCPSocket* BUXBTCPSocket::initWithPort(uint16_t port) { return setUp(true, port, 0); }

void BUXBTCPSocket::dealloc() {
    closeIfOpen(iConnection);
    closeIfOpen(iFD);
    super::dealloc();
}

int32_t BUXBTCPSocket::accept(BUXTIP4Endpoint* peer) {
    if (iFD < 0) return kBUXStatusRefused;
    // One connection is held at a time; disconnect must come before the next accept. Clients that
    // connect meanwhile wait in the listen queue.
    if (iConnection >= 0) return kBUXStatusAlreadyPresent;
    // The socket is bound by its initializer; it starts listening with its first accept.
    if (!iListening) {
        if (listen(iFD, 16) != 0) return kBUXStatusTimedOut;
        // Set only on success, so a failed listen is tried again by the next accept.
        iListening = true;
    }
    struct sockaddr_in from;
    socklen_t length = sizeof(from);
    memset(&from, 0, sizeof(from));
    // Waits for a client when none is queued. On success sendFD and recvFD change from the
    // listening socket to the new connection, so a descriptor fetched earlier is out of date.
    int fd = accept4(iFD, reinterpret_cast<struct sockaddr*>(&from), &length, SOCK_CLOEXEC);
    if (fd < 0) return kBUXStatusTimedOut;
    iConnection = fd;
    if (peer) {
        peer->mHost = ntohl(from.sin_addr.s_addr);
        peer->mPort = ntohs(from.sin_port);
    }
    return kBUXStatusOK;
}

// Connects iFD itself and leaves iConnection at -1, so transfers use iFD. disconnect does not end
// such a connection; dealloc closes it.
int32_t BUXBTCPSocket::connectTo(BUXTIP4Endpoint endpoint) {
    if (iFD < 0 || iConnection >= 0) return kBUXStatusRefused;
    struct sockaddr_in address = socketAddress(endpoint.mHost, endpoint.mPort);
    int rc;
    do {
        rc = connect(iFD, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? kBUXStatusOK : kBUXStatusFailure;
}

int32_t BUXBTCPSocket::disconnect() {
    if (iConnection < 0) return kBUXStatusAlreadyPresent;
    // Also sets iConnection to -1, which lets accept run again; the listening socket stays open
    // and needs no second listen.
    closeIfOpen(iConnection);
    return kBUXStatusOK;
}

uint64_t BUXBTCPSocket::send_bytesFrom(uint64_t count, const void* bytes) {
    int fd = iConnection >= 0 ? iConnection : iFD;
    if (fd < 0 || count == 0 || !bytes) return 0;
    // May take fewer bytes than asked: if 600 of 1000 are sent, the caller continues with the
    // remaining 400 from bytes + 600.
    ssize_t n = send(fd, bytes, static_cast<size_t>(count), MSG_NOSIGNAL);
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}

uint64_t BUXBTCPSocket::recv_bytesInto_block(uint64_t count, void* buffer, bool block) {
    int fd = iConnection >= 0 ? iConnection : iFD;
    if (fd < 0 || count == 0 || !buffer) return 0;
    ssize_t n = recv(fd, buffer, static_cast<size_t>(count), block ? 0 : MSG_DONTWAIT);
    // A peer that closed its side gives 0, just as no data or an error does, so the result alone
    // does not show that the connection ended.
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}

// --- BUXCTCPSocket ---

BUXCTCPSocket* BUXCTCPSocket::socketWithPort(uint16_t port) {
    BUXCTCPSocket* fresh = alloc();
    // The inherited initializer returns a BUXBTCPSocket pointer. The cast back holds because the
    // object was allocated as a BUXCTCPSocket and the initializer returns that same object or
    // null.
    return fresh ? static_cast<BUXCTCPSocket*>(BUXFAutorelease(fresh->initWithPort(port))) : nullptr;
}

BUXCTCPSocket* BUXCTCPSocket::socket() {
    BUXCTCPSocket* fresh = alloc();
    return fresh ? static_cast<BUXCTCPSocket*>(BUXFAutorelease(fresh->init())) : nullptr;
}
