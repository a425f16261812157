// Number text tests, conversions and formatting, and Base64.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bux/data.h"
#include "bux/string.h"
#include "bux/toolbox.h"

// --- number text ---

bool BUXFStringMayContainsReal(const char* text) {
    if (!text || !*text) return false;
    unsigned signs = 0, dots = 0, exponents = 0;
    for (const char* p = text; *p; p++) {
        char c = *p;
        if (c >= '0' && c <= '9') continue;
        if (c == '+' || c == '-') signs++;
        else if (c == '.') dots++;
        else if (c == 'e' || c == 'E') exponents++;
        else return false;
    }
    // Only counts are tested, not positions, and exactly one dot is required: "1.5e3" passes,
    // while "15" and "1e5" do not.
    return signs <= 1 && dots == 1 && exponents <= 1;
}

// A loose test that counts signs and ignores where they stand. Empty text passes, because the loop
// never runs and no sign is counted.
bool BUXFStringMayContainsSint(const char* text) {
    if (!text) return false;
    unsigned signs = 0;
    for (const char* p = text; *p; p++) {
        if (*p >= '0' && *p <= '9') continue;
        if (*p != '+' && *p != '-') return false;
        signs++;
    }
    return signs <= 1;
}

// Same test as for signed text, except that a minus sign is refused at once.
bool BUXFStringMayContainsUint(const char* text) {
    if (!text) return false;
    unsigned signs = 0;
    for (const char* p = text; *p; p++) {
        if (*p >= '0' && *p <= '9') continue;
        if (*p != '+') return false;
        signs++;
    }
    return signs <= 1;
}

namespace {

// True when the text is longer than two characters and starts with a lower-case "0x".
bool hasHexPrefix(const char* text) { return text[0] == '0' && text[1] == 'x' && text[2] != 0; }

}  // namespace

// Text with the hex prefix is read in base 16, anything else in base 10: "0x1F" gives 31 and "31"
// gives 31. sscanf stops at the first character that does not fit, so "12ab" gives 12. On failure
// *value is left as it was.
bool BUXFStringConvertToUint32(const char* text, uint32_t* value) {
    if (!text || !value) return false;
    unsigned v = 0;
    int read = hasHexPrefix(text) ? sscanf(text, "0x%x", &v) : sscanf(text, "%u", &v);
    if (read != 1) return false;
    *value = v;
    return true;
}

bool BUXFStringConvertToUint64(const char* text, uint64_t* value) {
    if (!text || !value) return false;
    unsigned long long v = 0;
    int read = hasHexPrefix(text) ? sscanf(text, "0x%llx", &v) : sscanf(text, "%llu", &v);
    if (read != 1) return false;
    *value = v;
    return true;
}

bool BUXFStringConvertToSint64(const char* text, int64_t* value) {
    if (!text || !value) return false;
    int read;
    if (hasHexPrefix(text)) {
        // Hex digits are read as an unsigned bit pattern and then cast, so "0xFFFFFFFFFFFFFFFF"
        // gives -1.
        unsigned long long v = 0;
        read = sscanf(text, "0x%llx", &v);
        if (read == 1) *value = static_cast<int64_t>(v);
    } else {
        long long v = 0;
        read = sscanf(text, "%lld", &v);
        if (read == 1) *value = v;
    }
    return read == 1;
}

// Decimal only; unlike the other integer conversions, this one has no hex branch.
bool BUXFStringConvertToSint32(const char* text, int32_t* value) {
    if (!text || !value) return false;
    int v = 0;
    if (sscanf(text, "%d", &v) != 1) return false;
    *value = v;
    return true;
}

bool BUXFStringConvertToReal32(const char* text, float* value) {
    if (!text || !value) return false;
    // sscanf stores straight into the caller's variable, which keeps its old value when no number
    // is found.
    return sscanf(text, "%f", value) == 1;
}

bool BUXFStringConvertToReal64(const char* text, double* value) {
    if (!text || !value) return false;
    return sscanf(text, "%lf", value) == 1;
}

// --- formatting ---

