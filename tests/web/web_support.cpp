/*
 * Gives the web tests a loopback server that can be scripted and a small certificate authority
 * made afresh for each use. The server runs one listening thread and one thread per connection;
 * each connection thread cuts its input into requests, records them and plays the steps the
 * handler returns. The request list and the open descriptors are shared under one mutex, while
 * counters and the stop flag are read without it. Start comes first, and Stop wakes the threads,
 * joins them and then closes the listeners. TestPki owns the TLS contexts it hands out, so it must
 * outlive a server that uses them.
 */
#include "web/web_support.h"

#include "support/private_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace web_test {

namespace {

bool gPrivateNetwork = false;

class PrivateNetwork : public ::testing::Environment {
    void SetUp() override {
        // Peers that go away must not kill the test process.
        signal(SIGPIPE, SIG_IGN);
        // The result is kept and not asserted, so that a test can ask for it through
        // HasPrivateNetwork. GoogleTest runs this before the first test, and so before a test
        // starts a server thread.
        gPrivateNetwork = EnterPrivateNetwork();
    }
};

// Registered while static objects are initialized, before main runs the tests. GoogleTest takes
// ownership of the object and deletes it.
[[maybe_unused]] ::testing::Environment* const gEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// Returns the offset just past the blank line, or npos while the head is incomplete. "GET /
// HTTP/1.1" has 14 bytes, so with its blank line the result is 18.
size_t RequestEnd(const std::string& buffer, size_t from) {
    size_t at = buffer.find("\r\n\r\n", from);
    return at == std::string::npos ? std::string::npos : at + 4;
}

// Each search goes on where the last request ended: two 18-byte requests in a row end at 18 and 36
// and count as 2. The blank line alone marks an end; Content-Length is not read.
size_t CountRequests(const std::string& buffer) {
    size_t count = 0;
    for (size_t at = RequestEnd(buffer, 0); at != std::string::npos; at = RequestEnd(buffer, at)) ++count;
    return count;
}

}  // namespace

bool HasPrivateNetwork() { return gPrivateNetwork; }

// Tests the condition before the clock, so one that already holds succeeds even with ms at 0. The
// condition runs on the calling thread about once a millisecond.
bool WaitUntil(const std::function<bool()>& condition, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Each line in headers must bring its own "\r\n", since Content-Length follows directly. An empty
// string is fine.
std::string Response(const std::string& status, const std::string& headers, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

// --- Server ---

Server::~Server() { Stop(); }

bool Server::Start(uint16_t port, Handler handler, SSL_CTX* tls, std::vector<uint32_t> moreHosts) {
    mHandler = std::move(handler);
    mTLS = tls;
    if (pipe2(mStopPipe, O_CLOEXEC) != 0) return false;
    moreHosts.insert(moreHosts.begin(), INADDR_LOOPBACK);
    for (uint32_t host : moreHosts) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        struct sockaddr_in address;
        memset(&address, 0, sizeof(address));
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(host);
        // With port 0 the first bind gets a free port, say 40001, which is read back into mPort
        // below. The next hosts then ask for 40001 too.
        address.sin_port = htons(mPort ? mPort : port);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 64) != 0) {
            // This descriptor is not in mListeners yet, so it must be closed here. Listeners added
            // earlier are left for Stop.
            close(fd);
            return false;
        }
        socklen_t length = sizeof(address);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        mPort = ntohs(address.sin_port);
        mListeners.push_back(fd);
    }
    mListener = std::thread([this] { Listen(); });
    return true;
}

void Server::Stop() {
    // The exchange lets one call through, so the destructor does nothing after an explicit Stop.
    if (mStopping.exchange(true)) return;
    if (mStopPipe[1] >= 0) {
        char byte = 0;
        (void)!write(mStopPipe[1], &byte, 1);
    }
    // Joined first: from here on no connection is added, so mConnections can be walked without the
    // lock.
    if (mListener.joinable()) mListener.join();
    {
        std::lock_guard<std::mutex> guard(mMutex);
        // Shuts down but does not close: this wakes a thread blocked in a read or write, and that
        // thread closes its own descriptor. Serve removes and closes under the same lock, so no
        // number in the list can belong to another file by now.
        for (int fd : mOpen) shutdown(fd, SHUT_RDWR);
    }
    // The lock has to be free here, because each Serve takes it before it ends.
    for (auto& thread : mConnections) thread.join();
    for (int fd : mListeners) close(fd);
    for (int fd : mStopPipe) {
        if (fd >= 0) close(fd);
    }
}

