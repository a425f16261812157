// The foundation's plain functions: allocation, clocks and sleeps, process figures, GUID text and
// unique strings, number text, pseudo-random draws, Base64, file paths, IPv4 helpers, HTTP dates
// and a fixed-size block allocator.
//
// Strings returned are BUXCString objects handed to the current release pool; C strings returned
// are noted. Nothing here keeps state except the C library generator seeded at start-up.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>

class BUXCString;
class BUXCData;

// --- allocation ---

// Zero-filled allocation (free with free()); nothing when memory runs out.
void* zalloc(size_t size);
// A new allocation holding a copy of the bytes; nothing when memory runs out.
void* memdup(const void* bytes, size_t size);
// Fills the buffer with zero bytes.
void zero(void* buffer, size_t size);
// Number of decimal digits of an unsigned value (1 for 0).
uint32_t digits32(uint32_t value);
uint32_t digits64(uint64_t value);

// --- clocks and sleeps (real-time clock) ---

uint64_t BUXFNowInUS();
uint64_t BUXFNowInMS();
// Seconds since the epoch with microsecond resolution; while a BUXTTestClock lives, its time.
double BUXFNowInS();

// For tests whose outcome hangs on times to live and expiry: while one lives, BUXFNowInS (and
// so the turn's clock and every stamp, time left and expiry read from it) returns a time that
// moves only when the test advances it, on every thread. The other clocks stay real, so waits
// and sleeps keep their length. One at a time.
class BUXTTestClock {
public:
    BUXTTestClock();
    ~BUXTTestClock();
    BUXTTestClock(const BUXTTestClock&) = delete;
    BUXTTestClock& operator=(const BUXTTestClock&) = delete;
    void advance(double seconds);
    double now() const;
};
// Seconds since the epoch of a broken-down local time.
double BUXFThenInS(struct tm* localTime);
// The UTC (or local) broken-down time of the whole seconds of `seconds`; true on success.
bool BUXFThenInTime(struct tm* out, double seconds);
bool BUXFThenInLocalTime(struct tm* out, double seconds);
// The local time of the current second.
void BUXFLocaltime(struct tm* out);
// Sleep for the count; an interrupted sleep ends early. 0, or -1 when interrupted.
int32_t BUXFSnoozeMS(uint32_t ms);
int32_t BUXFSnoozeUS(uint32_t us);
int32_t BUXFSnoozeNS(uint32_t ns);

// --- process and system ---

struct BUXTProcStats {
    double mUserTime = 0;    // user CPU seconds
    double mSystemTime = 0;  // system CPU seconds
    uint32_t mPeakMemory = 0;     // peak resident memory in kB, shared libraries excluded
    uint32_t mCurrentMemory = 0;  // current resident memory in kB, shared libraries excluded
};

// CPU times and memory figures of the process; false when the CPU times cannot be read or the
// status file cannot be opened.
bool BUXFGetProcStats(BUXTProcStats* stats);
// Number of CPUs in the calling process's affinity mask (CPUs 0 to 1023); 0 when unreadable.
uint32_t BUXFQueryCPUCount();
// The calling thread's handle.
uint64_t BUXFGetThreadUid();
// Raises the abort signal.
void BUXFBreakInDebugger();

// --- GUIDs, unique strings and temporary paths ---

// A GUID record: sixteen bytes seen as fields (each in host byte order), words or bytes.
union BUXTGuid {
    struct __attribute__((packed)) {
        uint32_t mData1;
        uint16_t mData2;
        uint16_t mData3;
        uint16_t mData4;
        uint64_t mData5 : 48;
    };
    uint32_t mQuads[4];
    uint8_t mBytes[16];
};
static_assert(sizeof(BUXTGuid) == 16, "a GUID record is 16 bytes");

