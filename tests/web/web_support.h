// Test support for the web and TLS kits: a private network namespace for the test process, a
// small HTTP/1.1 server on loopback (plain or TLS) whose answers each test scripts, and a test
// certificate authority made at run time.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace web_test {

// True when the process runs in a network namespace of its own with loopback up, so that tests
// may listen on the services' well-known ports (80, 443) without meeting anyone else.
bool HasPrivateNetwork();

// One step of an answer: bytes to send, then an optional pause, then optionally a close.
struct Step {
    std::string bytes;
    int pauseMs = 0;
    bool close = false;
};

// The answer to one request: (request text, its number on the server from 0) → steps.
using Handler = std::function<std::vector<Step>(const std::string& request, int number)>;

// A fixed answer: status line, headers, body with its Content-Length.
std::string Response(const std::string& status, const std::string& headers, const std::string& body);

// An HTTP/1.1 server on loopback. Each connection runs on a thread of its own; requests are cut
// at their empty line (no request bodies) and answered in order by the handler.
class Server {
public:
    ~Server();
    // Listens on 127.0.0.1 (and the further loopback addresses given) at the port (0: any);
    // with a TLS context every connection is TLS. False when it cannot listen.
    bool Start(uint16_t port, Handler handler, SSL_CTX* tls = nullptr, std::vector<uint32_t> moreHosts = {});
    void Stop();
    uint16_t Port() const { return mPort; }
    // Before answering, a connection waits until it holds this many requests (or the time
    // passes): how pipelining shows.
    void GatherRequests(int count, int ms) {
        mGather = count;
        mGatherMs = ms;
    }
    int Accepted() const { return mAccepted.load(); }
    int ClosedByPeer() const { return mClosedByPeer.load(); }
    int MostPipelined() const { return mMostPipelined.load(); }
    std::vector<std::string> Requests();
    // Waits (bounded) until n requests have arrived.
    bool WaitForRequests(size_t n, int ms);
    bool WaitForClosedByPeer(int n, int ms);

private:
    void Listen();
    void Serve(int fd);

    std::vector<int> mListeners;
    int mStopPipe[2] = {-1, -1};
    uint16_t mPort = 0;
    Handler mHandler;
    SSL_CTX* mTLS = nullptr;
    std::atomic<bool> mStopping{false};
    std::thread mListener;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::thread> mConnections;
    std::vector<int> mOpen;
    std::vector<std::string> mRequests;
    std::atomic<int> mAccepted{0};
    std::atomic<int> mClosedByPeer{0};
    std::atomic<int> mMostPipelined{0};
    int mGather = 0;
    int mGatherMs = 0;
};

// A certificate authority and server certificates, made with EC P-256 keys at run time.
class TestPki {
public:
    TestPki();
    ~TestPki();
    bool Ok() const { return mCAKey && mCACert && mOtherCAKey && mOtherCACert && !mCAFile.empty(); }
    // PEM file holding the trusted test authority.
    const std::string& CAFile() const { return mCAFile; }
    // A server context whose certificate names the DNS name (and 127.0.0.1), issued by the
    // trusted authority, or by an authority nobody trusts.
    SSL_CTX* ServerContext(const std::string& dnsName, bool trustedIssuer = true);
    // A server context with a self-signed certificate naming the DNS name (and 127.0.0.1); the
    // certificate is written as PEM into this authority's temporary folder, at *pemPath.
    SSL_CTX* SelfSignedContext(const std::string& dnsName, std::string* pemPath);

private:
    EVP_PKEY* mCAKey = nullptr;
    X509* mCACert = nullptr;
    EVP_PKEY* mOtherCAKey = nullptr;
    X509* mOtherCACert = nullptr;
    std::string mFolder;
    std::string mCAFile;
    std::vector<std::string> mFiles;
    std::vector<SSL_CTX*> mContexts;
};

// Waits (bounded) for a condition polled every millisecond.
bool WaitUntil(const std::function<bool()>& condition, int ms);

}  // namespace web_test
