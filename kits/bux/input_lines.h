// Lines read from a descriptor that is not a terminal (a pipe, a socket, a file), without taking a
// byte past the end of the line: what follows stays for whoever reads next, in this process (a
// key poll, a prompt) or in another. The bytes are looked at before they are taken (a pipe's are
// copied with tee, a socket's peeked, a file's read at its offset, which is then moved), so a line
// is read in large steps and in time linear in its length. A descriptor that allows none of these
// (a character device) is read a byte at a time.
//
// A line longer than the limit is not kept: the rest of it is read and dropped as it comes, and
// the line is reported with its length once its end is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class BUXTLineStep {
    Line,     // a whole line: `line()`
    Waiting,  // nothing more to read now, or the budget spent; what came so far is kept
    Ended,    // the end of the input, with no line left
    TooLong,  // a line longer than the limit was read and dropped: `refusedLength()`
};

class BUXTInputLines {
public:
    explicit BUXTInputLines(size_t limit);
    ~BUXTInputLines();
    BUXTInputLines(const BUXTInputLines&) = delete;
    BUXTInputLines& operator=(const BUXTInputLines&) = delete;

    // Reads without waiting until a line is whole, nothing more is there, or about `budget` bytes
    // were taken in this call (so that a caller reading a huge line still looks at its own flags
    // between steps). A last line without a newline comes as a line at the end of the input.
    BUXTLineStep read(int fd, size_t budget);
    // The line of the last `Line` step, without its newline and a CR before it.
    const std::string& line() const { return iLine; }
    // The length of the line of the last `TooLong` step, without its line end.
    uint64_t refusedLength() const { return iRefused; }
    // Whether part of a line has been read.
    bool inLine() const { return iLength != 0; }

private:
    enum class Kind { Bytes, Pipe, Socket, File };
    Kind kindOf(int fd);
    ssize_t look(int fd, Kind kind, size_t want);
    ssize_t take(int fd, Kind kind, size_t count, size_t seen);
    void append(const char* bytes, size_t count);
    BUXTLineStep finish();

    size_t iLimit;
    std::string iLine;
    uint64_t iLength = 0;    // bytes of the line in progress, kept or not
    bool iSkipping = false;  // the line in progress is past the limit: its bytes are dropped
    bool iHanded = false;    // iLine holds the line handed out last
    uint64_t iRefused = 0;
    char* iBuffer = nullptr;
    int iPeek[2] = {-1, -1};  // a pipe of our own that a pipe's bytes are copied into
    bool iPeekFailed = false;
    off_t iOffset = 0;  // a file's offset when its bytes were looked at
};