// A fresh random (version 4) UUID from the system's random generator (libuuid where that fails).
void BUXFGenerateGuid(uint8_t bytes[16]);
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" of the five fields; nothing when memory runs out.
BUXCString* BUXFFormatGuid(const BUXTGuid* guid);
// Reads the five hexadecimal fields of GUID text; true only when all five are read.
bool BUXFParseGuidFromChars(const char* text, BUXTGuid* guid);
bool BUXFParseGuid(BUXCString* text, BUXTGuid* guid);
// 32 letters made from a fresh UUID: its hexadecimal digits with 0 to 9 shifted to q to z.
BUXCString* BUXFUniqueString();
// `count` random letters from a to y (prefixed by `prefix` in the second form).
BUXCString* BUXFUniqueStringWithLength(uint32_t count);
BUXCString* BUXFUniqueStringWithLengthAndPrefix(uint32_t count, const char* prefix);
// "/tmp".
BUXCString* BUXFGetTemporaryPath();
// "/tmp/" followed by 32 letters made as in BUXFUniqueString. No file is created.
BUXCString* BUXFGetTemporaryFilePath();

// --- number text ---

// Quick tests of whether text can be a real, a signed or an unsigned integer.
bool BUXFStringMayContainsReal(const char* text);
bool BUXFStringMayContainsSint(const char* text);
bool BUXFStringMayContainsUint(const char* text);
// Conversions; true when one value was read. The unsigned and 64-bit signed forms read a
// lower-case "0x" prefix as hexadecimal (an upper-case X is no prefix).
bool BUXFStringConvertToUint32(const char* text, uint32_t* value);
bool BUXFStringConvertToUint64(const char* text, uint64_t* value);
bool BUXFStringConvertToSint64(const char* text, int64_t* value);
bool BUXFStringConvertToSint32(const char* text, int32_t* value);
bool BUXFStringConvertToReal32(const char* text, float* value);
bool BUXFStringConvertToReal64(const char* text, double* value);

// printf-style formatting. With a buffer: writes at most `size` bytes and returns the full
// text's length + 1. Without one: returns the size the text needs, its NUL included. 0 when the
// format cannot be applied.
uint64_t BUXFStringFormat(char* buffer, uint64_t size, const char* format, va_list args);
// Fixed-width forms. Without a buffer: the size needed (digits, sign, NUL). With a buffer: the
// text is written (cut to fit) and the number of characters written, NUL excluded, returned.
uint64_t BUXFStringFormatUint32(char* buffer, uint64_t size, uint32_t value);
uint64_t BUXFStringFormatSint32(char* buffer, uint64_t size, int32_t value);
uint64_t BUXFStringFormatUint64(char* buffer, uint64_t size, uint64_t value);
uint64_t BUXFStringFormatSint64(char* buffer, uint64_t size, int64_t value);
// The integer part, '.', and `decimals` digits of the rounded fraction (at most 18). Without a
// buffer: decimals + digits of the integer part + a sign + 2.
uint64_t BUXFStringFormatReal32(char* buffer, uint64_t size, uint32_t decimals, float value);
uint64_t BUXFStringFormatReal64(char* buffer, uint64_t size, uint32_t decimals, double value);

// --- pseudo-random draws (the C library generator) ---

// Seeds the generator; 0 seeds it from the process's clock ticks.
void BUXFRandomSeed(uint32_t seed);
// draw / 2147483647, in [0, 1].
double BUXFRandomDraw();
// The same from the re-entrant generator on the caller's seed.
double BUXFRandomDrawWithSeed(uint32_t* seed);
// low + draw × (high − low), clamped into [low, high].
double BUXFRandomDrawWithRange(double low, double high);
// (first draw << 32) + second draw.
uint64_t BUXFRandomDrawUint();
// low + (draw mod (high − low)), computed unsigned; low when the sum overflows, else the smaller
// of the sum and high. high = low gives low; high < low makes the modulus wrap around.
uint64_t BUXFRandomDrawWithRangeUint(uint64_t low, uint64_t high);

// --- Base64 (RFC 4648 alphabet, '=' padding, no line breaks) ---

