// Allocation, clocks, process figures, GUIDs and unique strings, pseudo-random draws and paths.
#include "bux/toolbox.h"

#include <pthread.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bux/string.h"

// --- allocation ---

void* zalloc(size_t size) { return calloc(1, size ? size : 1); }

void* memdup(const void* bytes, size_t size) {
    // A size of 0 still allocates one byte, so a null result means only that memory ran out, as in
    // `zalloc`.
    void* copy = malloc(size ? size : 1);
    if (copy && size) memcpy(copy, bytes, size);
    return copy;
}

void zero(void* buffer, size_t size) {
    if (buffer && size) memset(buffer, 0, size);
}

uint32_t digits64(uint64_t value) {
    // Counting starts at 1, so 0 has one digit; 1234 is divided three times (123, 12, 1) and gives
    // 4.
    uint32_t digits = 1;
    while (value >= 10) {
        value /= 10;
        digits++;
    }
    return digits;
}

uint32_t digits32(uint32_t value) { return digits64(value); }

// --- clocks and sleeps ---

uint64_t BUXFNowInUS() {
    // Reads the real clock even while a test clock lives; the test clock takes its starting time
    // from here.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t BUXFNowInMS() { return BUXFNowInUS() / 1000u; }

namespace {

// The test clock's time, in microseconds since the epoch; 0 while none lives.
std::atomic<uint64_t> gTestClockUS{0};

}  // namespace

// The stored time doubles as the on/off mark, with 0 meaning no test clock. Destroying one test
// clock therefore switches every thread back to real time, even if another still lives.
BUXTTestClock::BUXTTestClock() { gTestClockUS.store(BUXFNowInUS(), std::memory_order_relaxed); }

BUXTTestClock::~BUXTTestClock() { gTestClockUS.store(0, std::memory_order_relaxed); }

void BUXTTestClock::advance(double seconds) {
    // The step is cut to whole microseconds, so 1.5 adds 1500000. Seconds must not be negative,
    // because a negative double has no defined conversion to an unsigned integer.
    gTestClockUS.fetch_add(static_cast<uint64_t>(seconds * 1e6), std::memory_order_relaxed);
}

double BUXTTestClock::now() const { return BUXFNowInS(); }

double BUXFNowInS() {
    // One load serves both halves of the sum, so an `advance` on another thread cannot mix two
    // times. 2500000 becomes 2 + 0.5.
    if (uint64_t test = gTestClockUS.load(std::memory_order_relaxed))
        return static_cast<double>(test / 1000000u) + static_cast<double>(test % 1000000u) / 1e6;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec / 1000) / 1e6;
}

double BUXFThenInS(struct tm* localTime) {
    if (!localTime) return 0;
    // mktime also normalises the caller's struct in place and obeys its tm_isdst. A time it cannot
    // represent comes back as -1.
    return static_cast<double>(mktime(localTime));
}

bool BUXFThenInTime(struct tm* out, double seconds) {
    if (!out || !std::isfinite(seconds)) return false;
    // Rounding down rather than towards zero keeps times before the epoch in the right second:
    // -0.5 becomes -1, which is 23:59:59 on 31 December 1969. NaN and infinities were refused
    // above because they have no time_t value.
    time_t whole = static_cast<time_t>(std::floor(seconds));
    return gmtime_r(&whole, out) != nullptr;
}

bool BUXFThenInLocalTime(struct tm* out, double seconds) {
    if (!out || !std::isfinite(seconds)) return false;
    time_t whole = static_cast<time_t>(std::floor(seconds));
    return localtime_r(&whole, out) != nullptr;
}

void BUXFLocaltime(struct tm* out) {
    if (!out) return;
    time_t now = time(nullptr);
    localtime_r(&now, out);
}

namespace {

int32_t snooze(uint64_t ns) {
    struct timespec ts;
    // nanosleep refuses a tv_nsec of a full second or more, hence the split: 1500000000 ns becomes
    // 1 s and 500000000 ns. The time left after an interruption is not reported.
    ts.tv_sec = static_cast<time_t>(ns / 1000000000u);
    ts.tv_nsec = static_cast<long>(ns % 1000000000u);
    return nanosleep(&ts, nullptr) == 0 ? 0 : -1;
}

}  // namespace