uint64_t BUXFStringFormat(char* buffer, uint64_t size, const char* format, va_list args) {
    if (!format) return 0;
    // Without a buffer this only measures. The call uses up args, so a caller that measures first
    // and then writes needs a va_copy for the second pass.
    int length = buffer ? vsnprintf(buffer, static_cast<size_t>(size), format, args) : vsnprintf(nullptr, 0, format, args);
    // The size counts the terminator and is the full size needed, even when the text was cut.
    // "abc" gives 4 whatever the buffer holds; 0 stands for a null format or a formatting error.
    return length < 0 ? 0 : static_cast<uint64_t>(length) + 1;
}

namespace {

// Writes text that is already formatted into the buffer, cut to fit; the characters written.
uint64_t putText(char* buffer, uint64_t size, const char* text, size_t length) {
    // Leaves before the size - 1 below could wrap around.
    if (size == 0) return 0;
    // One place is kept for the terminator: "12345" into a buffer of 4 becomes "123" and returns
    // 3.
    size_t count = length < size ? length : static_cast<size_t>(size - 1);
    memcpy(buffer, text, count);
    buffer[count] = 0;
    return count;
}

// The result means two things. Without a buffer it is the size to allocate, with the sign and the
// terminator included; with a buffer it is the number of characters written, without the
// terminator. The sign is passed apart from the magnitude so that the whole unsigned 64-bit range
// can be printed.
uint64_t formatInteger(char* buffer, uint64_t size, bool negative, uint64_t magnitude) {
    if (!buffer) return digits64(magnitude) + (negative ? 1u : 0u) + 1u;
    char text[32];
    int length = negative ? snprintf(text, sizeof(text), "-%" PRIu64, magnitude)
                          : snprintf(text, sizeof(text), "%" PRIu64, magnitude);
    return putText(buffer, size, text, static_cast<size_t>(length));
}

// Negates in unsigned arithmetic, because -value would overflow for the lowest int64_t; that one
// correctly gives 9223372036854775808.
uint64_t magnitudeOf(int64_t value) {
    return value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
}

// Splits the value into a whole part and a fraction scaled to an integer, and prints both as
// integers. The result follows the same rule as formatInteger: a size without a buffer, characters
// written with one.
uint64_t formatReal(char* buffer, uint64_t size, uint32_t decimals, double value) {
    // 10 to the power of 18 still fits the 64-bit scale and the signed fraction; larger powers
    // soon would not.
    if (decimals > 18) decimals = 18;
    // Negative zero prints without a sign.
    bool negative = std::signbit(value) && value != 0;
    double magnitude = std::fabs(value);
    // Infinities, NaN and values near the limit of long long must not reach the cast below, which
    // would be undefined for them. The 400 characters are enough for the longest case: a sign, 309
    // digits, the point and 18 decimals.
    if (!std::isfinite(value) || magnitude >= 9.2e18) {
        // Beyond the integer range: no fixed split into parts.
        char text[400];
        int length = snprintf(text, sizeof(text), "%.*f", static_cast<int>(decimals), value);
        if (!buffer) return static_cast<uint64_t>(length) + 1;
        return putText(buffer, size, text, static_cast<size_t>(length));
    }
    uint64_t scale = 1;
    for (uint32_t i = 0; i < decimals; i++) scale *= 10;
    long long whole = static_cast<long long>(magnitude);
    // llround rounds halves away from zero, so 2.5 with no decimals prints as "3".
    long long fraction = llround((magnitude - static_cast<double>(whole)) * static_cast<double>(scale));
    // Rounding can fill the fraction up to a whole unit. For 1.999 with 2 decimals, whole is 1 and
    // the fraction rounds to 100, which equals the scale; the carry makes it 2 and 0, printed as
    // "2.00".
    if (static_cast<uint64_t>(fraction) >= scale) {
        whole++;
        fraction -= static_cast<long long>(scale);
    }
    // The 2 covers the point and the terminator. With no decimals there is no point, so the size
    // is then one more than needed.
    if (!buffer) return decimals + digits64(static_cast<uint64_t>(whole)) + (negative ? 1u : 0u) + 2u;
    char text[64];
    // The fraction is padded with zeros to the full width: 3.05 with 2 decimals has the fraction
    // 5, which must print as "05".
    int length = decimals ? snprintf(text, sizeof(text), "%s%lld.%0*lld", negative ? "-" : "", whole,
                                     static_cast<int>(decimals), fraction)
                          : snprintf(text, sizeof(text), "%s%lld", negative ? "-" : "", whole);
    return putText(buffer, size, text, static_cast<size_t>(length));
}

}  // namespace

