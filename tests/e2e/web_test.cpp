// The web elementals in the real program: the HTTP client that the configuration asks for,
// reached by a puller and a getter made from a knowledge file, against a server of the test's
// own. The client takes the port from the services database (80 for "http"), so the test
// process moves into a network namespace of its own first and the program inherits it: parallel
// runs never meet, and nothing listens beyond that namespace's loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/session.h"
#include "support/private_network.h"

using e2e::Quor;
using e2e::Scratch;

namespace {

// Answers every request of every connection with the same bytes and keeps the request lines.
class LoopbackServer {
public:
    LoopbackServer(uint16_t port, std::string response) : iResponse(std::move(response)) {
        iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (iFd < 0 || bind(iFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(iFd, 8) != 0 ||
            getsockname(iFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        iPort = ntohs(address.sin_port);
        iThread = std::thread([this] { serve(); });
    }

    ~LoopbackServer() {
        iStopping = true;
        if (iFd >= 0) shutdown(iFd, SHUT_RDWR);  // ends the accept
        if (iThread.joinable()) iThread.join();
        if (iFd >= 0) close(iFd);
    }

    uint16_t port() const { return iPort; }

    std::vector<std::string> requestLines() {
        std::lock_guard<std::mutex> guard(iLock);
        return iLines;
    }

private:
    void serve() {
        while (!iStopping) {
            int connection = accept4(iFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            timeval wait{10, 0};  // a connection the program keeps but never uses again
            setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            std::string buffer;
            char chunk[1024];
            for (bool open = true; open && !iStopping;) {
                size_t end;
                while (open && (end = buffer.find("\r\n\r\n")) == std::string::npos) {
                    ssize_t got = recv(connection, chunk, sizeof chunk, 0);
                    if (got <= 0) open = false;
                    else buffer.append(chunk, static_cast<size_t>(got));
                }
                if (!open) break;
                {
                    std::lock_guard<std::mutex> guard(iLock);
                    iLines.push_back(buffer.substr(0, buffer.find("\r\n")));
                }
                buffer.erase(0, end + 4);
                open = send(connection, iResponse.data(), iResponse.size(), MSG_NOSIGNAL) ==
                       static_cast<ssize_t>(iResponse.size());
            }
            close(connection);
        }
    }

    std::string iResponse;
    int iFd = -1;
    uint16_t iPort = 0;
    std::atomic<bool> iStopping{false};
    std::mutex iLock;
    std::vector<std::string> iLines;
    std::thread iThread;
};

}  // namespace

TEST(Web, PullerAndGetterReachTheConfiguredClient) {
    if (!EnterPrivateNetwork()) GTEST_SKIP() << "needs a network namespace of its own (root)";
    const std::string body = R"({"n": 1, "s": "x y"})";
    LoopbackServer server(80, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Served: yes\r\n"
                          "Last-Modified: Mon, 14 Dec 2026 03:00:00 GMT\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_NE(server.port(), 0);
    const std::string host = "http://localhost";
    Scratch folder;
    folder.write("quor.json", R"({"runtime": {"httpclient": {"maxconnect": 4}}})");
    folder.write("web.txt", "news {class = QORCWebAPIPuller, url.host = \"" + host +
                                "\", url.path = \"/news\", url.query = {q = \"a b\", ids = [1, 2]}}\n"
                                "lookup {class = QORCWebAPIGetter, url.host = \"" + host +
                                "\", url.path = \"/find\"}\n");
    Quor quor(Quor::Mode::Pipes, folder.path(), {"web.txt"});
    ASSERT_TRUE(quor.ready()) << quor.output();
    // The banner marks a client in the globals.
    EXPECT_NE(quor.output().find("|w]"), std::string::npos) << quor.output();
    ASSERT_TRUE(quor.waitFor("load : loading completed")) << quor.output();
    // A question before any statement makes the puller fetch; its answer comes once loaded.
    const std::string headers = R"({X-Served = "yes", Last-Modified = "Mon, 14 Dec 2026 03:00:00 GMT"})";
    quor.type("#news(:time, :status, :headers, :content)");
    ASSERT_TRUE(quor.waitFor("-> ( 1797217200 , 200 , " + headers + R"( , {n = 1, s = "x y"} ) := 1.00)"))
        << quor.output();
    quor.type(R"(#lookup({q = "x&y"}, :answer))");
    ASSERT_TRUE(quor.waitFor("-> ( [1797217200, 200, " + headers + R"(, {n = 1, s = "x y"}] ) := 1.00)"))
        << quor.output();
    quor.type("/bye");
    EXPECT_EQ(quor.finish(), 0);
    std::vector<std::string> lines = server.requestLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "GET /news?q=a+b&ids=1,2 HTTP/1.1");
    EXPECT_EQ(lines[1], "GET /find?q=x%26y HTTP/1.1");
}
