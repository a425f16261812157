// Byte channels: small objects that own (or borrow) descriptors a loop thread can poll.
//
// Every channel adopts BUXPSignaling: a loop polls `recvFD` for the events `recvFlags` names (0
// means readable input) and calls a hook when it is ready. Byte operations return the number of
// bytes moved, and 0 when nothing was moved or the system call failed; none of them retries.
// Channels hold no locks: callers that share one for writing serialise their writes.
#pragma once

#include <cstdint>

#include "bux/object.h"

BUX_DECLARE_PROTOCOL(BUXPSignaling);

// The operations of BUXPSignaling: what a loop polls to learn that a channel is ready.
class BUXTSignaling {
public:
    // Poll events wanted for sending.
    virtual int32_t sendFlags() = 0;
    // Poll events wanted for receiving; 0 means readable input.
    virtual int32_t recvFlags() = 0;
    // The descriptor to poll for sending.
    virtual int32_t sendFD() = 0;
    // The descriptor to poll for receiving.
    virtual int32_t recvFD() = 0;

    // The channel as an object.
    virtual BUXBObject* signalingObject() = 0;

protected:
    ~BUXTSignaling() = default;
};

// An IPv4 endpoint, both fields in host byte order.
struct BUXTIP4Endpoint {
    uint32_t mHost;
    uint16_t mPort;
};

// An anonymous pipe, or a named pipe (FIFO) opened for reading and writing through one
// descriptor. Both are non-blocking.
class BUXCPipe : public BUXBObject, public BUXTSignaling {
    BUX_CLASS(BUXCPipe, BUXBObject)

public:
    BUXBObject* signalingObject() override { return this; }
    int32_t sendFlags() override { return 0; }
    int32_t recvFlags() override { return 0; }
    int32_t sendFD() override { return iFDs[1]; }
    int32_t recvFD() override { return iFDs[0]; }
    // One read from the read end.
    uint64_t recv_bytesInto(uint64_t count, void* buffer);
    // One write to the write end; whole up to PIPE_BUF bytes, or nothing, when the pipe is full.
    uint64_t send_bytesFrom(uint64_t count, const void* bytes);
    void dealloc() override;
    // An anonymous pipe.
    BUXCPipe* init() override;
    // Opens the FIFO at the path; when it does not exist and create is true, makes it (mode
    // 0600) and removes it again when this object is destroyed. Fails for a path that exists
    // and is not a FIFO.
    BUXCPipe* initAtPath_createIfNeeded(const char* path, bool create);
    BUXCPipe* initAtPath(const char* path);

    static BUXCPipe* pipeAtPath_createIfNeeded(const char* path, bool create);
    static BUXCPipe* pipeAtPath(const char* path);
    static BUXCPipe* pipe();

private:
    int iFDs[2] = {-1, -1};
    char* iPath = nullptr;
    bool iCreated = false;
};

// A pair of borrowed descriptors (each -1 for none); the line never closes them.
class BUXCLine : public BUXBObject, public BUXTSignaling {
    BUX_CLASS(BUXCLine, BUXBObject)

public:
    BUXBObject* signalingObject() override { return this; }
    int32_t sendFlags() override { return 0; }
    int32_t recvFlags() override { return iRecvFlags; }
    int32_t sendFD() override { return iSendFD; }
    int32_t recvFD() override { return iRecvFD; }
    uint64_t recv_bytesInto(uint64_t count, void* buffer);
    uint64_t send_bytesFrom(uint64_t count, const void* bytes);
    void setRecvFlags(int32_t flags) { iRecvFlags = flags; }
    BUXCLine* init() override;
    BUXCLine* initWithSend(int32_t send);
    BUXCLine* initWithRecv(int32_t recv);
    BUXCLine* initWithRecv_send(int32_t recv, int32_t send);

    static BUXCLine* lineWithSend(int32_t send);
    static BUXCLine* lineWithRecv(int32_t recv);
    static BUXCLine* lineWithRecv_send(int32_t recv, int32_t send);

private:
    int32_t iRecvFD = -1;
    int32_t iSendFD = -1;
    int32_t iRecvFlags = 0;
};