uint64_t BUXFStringFormatUint32(char* buffer, uint64_t size, uint32_t value) {
    return formatInteger(buffer, size, false, value);
}

uint64_t BUXFStringFormatSint32(char* buffer, uint64_t size, int32_t value) {
    return formatInteger(buffer, size, value < 0, magnitudeOf(value));
}

uint64_t BUXFStringFormatUint64(char* buffer, uint64_t size, uint64_t value) {
    return formatInteger(buffer, size, false, value);
}

uint64_t BUXFStringFormatSint64(char* buffer, uint64_t size, int64_t value) {
    return formatInteger(buffer, size, value < 0, magnitudeOf(value));
}

uint64_t BUXFStringFormatReal32(char* buffer, uint64_t size, uint32_t decimals, float value) {
    return formatReal(buffer, size, decimals, value);
}

uint64_t BUXFStringFormatReal64(char* buffer, uint64_t size, uint32_t decimals, double value) {
    return formatReal(buffer, size, decimals, value);
}

// --- Base64 ---

namespace {

const char kBase64Letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of a letter, 64 for '=', or -1 outside the alphabet.
int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return 64;
    return -1;
}

}  // namespace

// Every started group of 3 bytes takes 4 letters, so 4 bytes need 8. The terminator is not
// counted.
uint64_t BUXFBase64ComputeEncodedSize(uint64_t count) { return 4 * ((count + 2) / 3); }

// Checks the whole text while measuring it. 0 stands for null, empty or malformed text alike.
uint64_t BUXFBase64ComputeDecodedSize(const char* text) {
    if (!text) return 0;
    uint64_t length = strlen(text);
    if (length % 4 != 0) return 0;
    uint64_t firstPad = 0;
    bool padSeen = false;
    for (uint64_t i = 0; i < length; i++) {
        int v = base64Value(static_cast<unsigned char>(text[i]));
        if (v < 0) return 0;
        if (v == 64 && !padSeen) {
            padSeen = true;
            firstPad = i;
        } else if (v != 64 && padSeen) {
            return 0;  // a letter after the padding
        }
    }
    // Padding is at most the last two characters; anything more would make the size negative.
    if (padSeen && length - firstPad > 2) return 0;
    // A firstPad of 0 can only mean no padding here, since padding from index 0 on was refused
    // above. For "TWE=", firstPad is 3 and the size is 3 - 1 = 2.
    if (firstPad > 0) return length * 3 / 4 - (length - firstPad);
    return length * 3 / 4;
}

// Returns the text length without the terminator, for which the buffer needs one more place. 0
// means failure, but also an empty input, which writes just the terminator.
uint64_t BUXFBase64Encode(const void* bytes, uint64_t count, char* buffer, uint64_t bufferSize) {
    if (!buffer || (count && !bytes)) return 0;
    uint64_t textLength = BUXFBase64ComputeEncodedSize(count);
    if (bufferSize < textLength + 1) return 0;
    const uint8_t* in = static_cast<const uint8_t*>(bytes);
    char* out = buffer;
    uint64_t i = 0;
    for (; i + 3 <= count; i += 3) {
        // Three bytes form 24 bits, cut into four 6-bit indexes from the top: "Man" is 0x4D616E,
        // giving 19, 22, 5 and 46, or "TWFu".
        uint32_t group = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        *out++ = kBase64Letters[(group >> 18) & 63];
        *out++ = kBase64Letters[(group >> 12) & 63];
        *out++ = kBase64Letters[(group >> 6) & 63];
        *out++ = kBase64Letters[group & 63];
    }
    // One or two bytes are left over; the missing ones count as zero bits and '=' fills the group.
    // "M" becomes "TQ==" and "Ma" becomes "TWE=".
    if (uint64_t rest = count - i) {
        uint32_t group = uint32_t(in[i]) << 16;
        if (rest == 2) group |= uint32_t(in[i + 1]) << 8;
        *out++ = kBase64Letters[(group >> 18) & 63];
        *out++ = kBase64Letters[(group >> 12) & 63];
        *out++ = rest == 2 ? kBase64Letters[(group >> 6) & 63] : '=';
        *out++ = '=';
    }
    *out = 0;
    return textLength;
}

