// The TLS socket on its own, against the loopback TLS server of the test support.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bux/log.h"
#include "tls/socket.h"
#include "web/web_support.h"

namespace {

using web_test::Step;

// Holds the lines caught while Capture is the log route. The test that counts them clears it
// first, so nothing left from earlier can enter the count.
std::vector<std::string> gLogged;

bool Capture(const char* line) {
    gLogged.emplace_back(line);
    return true;
}

class TlsSocketTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running. Port 0 lets the system choose a free
    // port. The handler answers each request with the bare four bytes "pong", without an HTTP
    // head, because these tests look at the socket and not at HTTP.
    void SetUp() override {
        ASSERT_TRUE(mPki.Ok());
        ASSERT_TRUE(mServer.Start(0, [](const std::string&, int) { return std::vector<Step>{{"pong"}}; },
                                  mPki.ServerContext("localhost")));
    }

    // Gives a socket that expects the given name in the certificate and trusts the authority that
    // signed it. Both are set before connectTo, whose handshake checks them.
    SSLCTCPSocket* Verifying(const char* name) {
        SSLCTCPSocket* socket = SSLCTCPSocket::socket();
        socket->setPeerName(name);
        socket->setTrustFile(mPki.CAFile().c_str());
        return socket;
    }

    // 0x7F000001 is 127.0.0.1. The port is known once SetUp has started the server, so this is
    // computed per call and not stored.
    BUXTIP4Endpoint Endpoint() const { return BUXTIP4Endpoint{0x7F000001, mServer.Port()}; }

    // Has to stay declared before mServer. Members are destroyed in reverse order, so the server
    // joins its threads before mPki frees the SSL_CTX they use.
    web_test::TestPki mPki;
    web_test::Server mServer;
};