std::vector<std::string> Server::Requests() {
    std::lock_guard<std::mutex> guard(mMutex);
    return mRequests;
}

bool Server::WaitForRequests(size_t n, int ms) {
    std::unique_lock<std::mutex> lock(mMutex);
    // The predicate is tested before waiting, so requests recorded earlier count and a stray
    // wake-up does no harm.
    return mChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] { return mRequests.size() >= n; });
}

bool Server::WaitForClosedByPeer(int n, int ms) {
    // Polls, because a change of mClosedByPeer does not notify mChanged.
    return WaitUntil([&] { return mClosedByPeer.load() >= n; }, ms);
}

void Server::Listen() {
    std::vector<pollfd> fds;
    fds.push_back({mStopPipe[0], POLLIN, 0});
    for (int fd : mListeners) fds.push_back({fd, POLLIN, 0});
    while (!mStopping) {
        // Waits without a limit, so the byte Stop writes to the pipe is what ends an idle wait. A
        // failed poll, such as one interrupted by a signal, is tried again.
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) break;
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++mAccepted;
            // Held until the thread is stored, so the descriptor is listed before Serve can look
            // for it to remove it.
            std::lock_guard<std::mutex> guard(mMutex);
            mOpen.push_back(fd);
            mConnections.emplace_back([this, fd] { Serve(fd); });
        }
    }
}

