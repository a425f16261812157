// The text of an answer as the console prints it.
#include "app/answer_lines.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include "bux/string.h"
#include "reasoning/terms/atoms.h"
#include "reasoning/terms/compounds.h"
#include "reasoning/terms/statement.h"

// --- The text of a line -----------------------------------------------------------------------

QORTAnswerText::~QORTAnswerText() { std::free(iChars); }

char* QORTAnswerText::grow(size_t size) {
    if (size > SIZE_MAX / 2 - iLength) return nullptr;
    size_t room = iRoom ? iRoom : 128;
    while (room - iLength < size) room *= 2;
    char* grown = static_cast<char*>(std::realloc(iChars, room));
    if (!grown) return nullptr;
    iChars = grown;
    iRoom = room;
    return iChars + iLength;
}

void QORTAnswerText::trim(size_t kept) {
    if (iRoom <= kept || iLength > kept) return;
    if (kept == 0) {
        std::free(iChars);
        iChars = nullptr;
        iRoom = 0;
    } else if (char* cut = static_cast<char*>(std::realloc(iChars, kept))) {
        iChars = cut;
        iRoom = kept;
    }
}

BUXCStringBuilder* QORTAnswerText::scratch() {
    if (!iScratch) {
        BUXCStringBuilder* builder = BUXCStringBuilder::alloc();
        iScratch = BUXTRef<BUXCStringBuilder>::adopt(builder ? builder->initWithCapacity(64) : nullptr);
    }
    return iScratch.get();
}

bool QORFAppendTermsText(QORTAnswerText& text, DUVCStatement* statement) {
    if (!statement || !text.append("( ", 2)) return false;
    DUVCList* terms = statement->terms();
    uint64_t count = terms ? terms->count() : 0;
    for (uint64_t i = 0; i < count; i++) {
        if (i && !text.append(" , ", 3)) return false;
        DUVBTerm* term = terms->fetchAtIndex(i);
        if (!term) continue;
        // A symbol writes itself as its name: copied straight, as most answers are made of them.
        if (term->isSymbol()) {
            BUXCString* name = static_cast<DUVCSymbol*>(term)->value();
            if (name && !text.append(name->chars(), static_cast<size_t>(name->length()))) return false;
            continue;
        }
        BUXCStringBuilder* builder = text.scratch();
        if (!builder) return false;
        builder->clear();
        term->toStringBuilder(builder);
        if (!text.append(builder->chars(), static_cast<size_t>(builder->length()))) return false;
    }
    return text.append(" )", 2);
}

std::string_view QORFKeyOfTermsText(std::string_view terms) {
    return terms.size() >= 4 ? terms.substr(2, terms.size() - 4) : terms;
}

std::string_view QORFAnswerKey(QORTAnswerText& text, DUVCStatement* statement) {
    text.clear();
    if (!QORFAppendTermsText(text, statement)) return {};
    return QORFKeyOfTermsText(text.view());
}

// --- Numbers ----------------------------------------------------------------------------------

namespace {

#ifdef __SIZEOF_INT128__
// The powers of five and ten a value is scaled by for up to kShortestFixed decimals.
constexpr int kShortestFixed = 4;
constexpr uint64_t kPowersOfFive[kShortestFixed + 1] = {1, 5, 25, 125, 625};
constexpr uint64_t kPowersOfTen[kShortestFixed + 1] = {1, 10, 100, 1000, 10000};
static_assert(std::numeric_limits<double>::is_iec559, "a double is read by its bits");
#endif

}  // namespace

size_t QORFFormatFixed(char* text, size_t room, double value, int precision) {
    // Small values with few decimals are rounded in integers: the value is m * 2^e exactly, so
    // value * 10^precision is (m * 5^precision) * 2^(e + precision), which 128 bits hold whole,
    // and the remainder of the shift tells the rounding exactly (to nearest, ties to even, as
    // printf rounds). Anything else, and every value where the compiler has no 128-bit integer
    // (32-bit targets), goes to to_chars, which is exact in the same way.
#ifdef __SIZEOF_INT128__
    if (std::isfinite(value) && precision >= 0 && precision <= kShortestFixed && std::fabs(value) < 1e15 &&
        room >= 40) {
        uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        const bool negative = (bits >> 63) != 0;
        const int biased = static_cast<int>((bits >> 52) & 0x7ff);
        uint64_t mantissa = bits & ((uint64_t(1) << 52) - 1);
        if (biased != 0) mantissa |= uint64_t(1) << 52;  // below it, subnormal: no hidden bit
        // The value is mantissa * 2^(exponent - 52).
        const int exponent = biased != 0 ? biased - 1023 : -1022;
        unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * kPowersOfFive[precision];
        const int shift = exponent - 52 + precision;
        uint64_t rounded = 0;
        if (shift >= 0) {
            rounded = static_cast<uint64_t>(scaled << shift);  // below 10^19: the value is below 10^15
        } else if (-shift < 128) {
            const int down = -shift;
            const unsigned __int128 whole = scaled >> down;
            const unsigned __int128 rest = scaled - (whole << down);
            const unsigned __int128 half = static_cast<unsigned __int128>(1) << (down - 1);
            rounded = static_cast<uint64_t>(whole);
            if (rest > half || (rest == half && (rounded & 1))) rounded++;
        }
        const uint64_t unit = kPowersOfTen[precision];
        char* at = text;
        if (negative) *at++ = '-';
        std::to_chars_result whole = std::to_chars(at, text + room, rounded / unit);
        at = whole.ptr;
        if (precision > 0) {
            *at++ = '.';
            uint64_t decimals = rounded % unit;
            for (int i = precision - 1; i >= 0; i--) {
                at[i] = static_cast<char>('0' + decimals % 10);
                decimals /= 10;
            }
            at += precision;
        }
        *at = '\0';
        return static_cast<size_t>(at - text);
    }
#endif
    if (room == 0) return 0;
    std::to_chars_result result = std::to_chars(text, text + room - 1, value, std::chars_format::fixed, precision);
    if (result.ec != std::errc()) return 0;
    *result.ptr = '\0';
    return static_cast<size_t>(result.ptr - text);
}