// Collects at least want bytes, or fewer when the connection ends or 2000 tries are used up. With
// nothing arriving, the 1 ms sleeps make that two seconds or more. One read can take up to 64
// bytes, so the result may also be longer than want.
std::string ReadAnswer(SSLCTCPSocket* socket, size_t want) {
    std::string got;
    char buffer[64];
    for (int i = 0; i < 2000 && got.size() < want; ++i) {
        uint64_t n = socket->recv_bytesInto_block(sizeof(buffer), buffer, false);
        if (n) {
            // A read of 0 has two meanings, and isWaiting tells them apart: false means no more
            // will come, true means try again.
            got.append(buffer, n);
        } else if (!socket->isWaiting()) {
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return got;
}

TEST_F(TlsSocketTest, ReadsNeverBlockAndTellWaitingFromClosed) {
    SSLCTCPSocket* socket = Verifying("localhost");
    ASSERT_EQ(socket->connectTo(Endpoint()), 0);
    EXPECT_TRUE(socket->isConnected());
    char buffer[16];
    // Nothing has been asked yet: no bytes, and the connection is still open.
    EXPECT_EQ(socket->recv_bytesInto_block(sizeof(buffer), buffer, false), 0u);
    EXPECT_TRUE(socket->isWaiting());
    // The blank line matters: the server calls its handler once it has found one.
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    ASSERT_EQ(socket->send_bytesFrom(request.size(), request.data()), request.size());
    EXPECT_EQ(ReadAnswer(socket, 4), "pong");
    EXPECT_EQ(socket->disconnect(), 0);
    EXPECT_FALSE(socket->isConnected());
    // Closing twice is reported with a status of its own, not with 0.
    EXPECT_EQ(socket->disconnect(), static_cast<int32_t>(kBUXStatusAlreadyPresent));
}

TEST_F(TlsSocketTest, ASecondConnectLeavesTheConnectionAlone) {
    SSLCTCPSocket* socket = Verifying("127.0.0.1");  // the certificate names the address too
    ASSERT_EQ(socket->connectTo_withMethod(Endpoint(), 0), 0);
    // The second connect has to fail without touching the live session. The exchange below would
    // break if it had replaced or closed it.
    EXPECT_EQ(socket->connectTo(Endpoint()), static_cast<int32_t>(kSSLStatusFailure));
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    ASSERT_EQ(socket->send_bytesFrom(request.size(), request.data()), request.size());
    EXPECT_EQ(ReadAnswer(socket, 4), "pong");
}

TEST_F(TlsSocketTest, FailedHandshakesLeaveNoConnection) {
    struct Case {
        const char* name;
        bool trust;
    } cases[] = {{"wrong.example", true}, {"localhost", false}, {"10.1.2.3", true}};
    for (const Case& c : cases) {
        // Made with alloc and init, so the test owns it and releases it at the end of each round.
        SSLCTCPSocket* socket = SSLCTCPSocket::alloc()->init();
        socket->setPeerName(c.name);
        if (c.trust) socket->setTrustFile(mPki.CAFile().c_str());
        EXPECT_EQ(socket->connectTo(Endpoint()), static_cast<int32_t>(kSSLStatusFailure)) << c.name;
        EXPECT_FALSE(socket->isConnected());
        ASSERT_NE(socket->failureReason(), nullptr) << c.name;
        // rfind with position 0 can match at the start alone, so a result of 0 means the reason
        // begins with this prefix. The text after it differs by case.
        EXPECT_EQ(std::string(socket->failureReason()->chars()).rfind("certificate verify failed: ", 0), 0u)
            << socket->failureReason()->chars();
        char byte;
        EXPECT_EQ(socket->send_bytesFrom(1, "x"), 0u);
        EXPECT_EQ(socket->recv_bytesInto_block(1, &byte, false), 0u);
        socket->release();
    }
    SSLCTCPSocket* insecure = SSLCTCPSocket::socket();
    // The name that failed in the first case, this time without a trust file either: the connect
    // succeeds because of setInsecure.
    insecure->setPeerName("wrong.example");
    insecure->setInsecure(true);
    EXPECT_EQ(insecure->connectTo(Endpoint()), 0);
}

TEST(TlsSocket, AHandshakeEndsAtItsTimeOutOrAtTheAbort) {
    // Takes the connection and never answers the client's hello.
    web_test::Server silent;
    // The empty step list makes the server send nothing, whatever it reads. The client is left
    // waiting for the server's half of the handshake.
    ASSERT_TRUE(silent.Start(0, [](const std::string&, int) { return std::vector<Step>{}; }));
    const BUXTIP4Endpoint endpoint{0x7F000001, silent.Port()};
    using Clock = std::chrono::steady_clock;

    SSLCTCPSocket* timed = SSLCTCPSocket::socket();
    timed->setPeerName("localhost");
    timed->setHandshakeTimeout(200);
    auto start = Clock::now();
    EXPECT_EQ(timed->connectTo(endpoint), static_cast<int32_t>(kSSLStatusFailure));
    // Never before its time-out (a handshake without one would wait here for ever).
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // The bound is 50 ms under the time-out of 200. There is no upper bound, so a slow machine
    // cannot fail the test.
    EXPECT_GE(took, 150);
    ASSERT_NE(timed->failureReason(), nullptr);
    EXPECT_STREQ(timed->failureReason()->chars(), "handshake timed out");
    EXPECT_FALSE(timed->isConnected());

    // An abort descriptor that turns readable ends a handshake that could wait for an hour (and
    // so would hold this test until its watchdog ends it): the abort comes once the server has
    // taken the connection.
    int abort[2];
    ASSERT_EQ(pipe(abort), 0);
    SSLCTCPSocket* aborted = SSLCTCPSocket::socket();
    aborted->setPeerName("localhost");
    aborted->setHandshakeTimeout(3600 * 1000);
    aborted->setAbortFD(abort[0]);
    // Read before connectTo, since the timed socket above has used the same server. A higher count
    // then means that the new connection was taken.
    const int accepted = silent.Accepted();
    // connectTo blocks this thread, so the abort byte has to come from another one.
    std::thread later([&] {
        EXPECT_TRUE(web_test::WaitUntil([&] { return silent.Accepted() > accepted; }, 60000));
        EXPECT_EQ(write(abort[1], "x", 1), 1);
    });
    EXPECT_EQ(aborted->connectTo(endpoint), static_cast<int32_t>(kSSLStatusFailure));
    // The thread uses abort and silent by reference, so it is joined before the pipe is closed.
    later.join();
    EXPECT_FALSE(aborted->isConnected());
    close(abort[0]);
    close(abort[1]);
}

TEST(TlsSocket, WithoutConnection) {
    SSLCTCPSocket* socket = SSLCTCPSocket::socket();
    ASSERT_NE(socket, nullptr);
    char byte;
    EXPECT_EQ(socket->disconnect(), static_cast<int32_t>(kBUXStatusAlreadyPresent));
    EXPECT_EQ(socket->send_bytesFrom(1, "x"), 0u);
    EXPECT_EQ(socket->recv_bytesInto_block(1, &byte, false), 0u);
    EXPECT_FALSE(socket->isWaiting());
    // Nobody listens on port 1 of loopback: the TCP connect's own status comes back.
    EXPECT_EQ(socket->connectTo(BUXTIP4Endpoint{0x7F000001, 1}), static_cast<int32_t>(kBUXStatusFailure));
    gLogged.clear();
    // The route is set around accept alone, so exactly one captured line is expected.
    BUXFLogSetRoute(Capture);
    BUXTIP4Endpoint peer{0, 0};
    EXPECT_EQ(socket->accept(&peer), static_cast<int32_t>(kBUXStatusNotSupported));
    BUXFLogSetRoute(nullptr);
    ASSERT_EQ(gLogged.size(), 1u);
    EXPECT_NE(gLogged[0].find("SSLCTCPSocket-accept: not implemented"), std::string::npos);
}

TEST(TlsLibrary, ErrorTextOfTheOldestError) {
    SSLFInit();
    // The text is empty before the failure, so the text found at the end must come from the
    // connect below.
    EXPECT_EQ(std::string(SSLFGetLastError()->chars()), "");
    SSLCTCPSocket* socket = SSLCTCPSocket::socket();
    socket->setTrustFile("/nonexistent/ca.pem");
    // The same port gives kBUXStatusFailure in WithoutConnection. Here the unreadable trust file
    // decides the result, so the status is the SSL one.
    EXPECT_EQ(socket->connectTo(BUXTIP4Endpoint{0x7F000001, 1}), static_cast<int32_t>(kSSLStatusFailure));
    EXPECT_NE(std::string(SSLFGetLastError()->chars()), "");
}

}  // namespace
