// SSLCTCPSocket: a TCP client socket that runs TLS over its connected descriptor.
//
// The socket connects like its base, then performs a client handshake; sends and receives go
// through the TLS connection afterwards. The peer is verified by default: its certificate chain
// must lead to a trusted authority (the system's trust store, plus an optional trust file) and
// must name the host set with `setPeerName`, which is also sent as the server name. Only
// `setInsecure(true)` turns the verification off.
//
// After the handshake the descriptor is non-blocking, so a receive never holds its caller: when
// the TLS layer has no application bytes yet (a partial record, or a session ticket) the receive
// answers 0 and `isWaiting` tells that the connection is still open. Bytes the layer has
// decrypted but not handed out yet do not make the descriptor readable: `hasPending` says so.
//
// The connect and handshake block for at most the handshake time-out (default 10 s), and end
// early when the abort descriptor turns readable; `disconnect` blocks (bounded) for the peer's
// close notice, `disconnectNow` never. Run the blocking steps off any thread that must stay
// responsive. A socket is used by one thread at a time; nothing here
// locks.
#pragma once

#include "bux/channel.h"
#include "bux/string.h"

// Statuses of the TLS socket besides the base socket's.
enum : uint32_t {
    kSSLStatusFailure = 26,  // context, connection state or handshake failed
};

struct SSLTSocketState;

class SSLCTCPSocket : public BUXBTCPSocket {
    BUX_CLASS(SSLCTCPSocket, BUXBTCPSocket)

public:
    // The host name the certificate must carry (a DNS name, or an IPv4 text checked against the
    // certificate's addresses); also sent as the server name when it is a DNS name.
    void setPeerName(const char* name);
    // A PEM file of extra trusted authorities, loaded next to the system's.
    void setTrustFile(const char* path);
    // With true the peer's certificate is not checked at all.
    void setInsecure(bool insecure);
    bool isInsecure() const;
    // How long the TCP connect and the handshake may take together, in milliseconds (default
    // 10 s), and a descriptor that, once readable, ends a connect or handshake under way (-1:
    // none). The socket does not own the descriptor.
    void setHandshakeTimeout(uint32_t ms);
    void setAbortFD(int fd);
    // Why the last connect failed, when the TLS layer knows: "certificate verify failed: <the
    // library's reason>", "handshake timed out" or "connect timed out" (held by the socket);
    // nothing otherwise.
    BUXCString* failureReason() const { return iFailure.get(); }

    // Connects the TCP socket and runs the handshake: 0; 26 when a TLS connection exists
    // already, when the context or connection state cannot be made, or when the handshake
    // (verification included) fails; the base's status when the TCP connect fails. A nonzero
    // method asks for TLS 1.2 exactly, zero for any version the library offers.
    int32_t connectTo_withMethod(BUXTIP4Endpoint to, uint32_t method);
    // The same with TLS 1.2.
    int32_t connectTo(BUXTIP4Endpoint to) override;
    // Writes all n bytes: n, or 0 without a connection or on an error.
    uint64_t send_bytesFrom(uint64_t count, const void* bytes) override;
    // Reads up to n bytes: the count, or 0 without a connection, at the peer's close, on an error,
    // or when nothing has arrived yet (then `isWaiting` is true). With block the call waits for
    // bytes instead.
    uint64_t recv_bytesInto_block(uint64_t count, void* buffer, bool block) override;
    // Sends the close notice and waits (bounded) for the peer's: 0, then the connection state is
    // gone; 17 without a connection state; 26 when the exchange fails (the state stays).
    int32_t disconnect() override;
    // Sends the close notice without waiting for the peer's and closes: never blocks. 0, or 17
    // without a connection state.
    int32_t disconnectNow();
    // Server-side TLS is not provided: logs and answers 8.
    int32_t accept(BUXTIP4Endpoint* peer) override;
    // The last receive found no application bytes but the connection open.
    bool isWaiting() const;
    // Decrypted bytes wait in the TLS layer.
    bool hasPending() const;
    // A TLS connection exists.
    bool isConnected() const;

    void dealloc() override;
    SSLCTCPSocket* init() override;
    SSLCTCPSocket* initWithPort_andHost(uint16_t port, uint32_t host);
    SSLCTCPSocket* initWithPort(uint16_t port);

    static SSLCTCPSocket* socket();
    static SSLCTCPSocket* socketWithPort(uint16_t port);

private:
    SSLCTCPSocket* attachState();
    void freeConnection();

    SSLTSocketState* iState = nullptr;
    BUXTRef<BUXCString> iPeerName;
    BUXTRef<BUXCString> iTrustFile;
    BUXTRef<BUXCString> iFailure;
    uint32_t iHandshakeMS = 10000;
    int iAbortFD = -1;
    bool iInsecure = false;
    bool iWaiting = false;
};

// Connects a TCP socket within `ms` milliseconds: the connect runs without blocking and is
// waited for until the time runs out or the abort descriptor (-1: none) turns readable. 0; 6 when
// the time ran out or the abort came; 7 when the connect failed. The descriptor is left blocking.
int32_t SSLFConnectWithin(BUXBTCPSocket* socket, BUXTIP4Endpoint to, uint32_t ms, int abortFD);

// Loads the library's error strings and initialises it (the library also does so on first use).
void SSLFInit();
// Unloads the library's configuration modules.
void SSLFExit();
// The text of the oldest queued library error (pooled); an empty string when none is queued.
BUXCString* SSLFGetLastError();