// Widening comes before the multiplication, since 5000 ms is already 5000000000 ns and would
// overflow 32 bits.
int32_t BUXFSnoozeMS(uint32_t ms) { return snooze(static_cast<uint64_t>(ms) * 1000000u); }
int32_t BUXFSnoozeUS(uint32_t us) { return snooze(static_cast<uint64_t>(us) * 1000u); }
int32_t BUXFSnoozeNS(uint32_t ns) { return snooze(ns); }

// --- process and system ---

bool BUXFGetProcStats(BUXTProcStats* stats) {
    if (!stats) return false;
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0) return false;
    stats->mUserTime = static_cast<double>(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6;
    stats->mSystemTime = static_cast<double>(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec / 1e6;

    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/status", static_cast<int>(getpid()));
    FILE* file = fopen(path, "r");
    // The CPU times are already stored at this point, so a false result can leave the record
    // partly updated.
    if (!file) return false;

    // The figures are read back by index after the loop, so the order of this table matters. One
    // that is not found stays 0.
    struct Figure {
        const char* label;
        uint32_t value;
        bool found;
    } figures[3] = {{"VmHWM:", 0, false}, {"VmRSS:", 0, false}, {"VmLib:", 0, false}};
    unsigned found = 0;
    char line[256];
    // Reading stops as soon as all three figures are known; the rest of the status file is not
    // needed.
    while (found < 3 && fgets(line, sizeof(line), file)) {
        for (Figure& f : figures) {
            size_t labelLength = strlen(f.label);
            if (f.found || strncmp(line, f.label, labelLength) != 0) continue;
            const char* p = line + labelLength;
            while (*p == ' ' || *p == '\t') p++;
            unsigned value = 0;
            if (sscanf(p, "%u kB\n", &value) == 1) {
                f.value = value;
                f.found = true;
                found++;
            }
            break;
        }
    }
    fclose(file);

    uint32_t peak = figures[0].value, current = figures[1].value, lib = figures[2].value;
    // Library memory is taken off only when all three figures were read; otherwise the raw values
    // are returned. The comparisons keep the unsigned subtraction from wrapping: a peak of 9000
    // with 2000 of libraries gives 7000, while a figure not above the library size stays as it is.
    if (found == 3) {
        if (lib < peak) peak -= lib;
        if (lib < current) current -= lib;
    }
    stats->mPeakMemory = peak;
    stats->mCurrentMemory = current;
    return true;
}

uint32_t BUXFQueryCPUCount() {
    // The set is sized at run time, so each macro needs the byte size from CPU_ALLOC_SIZE, not the
    // CPU count. The kernel refuses a set smaller than its own mask, and the result is then 0.
    cpu_set_t* set = CPU_ALLOC(1024);
    if (!set) return 0;
    size_t size = CPU_ALLOC_SIZE(1024);
    CPU_ZERO_S(size, set);
    uint32_t count = 0;
    // Pid 0 means the calling thread, so a thread with a narrowed affinity mask gets its own
    // smaller count.
    if (sched_getaffinity(0, size, set) == 0) count = static_cast<uint32_t>(CPU_COUNT_S(size, set));
    CPU_FREE(set);
    return count;
}

// The system may give the same handle to a later thread once this one has ended and been joined.
uint64_t BUXFGetThreadUid() { return static_cast<uint64_t>(pthread_self()); }

void BUXFBreakInDebugger() { raise(SIGABRT); }

// --- GUIDs, unique strings and temporary paths ---

void BUXFGenerateGuid(uint8_t bytes[16]) {
    // A random (version 4) UUID from the system's generator in one call: the C library's UUID
    // maker costs half a dozen system calls and a reseeding each time, which a question's first
    // answer waits for. It stays the fallback where the call is missing or refused.
    size_t filled = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what is filled. Any other failure leaves it, and the fallback then overwrites
    // all 16 bytes.
    while (filled < 16) {
        const ssize_t n = getrandom(bytes + filled, 16 - filled, 0);
        if (n > 0) {
            filled += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    if (filled == 16) {
        // The high half of byte 6 becomes 4, the version, and the top two bits of byte 8 become
        // 10, the variant: 0xAB turns into 0x4B and 0xFF into 0xBF. The other 122 bits stay
        // random.
        bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
        bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    } else {
        uuid_t fresh;
        uuid_generate(fresh);
        memcpy(bytes, fresh, 16);
    }
}

BUXCString* BUXFFormatGuid(const BUXTGuid* guid) {
    if (!guid) return nullptr;
    return BUXCString::stringWithFormat("%08x-%04hx-%04hx-%04hx-%012llx", guid->mData1, guid->mData2, guid->mData3,
                                        guid->mData4, static_cast<unsigned long long>(guid->mData5));
}

bool BUXFParseGuidFromChars(const char* text, BUXTGuid* guid) {
    if (!text || !guid) return false;
    unsigned int d1 = 0;
    unsigned short d2 = 0, d3 = 0, d4 = 0;
    unsigned long long d5 = 0;
    // Scanning into locals leaves the caller's record untouched on failure. The widths are upper
    // limits and text after the fifth field is not looked at, so "1-2-3-4-5" is accepted too.
    if (sscanf(text, "%08x-%04hx-%04hx-%04hx-%012llx", &d1, &d2, &d3, &d4, &d5) != 5) return false;
    guid->mData1 = d1;
    guid->mData2 = d2;
    guid->mData3 = d3;
    guid->mData4 = d4;
    guid->mData5 = d5 & 0xFFFFFFFFFFFFull;
    return true;
}

bool BUXFParseGuid(BUXCString* text, BUXTGuid* guid) {
    return text && BUXFParseGuidFromChars(text->chars(), guid);
}

namespace {

// The 32 hexadecimal digits of a fresh UUID with every digit 0 to 9 moved to the letters q to z.
void uniqueLetters(char out[33]) {
    BUXTGuid guid;
    BUXFGenerateGuid(guid.mBytes);
    // The field widths 8 + 4 + 4 + 4 + 12 make 32 digits, which with the NUL fill the 33 bytes
    // exactly.
    snprintf(out, 33, "%08x%04x%04x%04x%012llx", guid.mData1, guid.mData2, guid.mData3, guid.mData4,
             static_cast<unsigned long long>(guid.mData5));
    for (int i = 0; i < 32; i++) {
        // '0' is 48 and becomes 113, 'q'; '9' is 57 and becomes 122, 'z'. The digits a to f stay,
        // so no two digits share a letter and the UUID's uniqueness is kept.
        if (out[i] >= '0' && out[i] <= '9') out[i] = static_cast<char>(out[i] + 65);
    }
}

}  // namespace

BUXCString* BUXFUniqueString() {
    char letters[33];
    uniqueLetters(letters);
    return BUXCString::stringWithChars(letters);
}

BUXCString* BUXFUniqueStringWithLengthAndPrefix(uint32_t count, const char* prefix) {
    size_t prefixLength = prefix ? strlen(prefix) : 0;
    // Keeps the sum of prefix, count and NUL in the malloc below from wrapping to a small size.
    if (count >= SIZE_MAX - prefixLength) return nullptr;
    char* text = static_cast<char*>(malloc(prefixLength + count + 1));
    if (!text) return nullptr;
    if (prefixLength) memcpy(text, prefix, prefixLength);
    // The upper bound is not reached, so the letters end at 121, 'y'. They come from the C library
    // generator: the same seed gives the same letters, unlike `BUXFUniqueString`, which draws on a
    // fresh UUID.
    for (uint32_t i = 0; i < count; i++) text[prefixLength + i] = static_cast<char>(BUXFRandomDrawWithRangeUint(97, 122));
    text[prefixLength + count] = 0;
    // On success the string takes over the buffer and frees it; when no string is made, the buffer
    // is still this function's to free.
    BUXCString* result = BUXCString::stringWithCharsNoCopy_freeWhenDone(text, true);
    if (!result) free(text);
    return result;
}

BUXCString* BUXFUniqueStringWithLength(uint32_t count) { return BUXFUniqueStringWithLengthAndPrefix(count, nullptr); }

BUXCString* BUXFGetTemporaryPath() { return BUXCString::stringWithChars("/tmp"); }

BUXCString* BUXFGetTemporaryFilePath() {
    // The letters start at offset 5, over the NUL of "/tmp/", and bring their own NUL, hence 5 +
    // 33 bytes.
    char path[5 + 33] = "/tmp/";
    uniqueLetters(path + 5);
    return BUXCString::stringWithChars(path);
}

// --- pseudo-random draws ---

void BUXFRandomSeed(uint32_t seed) { srand(seed ? seed : static_cast<unsigned>(clock())); }

double BUXFRandomDraw() { return rand() / 2147483647.0; }

double BUXFRandomDrawWithSeed(uint32_t* seed) {
    if (!seed) return 0;
    // The state is worked on in a local and the advanced value goes back to the caller, so passing
    // the same variable again continues the sequence.
    unsigned state = *seed;
    double value = rand_r(&state) / 2147483647.0;
    *seed = state;
    return value;
}

double BUXFRandomDrawWithRange(double low, double high) {
    double value = low + BUXFRandomDraw() * (high - low);
    if (value < low) return low;
    return value < high ? value : high;
}

uint64_t BUXFRandomDrawUint() {
    // Two statements fix which draw becomes the high half; within one expression the order of the
    // calls would be unspecified. Each draw has 31 bits, so bits 31 and 63 of the result stay 0.
    uint64_t first = static_cast<uint64_t>(rand());
    uint64_t second = static_cast<uint64_t>(rand());
    return (first << 32) + second;
}

uint64_t BUXFRandomDrawWithRangeUint(uint64_t low, uint64_t high) {
    // The draw comes before the equality test, so each call uses up exactly one number of the
    // sequence. The test must still precede the modulus, which would otherwise divide by zero.
    // With 97 and 122, a draw of 60 gives 97 + 60 % 25 = 107.
    uint64_t draw = static_cast<uint64_t>(rand());
    if (high == low) return low;
    uint64_t value = low + draw % (high - low);
    if (value < low) return low;  // the sum wrapped
    return value < high ? value : high;
}

// --- file paths ---

bool BUXFDoesFilePathExists(const char* path) {
    struct stat st;
    // stat follows symbolic links, so a link whose target is gone counts as missing.
    return path && stat(path, &st) == 0;
}

bool BUXFDoesFilePathExistsAndGetSize(const char* path, uint64_t* size) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return false;
    if (size) *size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    return true;
}

bool BUXFDoesFilePathExistsAndIsFolder(const char* path, bool* isFolder) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return false;
    if (isFolder) *isFolder = S_ISDIR(st.st_mode);
    return true;
}

char* BUXFRelativeToAbsolutePath(const char* path) {
    if (!path) return nullptr;
    char resolved[PATH_MAX];
    if (!realpath(path, resolved)) return nullptr;
    // The result is copied out of the stack buffer because the caller keeps and frees it; null
    // also when that copy cannot be allocated.
    return strdup(resolved);
}

BUXCString* BUXFStringGetFilenameFromPath(const char* path, bool keepExtension) {
    if (!path) return nullptr;
    size_t length = strlen(path);
    // Last '/' and last '.', counting positions from 1 on only.
    size_t slash = 0, dot = 0;
    // Position 0 is skipped so that 0 can mean "none found"; a bare ".profile" therefore has no
    // extension and is returned whole.
    for (size_t i = 1; i < length; i++) {
        if (path[i] == '/') slash = i;
        else if (path[i] == '.') dot = i;
    }
    if (!slash && (keepExtension || !dot)) return BUXCString::stringWithChars(path);
    size_t start = slash ? slash + 1 : 0;
    size_t end = length;
    // A dot before the last slash belongs to a folder name and is ignored. For "/usr/lib/a.tar.gz"
    // the slash is at 8 and the dot at 14, so positions 9 to 13 give "a.tar". A path ending in a
    // slash gives an empty name.
    if (!keepExtension && dot > slash) end = dot;
    size_t count = end - start;
    char* text = static_cast<char*>(malloc(count + 1));
    if (!text) return nullptr;
    memcpy(text, path + start, count);
    text[count] = 0;
    BUXCString* result = BUXCString::stringWithCharsNoCopy_freeWhenDone(text, true);
    if (!result) free(text);
    return result;
}