void Server::Serve(int fd) {
    SSL* tls = nullptr;
    if (mTLS) {
        tls = SSL_new(mTLS);
        SSL_set_fd(tls, fd);
        // A failed handshake ends the connection without recording a request or counting it in
        // mClosedByPeer.
        if (SSL_accept(tls) != 1) {
            SSL_free(tls);
            tls = nullptr;
            shutdown(fd, SHUT_RDWR);
            std::lock_guard<std::mutex> guard(mMutex);
            mOpen.erase(std::find(mOpen.begin(), mOpen.end(), fd));
            close(fd);
            return;
        }
    }
    // Returns the number of bytes, -1 if nothing came within waitMs, and 0 for an end or an error
    // alike.
    auto readSome = [&](char* into, int size, int waitMs) -> int {
        // Bytes that OpenSSL has already decrypted no longer make the socket readable, so poll
        // could miss them. A 5000-byte record read into a 4096-byte chunk leaves 904 bytes waiting
        // there.
        if (!(tls && SSL_pending(tls) > 0)) {
            pollfd p{fd, POLLIN, 0};
            int rc = poll(&p, 1, waitMs);
            if (rc == 0) return -1;  // nothing yet
            if (rc < 0) return 0;
        }
        int n = tls ? SSL_read(tls, into, size) : static_cast<int>(read(fd, into, static_cast<size_t>(size)));
        return n > 0 ? n : 0;
    };
    // Repeats until everything is out, since one call may take just a part. MSG_NOSIGNAL covers
    // the plain socket; SSL_write relies on SIGPIPE being ignored by the environment above.
    auto sendAll = [&](const std::string& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            int n = tls ? SSL_write(tls, bytes.data() + at, static_cast<int>(bytes.size() - at))
                        : static_cast<int>(send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL));
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    };
    std::string buffer;
    bool open = true;
    while (open && !mStopping) {
        char chunk[4096];
        // The wait of 50 ms bounds how long an idle connection takes to see mStopping.
        int n = readSome(chunk, sizeof(chunk), 50);
        if (n < 0) continue;
        if (n == 0) {
            ++mClosedByPeer;
            break;
        }
        buffer.append(chunk, static_cast<size_t>(n));
        // With mGather above 1, answers are held back after the first complete request until that
        // many have come or mGatherMs is over. This shows whether a client sends requests without
        // waiting for answers.
        if (mGather > 1 && CountRequests(buffer) > 0) {
            auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(mGatherMs);
            while (static_cast<int>(CountRequests(buffer)) < mGather && std::chrono::steady_clock::now() < end) {
                int more = readSome(chunk, sizeof(chunk), 10);
                if (more > 0) buffer.append(chunk, static_cast<size_t>(more));
                // Leaves the gathering alone: requests that came before the end are still handled
                // below.
                if (more == 0) break;
            }
        }
        int pipelined = static_cast<int>(CountRequests(buffer));
        // Keeps the maximum over all connections without a lock. A failed exchange reloads most:
        // with 3 here and 4 just stored by another thread, the loop ends and the 4 stays.
        for (int most = mMostPipelined.load(); pipelined > most && !mMostPipelined.compare_exchange_weak(most, pipelined);) {
        }
        for (size_t end = RequestEnd(buffer, 0); open && end != std::string::npos; end = RequestEnd(buffer, 0)) {
            std::string request = buffer.substr(0, end);
            buffer.erase(0, end);
            int number;
            {
                // The lock ends before the handler runs, so a handler may call Requests. The
                // number counts from 0 across all connections, not per connection.
                std::lock_guard<std::mutex> guard(mMutex);
                number = static_cast<int>(mRequests.size());
                mRequests.push_back(request);
            }
            mChanged.notify_all();
            for (const Step& step : mHandler(request, number)) {
                // Empty bytes are skipped, so a step can merely pause or close. Within a step the
                // order is send, pause, close.
                if (!step.bytes.empty() && !sendAll(step.bytes)) open = false;
                if (step.pauseMs) std::this_thread::sleep_for(std::chrono::milliseconds(step.pauseMs));
                if (step.close) open = false;
                // With open false the loops around this one end as well, so further requests in
                // the buffer get no answer.
                if (!open) break;
            }
        }
    }
    if (tls) {
        // Sends the TLS closing message, so the client sees an orderly end. After Stop the socket
        // may already be shut down, so it is left out.
        if (!mStopping) SSL_shutdown(tls);
        SSL_free(tls);
    }
    // Removing and closing form one step under the lock; otherwise Stop could shut down a
    // descriptor number already in use again.
    std::lock_guard<std::mutex> guard(mMutex);
    auto it = std::find(mOpen.begin(), mOpen.end(), fd);
    if (it != mOpen.end()) mOpen.erase(it);
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

// --- TestPki ---

namespace {

EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

// Makes a signed certificate that the caller must free, or returns null. Without an issuer it is
// signed with its own key and names itself as issuer. altNames is used for server certificates,
// not for authorities.
X509* NewCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey, bool authority,
                     const std::string& altNames) {
    X509* cert = X509_new();
    if (!cert) return nullptr;
    // Static, so each certificate of the process gets its own serial, as certificates of one
    // issuer must.
    static long serial = 1;
    // The field counts from 0, so 2 means version 3, which extensions need.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    // Valid from an hour ago, which tolerates small clock differences, until a day from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    // X509_add_ext stores a copy, so the extension is freed here.
    auto add = [&](int nid, const char* value) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        if (extension) {
            X509_add_ext(cert, extension, -1);
            X509_EXTENSION_free(extension);
        }
    };
    if (authority) {
        add(NID_basic_constraints, "critical,CA:TRUE");
        add(NID_key_usage, "critical,keyCertSign,cRLSign");
        add(NID_subject_key_identifier, "hash");
    } else {
        add(NID_basic_constraints, "CA:FALSE");
        add(NID_ext_key_usage, "serverAuth");
        add(NID_subject_alt_name, altNames.c_str());
        // Takes the key identifier from the issuer's certificate, which has one through the "hash"
        // extension above.
        add(NID_authority_key_identifier, "keyid");
    }
    // Signing comes last, because the signature covers all fields and extensions set before.
    if (X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256()) == 0) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

}  // namespace