uint64_t BUXFBase64ComputeEncodedSize(uint64_t count);
// The decoded size of a text, 0 for a text that cannot be Base64.
uint64_t BUXFBase64ComputeDecodedSize(const char* text);
// Writes the text and a NUL; returns the text's length, 0 when the buffer is too small.
uint64_t BUXFBase64Encode(const void* bytes, uint64_t count, char* buffer, uint64_t bufferSize);
// Returns the bytes written; 0 for bad text, an empty text or a buffer too small.
uint64_t BUXFBase64Decode(const char* text, uint64_t textLength, void* buffer, uint64_t bufferSize);
BUXCString* BUXFBase64EncodeIntoString(const void* bytes, uint64_t count);
BUXCData* BUXFBase64DecodeFromString(BUXCString* text);
BUXCData* BUXFBase64DecodeFromChars(const char* text);

// --- file paths ---

bool BUXFDoesFilePathExists(const char* path);
// Also the size in bytes, 0 for a folder.
bool BUXFDoesFilePathExistsAndGetSize(const char* path, uint64_t* size);
bool BUXFDoesFilePathExistsAndIsFolder(const char* path, bool* isFolder);
// The canonical absolute path of an existing entry in an allocation the caller frees; nothing
// when the path does not exist or cannot be resolved.
char* BUXFRelativeToAbsolutePath(const char* path);
// The file name of a path, with or without its extension.
BUXCString* BUXFStringGetFilenameFromPath(const char* path, bool keepExtension);

// --- IPv4 and HTTP dates ---

// The IPv4 endpoint of the byte channels (bux/channel.h): host and port in host byte order.
struct BUXTIP4Endpoint;

// Resolves host and service; takes the first IPv4 result. 0, or 5 when there is none.
uint32_t BUXFNetworkFindIP4Host(const char* host, const char* service, BUXTIP4Endpoint* endpoint);
// Stores up to `capacity` interface addresses (host order); returns how many exist.
uint32_t BUXFNetworkGetAllHostIPs(uint32_t* addresses, uint32_t capacity);
// Dotted text in the C library's static buffer (valid until the next call on the thread).
const char* BUXFNetworkAddressToString(uint32_t address);
// The host-order address of dotted text; 0xFFFFFFFF for text that is not an address.
uint32_t BUXFNetworkStringToAddress(const char* text);
inline uint32_t BUXFNetworkSwap32(uint32_t value) { return __builtin_bswap32(value); }
inline uint16_t BUXFNetworkSwap16(uint16_t value) { return __builtin_bswap16(value); }
// HTTP dates: "%a, %d %b %Y %H:%M:%S %Z".
bool BUXFNetworkTimeFromString(BUXCString* text, struct tm* out);
bool BUXFNetworkTimeInSFromString(BUXCString* text, double* seconds);
BUXCString* BUXFNetworkTimeIntoString(const struct tm* time);

// --- memory zone: fixed-size blocks carved from zero-filled chunks ---

struct BUXTMemoryZone;
struct BUXTMemoryChunk;

// Nothing when the block size is not a multiple of 4, blocks per chunk is 0, or a chunk cannot
// be made (everything made so far is then freed).
BUXTMemoryZone* BUXFMemoryZoneCreate(uint32_t blockSize, uint32_t blocksPerChunk, uint32_t initialBlocks);
// The first free block; adds a chunk when none is free; nothing when that fails.
void* BUXFMemoryZoneBorrow(BUXTMemoryZone* zone);
// Puts a borrowed block back at the front of the free list.
void BUXFMemoryZoneReturn(BUXTMemoryZone* zone, void* block);
// Makes every block of every chunk free again.
void BUXFMemoryZoneRevert(BUXTMemoryZone* zone);
void BUXFMemoryZoneDelete(BUXTMemoryZone* zone);
// A new zero-filled chunk for the zone (not yet linked into it), or nothing.
BUXTMemoryChunk* BUXFMemoryZoneChunkAlloc(BUXTMemoryZone* zone);
void BUXFMemoryZoneChunkFree(BUXTMemoryChunk* chunk);
// Frees a chain of chunks starting at `first`.
void BUXFMemoryZoneChunksFree(BUXTMemoryChunk* first);
// Appends the chunk to the zone and links its blocks into the free list.
void BUXFMemoryZoneAddChunkToPool(BUXTMemoryZone* zone, BUXTMemoryChunk* chunk);