// A signalable event over a non-blocking pipe: readable from `signal` until `reset`.
class BUXCEvent : public BUXBObject, public BUXTSignaling {
    BUX_CLASS(BUXCEvent, BUXBObject)

public:
    BUXBObject* signalingObject() override { return this; }
    int32_t sendFlags() override { return 0; }
    int32_t recvFlags() override { return 0; }
    int32_t sendFD() override { return iFDs[1]; }
    int32_t recvFD() override { return iFDs[0]; }
    // Reads the pipe empty, so that it is no longer readable.
    void reset();
    // Writes one byte; false when the pipe is full.
    bool signal();
    void dealloc() override;
    BUXCEvent* init() override;

    static BUXCEvent* event();

private:
    int iFDs[2] = {-1, -1};
};

// An IPv4 datagram socket with broadcast enabled, bound to host:port.
class BUXCUDPSocket : public BUXBObject, public BUXTSignaling {
    BUX_CLASS(BUXCUDPSocket, BUXBObject)

public:
    BUXBObject* signalingObject() override { return this; }
    int32_t sendFlags() override { return 0; }
    int32_t recvFlags() override { return 0; }
    int32_t sendFD() override { return iFD; }
    int32_t recvFD() override { return iFD; }
    // One datagram without blocking; the source is filled only when a datagram was read.
    uint64_t recv_bytesInto_source(uint64_t count, void* buffer, BUXTIP4Endpoint* source);
    uint64_t send_bytesFrom_target(uint64_t count, const void* bytes, BUXTIP4Endpoint target);
    // The port that was asked for, and the host the socket is bound to.
    uint16_t port() const { return iPort; }
    uint32_t host() const { return iHost; }
    void dealloc() override;
    BUXCUDPSocket* initWithPort_andHost(uint16_t port, uint32_t host);
    BUXCUDPSocket* initWithPort(uint16_t port);

    static BUXCUDPSocket* socketWithPort(uint16_t port);

private:
    int iFD = -1;
    uint16_t iPort = 0;
    uint32_t iHost = 0;
};

// An IPv4 stream socket: a client that connects itself, or a bound socket that accepts one
// connection at a time.
class BUXBTCPSocket : public BUXBObject, public BUXTSignaling {
    BUX_CLASS(BUXBTCPSocket, BUXBObject)

public:
    BUXBObject* signalingObject() override { return this; }
    int32_t sendFlags() override { return 0; }
    int32_t recvFlags() override { return 0; }
    int32_t sendFD() override { return iConnection >= 0 ? iConnection : iFD; }
    int32_t recvFD() override { return iConnection >= 0 ? iConnection : iFD; }
    // The five byte and connection operations are virtual so that a subclass (a TLS socket) can
    // route them through a layer of its own.
    // One receive on the connection, else on the socket; without blocking unless block is true.
    virtual uint64_t recv_bytesInto_block(uint64_t count, void* buffer, bool block);
    // One send on the connection, else on the socket. A peer that has gone gives 0, never a
    // broken-pipe signal.
    virtual uint64_t send_bytesFrom(uint64_t count, const void* bytes);
    // Closes the accepted connection: 0, or 17 when there is none.
    virtual int32_t disconnect();
    // Connects the socket itself: 0; 7 when the connect fails; 11 without a socket or while an
    // accepted connection is held.
    virtual int32_t connectTo(BUXTIP4Endpoint endpoint);
    // Listens (on first use) and accepts one connection, filling the peer: 0; 6 when the accept
    // fails; 11 without a socket; 17 while a connection is held.
    virtual int32_t accept(BUXTIP4Endpoint* peer);
    uint16_t port() const { return iPort; }
    uint32_t host() const { return iHost; }
    void dealloc() override;
    // An unbound socket (port and host 0).
    BUXBTCPSocket* init() override;
    BUXBTCPSocket* initWithPort_andHost(uint16_t port, uint32_t host);
    BUXBTCPSocket* initWithPort(uint16_t port);

private:
    BUXBTCPSocket* setUp(bool bind, uint16_t port, uint32_t host);

    int iFD = -1;
    int iConnection = -1;
    uint16_t iPort = 0;
    uint32_t iHost = 0;
    bool iListening = false;
};

class BUXCTCPSocket : public BUXBTCPSocket {
    BUX_CLASS(BUXCTCPSocket, BUXBTCPSocket)

public:
    static BUXCTCPSocket* socketWithPort(uint16_t port);
    static BUXCTCPSocket* socket();
};
