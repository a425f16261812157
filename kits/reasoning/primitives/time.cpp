/*
 * Answers questions about the clock and converts seconds to and from calendar parts or network
 * time text. Each primitive checks its term count, then lets the unbound places decide whether it
 * solves a value or checks the given ones. For calendar parts the last term sets the direction:
 * unbound seconds are computed from the parts, and bound seconds are split into them. Terms of the
 * wrong kind return kBUXStatusMalformed, while values that cannot be converted append an answer of
 * 0.0.
 */
#include "reasoning/primitives/time.h"

#include <climits>
#include <cmath>
#include <ctime>
#include <limits>

#include "bux/toolbox.h"
#include "reasoning/primitives/value_support.h"
#include "reasoning/terms/globals.h"

using namespace DUVPrimitiveValues;

namespace {

// Whether the whole seconds of a value have a time_t (32 bits on some builds).
bool hasWholeSeconds(double seconds) {
    // NaN and the infinities have no whole second, and turning them into an integer type would be
    // undefined.
    if (!std::isfinite(seconds)) return false;
    double whole = std::floor(seconds);
    // The upper limit is the negated minimum because that power of two is exact in a double, while
    // a 64-bit maximum would round up and admit one value too many. With 32 bits, 2147483647
    // passes and 2147483648 does not.
    return whole >= static_cast<double>(std::numeric_limits<time_t>::min()) &&
           whole < -static_cast<double>(std::numeric_limits<time_t>::min());
}

// A part's signed value placed in a broken-down field; false when it does not fit an int.
bool setField(int* field, int64_t value, int64_t offset) {
    // The offset turns a calendar number into the form struct tm uses: year 2000 less 1900 is
    // stored as 100, and month 3 less 1 as 2. The range is tested in 64 bits before narrowing, and
    // a value that does not fit leaves the field as it was.
    int64_t v = value - offset;
    if (v < INT_MIN || v > INT_MAX) return false;
    *field = static_cast<int>(v);
    return true;
}

// Parts to seconds (local time): the seconds go into the last place. `parts` is the count of terms
// before the seconds.
uint32_t thenFromParts(DUVCPredicate* predicate, DUVCList* terms, uint64_t parts, BUXCObjectDeque* results) {
    // Seven places are enough because DUVFPrimitiveThen admits at most eight terms and the last
    // one is the seconds.
    DUVCNumber* values[7] = {};
    for (uint64_t i = 0; i < parts; ++i) {
        values[i] = numberOf(terms->fetchAtIndex(i));
        if (!values[i]) return kBUXStatusMalformed;
    }
    // Zeroing matters for short calls: with only year, month and day given, the hour, minute and
    // second stay 0.
    struct tm broken = {};
    int* fields[6] = {&broken.tm_year, &broken.tm_mon, &broken.tm_mday,
                      &broken.tm_hour, &broken.tm_min, &broken.tm_sec};
    const int64_t offsets[6] = {1900, 1, 0, 0, 0, 0};
    bool fits = true;
    // A seventh part is milliseconds, which struct tm has no field for, so the loop stops at six
    // and the part is added afterwards.
    for (uint64_t i = 0; i < parts && i < 6; ++i) {
        fits = fits && setField(fields[i], values[i]->sint(), offsets[i]);
    }
    double seconds = 0.0;
    if (fits) {
        seconds = BUXFThenInS(&broken);
        // A seventh part of 250 adds 0.25 seconds.
        if (parts == 7) seconds += static_cast<double>(values[6]->sint()) / 1000.0;
    }
    // A result of zero or less counts as no answer, so parts that lead to the epoch itself or
    // earlier answer 0.0.
    if (!(fits && seconds > 0.0)) return appendCheck(results, predicate, false);
    DUVCNumber* value = DUVCNumber::numberWithReal(seconds);
    if (!value) return kBUXStatusNoMemory;
    return appendSolved(results, predicate, parts, value);
}

// Seconds to parts (UTC): each part fills an unbound place or must match a bound one.
uint32_t thenToParts(DUVCSubstrate* substrate, DUVCPredicate* predicate, DUVCList* terms, uint64_t parts,
                     BUXCObjectDeque* results) {
    DUVBTerm* secondsTerm = terms->fetchAtIndex(parts);
    DUVCNumber* seconds = numberOf(secondsTerm);
    if (!seconds) return kBUXStatusMalformed;
    double x = seconds->real();
    struct tm broken;
    // The range test must come first, so that the conversion is not given seconds that have no
    // time_t.
    if (!hasWholeSeconds(x) || !BUXFThenInTime(&broken, x)) return appendCheck(results, predicate, false);
    double whole = std::floor(x);
    // All seven values are worked out however many were asked for. Taking the floor keeps the
    // fraction positive even before the epoch: for x = -0.25 the whole second is -1 and the
    // milliseconds are 750.
    uint64_t values[7] = {
        static_cast<uint64_t>(static_cast<int64_t>(broken.tm_year) + 1900),
        static_cast<uint64_t>(broken.tm_mon + 1),
        static_cast<uint64_t>(broken.tm_mday),
        static_cast<uint64_t>(broken.tm_hour),
        static_cast<uint64_t>(broken.tm_min),
        static_cast<uint64_t>(broken.tm_sec),
        static_cast<uint64_t>(1000.0 * (x - whole)),
    };
    DUVCList* list = DUVCList::listWithCapacity(parts + 1);
    if (!list) return kBUXStatusNoMemory;
    BUXCObjectTuple* slots = list->terms();
    for (uint64_t i = 0; i < parts; ++i) {
        DUVCNumber* part = DUVCNumber::numberWithUint(values[i]);
        if (!part) return kBUXStatusNoMemory;
        DUVBTerm* given = terms->fetchAtIndex(i);
        // One bound part that disagrees settles the call: the call's own terms are answered with
        // 0.0 and the partly filled list is dropped.
        if (!isUnbound(given) && !matches(substrate, given, part)) return appendCheck(results, predicate, false);
        if (!slots->store_atIndex(part, i)) return kBUXStatusNoMemory;
    }
    // The caller's own seconds term goes back in, so its fraction survives even when no
    // millisecond part was asked for.
    if (!slots->store_atIndex(secondsTerm, parts)) return kBUXStatusNoMemory;
    return DUVFPrimitiveAnswer(results, predicate, list, 1.0f);
}

}  // namespace

