#include "bux/input_lines.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// The most bytes looked at, and taken, in one step: a pipe's default capacity.
constexpr size_t kStep = size_t(64) << 10;

}  // namespace

BUXTInputLines::BUXTInputLines(size_t limit) : iLimit(limit) {}

BUXTInputLines::~BUXTInputLines() {
    free(iBuffer);
    if (iPeek[0] >= 0) close(iPeek[0]);
    if (iPeek[1] >= 0) close(iPeek[1]);
}

BUXTInputLines::Kind BUXTInputLines::kindOf(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0) return Kind::Bytes;
    if (S_ISFIFO(status.st_mode) && !iPeekFailed) {
        if (iPeek[0] < 0 && pipe2(iPeek, O_NONBLOCK | O_CLOEXEC) != 0) {
            iPeekFailed = true;
            return Kind::Bytes;
        }
        return Kind::Pipe;
    }
    if (S_ISSOCK(status.st_mode)) return Kind::Socket;
    if (S_ISREG(status.st_mode)) {
        iOffset = lseek(fd, 0, SEEK_CUR);
        if (iOffset >= 0) return Kind::File;
    }
    return Kind::Bytes;
}

// Copies up to `want` of the bytes waiting into the buffer without taking them: how many, 0 when
// none can be seen (the end of the input, or bytes taken meanwhile by another reader), or -1 when
// this input cannot be looked at (it is then read a byte at a time).
ssize_t BUXTInputLines::look(int fd, Kind kind, size_t want) {
    switch (kind) {
        case Kind::Pipe: {
            ssize_t copied;
            do {
                copied = tee(fd, iPeek[1], want, SPLICE_F_NONBLOCK);
            } while (copied < 0 && errno == EINTR);
            if (copied < 0) {
                if (errno == EAGAIN) return 0;
                iPeekFailed = true;
                return -1;
            }
            size_t done = 0;
            while (done < size_t(copied)) {
                ssize_t n = ::read(iPeek[0], iBuffer + done, size_t(copied) - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    // The copy cannot be read back whole: drop what is left of it and read this
                    // input a byte at a time from now on.
                    char rest[512];
                    while (::read(iPeek[0], rest, sizeof rest) > 0) {
                    }
                    iPeekFailed = true;
                    return -1;
                }
                done += size_t(n);
            }
            return copied;
        }
        case Kind::Socket: {
            ssize_t seen;
            do {
                seen = recv(fd, iBuffer, want, MSG_PEEK | MSG_DONTWAIT);
            } while (seen < 0 && errno == EINTR);
            if (seen < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
            return seen;
        }
        case Kind::File: {
            ssize_t seen;
            do {
                seen = pread(fd, iBuffer, want, iOffset);
            } while (seen < 0 && errno == EINTR);
            return seen;
        }
        case Kind::Bytes:
            break;
    }
    return -1;
}

// Takes `count` bytes into the buffer (a file's bytes are there already: its offset moves past
// them); the bytes taken, 0 at the end of the input, -1 on an error.
ssize_t BUXTInputLines::take(int fd, Kind kind, size_t count, size_t seen) {
    if (kind == Kind::File && seen >= count) {
        return lseek(fd, iOffset + off_t(count), SEEK_SET) < 0 ? -1 : ssize_t(count);
    }
    ssize_t got;
    do {
        got = ::read(fd, iBuffer, count);
    } while (got < 0 && errno == EINTR);
    return got;
}

void BUXTInputLines::append(const char* bytes, size_t count) {
    iLength += count;
    if (iSkipping) return;
    // One byte more than the limit is kept: a CR before the newline is not part of the line.
    if (iLine.size() + count > iLimit + 1) {
        iSkipping = true;
        std::string().swap(iLine);
        return;
    }
    iLine.append(bytes, count);
}

BUXTLineStep BUXTInputLines::finish() {
    if (!iSkipping && !iLine.empty() && iLine.back() == '\r') iLine.pop_back();
    const bool refused = iSkipping || iLine.size() > iLimit;
    iRefused = iSkipping ? iLength : iLine.size();
    iLength = 0;
    iSkipping = false;
    iHanded = true;
    if (!refused) return BUXTLineStep::Line;
    std::string().swap(iLine);
    return BUXTLineStep::TooLong;
}

BUXTLineStep BUXTInputLines::read(int fd, size_t budget) {
    if (iHanded) {
        iLine.clear();
        iHanded = false;
    }
    if (!iBuffer) {
        iBuffer = static_cast<char*>(malloc(kStep));
        if (!iBuffer) return BUXTLineStep::Waiting;
    }
    for (size_t taken = 0; taken < budget;) {
        struct pollfd p = {fd, POLLIN, 0};
        const int ready = poll(&p, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return BUXTLineStep::Waiting;
        ssize_t got = -1;
        if (ready > 0) {
            // As far as the first newline among the bytes that can be seen, or all of them; one
            // byte when nothing can be seen (it tells the end of the input).
            const Kind kind = kindOf(fd);
            const ssize_t seen = look(fd, kind, kStep);
            size_t count = 1;
            if (seen > 0) {
                const void* end = memchr(iBuffer, '\n', size_t(seen));
                count = end ? size_t(static_cast<const char*>(end) - iBuffer) + 1 : size_t(seen);
            }
            got = take(fd, seen < 0 ? Kind::Bytes : kind, count, seen > 0 ? size_t(seen) : 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        }
        if (got <= 0) {
            if (!inLine()) return BUXTLineStep::Ended;
            return finish();
        }
        taken += size_t(got);
        // The bytes taken end at the first newline, as they were looked at before (unless another
        // reader of the same input took some meanwhile: what follows a newline is then dropped).
        const void* end = memchr(iBuffer, '\n', size_t(got));
        const size_t body = end ? size_t(static_cast<const char*>(end) - iBuffer) : size_t(got);
        append(iBuffer, body);
        if (end) return finish();
    }
    return BUXTLineStep::Waiting;
}
