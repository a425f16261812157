// The HTTP client's response parser: status line, header lines, and bodies framed by length, by
// chunks or by the peer's close. Received bytes collect in the host's receive buffer and leave
// it as they are consumed, so a line or a chunk-size split across reads simply waits for the
// rest, and bytes of a following pipelined response stay buffered for the next round.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bux/toolbox.h"
#include "web/http_client.h"

namespace {

const uint8_t* FindLineEnd(const uint8_t* from, uint64_t count) {
    for (uint64_t i = 0; i + 1 < count; ++i) {
        if (from[i] == '\r' && from[i + 1] == '\n') return from + i;
    }
    return nullptr;
}

// Trims spaces (0x20 only) at both ends, in place.
char* TrimSpaces(char* text) {
    while (*text == ' ') ++text;
    size_t length = strlen(text);
    while (length && text[length - 1] == ' ') text[--length] = '\0';
    return text;
}

// A decimal length: digits only, no overflow.
bool ParseDecimal(const char* text, uint64_t* value) {
    if (!*text) return false;
    uint64_t v = 0;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9') return false;
        uint64_t digit = static_cast<uint64_t>(*text - '0');
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

int HexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A chunk-size line: hexadecimal digits, then optionally spaces or tabs and extensions after
// ";". False for anything else, or a size beyond 60 bits.
bool ParseChunkSize(const uint8_t* line, uint64_t length, uint64_t* size) {
    uint64_t i = 0;
    uint64_t v = 0;
    for (; i < length && HexValue(line[i]) >= 0; ++i) {
        if (v >> 56) return false;
        v = (v << 4) | static_cast<uint64_t>(HexValue(line[i]));
    }
    if (i == 0) return false;
    for (; i < length; ++i) {
        if (line[i] == ';') break;
        if (line[i] != ' ' && line[i] != '\t') return false;
    }
    *size = v;
    return true;
}

// Takes n bytes off the front of the receive buffer; the rest moves to the front.
void Consume(BUXCMemoryIO* buffer, uint64_t n) {
    const uint64_t buffered = buffer->position();
    if (n == 0) return;
    if (n < buffered) memmove(buffer->bytes(), buffer->bytes() + n, static_cast<size_t>(buffered - n));
    buffer->seek(n < buffered ? buffered - n : 0);
}

uint64_t MaxBody(WWWCHttpClient* client) {
    return client->iSetup.mMaxBody ? client->iSetup.mMaxBody : kWWWHttpClientDefaultMaxBody;
}

void DropFileSink(WWWCHttpHost* host) {
    if (host->iFileFD >= 0) {
        close(host->iFileFD);
        host->iFileFD = -1;
    }
    if (host->iCPath) {
        unlink(host->iCPath->chars());
        host->iCPath = nullptr;
    }
}

// Stops storing this body: the sink goes, the status says why.
void RefuseBody(WWWCHttpHost* host, int32_t status) {
    host->iStatus = status;
    DropFileSink(host);
    host->iContent = nullptr;
}

// A private temporary file: created exclusively, never through a link, readable by us alone.
bool MakeFileSink(WWWCHttpHost* host) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        BUXCString* path = BUXFGetTemporaryFilePath();
        if (!path) return false;
        int fd = open(path->chars(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            host->iFileFD = fd;
            host->iCPath = BUXTRef<BUXCString>::retain(path);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// Chooses where this body goes, once, at its first bytes.
void ChooseSink(WWWCHttpClient* client, WWWCHttpHost* host) {
    host->iSinkMade = true;
    if (host->iStatus != 0 || host->iEarly) return;
    BUXCRoutine* head = static_cast<BUXCRoutine*>(host->iQSent->peek());
    if (head && head->status() == kWWWHttpStatusCancelled) {
        host->iStatus = kWWWHttpStatusCancelled;
        return;
    }
    if (host->iMode == WWWTBodyMode::kLength) {
        if (host->iCESize > MaxBody(client)) {
            host->iStatus = kBUXStatusNoMemory;
            return;
        }
        if (host->iCESize <= client->iSetup.mMaxContent) {
            BUXCMemoryIO* memory = BUXCMemoryIO::alloc();
            host->iContent = BUXTRef<BUXCMemoryIO>::adopt(
                memory ? memory->initWithLength_andBlockSize(host->iCESize, kWWWHttpClientReadSize) : nullptr);
            if (!host->iContent) host->iStatus = kBUXStatusNoMemory;
            return;
        }
    }
    if (!MakeFileSink(host)) host->iStatus = kBUXStatusNoMemory;
}

// Stores body bytes in the sink; the body counts them either way.
void StoreBody(WWWCHttpClient* client, WWWCHttpHost* host, const uint8_t* bytes, uint64_t count, uint64_t stored) {
    if (count == 0) return;
    if (!host->iSinkMade) ChooseSink(client, host);
    if (host->iStatus != 0 || (!host->iContent && host->iFileFD < 0)) return;
    if (stored + count > MaxBody(client)) {
        RefuseBody(host, kBUXStatusNoMemory);
        return;
    }
    if (host->iContent) {
        if (host->iContent->store_bytesFrom(count, bytes) != count) RefuseBody(host, kBUXStatusNoMemory);
        return;
    }
    while (count) {
        ssize_t n = write(host->iFileFD, bytes, static_cast<size_t>(count));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            RefuseBody(host, kBUXStatusNoMemory);
            return;
        }
        bytes += n;
        count -= static_cast<uint64_t>(n);
    }
}

// The header is complete: how is the body framed?
void FrameBody(WWWCHttpHost* host) {
    uint32_t status = host->iResponse ? host->iResponse->status() : 0;
    if ((status >= 100 && status < 200) || status == 204 || status == 304) {
        host->iMode = WWWTBodyMode::kNone;
    } else if (host->iChunkd) {
        host->iMode = WWWTBodyMode::kChunked;
        host->iPhase = WWWTChunkPhase::kSize;
    } else if (host->iCEKnown) {
        host->iMode = WWWTBodyMode::kLength;
    } else {
        host->iMode = WWWTBodyMode::kUntilClose;
    }
    // A declared length of 0 is complete at once (an empty body, not a missing one).
    host->iBodyDone = host->iMode == WWWTBodyMode::kNone || (host->iMode == WWWTBodyMode::kLength && !host->iCESize);
}

bool IsInterim(WWWCHttpHost* host) {
    uint32_t status = host->iResponse ? host->iResponse->status() : 0;
    return status >= 100 && status < 200;
}

}  // namespace

void WWWFHttpClientResetResponse(WWWCHttpHost* host) {
    DropFileSink(host);
    host->iGotHdr = false;
    host->iHLines = 0;
    host->iHBytes = 0;
    host->iChunkd = false;
    host->iCEKnown = false;
    host->iCESize = 0;
    host->iCRSize = 0;
    host->iResponse = nullptr;
    host->iContent = nullptr;
    host->iCType = nullptr;
    host->iStatus = 0;
    host->iChunkL = 0;
    host->iChunkR = 0;
    host->iChunkT = false;
    host->iMode = WWWTBodyMode::kNone;
    host->iPhase = WWWTChunkPhase::kSize;
    host->iBodyDone = false;
    host->iEarly = false;
    host->iSinkMade = false;
}

// The code of an "HTTP/1.1" status line: three digits, 100 to 999, after the version and its
// blanks, ending the line or followed by a blank. Anything else (a sign, a longer number that
// would not fit) is no status line.
static bool StatusCodeOf(const char* line, unsigned* code) {
    if (strncmp(line, "HTTP/1.1", 8) != 0) return false;
    const char* p = line + 8;
    if (*p != ' ' && *p != '\t') return false;
    while (*p == ' ' || *p == '\t') ++p;
    for (int i = 0; i < 3; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
    }
    if (p[0] == '0' || (p[3] != '\0' && p[3] != ' ' && p[3] != '\t')) return false;
    *code = static_cast<unsigned>((p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0'));
    return true;
}

uint32_t WWWFHttpClientRecvHeader(WWWCHttpClient*, WWWCHttpHost* host, char* line) {
    if (host->iHLines++ == 0) {
        unsigned code = 0;
        if (!StatusCodeOf(line, &code)) {
            host->iStatus = kBUXStatusMalformed;
            return kBUXStatusMalformed;
        }
        WWWCHttpResponse* response = WWWCHttpResponse::alloc();
        host->iResponse = BUXTRef<WWWCHttpResponse>::adopt(response ? response->initWithStatus(code) : nullptr);
        if (!host->iResponse) {
            host->iStatus = kBUXStatusNoMemory;
            return kBUXStatusNoMemory;
        }
        return kBUXStatusOK;
    }
    char* colon = strchr(line, ':');
    if (!colon) return kBUXStatusOK;
    *colon = '\0';
    char* name = TrimSpaces(line);
    char* value = TrimSpaces(colon + 1);
    if (strcmp(name, "Transfer-Encoding") == 0) {
        if (strcmp(value, "chunked") == 0) host->iChunkd = true;
        return kBUXStatusOK;
    }
    if (strcmp(name, "Content-Length") == 0) {
        // A length that does not read leaves the body's framing unknown: the connection cannot
        // be trusted for the next response.
        if (!ParseDecimal(value, &host->iCESize)) {
            host->iStatus = kBUXStatusMalformed;
            return kBUXStatusMalformed;
        }
        host->iCEKnown = true;
        return kBUXStatusOK;
    }
    if (strcmp(name, "Content-Type") == 0) {
        host->iCType = BUXTRef<BUXCString>::adopt(BUXCString::alloc()->initWithChars(value));
        return kBUXStatusOK;
    }
    if (!host->iResponse) return kBUXStatusOK;
    BUXCString* label = BUXCString::stringWithChars(name);
    BUXCString* text = BUXCString::stringWithChars(value);
    uint32_t status = label && text ? host->iResponse->headers()->store_forLabel(text, label) : kBUXStatusNoMemory;
    if (status != kBUXStatusOK) host->iStatus = static_cast<int32_t>(status);
    return status;
}

uint32_t WWWFHttpClientRecvContent(WWWCHttpClient* client, WWWCHttpHost* host, const uint8_t* bytes, uint64_t count,
                                   uint64_t* used, bool* done) {
    *used = 0;
    switch (host->iMode) {
        case WWWTBodyMode::kNone:
            *done = true;
            return kBUXStatusOK;
        case WWWTBodyMode::kLength: {
            uint64_t take = host->iCESize - host->iCRSize;
            if (take > count) take = count;
            StoreBody(client, host, bytes, take, host->iCRSize);
            host->iCRSize += take;
            *used = take;
            *done = host->iCRSize == host->iCESize;
            return kBUXStatusOK;
        }
        case WWWTBodyMode::kUntilClose:
            StoreBody(client, host, bytes, count, host->iCRSize);
            host->iCRSize += count;
            *used = count;
            return kBUXStatusOK;
        case WWWTBodyMode::kChunked:
            break;
    }
    uint64_t at = 0;
    while (at < count && !host->iChunkT) {
        const uint8_t* rest = bytes + at;
        const uint64_t left = count - at;
        if (host->iPhase == WWWTChunkPhase::kData) {
            uint64_t take = host->iChunkL - host->iChunkR;
            if (take > left) take = left;
            StoreBody(client, host, rest, take, host->iCRSize);
            host->iCRSize += take;
            host->iChunkR += take;
            at += take;
            if (host->iChunkR == host->iChunkL) {
                host->iChunkL = 0;
                host->iPhase = WWWTChunkPhase::kSize;
            }
            continue;
        }
        const uint8_t* end = FindLineEnd(rest, left);
        if (!end) {
            if (left > kWWWHttpClientMaxChunkLine) return kBUXStatusMalformed;
            break;
        }
        const uint64_t length = static_cast<uint64_t>(end - rest);
        at += length + 2;
        if (host->iPhase == WWWTChunkPhase::kTrailer) {
            // Trailer fields are skipped; the empty line ends the body.
            if (length == 0) host->iChunkT = true;
            continue;
        }
        if (length == 0) continue;  // the line end after a chunk's data
        uint64_t size = 0;
        if (!ParseChunkSize(rest, length, &size)) return kBUXStatusMalformed;
        if (size == 0) {
            host->iPhase = WWWTChunkPhase::kTrailer;
        } else {
            host->iChunkL = size;
            host->iChunkR = 0;
            host->iPhase = WWWTChunkPhase::kData;
        }
    }
    *used = at;
    *done = host->iChunkT;
    return kBUXStatusOK;
}

uint32_t WWWFHttpClientRecv(WWWCHttpClient* client, WWWCHttpHost* host, const void* bytes, uint64_t count,
                            bool* done) {
    *done = false;
    BUXCMemoryIO* buffer = host->iMemory;
    if (count && buffer->store_bytesFrom(count, bytes) != count) {
        // The receive buffer cannot grow: the bytes are lost and the response cannot be trusted.
        return kBUXStatusMalformed;
    }
    for (;;) {
        uint64_t buffered = buffer->position();
        if (buffered == 0) return kBUXStatusOK;
        uint8_t* data = buffer->bytes();
        if (!host->iGotHdr) {
            // Bytes before a response that nobody asked for are dropped.
            if (host->iHLines == 0 && host->iQSent->count() == 0) {
                Consume(buffer, buffered);
                return kBUXStatusOK;
            }
            uint64_t at = 0;
            while (!host->iGotHdr) {
                const uint8_t* end = FindLineEnd(data + at, buffered - at);
                if (!end) break;
                const uint64_t length = static_cast<uint64_t>(end - (data + at));
                if (memchr(data + at, '\0', length)) return kBUXStatusMalformed;
                char* line = reinterpret_cast<char*>(data + at);
                at += length + 2;
                if (length == 0) {
                    // Empty lines before a status line are skipped.
                    if (host->iHLines) host->iGotHdr = true;
                    continue;
                }
                line[length] = '\0';
                if (WWWFHttpClientRecvHeader(client, host, line) == kBUXStatusMalformed) return kBUXStatusMalformed;
            }
            host->iHBytes += at;
            Consume(buffer, at);
            if (!host->iGotHdr) {
                if (host->iHBytes + buffer->position() > kWWWHttpClientMaxHeader) return kBUXStatusMalformed;
                return kBUXStatusOK;
            }
            if (host->iHBytes > kWWWHttpClientMaxHeader) return kBUXStatusMalformed;
            FrameBody(host);
            if (IsInterim(host)) {
                // An interim answer (100, 103 ...) precedes the real one: forget it.
                WWWFHttpClientResetResponse(host);
                continue;
            }
            if (host->iBodyDone) {
                *done = true;
                return kBUXStatusOK;
            }
            continue;
        }
        if (host->iBodyDone) {
            *done = true;
            return kBUXStatusOK;
        }
        uint64_t used = 0;
        bool complete = false;
        uint32_t status = WWWFHttpClientRecvContent(client, host, data, buffered, &used, &complete);
        Consume(buffer, used);
        if (status != kBUXStatusOK) return status;
        if (complete) {
            host->iBodyDone = true;
            *done = true;
        }
        return kBUXStatusOK;
    }
}

void WWWFHttpClientFinishAtClose(WWWCHttpClient* client, WWWCHttpHost* host) {
    if (!host->iGotHdr || host->iMode != WWWTBodyMode::kUntilClose || host->iBodyDone) return;
    host->iBodyDone = true;
    WWWFHttpClientBreak(client, host);
}

bool WWWFHttpClientBreak(WWWCHttpClient* client, WWWCHttpHost* host) {
    if (!host->iGotHdr) return false;
    if (!host->iBodyDone) {
        // A body is awaited for a 200; any other answer is delivered now, and its body skipped.
        if (host->iEarly || !host->iResponse || host->iResponse->status() == 200) return false;
        BUXTRef<BUXCRoutine> routine = BUXTRef<BUXCRoutine>::retain(static_cast<BUXCRoutine*>(host->iQSent->pop()));
        WWWFHttpClientAwaitHead(host);
        host->iEarly = true;
        RefuseBody(host, host->iStatus);
        if (routine && routine->status() != kWWWHttpStatusCancelled) {
            routine->setOutput(host->iResponse);
            client->resolve_withStatus(routine, host->iStatus);
        }
        return true;
    }
    if (host->iEarly) {
        WWWFHttpClientResetResponse(host);
        return true;
    }
    BUXTRef<BUXCRoutine> routine = BUXTRef<BUXCRoutine>::retain(static_cast<BUXCRoutine*>(host->iQSent->pop()));
    WWWFHttpClientAwaitHead(host);
    if (routine && routine->status() != kWWWHttpStatusCancelled) {
        int32_t status = host->iStatus;
        if (status == kBUXStatusOK && host->iResponse && host->iMode != WWWTBodyMode::kNone) {
            BUXCString* type = host->iCType ? host->iCType.get() : BUX_STR("application/octet-stream");
            WWWCHttpContent* content = WWWCHttpContent::alloc();
            if (host->iCPath) {
                close(host->iFileFD);
                host->iFileFD = -1;
                content = content ? content->initWithTemporaryPath_andType(host->iCPath, type) : nullptr;
                if (content) host->iCPath = nullptr;  // the content removes the file now
            } else {
                BUXCData* data = host->iContent ? host->iContent->dataWithTransfert() : BUXCData::dataWithLength(0);
                content = content ? content->initWithData_andType(data, type) : nullptr;
            }
            if (content) {
                host->iResponse->setContent(content);
                content->release();
            } else {
                status = kBUXStatusNoMemory;
            }
        } else if (status == kBUXStatusOK && !host->iResponse) {
            status = kBUXStatusNoMemory;
        }
        routine->setOutput(host->iResponse);
        client->resolve_withStatus(routine, status);
    }
    WWWFHttpClientResetResponse(host);
    return true;
}

uint32_t WWWFHttpClientFeed(WWWCHttpClient* client, WWWCHttpHost* host, const void* bytes, uint64_t count) {
    bool done = false;
    uint32_t status = WWWFHttpClientRecv(client, host, bytes, count, &done);
    while (status == kBUXStatusOK && done) {
        WWWFHttpClientBreak(client, host);
        status = WWWFHttpClientRecv(client, host, nullptr, 0, &done);
    }
    return status;
}
