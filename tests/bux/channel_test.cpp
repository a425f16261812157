/*
 * Exercises pipes, events, borrowed descriptor pairs, UDP sockets and TCP sockets against the real
 * kernel. The tests move bytes through an object's own send and receive calls, then look at the
 * descriptors beneath with poll, fcntl, getsockopt and getsockname. A count of 0 covers an empty
 * channel, a full one, a missing descriptor and a departed peer, so each test sets up the one
 * state it means. What a test gets from alloc it releases itself; what it gets from class methods
 * such as pipe() or socket() it does not.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bux/channel.h"

namespace {

const uint32_t kLoopback = 0x7F000001u;

// With ms 0 this asks about the present moment without waiting. A timeout, a poll error or a
// hang-up without POLLIN all give false.
bool readable(int fd, int ms) {
    struct pollfd entry = {fd, POLLIN, 0};
    return poll(&entry, 1, ms) == 1 && (entry.revents & POLLIN);
}

// Asks the kernel for the port, because the tests bind port 0 and the socket's own port() keeps
// reporting that 0.
uint16_t boundPort(int fd) {
    struct sockaddr_in address;
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A private folder for named pipes, removed with what is left in it.
class ChannelFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // getenv gives null for an unset variable; an empty value is treated the same, so both
        // fall back to /tmp.
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quor-channel-XXXXXX";
        // mkdtemp replaces the six X characters in place, so it needs the string's writable
        // buffer, and the folder name is known only after the call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        std::string command = "rm -rf '" + folder + "'";
        if (system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << folder;
    }
    std::string path(const char* name) const { return folder + "/" + name; }
    static bool exists(const std::string& p) {
        struct stat info;
        return stat(p.c_str(), &info) == 0;
    }

    std::string folder;
};

TEST(Channel, EveryChannelIsPollable) {
    EXPECT_TRUE(BUXCPipe::staticClass()->conformsToProtocol(&BUXPSignaling));
    EXPECT_TRUE(BUXCLine::staticClass()->conformsToProtocol(&BUXPSignaling));
    EXPECT_TRUE(BUXCEvent::staticClass()->conformsToProtocol(&BUXPSignaling));
    EXPECT_TRUE(BUXCUDPSocket::staticClass()->conformsToProtocol(&BUXPSignaling));
    EXPECT_TRUE(BUXCTCPSocket::staticClass()->conformsToProtocol(&BUXPSignaling));
    // The plain base object must not conform, or the checks above would pass for a test that says
    // yes to everything.
    EXPECT_FALSE(BUXBObject::staticClass()->conformsToProtocol(&BUXPSignaling));
    BUXCEvent* event = BUXCEvent::event();
    ASSERT_NE(event, nullptr);
    // Because the pointer is volatile, the compiler has to load it again and cannot use what it
    // knows about the object to bypass the virtual call.
    BUXTSignaling* volatile channel = event;  // called through the interface, as a loop does
    EXPECT_EQ(channel->signalingObject(), event);
}

TEST(Pipe, MovesBytesWithoutEverBlocking) {
    BUXCPipe* pipe = BUXCPipe::pipe();
    ASSERT_NE(pipe, nullptr);
    EXPECT_GE(pipe->recvFD(), 0);
    EXPECT_GE(pipe->sendFD(), 0);
    EXPECT_NE(pipe->recvFD(), pipe->sendFD());
    EXPECT_EQ(pipe->recvFlags(), 0);
    // O_NONBLOCK belongs to the open file and is read with F_GETFL; FD_CLOEXEC belongs to the
    // descriptor and needs F_GETFD.
    EXPECT_TRUE(fcntl(pipe->recvFD(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(pipe->sendFD(), F_GETFD) & FD_CLOEXEC);

    char buffer[16];
    EXPECT_EQ(pipe->recv_bytesInto(sizeof(buffer), buffer), 0u);  // empty: at once
    EXPECT_EQ(pipe->send_bytesFrom(5, "hello"), 5u);
    EXPECT_TRUE(readable(pipe->recvFD(), 0));
    EXPECT_EQ(pipe->recv_bytesInto(sizeof(buffer), buffer), 5u);
    EXPECT_EQ(memcmp(buffer, "hello", 5), 0);

    // Fill it: a full pipe takes nothing, at once.
    char block[4096];
    memset(block, 1, sizeof(block));
    uint64_t total = 0;
    // The limit ends the loop after about 400 MB should the pipe never report itself full. The
    // count returned is added, not the block size, since a send may take less.
    for (int i = 0; i < 100000; i++) {
        uint64_t n = pipe->send_bytesFrom(sizeof(block), block);
        if (n == 0) break;
        total += n;
    }
    EXPECT_GT(total, 0u);
    // A gap too small for a whole block could still take 8 bytes, so 0 here shows that there is no
    // room even for a small send.
    EXPECT_EQ(pipe->send_bytesFrom(8, block), 0u);
    EXPECT_EQ(pipe->recv_bytesInto(sizeof(block), block), sizeof(block));
    EXPECT_EQ(pipe->send_bytesFrom(8, block), 8u);  // room again
}

TEST(Event, SignalUntilResetThenQuiet) {
    BUXCEvent* event = BUXCEvent::event();
    ASSERT_NE(event, nullptr);
    event->reset();  // never signalled: returns at once
    EXPECT_FALSE(readable(event->recvFD(), 0));
    // A reset that stopped after its first read would leave the descriptor readable and fail the
    // check after it.
    for (int i = 0; i < 600; i++) ASSERT_TRUE(event->signal());  // more than one 255-byte read
    EXPECT_TRUE(readable(event->recvFD(), 0));
    event->reset();
    EXPECT_FALSE(readable(event->recvFD(), 0));

    // Signals until one is refused. If the cap ends the loop instead, the next signal would most
    // likely still succeed and the check for a full event would fail.
    int signals = 0;
    while (event->signal() && signals < 10000000) signals++;
    EXPECT_FALSE(event->signal());  // full
    event->reset();
    EXPECT_TRUE(event->signal());
}

TEST(Line, BorrowsItsDescriptors) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    BUXCLine* line = BUXCLine::alloc()->initWithRecv(fds[0]);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->recvFD(), fds[0]);
    EXPECT_EQ(line->sendFD(), -1);
    EXPECT_EQ(line->send_bytesFrom(3, "abc"), 0u);  // no send descriptor
    line->setRecvFlags(POLLPRI);
    EXPECT_EQ(line->recvFlags(), POLLPRI);
    // Written straight to the pipe, since this line was given no descriptor to send with.
    ASSERT_EQ(write(fds[1], "xyz", 3), 3);
    char buffer[8];
    EXPECT_EQ(line->recv_bytesInto(sizeof(buffer), buffer), 3u);
    line->release();
    // F_GETFD fails with -1 on a closed descriptor, so any other result shows that releasing the
    // line left it open.
    EXPECT_NE(fcntl(fds[0], F_GETFD), -1);  // still open

    // Both ends of one pipe in a single line: what it sends into fds[1] comes back to it from
    // fds[0].
    BUXCLine* both = BUXCLine::lineWithRecv_send(fds[0], fds[1]);
    EXPECT_EQ(both->send_bytesFrom(2, "ok"), 2u);
    EXPECT_EQ(both->recv_bytesInto(sizeof(buffer), buffer), 2u);
    BUXCLine* none = BUXCLine::alloc()->init();
    EXPECT_EQ(none->recv_bytesInto(sizeof(buffer), buffer), 0u);
    none->release();
    // The lines never close what they borrow, so the test has to.
    close(fds[0]);
    close(fds[1]);
}

TEST_F(ChannelFolder, NamedPipeIsMadePrivateAndRemovedByItsMaker) {
    std::string fifo = path("commands");
    EXPECT_EQ(BUXCPipe::pipeAtPath(fifo.c_str()), nullptr);  // missing, not created
    EXPECT_FALSE(exists(fifo));

    // The umask is cleared so that the mode seen below is the one the maker asked for: a mask of
    // 077 would turn even 0666 into 0600 and hide the difference. It belongs to the whole process,
    // so it is put back before an assertion can leave the test.
    mode_t old = umask(0);
    BUXCPipe* maker = BUXCPipe::alloc()->initAtPath_createIfNeeded(fifo.c_str(), true);
    umask(old);
    ASSERT_NE(maker, nullptr);
    struct stat info;
    ASSERT_EQ(stat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A named pipe uses one descriptor for both directions, unlike the unnamed pipe above with its
    // two.
    EXPECT_EQ(maker->recvFD(), maker->sendFD());

    // One that only opens it leaves it in place.
    BUXCPipe* opener = BUXCPipe::alloc()->initAtPath(fifo.c_str());
    ASSERT_NE(opener, nullptr);
    EXPECT_EQ(opener->send_bytesFrom(4, "ping"), 4u);
    char buffer[8];
    EXPECT_EQ(maker->recv_bytesInto(sizeof(buffer), buffer), 4u);
    EXPECT_EQ(maker->recv_bytesInto(sizeof(buffer), buffer), 0u);
    // The order matters: the opener goes first, so the file's survival can be seen before the
    // maker's release removes it.
    opener->release();
    EXPECT_TRUE(exists(fifo));
    maker->release();
    EXPECT_FALSE(exists(fifo));
}

TEST_F(ChannelFolder, NamedPipeRefusesWhatIsNotAFifo) {
    std::string file = path("file");
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // Neither a regular file nor a folder may be taken for a pipe, and asking for creation must
    // not replace what is already there.
    for (const std::string& p : {file, folder}) {
        for (bool create : {false, true}) {
            EXPECT_EQ(BUXCPipe::pipeAtPath_createIfNeeded(p.c_str(), create), nullptr) << p << " " << create;
        }
    }
    EXPECT_TRUE(exists(file));
    // Creation makes the pipe only, not the folders leading to it.
    EXPECT_EQ(BUXCPipe::pipeAtPath_createIfNeeded(path("no/such/folder").c_str(), true), nullptr);
    EXPECT_EQ(BUXCPipe::pipeAtPath_createIfNeeded(nullptr, true), nullptr);
}

TEST(UDPSocket, DatagramsOnLoopback) {
    BUXCUDPSocket* a = BUXCUDPSocket::alloc()->initWithPort_andHost(0, kLoopback);
    BUXCUDPSocket* b = BUXCUDPSocket::alloc()->initWithPort_andHost(0, kLoopback);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->host(), kLoopback);
    EXPECT_EQ(a->port(), 0u);  // the port that was asked for
    EXPECT_EQ(a->recvFD(), a->sendFD());
    // Starts at 0 so that a failed getsockopt cannot pass for a set option.
    int on = 0;
    socklen_t length = sizeof(on);
    getsockopt(a->recvFD(), SOL_SOCKET, SO_BROADCAST, &on, &length);
    EXPECT_EQ(on, 1);

    char buffer[64];
    // Arbitrary marks: a receive that finds nothing must leave the source as it was.
    BUXTIP4Endpoint source = {123, 45};
    EXPECT_EQ(b->recv_bytesInto_source(sizeof(buffer), buffer, &source), 0u);  // nothing waiting
    EXPECT_EQ(source.mHost, 123u);
    EXPECT_EQ(source.mPort, 45u);

    BUXTIP4Endpoint target = {kLoopback, boundPort(b->recvFD())};
    // The count decides, not the text: 7 of the 8 letters go out, so "datagra" arrives.
    EXPECT_EQ(a->send_bytesFrom_target(7, "datagram", target), 7u);
    ASSERT_TRUE(readable(b->recvFD(), 5000));
    EXPECT_EQ(b->recv_bytesInto_source(sizeof(buffer), buffer, &source), 7u);
    EXPECT_EQ(memcmp(buffer, "datagra", 7), 0);
    EXPECT_EQ(source.mHost, kLoopback);
    // The source carries the port the kernel gave the sender, not the 0 that a->port() reports.
    EXPECT_EQ(source.mPort, boundPort(a->recvFD()));
    a->release();
    b->release();

    // A port already taken by another socket cannot be bound.
    BUXCUDPSocket* first = BUXCUDPSocket::socketWithPort(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(BUXCUDPSocket::alloc()->initWithPort_andHost(boundPort(first->recvFD()), 0), nullptr);
}

TEST(TCPSocket, AcceptSendReceiveAndStatuses) {
    BUXBTCPSocket* listener = BUXCTCPSocket::alloc()->initWithPort_andHost(0, kLoopback);
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(listener->host(), kLoopback);
    EXPECT_EQ(listener->disconnect(), kBUXStatusAlreadyPresent);  // nothing accepted yet
    uint16_t port = boundPort(listener->recvFD());
    // Kept to show that recvFD() switches to the connection on accept and returns to this
    // listening descriptor after disconnect.
    int socketFD = listener->recvFD();

    BUXCTCPSocket* client = BUXCTCPSocket::socket();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->port(), 0u);
    EXPECT_EQ(client->host(), 0u);

    int32_t accepted = -1;
    BUXTIP4Endpoint peer = {0, 0};
    // accept waits for a peer, so it runs on its own thread while this one connects.
    std::thread acceptor([&] { accepted = listener->accept(&peer); });
    // The socket starts listening inside accept: retry the connect until it does.
    int32_t connected = -1;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((connected = client->connectTo({kLoopback, port})) != kBUXStatusOK &&
           std::chrono::steady_clock::now() < end) {
        client = BUXCTCPSocket::socket();  // a refused socket cannot connect again
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Joined before the assertions, because a failed ASSERT returns and destroying a joinable
    // std::thread ends the process. The join also makes the thread's writes to accepted and peer
    // visible here.
    acceptor.join();
    ASSERT_EQ(connected, kBUXStatusOK);
    ASSERT_EQ(accepted, kBUXStatusOK);
    EXPECT_EQ(peer.mHost, kLoopback);
    EXPECT_EQ(peer.mPort, boundPort(client->recvFD()));
    EXPECT_NE(listener->recvFD(), socketFD);  // the connection is polled now
    EXPECT_EQ(listener->sendFD(), listener->recvFD());

    // A listener holds one connection at a time; until disconnect it neither accepts another nor
    // connects out.
    EXPECT_EQ(listener->accept(&peer), kBUXStatusAlreadyPresent);
    EXPECT_EQ(listener->connectTo({kLoopback, port}), kBUXStatusRefused);

    char buffer[32];
    EXPECT_EQ(listener->recv_bytesInto_block(sizeof(buffer), buffer, false), 0u);  // would block
    EXPECT_EQ(client->send_bytesFrom(5, "query"), 5u);
    // Blocking, because the bytes sent just before may not have arrived yet.
    EXPECT_EQ(listener->recv_bytesInto_block(sizeof(buffer), buffer, true), 5u);
    EXPECT_EQ(memcmp(buffer, "query", 5), 0);
    EXPECT_EQ(listener->send_bytesFrom(6, "answer"), 6u);
    ASSERT_TRUE(readable(client->recvFD(), 5000));
    EXPECT_EQ(client->recv_bytesInto_block(sizeof(buffer), buffer, false), 6u);

    EXPECT_EQ(listener->disconnect(), kBUXStatusOK);
    EXPECT_EQ(listener->disconnect(), kBUXStatusAlreadyPresent);
    EXPECT_EQ(listener->recvFD(), socketFD);
    // The peer has gone: a receive gives 0, and sending never kills the process.
    EXPECT_EQ(client->recv_bytesInto_block(sizeof(buffer), buffer, true), 0u);
    // The first sends after the peer has closed can still be taken by the kernel, until the peer's
    // reset arrives. Repeating them gives it time, so that the send checked afterwards finds the
    // connection dead.
    for (int i = 0; i < 50; i++) client->send_bytesFrom(6, "again!");
    EXPECT_EQ(client->send_bytesFrom(6, "again!"), 0u);
    listener->release();
}

TEST(TCPSocket, ConnectToNobodyFails) {
    // Bind a port and close it again: nothing listens there.
    BUXBTCPSocket* probe = BUXCTCPSocket::alloc()->initWithPort_andHost(0, kLoopback);
    ASSERT_NE(probe, nullptr);
    uint16_t port = boundPort(probe->recvFD());
    probe->release();
    // An attempt that finds no listener gives the failure status, distinct from the refused status
    // a connected listener returns above.
    EXPECT_EQ(BUXCTCPSocket::socket()->connectTo({kLoopback, port}), kBUXStatusFailure);
}

}  // namespace