TestPki::TestPki() {
    mCAKey = NewKey();
    mOtherCAKey = NewKey();
    if (!mCAKey || !mOtherCAKey) return;
    mCACert = NewCertificate(mCAKey, "quor test authority", nullptr, nullptr, true, "");
    // Written to no file, so a client that trusts ca.pem does not know this issuer.
    mOtherCACert = NewCertificate(mOtherCAKey, "unknown authority", nullptr, nullptr, true, "");
    char folder[] = "/tmp/quor-web-pki-XXXXXX";
    if (!mCACert || !mkdtemp(folder)) return;
    mFolder = folder;
    std::string path = mFolder + "/ca.pem";
    FILE* file = fopen(path.c_str(), "w");
    if (!file) return;
    bool written = PEM_write_X509(file, mCACert) == 1;
    fclose(file);
    // Set after a complete write, so a path in mCAFile names a usable file.
    if (written) mCAFile = path;
}

TestPki::~TestPki() {
    // The free functions accept null, so this also works after a constructor that returned early.
    // The files go before the folder, since rmdir removes empty folders alone.
    for (SSL_CTX* context : mContexts) SSL_CTX_free(context);
    X509_free(mCACert);
    X509_free(mOtherCACert);
    EVP_PKEY_free(mCAKey);
    EVP_PKEY_free(mOtherCAKey);
    if (!mCAFile.empty()) unlink(mCAFile.c_str());
    for (const std::string& file : mFiles) unlink(file.c_str());
    if (!mFolder.empty()) rmdir(mFolder.c_str());
}

SSL_CTX* TestPki::ServerContext(const std::string& dnsName, bool trustedIssuer) {
    EVP_PKEY* key = NewKey();
    if (!key) return nullptr;
    X509* issuer = trustedIssuer ? mCACert : mOtherCACert;
    EVP_PKEY* issuerKey = trustedIssuer ? mCAKey : mOtherCAKey;
    X509* cert = NewCertificate(key, dnsName, issuer, issuerKey, false, "DNS:" + dnsName + ",IP:127.0.0.1");
    SSL_CTX* context = cert ? SSL_CTX_new(TLS_server_method()) : nullptr;
    // The context takes its own references to certificate and key, so both are freed below. The
    // extra chain certificate is handed over instead, hence the copy of the issuer.
    bool ok = context && SSL_CTX_use_certificate(context, cert) == 1 && SSL_CTX_use_PrivateKey(context, key) == 1 &&
              SSL_CTX_add_extra_chain_cert(context, X509_dup(issuer)) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) {
        SSL_CTX_free(context);
        return nullptr;
    }
    mContexts.push_back(context);
    return context;
}

// Also writes the certificate to a file, so a client can be told to trust it directly. pemPath is
// set on success alone.
SSL_CTX* TestPki::SelfSignedContext(const std::string& dnsName, std::string* pemPath) {
    if (mFolder.empty()) return nullptr;
    EVP_PKEY* key = NewKey();
    if (!key) return nullptr;
    X509* cert = NewCertificate(key, dnsName, nullptr, nullptr, false, "DNS:" + dnsName + ",IP:127.0.0.1");
    SSL_CTX* context = cert ? SSL_CTX_new(TLS_server_method()) : nullptr;
    bool ok = context && SSL_CTX_use_certificate(context, cert) == 1 && SSL_CTX_use_PrivateKey(context, key) == 1;
    // The number of files so far makes the name unique: self-signed-0.pem, then self-signed-1.pem.
    std::string path = mFolder + "/self-signed-" + std::to_string(mFiles.size()) + ".pem";
    FILE* file = ok ? fopen(path.c_str(), "w") : nullptr;
    if (file) {
        // Listed before the write, so the destructor removes even a file whose write failed and
        // the folder can go.
        mFiles.push_back(path);
        ok = PEM_write_X509(file, cert) == 1;
        fclose(file);
    } else {
        ok = false;
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) {
        SSL_CTX_free(context);
        return nullptr;
    }
    mContexts.push_back(context);
    *pemPath = path;
    return context;
}

}  // namespace web_test
