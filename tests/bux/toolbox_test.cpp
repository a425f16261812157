/*
 * Pins down the exact results of the free helper functions: number and date text, GUIDs, random
 * draws, Base64, paths, network addresses, clocks, memory helpers and the block allocator. Most
 * tests walk a table of inputs and expected answers, with the edge cases as rows of their own.
 * Many helpers follow a measure-then-fill scheme, where a null buffer asks for the size, and the
 * tests record what each return value counts. File, clock and process tests use the real system,
 * so they compare with tolerances or against what the system itself reports.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "bux/channel.h"
#include "bux/data.h"
#include "bux/string.h"
#include "bux/toolbox.h"

namespace {

// A null string becomes a marker text, so a comparison tells it from an empty one and does not
// crash. The length is passed along, so a NUL inside the string would not cut it short.
std::string text(BUXCString* s) { return s ? std::string(s->chars(), s->length()) : std::string("<nothing>"); }

// Turns a variable argument list into the va_list that BUXFStringFormat takes, so the tests can
// call it like printf.
uint64_t format(char* buffer, uint64_t size, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    uint64_t n = BUXFStringFormat(buffer, size, fmt, args);
    va_end(args);
    return n;
}

TEST(Toolbox, DigitCounts) {
    struct Case {
        uint64_t value;
        uint32_t digits;
    } cases[] = {{0, 1}, {9, 1}, {10, 2}, {99999, 5}, {4294967295u, 10}, {UINT64_MAX, 20}};
    // Zero counts as one digit, and UINT64_MAX, the largest input, has 20.
    for (const Case& c : cases) {
        EXPECT_EQ(digits64(c.value), c.digits) << c.value;
        // The 32-bit version is asked only about values that fit. The cast would turn UINT64_MAX
        // into 4294967295, which has 10 digits rather than 20.
        if (c.value <= UINT32_MAX) {
            EXPECT_EQ(digits32(static_cast<uint32_t>(c.value)), c.digits) << c.value;
        }
    }
}

TEST(Toolbox, NumberTextTests) {
    struct Case {
        const char* text;
        bool real, sint, uint;
    } cases[] = {
        {"1.5e3", true, false, false},   {"-2.0", true, false, false},  {"15", false, true, true},
        {"1.2.3", false, false, false},  {"-1.5e-3", false, false, false},  // two signs
        {"", false, true, true},         {"+7", false, true, true},     {"-7", false, true, false},
        {"+-1", false, false, false},    {"++1", false, false, false},  {"1.5e3e", false, false, false},
        {"12a", false, false, false},    {".", true, false, false},
    };
    // These functions judge the shape of a text, not whether it converts: a lone "." passes as a
    // real. A real needs more than digits, so "15" is only an integer, and a minus sign rules out
    // the unsigned form.
    for (const Case& c : cases) {
        EXPECT_EQ(BUXFStringMayContainsReal(c.text), c.real) << '"' << c.text << '"';
        EXPECT_EQ(BUXFStringMayContainsSint(c.text), c.sint) << '"' << c.text << '"';
        EXPECT_EQ(BUXFStringMayContainsUint(c.text), c.uint) << '"' << c.text << '"';
    }
}

TEST(Toolbox, IntegerConversionsReadOnlyALowerCaseHexPrefix) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"0x1F", true, 31}, {"0X1F", true, 0}, {"42", true, 42}, {"0x", true, 0},
        {"18446744073709551615", true, UINT64_MAX}, {"0xffffffffffffffff", true, UINT64_MAX}, {"abc", false, 0},
    };
    for (const Case& c : cases) {
        // The start value differs from every expected one, so a conversion that reports success
        // without writing is caught. After a refusal the value is not looked at.
        uint64_t v = 12345;
        EXPECT_EQ(BUXFStringConvertToUint64(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            // With "0X1F" the number ends at the X, so the result is the leading 0 and still a
            // success. Trailing text is therefore no reason for refusal, while "abc" has no digit
            // to start from and fails.
            EXPECT_EQ(v, c.value) << c.text;
        }
    }

    uint32_t u32 = 0;
    EXPECT_TRUE(BUXFStringConvertToUint32("0xBEEF", &u32));
    EXPECT_EQ(u32, 0xBEEFu);
    EXPECT_TRUE(BUXFStringConvertToUint32("0XBEEF", &u32));
    EXPECT_EQ(u32, 0u);

    int64_t s64 = 0;
    EXPECT_TRUE(BUXFStringConvertToSint64("-42", &s64));
    EXPECT_EQ(s64, -42);
    // All 64 bits are set, and read as a signed number that is -1. Hexadecimal input covers the
    // full bit pattern and is not limited to INT64_MAX.
    EXPECT_TRUE(BUXFStringConvertToSint64("0xffffffffffffffff", &s64));
    EXPECT_EQ(s64, -1);

    int32_t s32 = 5;
    EXPECT_TRUE(BUXFStringConvertToSint32("0x10", &s32));  // no hexadecimal form: reads the 0
    EXPECT_EQ(s32, 0);
    EXPECT_FALSE(BUXFStringConvertToSint32("x", &s32));

    double r64 = 0;
    float r32 = 0;
    EXPECT_TRUE(BUXFStringConvertToReal64("-2.5e2", &r64));
    // Both -250 and 0.25 have exact binary forms, so comparing without a tolerance is correct
    // here.
    EXPECT_EQ(r64, -250.0);
    EXPECT_TRUE(BUXFStringConvertToReal32("0.25", &r32));
    EXPECT_EQ(r32, 0.25f);
    EXPECT_FALSE(BUXFStringConvertToReal64("", &r64));
}

TEST(Toolbox, StringFormatSizesAndCuts) {
    EXPECT_EQ(format(nullptr, 0, "%d-%s", 123, "abc"), 8u);  // 7 characters and the NUL
    char small[4];
    // Four bytes hold three characters and the NUL. The result is still the full need of 8, so a
    // caller detects a cut by comparing it with the buffer size.
    EXPECT_EQ(format(small, sizeof(small), "%d-%s", 123, "abc"), 8u);
    EXPECT_STREQ(small, "123");
    char big[16];
    EXPECT_EQ(format(big, sizeof(big), "%d-%s", 123, "abc"), 8u);
    EXPECT_STREQ(big, "123-abc");
}

TEST(Toolbox, FixedWidthFormatting) {
    char buffer[64];
    // The two uses count differently. Without a buffer the result is the room needed including the
    // NUL, 5 for "-123". With a buffer it is the number of characters written without the NUL, 4.
    EXPECT_EQ(BUXFStringFormatSint64(nullptr, 0, -123), 5u);
    EXPECT_EQ(BUXFStringFormatSint64(buffer, sizeof(buffer), -123), 4u);
    EXPECT_STREQ(buffer, "-123");
    // The smallest value has no positive counterpart in int64_t, so its digits can't come from
    // plain negation. 19 digits, the sign and the NUL make 21.
    EXPECT_EQ(BUXFStringFormatSint64(nullptr, 0, INT64_MIN), 21u);
    BUXFStringFormatSint64(buffer, sizeof(buffer), INT64_MIN);
    EXPECT_STREQ(buffer, "-9223372036854775808");
    EXPECT_EQ(BUXFStringFormatUint64(nullptr, 0, UINT64_MAX), 21u);
    EXPECT_EQ(BUXFStringFormatUint32(nullptr, 0, 0), 2u);
    // Three bytes leave room for two characters and the NUL. The result is what was written, not
    // what was needed, so unlike BUXFStringFormat it does not reveal the cut.
    EXPECT_EQ(BUXFStringFormatSint32(buffer, 3, -4567), 2u);  // cut to fit
    EXPECT_STREQ(buffer, "-4");

    struct Case {
        uint32_t decimals;
        double value;
        const char* text;
    } cases[] = {{2, -3.14159, "-3.14"}, {2, 0.999, "1.00"}, {3, -0.5, "-0.500"}, {1, 42.0, "42.0"}, {0, 7.4, "7"}};
    for (const Case& c : cases) {
        // The measured size only has to be large enough, so it is checked as a lower bound.
        // Rounding can carry into the whole part, as 0.999 with two decimals gives "1.00", and
        // -0.5 must keep its sign although its whole part is 0.
        uint64_t needed = BUXFStringFormatReal64(nullptr, 0, c.decimals, c.value);
        ASSERT_GE(needed, strlen(c.text) + 1) << c.text;
        EXPECT_EQ(BUXFStringFormatReal64(buffer, sizeof(buffer), c.decimals, c.value), strlen(c.text));
        EXPECT_STREQ(buffer, c.text);
    }
    EXPECT_EQ(BUXFStringFormatReal64(nullptr, 0, 2, -3.14159), 6u);  // 2 + 1 digit + sign + 2
    BUXFStringFormatReal32(buffer, sizeof(buffer), 2, 1.5f);
    EXPECT_STREQ(buffer, "1.50");
}

TEST(Toolbox, GuidTextOfAKnownRecord) {
    BUXTGuid guid;
    // Each byte holds its own index, so the text shows the byte order. Every group is printed from
    // its highest byte down: bytes 0 to 3 give "03020100", bytes 4 and 5 give "0504", and bytes 10
    // to 15 give "0f0e0d0c0b0a".
    for (int i = 0; i < 16; i++) guid.mBytes[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(text(BUXFFormatGuid(&guid)), "03020100-0504-0706-0908-0f0e0d0c0b0a");

    BUXTGuid parsed = {};
    EXPECT_TRUE(BUXFParseGuidFromChars("03020100-0504-0706-0908-0f0e0d0c0b0a", &parsed));
    EXPECT_EQ(memcmp(parsed.mBytes, guid.mBytes, 16), 0);
    // Parsing accepts upper-case digits, although formatting writes lower case.
    EXPECT_TRUE(BUXFParseGuid(BUXCString::stringWithChars("03020100-0504-0706-0908-0F0E0D0C0B0A"), &parsed));
    EXPECT_EQ(memcmp(parsed.mBytes, guid.mBytes, 16), 0);

    // Four groups out of five are refused: a GUID text must be complete.
    EXPECT_FALSE(BUXFParseGuidFromChars("03020100-0504-0706-0908", &parsed));
    EXPECT_FALSE(BUXFParseGuidFromChars("not a guid", &parsed));
    EXPECT_FALSE(BUXFParseGuidFromChars(nullptr, &parsed));
}

TEST(Toolbox, FreshGuidsAreRandomUuids) {
    uint8_t a[16], b[16];
    BUXFGenerateGuid(a);
    BUXFGenerateGuid(b);
    EXPECT_NE(memcmp(a, b, 16), 0);
    EXPECT_EQ(a[6] >> 4, 4);       // version 4
    EXPECT_EQ(a[8] & 0xC0, 0x80);  // variant 1
}

bool onlyUniqueLetters(const std::string& s) {
    // The alphabet has 16 letters, a to f and q to z, as many as a hexadecimal digit has values.
    // Digits and hyphens are therefore failures.
    for (char c : s) {
        if (!((c >= 'a' && c <= 'f') || (c >= 'q' && c <= 'z'))) return false;
    }
    return true;
}

TEST(Toolbox, UniqueStringsHoldOnlyLetters) {
    std::string a = text(BUXFUniqueString()), b = text(BUXFUniqueString());
    EXPECT_EQ(a.size(), 32u);
    EXPECT_TRUE(onlyUniqueLetters(a)) << a;
    EXPECT_NE(a, b);

    std::string path = text(BUXFGetTemporaryFilePath());
    // Five characters of "/tmp/" and 32 letters.
    ASSERT_EQ(path.size(), 37u);
    EXPECT_EQ(path.substr(0, 5), "/tmp/");
    EXPECT_TRUE(onlyUniqueLetters(path.substr(5))) << path;  // every one of the 32 is a letter
    EXPECT_EQ(text(BUXFGetTemporaryPath()), "/tmp");

    // The length counts only the drawn letters, so the prefix comes on top: 4 + 200 = 204. These
    // letters come from a different range, a to y, than those of BUXFUniqueString.
    std::string drawn = text(BUXFUniqueStringWithLengthAndPrefix(200, "pre-"));
    ASSERT_EQ(drawn.size(), 204u);
    EXPECT_EQ(drawn.substr(0, 4), "pre-");
    for (char c : drawn.substr(4)) EXPECT_TRUE(c >= 'a' && c <= 'y') << c;
    EXPECT_EQ(text(BUXFUniqueStringWithLength(0)), "");
}

TEST(Toolbox, RandomDraws) {
    BUXFRandomSeed(1234);
    double first = BUXFRandomDraw();
    uint64_t wide = BUXFRandomDrawUint();
    // Seeding again restarts the shared sequence. The draws must be repeated in the same order,
    // because each one moves the state on for the next.
    BUXFRandomSeed(1234);
    EXPECT_EQ(BUXFRandomDraw(), first);
    EXPECT_EQ(BUXFRandomDrawUint(), wide);
    // The upper half stays within 31 bits, so the top bit of a 64-bit draw is never set. Code that
    // needs all 64 bits random can't rely on this function.
    EXPECT_LE(wide >> 32, 2147483647u);

    // This form keeps its state in the caller's variable. Equal seeds give equal draws and move on
    // to equal seeds, so a caller can replay a sequence of its own.
    uint32_t seedA = 99, seedB = 99;
    double drawA = BUXFRandomDrawWithSeed(&seedA);
    EXPECT_EQ(BUXFRandomDrawWithSeed(&seedB), drawA);
    EXPECT_EQ(seedA, seedB);
    EXPECT_NE(seedA, 99u);  // the caller's seed advances
    EXPECT_GE(drawA, 0.0);
    EXPECT_LE(drawA, 1.0);

    for (int i = 0; i < 1000; i++) {
        double r = BUXFRandomDrawWithRange(-2.5, 7.0);
        ASSERT_GE(r, -2.5);
        ASSERT_LE(r, 7.0);
        // The integer range excludes its upper bound, while the real range above may reach it.
        uint64_t u = BUXFRandomDrawWithRangeUint(10, 20);
        ASSERT_GE(u, 10u);
        ASSERT_LT(u, 20u);
    }
    // An empty range gives its bound instead of failing.
    EXPECT_EQ(BUXFRandomDrawWithRangeUint(5, 5), 5u);
    // high below low: the modulus wraps to a huge number, so the sum is clamped to high
    EXPECT_EQ(BUXFRandomDrawWithRangeUint(20, 10), 10u);
    // a sum that wraps past the top gives low
    std::set<uint64_t> seen;
    // The distance 6 - (2^64 - 2) wraps to 8, so the offset is 0 to 7. Offset 0 gives low itself,
    // offset 1 gives UINT64_MAX, which is clamped to 6, and offsets 2 to 7 wrap to 0 to 5, below
    // low, and give low. Only two results are possible.
    for (int i = 0; i < 200; i++) seen.insert(BUXFRandomDrawWithRangeUint(UINT64_MAX - 1, 6));
    for (uint64_t v : seen) EXPECT_TRUE(v == UINT64_MAX - 1 || v == 6) << v;
}

TEST(Toolbox, Base64KnownVectors) {
    struct Case {
        const char* bytes;
        const char* text;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const Case& c : cases) {
        size_t n = strlen(c.bytes);
        // The encoded size leaves out the NUL. Each started group of three bytes takes four
        // letters, so the 4 bytes of "foob" need 8.
        EXPECT_EQ(BUXFBase64ComputeEncodedSize(n), strlen(c.text));
        char out[16];
        EXPECT_EQ(BUXFBase64Encode(c.bytes, n, out, sizeof(out)), strlen(c.text));
        EXPECT_STREQ(out, c.text);
        EXPECT_EQ(text(BUXFBase64EncodeIntoString(c.bytes, n)), c.text);
        EXPECT_EQ(BUXFBase64ComputeDecodedSize(c.text), n);
        // A decoded count of 0 is also the answer for refused text, so a round trip of nothing
        // would prove nothing.
        if (n == 0) continue;
        uint8_t back[16];
        // The decoder is given exactly n bytes of room. It must not ask for space for the bytes
        // that padding stands in for: "Zg==" has to fit into one.
        EXPECT_EQ(BUXFBase64Decode(c.text, strlen(c.text), back, n), n) << c.text;
        EXPECT_EQ(memcmp(back, c.bytes, n), 0);
        BUXCData* data = BUXFBase64DecodeFromChars(c.text);
        ASSERT_NE(data, nullptr) << c.text;
        EXPECT_EQ(data->length(), n);
        EXPECT_EQ(memcmp(data->bytes(), c.bytes, n), 0);
    }
}

TEST(Toolbox, Base64RefusesBadInput) {
    struct Case {
        const char* text;
        uint64_t decodedSize;
    } sizes[] = {{"QQ==", 1}, {"QUI=", 2}, {"QUJD", 3}, {"QUJDR", 0}, {"QU!D", 0}, {"QU D", 0}, {"", 0},
                 // Padding inside the text would make the size negative; it is no Base64 at all.
                 {"a21=ISQAAAA=01i2", 0}, {"Q===", 0}, {"====", 0}, {"QQ=A", 0}};
    // A valid size is three bytes per four letters less one for each '=': "QQ==" gives 3 - 2 = 1.
    // A length that is no multiple of 4, such as the 5 of "QUJDR", a foreign character or
    // misplaced padding gives 0.
    for (const Case& c : sizes) EXPECT_EQ(BUXFBase64ComputeDecodedSize(c.text), c.decodedSize) << c.text;

    uint8_t buffer[8];
    // "QQ==QUJD" is made of two groups that are each valid alone. It is refused because padding
    // may stand only at the very end.
    const char* bad[] = {"QU!D", "QQ=A", "Q===", "QQ==QUJD", "QUJ", ""};
    for (const char* t : bad) EXPECT_EQ(BUXFBase64Decode(t, strlen(t), buffer, sizeof(buffer)), 0u) << t;
    // The text needs 3 bytes and 2 are offered. The answer is 0, not a shortened result.
    EXPECT_EQ(BUXFBase64Decode("QUJD", 4, buffer, 2), 0u);  // buffer too small
    EXPECT_EQ(BUXFBase64DecodeFromChars("QQ=A"), nullptr);
    EXPECT_EQ(BUXFBase64DecodeFromChars("a21=ISQAAAA=01i2"), nullptr);
    EXPECT_EQ(BUXFBase64DecodeFromChars(""), nullptr);
    EXPECT_EQ(BUXFBase64DecodeFromString(BUXCString::stringWithChars("QU!D")), nullptr);

    char out[5];
    EXPECT_EQ(BUXFBase64Encode("abcd", 4, out, sizeof(out)), 0u);  // 8 letters and a NUL needed
    // An exact fit: 4 letters and the NUL fill the 5 bytes, and the result leaves the NUL out.
    EXPECT_EQ(BUXFBase64Encode("abc", 3, out, sizeof(out)), 4u);
}

TEST(Toolbox, FilenameOfAPath) {
    struct Case {
        const char* path;
        bool keep;
        const char* name;
    } cases[] = {
        {"./quor", true, "quor"},           {"./quor", false, "quor"},        {"quor.json", false, "quor"},
        {"quor.json", true, "quor.json"},   {"dir.d/prog", false, "prog"},    {"dir.d/prog", true, "prog"},
        {"a/b/c.tar.gz", false, "c.tar"},   {"a/b/c.tar.gz", true, "c.tar.gz"},
        {"/abs", true, "/abs"},             // a '/' in the first position does not count
        {".hidden", false, ".hidden"},      // nor does a '.'
        {"x", false, "x"},                  {"dir/", true, ""},               {"", false, ""},
    };
    // Only the last extension is removed, so "c.tar.gz" becomes "c.tar". The dot must belong to
    // the name itself: the one in "dir.d/prog" is part of the folder and removes nothing.
    for (const Case& c : cases) {
        EXPECT_EQ(text(BUXFStringGetFilenameFromPath(c.path, c.keep)), c.name) << c.path << " keep=" << c.keep;
    }
    // No path gives no string, which differs from the empty name of a path that ends in '/'.
    EXPECT_EQ(BUXFStringGetFilenameFromPath(nullptr, true), nullptr);
}

TEST(Toolbox, FilePathTests) {
    // The process id keeps runs that happen at the same time out of each other's folder. mkdir
    // fails if the folder already exists, so the test never works on files left by another run.
    std::string folder = testing::TempDir() + "quor_toolbox_" + std::to_string(getpid());
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    std::string file = folder + "/five";
    int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "12345", 5), 5);
    close(fd);

    // The odd start value shows whether a call wrote the size.
    uint64_t size = 99;
    bool isFolder = false;
    EXPECT_TRUE(BUXFDoesFilePathExists(file.c_str()));
    EXPECT_TRUE(BUXFDoesFilePathExistsAndGetSize(file.c_str(), &size));
    EXPECT_EQ(size, 5u);
    EXPECT_TRUE(BUXFDoesFilePathExistsAndIsFolder(file.c_str(), &isFolder));
    EXPECT_FALSE(isFolder);
    EXPECT_TRUE(BUXFDoesFilePathExistsAndGetSize(folder.c_str(), &size));
    // A folder exists but reports size 0, not the size of its directory entry.
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(BUXFDoesFilePathExistsAndIsFolder(folder.c_str(), &isFolder));
    EXPECT_TRUE(isFolder);

    std::string missing = folder + "/missing";
    size = 99;
    EXPECT_FALSE(BUXFDoesFilePathExists(missing.c_str()));
    EXPECT_FALSE(BUXFDoesFilePathExistsAndGetSize(missing.c_str(), &size));
    // For a missing path the caller's size stays as it was, so it may be read only after a true
    // result.
    EXPECT_EQ(size, 99u);
    EXPECT_FALSE(BUXFDoesFilePathExists(nullptr));

    // The temporary folder may be reached through a symbolic link, so the expected text is the
    // resolved path and not `file` itself.
    char* canonical = realpath(file.c_str(), nullptr);
    // The path steps out of the folder and back in by its own name, so both "." and ".." have to
    // be resolved.
    std::string dotted = folder + "/./../" + folder.substr(folder.rfind('/') + 1) + "/five";
    char* absolute = BUXFRelativeToAbsolutePath(dotted.c_str());
    ASSERT_NE(absolute, nullptr);
    EXPECT_STREQ(absolute, canonical);
    // The returned path belongs to the caller, who releases it with free.
    free(absolute);
    free(canonical);
    EXPECT_EQ(BUXFRelativeToAbsolutePath(missing.c_str()), nullptr);

    // The file goes first, because rmdir removes only empty folders.
    unlink(file.c_str());
    rmdir(folder.c_str());
}

TEST(Toolbox, IPv4Helpers) {
    EXPECT_EQ(BUXFNetworkStringToAddress("127.0.0.1"), 0x7F000001u);
    EXPECT_EQ(BUXFNetworkStringToAddress("10.1.2.3"), 0x0A010203u);
    EXPECT_EQ(BUXFNetworkStringToAddress("not an address"), 0xFFFFFFFFu);
    EXPECT_STREQ(BUXFNetworkAddressToString(0xC0A80001u), "192.168.0.1");
    EXPECT_EQ(BUXFNetworkSwap32(0x11223344u), 0x44332211u);
    EXPECT_EQ(BUXFNetworkSwap16(0x1122), 0x2211);

    BUXTIP4Endpoint endpoint = {0, 0};
    EXPECT_EQ(BUXFNetworkFindIP4Host("127.0.0.1", "8080", &endpoint), kBUXStatusOK);
    EXPECT_EQ(endpoint.mHost, 0x7F000001u);
    // The port is in host order too and needs no swap before use.
    EXPECT_EQ(endpoint.mPort, 8080);
    EXPECT_EQ(BUXFNetworkFindIP4Host(nullptr, nullptr, &endpoint), kBUXStatusNotFound);

    uint32_t count = BUXFNetworkGetAllHostIPs(nullptr, 0);  // capacity 0 still counts
    ASSERT_GE(count, 1u);                                    // the loopback interface at least
    // Four spare slots show that the result is the number of addresses found and not the capacity.
    std::vector<uint32_t> addresses(count + 4, 0);
    EXPECT_EQ(BUXFNetworkGetAllHostIPs(addresses.data(), static_cast<uint32_t>(addresses.size())), count);
    bool loopback = false;
    for (uint32_t i = 0; i < count; i++) loopback = loopback || addresses[i] == 0x7F000001u;
    EXPECT_TRUE(loopback);
}

TEST(Toolbox, HttpDates) {
    double seconds = 0;
    EXPECT_TRUE(BUXFNetworkTimeInSFromString(BUXCString::stringWithChars("Sun, 06 Nov 1994 08:49:37 GMT"), &seconds));
    EXPECT_EQ(seconds, 784111777.0);
    struct tm parsed;
    EXPECT_TRUE(BUXFNetworkTimeFromString(BUXCString::stringWithChars("Sun, 06 Nov 1994 08:49:37 GMT"), &parsed));
    // tm_year counts from 1900.
    EXPECT_EQ(parsed.tm_year, 94);
    EXPECT_EQ(parsed.tm_hour, 8);

    // The value must survive the failed parse below, so a caller may set a default beforehand.
    seconds = 5;
    EXPECT_FALSE(BUXFNetworkTimeInSFromString(BUXCString::stringWithChars("06/11/1994"), &seconds));
    EXPECT_EQ(seconds, 5.0);

    struct tm when;
    // The added .75 has to vanish: the text must show second 37, not 38.
    ASSERT_TRUE(BUXFThenInTime(&when, 784111777.75));
    EXPECT_EQ(text(BUXFNetworkTimeIntoString(&when)), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(Toolbox, ClocksAndSleeps) {
    uint64_t us = BUXFNowInUS();
    uint64_t ms = BUXFNowInMS();
    double s = BUXFNowInS();
    // The clocks are read one after another, so they are compared with a second of slack. That is
    // enough to prove a common starting point and the right units.
    EXPECT_NEAR(static_cast<double>(ms), us / 1000.0, 1000.0);
    EXPECT_NEAR(s, us / 1e6, 1.0);

    uint64_t before = BUXFNowInUS();
    EXPECT_EQ(BUXFSnoozeMS(20), 0);
    // The limit is 1 ms below the 20 ms asked for, to allow for clock granularity. There is no
    // upper limit, since a busy machine may wake the thread late.
    EXPECT_GE(BUXFNowInUS() - before, 19000u);
    EXPECT_EQ(BUXFSnoozeUS(100), 0);
    EXPECT_EQ(BUXFSnoozeNS(1000), 0);

    struct tm t;
    // Rounding down turns -0.5 into -1, the last second of 1969. Cutting towards zero would give
    // the first second of 1970 instead.
    ASSERT_TRUE(BUXFThenInTime(&t, -0.5));  // the fraction is dropped downwards
    EXPECT_EQ(t.tm_year, 69);
    EXPECT_EQ(t.tm_sec, 59);
    ASSERT_TRUE(BUXFThenInLocalTime(&t, 1000000000.9));
    // Converting to local time and back returns the same second, with only the fraction lost.
    EXPECT_EQ(BUXFThenInS(&t), 1000000000.0);
    BUXFLocaltime(&t);
    // Compared with the time read at the start of the test, so the 5 seconds also cover the sleeps
    // in between.
    EXPECT_NEAR(BUXFThenInS(&t), s, 5.0);
}

TEST(Toolbox, ProcessFigures) {
    BUXTProcStats stats;
    ASSERT_TRUE(BUXFGetProcStats(&stats));
    // A young process may not have used a measurable amount of processor time yet, so 0 is
    // accepted.
    EXPECT_GE(stats.mUserTime + stats.mSystemTime, 0.0);
    EXPECT_GT(stats.mCurrentMemory, 0u);
    EXPECT_GE(stats.mPeakMemory, stats.mCurrentMemory);

    uint32_t cpus = BUXFQueryCPUCount();
    EXPECT_GE(cpus, 1u);
    // The number of configured processors is only an upper limit. The result may be lower.
    EXPECT_LE(cpus, static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_CONF)));
    EXPECT_NE(BUXFGetThreadUid(), 0u);
}

TEST(Toolbox, AllocationHelpers) {
    uint8_t* z = static_cast<uint8_t*>(zalloc(64));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 64; i++) EXPECT_EQ(z[i], 0);
    // With every byte set to 7, the checks on bytes 7 and 16 show that zero clears bytes 8 to 15
    // and nothing beside them.
    memset(z, 7, 64);
    zero(z + 8, 8);
    EXPECT_EQ(z[7], 7);
    EXPECT_EQ(z[8], 0);
    EXPECT_EQ(z[15], 0);
    EXPECT_EQ(z[16], 7);
    void* d = memdup(z, 64);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d, z);
    EXPECT_EQ(memcmp(d, z, 64), 0);
    // The duplicate is a block of its own, so each of the two needs its own free.
    free(d);
    free(z);
}

TEST(MemoryZone, RefusesBadShapes) {
    EXPECT_EQ(BUXFMemoryZoneCreate(6, 4, 4), nullptr);  // not a multiple of 4
    EXPECT_EQ(BUXFMemoryZoneCreate(8, 0, 4), nullptr);  // no blocks per chunk
}

TEST(MemoryZone, BorrowsNewestBlocksFirstAndGrowsByChunks) {
    const uint32_t kBlock = 12, kPerChunk = 4;
    // Room for 5 blocks is rounded up to whole chunks of 4, so 8 blocks exist from the start.
    BUXTMemoryZone* zone = BUXFMemoryZoneCreate(kBlock, kPerChunk, 5);  // two chunks
    ASSERT_NE(zone, nullptr);
    std::vector<uint8_t*> blocks;
    for (int i = 0; i < 8; i++) {
        uint8_t* b = static_cast<uint8_t*>(BUXFMemoryZoneBorrow(zone));
        ASSERT_NE(b, nullptr);
        // Each block gets a different fill value. If two shared memory, the later fill would show
        // up when the last bytes are checked after all the borrowing.
        memset(b, 0xA0 + i, kBlock);  // the whole block is usable
        blocks.push_back(b);
    }
    // Within a chunk, blocks come last-first: each is one stride below the previous.
    const ptrdiff_t stride = static_cast<ptrdiff_t>(sizeof(void*) + kBlock);
    // The stride is one pointer plus the block, 8 + 12 = 20 bytes on a 64-bit system. A zone
    // therefore needs more memory than the block sizes add up to.
    for (int i = 1; i < 4; i++) EXPECT_EQ(blocks[i - 1] - blocks[i], stride);
    // The count starts at 5 because blocks 3 and 4 lie in different chunks, whose distance is not
    // defined.
    for (int i = 5; i < 8; i++) EXPECT_EQ(blocks[i - 1] - blocks[i], stride);
    std::set<uint8_t*> distinct(blocks.begin(), blocks.end());
    EXPECT_EQ(distinct.size(), 8u);
    for (int i = 0; i < 8; i++) EXPECT_EQ(blocks[i][kBlock - 1], 0xA0 + i);  // no block overlaps another

    uint8_t* ninth = static_cast<uint8_t*>(BUXFMemoryZoneBorrow(zone));  // adds a third chunk
    ASSERT_NE(ninth, nullptr);
    EXPECT_EQ(distinct.count(ninth), 0u);

    BUXFMemoryZoneReturn(zone, blocks[3]);
    // A returned block is the next one lent out, so its old pointer must not be used after the
    // return.
    EXPECT_EQ(BUXFMemoryZoneBorrow(zone), blocks[3]);  // the front of the free list

    // Takes back all blocks at once without a return for each. The pointers in `blocks` no longer
    // belong to the test from here on.
    BUXFMemoryZoneRevert(zone);
    // Everything is free again; the newest chunk's last block comes first.
    EXPECT_EQ(BUXFMemoryZoneBorrow(zone), ninth);
    // Three chunks of 4 give 12 blocks, and one was just borrowed, so 11 more come from memory the
    // zone already has.
    for (int i = 0; i < 11; i++) ASSERT_NE(BUXFMemoryZoneBorrow(zone), nullptr);
    BUXFMemoryZoneDelete(zone);
}

}  // namespace