uint32_t DUVFPrimitiveNow(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                          uint8_t*) {
    DUVCList* terms = termsWithCount(predicate, 1, 1);
    if (!terms || !results) return kBUXStatusMalformed;
    DUVBTerm* t = terms->fetchAtIndex(0);
    // The clock is read once, ahead of both branches.
    double now = BUXFNowInS();
    if (isUnbound(t)) {
        DUVCNumber* value = DUVCNumber::numberWithReal(now);
        if (!value) return kBUXStatusNoMemory;
        return appendSolved(results, predicate, 0, value);
    }
    DUVCNumber* number = numberOf(t);
    if (!number) return kBUXStatusMalformed;
    // A bound time holds only when it lies less than a millisecond from the present, on either
    // side.
    return appendCheck(results, predicate, std::fabs(number->real() - now) < 0.001);
}

uint32_t DUVFPrimitiveThen(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                           BUXCObjectDeque* results, uint8_t*) {
    DUVCList* terms = termsWithCount(predicate, 4, 8);
    if (!terms || !results) return kBUXStatusMalformed;
    // Four to eight terms leave three to seven parts, and this count is also the index of the
    // seconds term.
    uint64_t parts = terms->count() - 1;
    if (isUnbound(terms->fetchAtIndex(parts))) return thenFromParts(predicate, terms, parts, results);
    return thenToParts(substrate, predicate, terms, parts, results);
}

uint32_t DUVFPrimitiveTimeStr(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                              uint8_t*) {
    DUVCList* terms = termsWithCount(predicate, 2, 2);
    if (!terms || !results) return kBUXStatusMalformed;
    DUVBTerm* first = terms->fetchAtIndex(0);
    DUVBTerm* second = terms->fetchAtIndex(1);
    // Number to text. The other shapes follow: text to number, then both given and compared.
    if (isAtom(first) && isUnbound(second)) {
        DUVCNumber* seconds = numberOf(first);
        if (!seconds) return kBUXStatusMalformed;
        double x = seconds->real();
        struct tm broken;
        if (!hasWholeSeconds(x) || !BUXFThenInTime(&broken, x)) return appendCheck(results, predicate, false);
        BUXCString* text = BUXFNetworkTimeIntoString(&broken);
        if (!text) return appendCheck(results, predicate, false);
        DUVCString* term = DUVCString::stringWithValue(text);
        if (!term) return kBUXStatusNoMemory;
        return appendSolved(results, predicate, 1, term);
    }
    if (isUnbound(first) && isAtom(second)) {
        DUVCString* text = second->asString();
        if (!text) return kBUXStatusMalformed;
        double parsed = 0.0;
        if (!BUXFNetworkTimeInSFromString(text->text(), &parsed)) return appendCheck(results, predicate, false);
        DUVCNumber* value = DUVCNumber::numberWithReal(parsed);
        if (!value) return kBUXStatusNoMemory;
        return appendSolved(results, predicate, 0, value);
    }
    // Both directions have been ruled out, so from here the call needs a number and a string and
    // can only be checked.
    DUVCNumber* seconds = numberOf(first);
    DUVCString* text = second ? second->asString() : nullptr;
    if (!seconds || !text) return kBUXStatusMalformed;
    double parsed = 0.0;
    if (!BUXFNetworkTimeInSFromString(text->text(), &parsed)) return appendCheck(results, predicate, false);
    // Both sides are floating point, so they agree when they differ by less than the shared
    // epsilon, not only when they are identical.
    return appendCheck(results, predicate, std::fabs(parsed - seconds->real()) < DUVKGlobals.mEpsilon);
}