// Returns the number of bytes written, or 0 on bad input. Groups are checked as they are decoded,
// so on failure the buffer may already hold the bytes of earlier groups.
uint64_t BUXFBase64Decode(const char* text, uint64_t textLength, void* buffer, uint64_t bufferSize) {
    if (!text || !buffer || textLength == 0 || textLength % 4 != 0) return 0;
    // Padding may only end the text: at most two '=' in the last group.
    uint64_t padding = 0;
    if (text[textLength - 1] == '=') padding++;
    if (text[textLength - 2] == '=') padding++;
    uint64_t needed = textLength / 4 * 3 - padding;
    if (bufferSize < needed) return 0;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint64_t written = 0;
    for (uint64_t i = 0; i < textLength; i += 4) {
        int v[4];
        for (int k = 0; k < 4; k++) {
            v[k] = base64Value(static_cast<unsigned char>(text[i + k]));
            if (v[k] < 0) return 0;
        }
        bool last = i + 4 == textLength;
        // A byte needs at least two letters, so padding cannot start in the first two places.
        if (v[0] == 64 || v[1] == 64) return 0;
        if ((v[2] == 64 || v[3] == 64) && !last) return 0;
        // Refuses a letter after padding, such as "TQ=A".
        if (v[2] == 64 && v[3] != 64) return 0;
        // The mask turns the padding value 64 into zero bits; the tests below then leave out the
        // bytes that padding stands for.
        uint32_t group = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2] & 63) << 6) | uint32_t(v[3] & 63);
        out[written++] = static_cast<uint8_t>(group >> 16);
        if (v[2] != 64) out[written++] = static_cast<uint8_t>(group >> 8);
        if (v[3] != 64) out[written++] = static_cast<uint8_t>(group);
    }
    return written;
}

BUXCString* BUXFBase64EncodeIntoString(const void* bytes, uint64_t count) {
    uint64_t textLength = BUXFBase64ComputeEncodedSize(count);
    // Matters where size_t is narrower than 64 bits: the cast for malloc would cut the size.
    if (textLength + 1 > SIZE_MAX) return nullptr;
    char* text = static_cast<char*>(malloc(static_cast<size_t>(textLength + 1)));
    if (!text) return nullptr;
    // Comparing with the expected length rather than with 0 lets an empty input through as an
    // empty string.
    if (BUXFBase64Encode(bytes, count, text, textLength + 1) != textLength) {
        free(text);
        return nullptr;
    }
    BUXCString* result = BUXCString::stringWithCharsNoCopy_freeWhenDone(text, true);
    // Once the string is made, the block is its own to free; without a string it is still ours.
    if (!result) free(text);
    return result;
}

BUXCData* BUXFBase64DecodeFromChars(const char* text) {
    uint64_t size = BUXFBase64ComputeDecodedSize(text);
    // Empty text gives null here, just like malformed text. This also keeps a null text away from
    // strlen below.
    if (size == 0) return nullptr;
    BUXCData* data = BUXCData::dataWithLength(size);
    if (!data) return nullptr;
    if (BUXFBase64Decode(text, strlen(text), data->bytes(), size) < size) return nullptr;
    return data;
}

BUXCData* BUXFBase64DecodeFromString(BUXCString* text) {
    return text ? BUXFBase64DecodeFromChars(text->chars()) : nullptr;
}
