// Lines read from a pipe, a socket or a file: each line whole, nothing past it taken from the
// descriptor, a line past the limit refused with its length and its rest skipped, and a long line
// read in steps bounded by the caller's budget.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bux/input_lines.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Source { Pipe, Socket, File };

const char* nameOf(Source source) {
    switch (source) {
        case Source::Pipe:
            return "pipe";
        case Source::Socket:
            return "socket";
        case Source::File:
            return "file";
    }
    return "";
}

// A descriptor to read from and the way to give it bytes and then its end. A file gets all its
// bytes before it is read; a pipe and a socket get them from a thread, as a writer would.
class Input {
public:
    Input(Source source, std::string bytes) {
        if (source == Source::File) {
            std::string pattern = ::testing::TempDir() + "input_lines_XXXXXX";
            int fd = mkstemp(pattern.data());
            if (fd < 0) return;
            unlink(pattern.c_str());
            for (size_t done = 0; done < bytes.size();) {
                ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
                if (n <= 0) break;
                done += size_t(n);
            }
            lseek(fd, 0, SEEK_SET);
            iRead = fd;
            return;
        }
        int fds[2] = {-1, -1};
        if (source == Source::Pipe ? pipe(fds) != 0 : socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
        iRead = fds[0];
        iWrite = fds[1];
        iWriter = std::thread([this, bytes = std::move(bytes)] {
            for (size_t done = 0; done < bytes.size();) {
                ssize_t n = write(iWrite, bytes.data() + done, bytes.size() - done);
                if (n <= 0) break;
                done += size_t(n);
            }
            close(iWrite);
            iWrite = -1;
        });
    }
    ~Input() {
        if (iWriter.joinable()) iWriter.join();
        if (iRead >= 0) close(iRead);
        if (iWrite >= 0) close(iWrite);
    }
    int fd() const { return iRead; }

private:
    int iRead = -1;
    int iWrite = -1;
    std::thread iWriter;
};

struct Step {
    BUXTLineStep kind;
    std::string line;     // a line's text
    uint64_t length = 0;  // a refused line's length
};

// Reads until a step other than Waiting comes, waiting a little between tries; a step of kind
// Waiting when the patience runs out.
Step next(BUXTInputLines& lines, int fd, size_t budget = size_t(1) << 20, int* waits = nullptr) {
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        BUXTLineStep kind = lines.read(fd, budget);
        if (kind == BUXTLineStep::Line) return {kind, lines.line(), 0};
        if (kind == BUXTLineStep::TooLong) return {kind, "", lines.refusedLength()};
        if (kind == BUXTLineStep::Ended) return {kind, "", 0};
        if (waits) ++*waits;
        struct pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, 10);
    }
    return {BUXTLineStep::Waiting, "", 0};
}

}  // namespace

// Every kind of input gives the same lines: a CR before the newline is cut, an empty line is a
// line, a line one byte past the limit is refused with its length (the CR of a line at the limit
// does not count), and a last line without its newline comes before the end.
TEST(InputLines, LinesComeWholeAndALineBeyondTheLimitIsRefusedWithItsLength) {
    const std::string atLimit(8, 'a');
    const std::string beyond(9, 'b');
    const std::string far(100000, 'c');
    const std::string text =
        "first\r\n\n" + atLimit + "\r\n" + beyond + "\n" + far + "\nlast";
    for (Source source : {Source::Pipe, Source::Socket, Source::File}) {
        SCOPED_TRACE(nameOf(source));
        Input input(source, text);
        ASSERT_GE(input.fd(), 0);
        BUXTInputLines lines(8);
        std::vector<std::string> seen;
        for (;;) {
            Step step = next(lines, input.fd());
            if (step.kind == BUXTLineStep::Ended) break;
            if (step.kind == BUXTLineStep::Waiting) FAIL() << "no step within the patience";
            seen.push_back(step.kind == BUXTLineStep::Line ? "line [" + step.line + "]"
                                                           : "too long " + std::to_string(step.length));
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"line [first]", "line []", "line [" + atLimit + "]",
                                                  "too long 9", "too long 100000", "line [last]"}));
    }
}

// A line taken leaves everything after it in the descriptor, for whoever reads next.
TEST(InputLines, NothingPastTheLineIsTaken) {
    const std::string first(200000, 'x');
    const std::string rest = "second\nthird\n";
    for (Source source : {Source::Pipe, Source::Socket, Source::File}) {
        SCOPED_TRACE(nameOf(source));
        Input input(source, first + "\n" + rest);
        ASSERT_GE(input.fd(), 0);
        BUXTInputLines lines(size_t(1) << 20);
        Step step = next(lines, input.fd());
        ASSERT_EQ(step.kind, BUXTLineStep::Line);
        EXPECT_EQ(step.line, first);
        // The rest is still there, read as any reader would read it.
        std::string left;
        auto deadline = Clock::now() + std::chrono::seconds(20);
        while (left.size() < rest.size() && Clock::now() < deadline) {
            char buffer[64];
            ssize_t n = read(input.fd(), buffer, sizeof buffer);
            if (n <= 0) break;
            left.append(buffer, size_t(n));
        }
        EXPECT_EQ(left, rest);
    }
}

// A line longer than the budget of one call is read over several calls, each ending with Waiting
// once its budget is spent, so that the caller looks at its own flags between them; the line
// comes whole at the end.
TEST(InputLines, ALongLineIsReadInStepsOfTheBudget) {
    const std::string line(size_t(4) << 20, 'y');
    for (Source source : {Source::Pipe, Source::File}) {
        SCOPED_TRACE(nameOf(source));
        Input input(source, line + "\n");
        ASSERT_GE(input.fd(), 0);
        BUXTInputLines lines(size_t(8) << 20);
        int waits = 0;
        Step step = next(lines, input.fd(), size_t(1) << 20, &waits);
        ASSERT_EQ(step.kind, BUXTLineStep::Line);
        EXPECT_EQ(step.line.size(), line.size());
        EXPECT_GE(waits, 3);
        EXPECT_EQ(next(lines, input.fd()).kind, BUXTLineStep::Ended);
    }
}
