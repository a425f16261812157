// The HTTP client's response parser, driven directly on a host of a client whose loop is not
// running: routines in flight are pushed by hand and answered by the parser.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bux/message.h"
#include "bux/release_pool.h"
#include "web/http_client.h"

namespace {

// The status of a routine the parser has not answered yet. It must differ from 0, which stands for
// success.
constexpr int32_t kUnanswered = -1;

std::string Text(BUXCString* s) { return s ? std::string(s->chars(), s->length()) : std::string("<none>"); }

std::string Body(WWWCHttpContent* content) {
    if (!content) return "<none>";
    if (content->data()) return std::string(reinterpret_cast<const char*>(content->data()->bytes()), content->data()->length());
    std::ifstream in(content->path()->chars(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sent queues a routine on the host, Feed passes bytes to the parser as if they had been read from
// a connection, and the parser answers the oldest routine in the queue. Everything runs on the
// test's thread, so results can be checked right after a call, without waiting.
class ParserTest : public ::testing::Test {
protected:
    void SetUp() override { Make(1024, 0); }

    // Replaces client and host, and with them any response half read. Tests call it again to
    // change the limits, or after a malformed response, which ends the use of a connection. A
    // maxBody of 0 sets no limit.
    void Make(uint32_t maxContent, uint64_t maxBody) {
        WWWTHttpClientSetup setup{2.0f, 4, 4, 4, maxContent, maxBody, false, nullptr, 0.0f, 0.0f};
        mClient = BUXTRef<WWWCHttpClient>::retain(WWWCHttpClient::clientWithSetup(&setup));
        mHost = BUXTRef<WWWCHttpHost>::retain(WWWCHttpHost::hostWithName(BUXCString::stringWithChars("http://h")));
        ASSERT_TRUE(mClient && mHost);
        mRoutines.clear();
    }

    // A routine now in flight, oldest first.
    BUXCRoutine* Sent() {
        BUXCRoutine* routine = BUXCRoutine::routineWithInput(nullptr);
        routine->setStatus(kUnanswered);
        mHost->iQSent->push(routine);
        // The parser takes an answered routine off the queue, so the fixture keeps its own
        // reference for the test to look at afterwards.
        mRoutines.push_back(BUXTRef<BUXCRoutine>::retain(routine));
        return routine;
    }

    // Returns 0 as long as the connection can go on, which includes a response that is still
    // incomplete, and otherwise the status it fails with. The length is passed, so NUL bytes get
    // through.
    uint32_t Feed(const std::string& bytes) { return WWWFHttpClientFeed(mClient, mHost, bytes.data(), bytes.size()); }

    // Feeds the bytes in pieces of the given size, as separate reads.
    uint32_t FeedInPieces(const std::string& bytes, size_t piece) {
        for (size_t at = 0; at < bytes.size(); at += piece) {
            uint32_t status = Feed(bytes.substr(at, piece));
            if (status) return status;
        }
        return 0;
    }

    // The end of a readiness event's reads.
    bool Break() { return WWWFHttpClientBreak(mClient, mHost); }

    static WWWCHttpResponse* Output(BUXCRoutine* routine) { return static_cast<WWWCHttpResponse*>(routine->output()); }

    BUXTRef<WWWCHttpClient> mClient;
    BUXTRef<WWWCHttpHost> mHost;
    std::vector<BUXTRef<BUXCRoutine>> mRoutines;
};

const std::string kJson = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";

TEST_F(ParserTest, LengthBodyInMemoryWhateverTheReadSizes) {
    // The answer is 72 bytes long. Pieces of 1 split each CR LF pair, and 17 is exactly the length
    // of the status line with its line end, so a read stops right there. The host is the same
    // throughout, so each answer must also leave the parser ready for the next.
    for (size_t piece : {kJson.size(), size_t(1), size_t(2), size_t(5), size_t(17)}) {
        BUXCRoutine* r = Sent();
        ASSERT_EQ(FeedInPieces(kJson, piece), 0u);
        ASSERT_EQ(r->status(), 0) << "piece " << piece;
        WWWCHttpResponse* response = Output(r);
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->status(), 200u);
        EXPECT_EQ(response->headers()->count(), 0u);  // the framing headers never reach the map
        WWWCHttpContent* content = response->content();
        ASSERT_NE(content, nullptr);
        EXPECT_EQ(Text(content->type()), "application/json");
        EXPECT_NE(content->data(), nullptr);
        EXPECT_EQ(content->size(), 2u);
        EXPECT_EQ(Body(content), "{}");
    }
}

TEST_F(ParserTest, OtherHeadersAreTrimmedAndTheLastValueWins) {
    BUXCRoutine* r = Sent();
    ASSERT_EQ(Feed("HTTP/1.1 200 OK\r\nX-A:  1 \r\nnoise\r\nX-A: 2\r\nETag:\"e\"\r\n"
                   "content-length: 2\r\nContent-Length: 1\r\n\r\nz"),
              0u);
    WWWCHttpHeaders* headers = Output(r)->headers();
    // Three labels remain: X-A, ETag and the lower-case content-length. The line "noise" has no
    // colon and is dropped, and the second X-A replaces the first.
    EXPECT_EQ(headers->count(), 3u);
    EXPECT_EQ(Text(headers->fetchForLabel(BUXCString::stringWithChars("X-A"))), "2");
    EXPECT_EQ(Text(headers->fetchForLabel(BUXCString::stringWithChars("ETag"))), "\"e\"");
    // A lower-case content-length is an ordinary header and frames nothing.
    EXPECT_EQ(Text(headers->fetchForLabel(BUXCString::stringWithChars("content-length"))), "2");
    EXPECT_EQ(Body(Output(r)->content()), "z");
    // The type used when the response names none.
    EXPECT_EQ(Text(Output(r)->content()->type()), "application/octet-stream");
}

TEST_F(ParserTest, BodiesAboveTheMemoryLimitGoToPrivateFiles) {
    // The limit is inclusive: 1024 bytes stay in memory, and one byte more goes to a file.
    for (size_t length : {size_t(1024), size_t(1025)}) {
        std::string path;
        // A pool for each round. The content, and its file, go only when the last reference does,
        // so both the fixture's references and those held by the pool must be dropped before the
        // check at the end.
        BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
        BUXCRoutine* r = Sent();
        std::string body(length, 'x');
        ASSERT_EQ(Feed("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + body), 0u);
        ASSERT_EQ(r->status(), 0);
        WWWCHttpContent* content = Output(r)->content();
        ASSERT_NE(content, nullptr);
        EXPECT_EQ(content->size(), length);
        EXPECT_EQ(Body(content), body);
        if (length == 1024) {
            EXPECT_NE(content->data(), nullptr);
        } else {
            ASSERT_NE(content->path(), nullptr);
            // Copied out, because the string with the path belongs to the content and goes with
            // it.
            path = Text(content->path());
            EXPECT_EQ(path.rfind("/tmp/", 0), 0u);
            struct stat info;
            // lstat does not follow links, so this shows that the path itself is a regular file.
            // Mode 0600 lets only its owner read or write it.
            ASSERT_EQ(lstat(path.c_str(), &info), 0);
            EXPECT_TRUE(S_ISREG(info.st_mode));
            EXPECT_EQ(info.st_mode & 0777, 0600u);
        }
        mRoutines.clear();
        pool->release();
        // The file goes with the content.
        if (!path.empty()) {
            EXPECT_NE(access(path.c_str(), F_OK), 0);
        }
    }
}

TEST_F(ParserTest, AnAbandonedBodyLeavesNoFileBehind) {
    BUXCRoutine* r = Sent();
    // The declared 5000 bytes are above the limit of 1024, so the file is created although only
    // 700 bytes have come.
    ASSERT_EQ(Feed("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(700, 'p')), 0u);
    ASSERT_TRUE(mHost->iCPath);
    std::string path = Text(mHost->iCPath);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    // What closing the connection does to the response under way.
    WWWFHttpClientResetResponse(mHost);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    // The reset drops the response but does not answer the routine; that is left to the caller.
    EXPECT_EQ(r->status(), kUnanswered);
}

TEST_F(ParserTest, ChunkedBodiesBackToBack) {
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
    // Chunk sizes are hexadecimal: A is 10, the length of "pedia in c". The extension behind the 4
    // and the trailer line are read and ignored.
    const std::string longer =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n"
        "4;ext=1\r\nWiki\r\nA\r\npedia in c\r\n0\r\nTrailer: x\r\n\r\n";
    // With 1000 both responses come in a single read, so the parser has to stop at the end of the
    // first and start the second from the same bytes.
    for (size_t piece : {size_t(1000), size_t(1), size_t(3)}) {
        BUXCRoutine* a = Sent();
        BUXCRoutine* b = Sent();
        ASSERT_EQ(FeedInPieces(chunked + longer, piece), 0u);
        ASSERT_EQ(a->status(), 0);
        ASSERT_EQ(b->status(), 0);
        EXPECT_EQ(Body(Output(a)->content()), "abc");
        // Even three bytes go to a file here: a chunked response does not announce its total size.
        EXPECT_NE(Output(a)->content()->path(), nullptr);
        EXPECT_EQ(Body(Output(b)->content()), "Wikipedia in c");
        EXPECT_EQ(Text(Output(b)->content()->type()), "text/plain");
    }
}

TEST_F(ParserTest, ResponsesWithoutBodyCompleteAtTheirHeader) {
    // 304 and 204 have no content at all, while a length of 0 gives content of size 0. The 100 is
    // an interim answer and must not use up the routine, which waits for the 200 behind it. An
    // empty line before the status line is skipped.
    struct Case {
        std::string bytes;
        uint32_t status;
        bool content;
    } cases[] = {
        {"HTTP/1.1 304 Not Modified\r\nETag: x\r\n\r\n", 304, false},
        {"HTTP/1.1 204 No Content\r\n\r\n", 204, false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, true},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, true},
        {"\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404, true},
    };
    for (const Case& c : cases) {
        BUXCRoutine* r = Sent();
        ASSERT_EQ(Feed(c.bytes), 0u);
        ASSERT_EQ(r->status(), 0) << c.bytes;
        EXPECT_EQ(Output(r)->status(), c.status);
        EXPECT_EQ(Output(r)->content() != nullptr, c.content) << c.bytes;
        if (c.content) {
            EXPECT_EQ(Output(r)->content()->size(), 0u);
        }
    }
    EXPECT_EQ(mHost->iQSent->count(), 0u);
}

TEST_F(ParserTest, EarlyNonOkAnswerHasItsBodySkipped) {
    BUXCRoutine* missing = Sent();
    BUXCRoutine* next = Sent();
    ASSERT_EQ(Feed("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot"), 0u);
    EXPECT_EQ(missing->status(), kUnanswered);
    EXPECT_TRUE(Break());  // the end of the event's reads delivers it without its body
    ASSERT_EQ(missing->status(), 0);
    EXPECT_EQ(Output(missing)->status(), 404u);
    EXPECT_EQ(Output(missing)->content(), nullptr);
    // The 6 bytes of " found" complete the declared 9 and are dropped; the next response begins
    // directly behind them in the same read.
    ASSERT_EQ(Feed(" found" + kJson), 0u);
    ASSERT_EQ(next->status(), 0);
    EXPECT_EQ(Body(Output(next)->content()), "{}");
}

TEST_F(ParserTest, OkAnswerWaitsForItsBody) {
    BUXCRoutine* r = Sent();
    ASSERT_EQ(Feed("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab"), 0u);
    // Unlike the 404 above, a 200 is not delivered without its body.
    EXPECT_FALSE(Break());
    EXPECT_EQ(r->status(), kUnanswered);
    ASSERT_EQ(Feed("cd"), 0u);
    EXPECT_EQ(Body(Output(r)->content()), "abcd");
}

TEST_F(ParserTest, UndeclaredLengthEndsAtTheClose) {
    BUXCRoutine* r = Sent();
    ASSERT_EQ(Feed("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nstream"), 0u);
    ASSERT_EQ(Feed("ed on"), 0u);
    EXPECT_FALSE(Break());
    EXPECT_EQ(r->status(), kUnanswered);
    // The close is the only end this body has, so the routine stays unanswered until this call.
    WWWFHttpClientFinishAtClose(mClient, mHost);
    ASSERT_EQ(r->status(), 0);
    EXPECT_EQ(Body(Output(r)->content()), "streamed on");
}

TEST_F(ParserTest, MalformedResponsesFailTheConnection) {
    const std::string big(kWWWHttpClientMaxHeader, 'a');
    // Some numbers are chosen to pass a careless conversion: 4294967496 is 2^32 + 200 and would
    // read as 200 in 32 bits, and the last chunk size is 2^64, which would wrap to 0 and look like
    // the final chunk.
    const char* cases[] = {
        "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n",
        "ICY 200 OK\r\n\r\n",
        "HTTP/1.1 OK\r\n\r\n",
        // Status codes are three digits: nothing that would wrap or read as another number.
        "HTTP/1.1 99999999999 OK\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 4294967496 OK\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 -200 OK\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 +200 OK\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 20 OK\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 099 OK\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 20x OK\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1200 OK\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
    };
    for (const char* text : cases) {
        Make(1024, 0);
        Sent();
        EXPECT_EQ(Feed(text), static_cast<uint32_t>(kBUXStatusMalformed)) << text;
    }
    Make(1024, 0);
    Sent();
    // A NUL byte inside a header line.
    EXPECT_EQ(Feed(std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n", 26)), static_cast<uint32_t>(kBUXStatusMalformed));
    // A header that never ends is refused once it passes 64 KiB, in one read or in many.
    Make(1024, 0);
    Sent();
    EXPECT_EQ(Feed("HTTP/1.1 200 OK\r\nX: " + big), static_cast<uint32_t>(kBUXStatusMalformed));
    Make(1024, 0);
    Sent();
    uint32_t status = Feed("HTTP/1.1 200 OK\r\n");
    // Each line adds 52 bytes, so the limit is passed after about 1260 of the 2000. No single read
    // is large, so the parser has to count the header as a whole.
    for (int i = 0; status == 0 && i < 2000; ++i) status = Feed("X-Filler: " + std::string(40, 'f') + "\r\n");
    EXPECT_EQ(status, static_cast<uint32_t>(kBUXStatusMalformed));
}

TEST_F(ParserTest, StatusLinesWithAThreeDigitCode) {
    const struct {
        const char* line;
        uint32_t status;
    } cases[] = {
        {"HTTP/1.1 200 OK", 200}, {"HTTP/1.1 204", 204}, {"HTTP/1.1  404 Not Found", 404}, {"HTTP/1.1 999 Odd", 999},
        {"HTTP/1.1 301 Moved", 301},
    };
    for (const auto& c : cases) {
        Make(1024, 0);
        BUXCRoutine* r = Sent();
        ASSERT_EQ(Feed(std::string(c.line) + "\r\nContent-Length: 0\r\n\r\n"), 0u) << c.line;
        // The result is ignored: with a length of 0 the answer may already have been delivered at
        // the end of its header.
        Break();
        ASSERT_EQ(r->status(), 0) << c.line;
        EXPECT_EQ(Output(r)->status(), c.status) << c.line;
    }
}

TEST_F(ParserTest, BodiesBeyondTheLimitFailTheirRequestOnly) {
    // Up to 16 bytes in memory and 100 in all, so the bodies of 101 bytes are one too long. Feed
    // must still return 0: the excess is read and dropped, and the connection goes on to the next
    // response.
    Make(16, 100);
    BUXCRoutine* declared = Sent();
    BUXCRoutine* chunked = Sent();
    BUXCRoutine* fine = Sent();
    std::string body(101, 'b');
    ASSERT_EQ(Feed("HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n" + body), 0u);
    char size[16];
    // 101 is written as "65", since chunk sizes are hexadecimal.
    snprintf(size, sizeof(size), "%zx", body.size());
    ASSERT_EQ(Feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body +
                   "\r\n0\r\n\r\n"),
              0u);
    ASSERT_EQ(Feed(kJson), 0u);
    EXPECT_EQ(declared->status(), static_cast<int32_t>(kBUXStatusNoMemory));
    EXPECT_EQ(Output(declared)->content(), nullptr);
    EXPECT_EQ(chunked->status(), static_cast<int32_t>(kBUXStatusNoMemory));
    EXPECT_EQ(fine->status(), 0);
    EXPECT_EQ(Body(Output(fine)->content()), "{}");
}

TEST_F(ParserTest, CancelledRoutineHasItsResponseReadAndDropped) {
    BUXCRoutine* cancelled = Sent();
    BUXCRoutine* next = Sent();
    // Set by hand while the routine stays in the queue. The parser must still use up all 5000
    // bytes for it, or they would be taken for the next routine's answer.
    cancelled->setStatus(kWWWHttpStatusCancelled);
    ASSERT_EQ(Feed("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'c') + kJson), 0u);
    EXPECT_EQ(cancelled->status(), static_cast<int32_t>(kWWWHttpStatusCancelled));
    EXPECT_EQ(cancelled->output(), nullptr);
    ASSERT_EQ(next->status(), 0);
    EXPECT_EQ(Body(Output(next)->content()), "{}");
}

TEST_F(ParserTest, BytesNobodyAskedForAreDropped) {
    ASSERT_EQ(Feed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nxx"), 0u);
    // Nothing may stay in the buffer, or the next routine would be answered with these old bytes.
    EXPECT_EQ(mHost->iMemory->position(), 0u);
    BUXCRoutine* r = Sent();
    ASSERT_EQ(Feed(kJson), 0u);
    EXPECT_EQ(r->status(), 0);
}

}  // namespace
