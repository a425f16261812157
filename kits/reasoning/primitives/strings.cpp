/*
 * Implements the string primitives over byte strings: joining, splitting, converting, slicing,
 * trimming, searching and replacing. A primitive takes its argument list from
 * DUVFPrimitiveArguments, reads texts through textOf, computes a value, and then either adds a
 * solution to the results deque for an unbound argument or adds the outcome of a check for a bound
 * one; solveOrCheck holds that choice for the common case. The returned status is separate from
 * the answer: a check that fails is still a completed call, while malformed input, lack of memory
 * or too many answers come back as a status. Related primitives share one body steered by a bool,
 * as with the trim, case and affix families. No state is kept between calls.
 */
#include "reasoning/primitives/strings.h"

#include <cstdlib>
#include <cstring>

#include "bux/console.h"
#include "bux/list.h"
#include "bux/refusal.h"
#include "reasoning/primitives/structures_support.h"

namespace {

// The text a term gives when it is a string term; nothing otherwise.
BUXCString* textOf(DUVBTerm* term) {
    // Null is accepted here, so callers can pass a fetched list element or end without testing it
    // first.
    DUVCString* string = term ? term->asString() : nullptr;
    return string ? string->text() : nullptr;
}

// A null text passes through as a null term. A failed text operation can therefore be nested
// straight into a call to solveOrCheck, which turns the null into a status.
DUVCString* stringTerm(BUXCString* text) { return text ? DUVCString::stringWithValue(text) : nullptr; }

// Solves position `index` with `value` when `given` is unbound, else checks that they match.
uint32_t solveOrCheck(DUVCSubstrate* substrate, DUVCPredicate* predicate, BUXCObjectDeque* results, uint64_t index,
                      DUVBTerm* given, DUVBTerm* value) {
    // Tested before `given` is looked at, so a value that could not be made is reported as lack of
    // memory and not as a failed match.
    if (!value) return kBUXStatusNoMemory;
    if (given->isVariable()) return DUVFPrimitiveAppendSolution(results, predicate, index, value);
    // With both sides known no new binding is offered: the answer is just whether the unifier
    // accepts the computed value against the given term.
    return DUVFPrimitiveAppendCheck(results, predicate, DUVFPrimitiveMatches(substrate, value, given));
}

// Byte-for-byte equality of two texts.
bool sameBytes(BUXCString* a, BUXCString* b) {
    // The lengths are compared first, so memcmp stays inside both buffers, and zero bytes within a
    // text count like other bytes.
    return a->length() == b->length() && std::memcmp(a->chars(), b->chars(), static_cast<size_t>(a->length())) == 0;
}

// A growing run of bytes made into a string at the end; refuses growth it cannot get.
class ByteRun {
public:
    // The capacity is a first guess and not a limit. If even this reservation fails, iOK is
    // already false, so later non-empty adds are refused and string() gives null.
    explicit ByteRun(uint64_t capacity) { reserve(capacity); }
    ~ByteRun() { std::free(iBytes); }
    // The run owns a malloc block, so a copy would free the same block twice.
    ByteRun(const ByteRun&) = delete;
    ByteRun& operator=(const ByteRun&) = delete;

    // Appends n bytes. The first failure is remembered in iOK, so a caller may ignore the results
    // of a whole series of adds and look only at what string() returns.
    bool add(const char* bytes, uint64_t n) {
        // Adding nothing returns before memcpy, which must not be given the null buffer of a run
        // that has reserved nothing yet.
        if (n == 0) return iOK;
        // The subtraction guards the sum iLength + n against wrapping round to a small number,
        // which would make reserve succeed and memcpy write past the block.
        if (!iOK || n > UINT64_MAX - iLength || !reserve(iLength + n)) return iOK = false;
        std::memcpy(iBytes + iLength, bytes, static_cast<size_t>(n));
        iLength += n;
        return true;
    }
    // Gives null if an earlier add or reservation failed. An empty run may have no buffer at all,
    // so "" stands in for it.
    BUXCString* string() const {
        return iOK ? BUXCString::stringWithBytes_length(iBytes ? iBytes : "", iLength) : nullptr;
    }

private:
    // Makes room for `wanted` bytes in total, not for that many more. The contents and length stay
    // as they are.
    bool reserve(uint64_t wanted) {
        if (wanted <= iCapacity) return true;
        // Doubling keeps the number of reallocations low over many small adds. With a capacity of
        // 10, wanting 11 gives 20, while wanting 50 gives exactly 50.
        uint64_t capacity = iCapacity * 2 > wanted ? iCapacity * 2 : wanted;
        // Where size_t is narrower than 64 bits, a doubled capacity may not fit although the
        // wanted one does, so it falls back to the exact size before refusing.
        if (capacity > SIZE_MAX) capacity = wanted;
        if (wanted > SIZE_MAX) return iOK = false;
        // The result goes into a separate pointer because a failed realloc leaves the old block
        // allocated; iBytes must keep it for the destructor to free.
        char* grown = static_cast<char*>(std::realloc(iBytes, static_cast<size_t>(capacity)));
        if (!grown) return iOK = false;
        iBytes = grown;
        iCapacity = capacity;
        return true;
    }

    // Owned buffer, null until the first reservation of more than zero bytes succeeds. iLength
    // bytes of it are in use and iLength does not exceed iCapacity.
    char* iBytes = nullptr;
    uint64_t iLength = 0;
    uint64_t iCapacity = 0;
    // Once false it stays false.
    bool iOK = true;
};

// The text without its leading (head) and trailing (tail) bytes of the set; a text made only of
// bytes of the set gives the empty text.
BUXCString* trimmed(BUXCString* text, const char* set, bool head, bool tail) {
    // Narrows the half-open window [start, end) from the requested sides. For "  a b " with a
    // space as the set and both sides trimmed, start moves to 2 and end to 5, giving the three
    // bytes "a b"; the inner space is kept because each loop stops at the first byte outside the
    // set.
    const char* bytes = text->chars();
    uint64_t start = 0, end = text->length();
    // strchr also finds the terminating zero of the set, so without the first test a zero byte in
    // the text would count as a member and be trimmed.
    auto inSet = [set](char c) { return c != '\0' && std::strchr(set, c) != nullptr; };
    if (head) {
        while (start < end && inSet(bytes[start])) start++;
    }
    // Runs after the head loop and stops at `start`, so the two sides cannot cross.
    if (tail) {
        while (end > start && inSet(bytes[end - 1])) end--;
    }
    if (head && start == end) return BUXCString::stringWithChars("");
    if (tail && end == 0) return BUXCString::stringWithChars("");
    // When nothing was trimmed the same string object is returned, not a copy.
    if (start == 0 && end == text->length()) return text;
    return BUXCString::stringWithBytes_length(bytes + start, end - start);
}

// The trim family: (S, R [, C]).
uint32_t trimWith(DUVCSubstrate* substrate, DUVCPredicate* predicate, BUXCObjectDeque* results, bool head, bool tail) {
    // The upper bound is open, but arguments after the third are not read.
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 2, UINT64_MAX);
    if (!args) return kBUXStatusMalformed;
    BUXCString* text = textOf(args->fetchAtIndex(0));
    if (!text) return kBUXStatusMalformed;
    // The third argument is a set of bytes to strip, not a prefix or suffix. If it is absent or
    // not a string, the single space is used.
    BUXCString* set = args->count() > 2 ? textOf(args->fetchAtIndex(2)) : nullptr;
    BUXCString* result = trimmed(text, set ? set->chars() : " ", head, tail);
    return solveOrCheck(substrate, predicate, results, 1, args->fetchAtIndex(1), stringTerm(result));
}

// The case changes: (S, T).
uint32_t changeCase(DUVCSubstrate* substrate, DUVCPredicate* predicate, BUXCObjectDeque* results, bool upper) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 2, 2);
    if (!args) return kBUXStatusMalformed;
    BUXCString* text = textOf(args->fetchAtIndex(0));
    DUVBTerm* t = args->fetchAtIndex(1);
    // S has to be known: lower and upper case cannot be undone, since "Ab" and "aB" both give
    // "ab". T is restricted to a variable or a string, so another kind is refused and not answered
    // false.
    if (!text || !(t->isVariable() || t->isString())) return kBUXStatusMalformed;
    return solveOrCheck(substrate, predicate, results, 1, t, stringTerm(upper ? text->toUpper() : text->toLower()));
}

// The prefix and suffix tests: (S, P [, M]).
uint32_t affixTest(DUVCPredicate* predicate, BUXCObjectDeque* results, bool prefix) {
    // Both texts must be given; this is purely a test and binds nothing.
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 2, 3);
    if (!args) return kBUXStatusMalformed;
    BUXCString* text = textOf(args->fetchAtIndex(0));
    BUXCString* affix = textOf(args->fetchAtIndex(1));
    if (!text || !affix) return kBUXStatusMalformed;
    bool sensitive = !DUVFPrimitiveIsInsensitive(args->count() > 2 ? args->fetchAtIndex(2) : nullptr);
    bool holds = prefix ? text->startWith_caseSensitive(affix, sensitive) : text->endWith_caseSensitive(affix, sensitive);
    return DUVFPrimitiveAppendCheck(results, predicate, holds);
}

// The next occurrence of `needle` at or after `from` (which must lie inside the text).
bool findFrom(BUXCString* text, BUXCString* needle, uint64_t from, uint64_t* at) {
    *at = from;
    return text->findFirstOccurrenceOfString_caseSensitive_offset(needle, true, at);
}

// One replacement of str.swap: the texts before and after.
struct Replacement {
    // Points at the text of the caller's term, which this struct does not own or free. Scanning
    // relies on it being non-empty, which str.swap checks after reading the replacements.
    BUXCString* from;
    BUXCString* to;
    uint64_t next;  // the cached next occurrence of `from` (UINT64_MAX: none left)
    bool known;     // whether `next` was searched for at or before the current position
};

// Reads [From, ..., To] from a list term; false when the list is empty or either end gives no
// string.
bool readReplacement(DUVBTerm* term, Replacement* replacement) {
    // Only the two ends of the list are read, so elements between them have no effect.
    DUVCList* pair = term ? term->asList() : nullptr;
    if (!pair || pair->count() == 0) return false;
    replacement->from = textOf(pair->head());
    replacement->to = textOf(pair->tail());
    replacement->next = 0;
    replacement->known = false;
    return replacement->from && replacement->to;
}

}  // namespace

// Null delimiters are treated like empty ones, and a null text gives null.
DUVCList* DUVFStringSplit(BUXCString* text, BUXCString* delimiters) {
    if (!text) return nullptr;
    BUXCObjectList* tokens = BUXCObjectList::listWithCapacity(16);
    if (!tokens) return nullptr;
    if (!delimiters || delimiters->length() == 0) {
        // Nothing splits the text: one token, unless there is no text at all.
        if (text->length() == 0) return DUVCList::list();
        // The null test comes before append so that a term that could not be made does not enter
        // the list.
        DUVCString* whole = DUVCString::stringWithValue(text);
        if (!whole || tokens->append(whole) != kBUXStatusOK) return nullptr;
        return DUVCList::listFromList(tokens);
    }
    uint64_t offset = 0;
    // The offset is carried from one call to the next by the tokenizer, and a null token ends the
    // walk. The delimiters work as a set of bytes: "a, b" split by ", " gives "a" and "b".
    while (BUXCString* token = text->tokenizeWithDelimiters_offset(delimiters, &offset)) {
        DUVCString* term = DUVCString::stringWithValue(token);
        if (!term || tokens->append(term) != kBUXStatusOK) return nullptr;
    }
    return DUVCList::listFromList(tokens);
}

uint32_t DUVFPrimitiveStringCat(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                                BUXCObjectDeque* results, uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 2, UINT64_MAX);
    if (!args) return kBUXStatusMalformed;
    // The output is the last argument, whatever the count. At least two arguments are required, so
    // this does not wrap and there is at least one text to join: with four arguments, 0 to 2 are
    // joined and 3 is solved or checked.
    uint64_t last = args->count() - 1;
    return solveOrCheck(substrate, predicate, results, last, args->fetchAtIndex(last),
                        stringTerm(DUVFPrimitiveJoinTexts(args, last)));
}

// Works in two directions, chosen by the first argument: a string is split into the list, while a
// variable is solved by printing the list with the delimiters. The delimiters must be a string
// either way.
uint32_t DUVFPrimitiveStringTokenize(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                                     BUXCObjectDeque* results, uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 3, 3);
    if (!args) return kBUXStatusMalformed;
    DUVBTerm* s = args->fetchAtIndex(0);
    BUXCString* delimiters = textOf(args->fetchAtIndex(1));
    DUVBTerm* l = args->fetchAtIndex(2);
    if (!delimiters) return kBUXStatusMalformed;
    if (BUXCString* text = textOf(s)) {
        // The kind of L is checked before splitting, so a wrong kind is refused without making any
        // tokens.
        if (!(l->isVariable() || l->isList())) return kBUXStatusMalformed;
        DUVCList* tokens = DUVFStringSplit(text, delimiters);
        if (!tokens) return kBUXStatusNoMemory;
        if (l->isVariable()) return DUVFPrimitiveAppendSolution(results, predicate, 2, tokens);
        // One table for the whole list: a variable met twice must match equal tokens.
        DUVTPrimitiveTable table;
        if (!table.ok()) return kBUXStatusNoMemory;
        return DUVFPrimitiveAppendCheck(results, predicate, table.unifyAfresh(substrate, l, tokens));
    }
    DUVCList* list = l->asList();
    // Reached when S is not a string. Joining needs S unbound and L already a list; two unbound
    // arguments would leave nothing to work from.
    if (!s->isVariable() || !list) return kBUXStatusMalformed;
    BUXCStringBuilder* builder = BUXCStringBuilder::builderWithCapacity(32);
    if (!builder) return kBUXStatusNoMemory;
    uint32_t status = DUVFSPrintList(builder, delimiters, list);
    // A failure while printing is handed on with its own status instead of being folded into a
    // general one.
    if (status != kBUXStatusOK) return status;
    builder->compact();
    DUVCString* joined = stringTerm(builder->toString());
    return joined ? DUVFPrimitiveAppendSolution(results, predicate, 0, joined) : kBUXStatusNoMemory;
}

uint32_t DUVFPrimitiveStringSymbolize(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                                      BUXCObjectDeque* results, uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 2, 2);
    if (!args) return kBUXStatusMalformed;
    DUVBTerm* s = args->fetchAtIndex(0);
    DUVBTerm* y = args->fetchAtIndex(1);
    BUXCString* text = textOf(s);
    // The source may be a string or already a symbol, but not a variable, so a symbol is not
    // turned back into a string here.
    if (!(text || s->isSymbol()) || !(y->isVariable() || y->isSymbol())) return kBUXStatusMalformed;
    // A string is made into a symbol; an existing symbol is used as it stands, which makes the
    // call with a symbol a plain comparison or binding.
    DUVCSymbol* symbol = text ? DUVFMakeSymbolFromString(text) : s->asSymbol();
    return solveOrCheck(substrate, predicate, results, 1, y, symbol);
}

uint32_t DUVFPrimitiveStringLength(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate,
                                   BUXCObjectDeque* results, uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 2, 2);
    if (!args) return kBUXStatusMalformed;
    BUXCString* text = textOf(args->fetchAtIndex(0));
    DUVBTerm* n = args->fetchAtIndex(1);
    if (!text) return kBUXStatusMalformed;
    if (n->isVariable()) {
        DUVCNumber* length = DUVCNumber::numberWithUint(text->length());
        return length ? DUVFPrimitiveAppendSolution(results, predicate, 1, length) : kBUXStatusNoMemory;
    }
    DUVCNumber* given = n->asNumber();
    if (!given) return kBUXStatusMalformed;
    // The length is compared as an unsigned number, without the unifier, so a given -1 reads as a
    // huge value and does not match.
    return DUVFPrimitiveAppendCheck(results, predicate, given->uint() == text->length());
}

uint32_t DUVFPrimitiveStringToLower(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                                    BUXCObjectDeque* results, uint8_t*) {
    return changeCase(substrate, predicate, results, false);
}

uint32_t DUVFPrimitiveStringToUpper(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                                    BUXCObjectDeque* results, uint8_t*) {
    return changeCase(substrate, predicate, results, true);
}

uint32_t DUVFPrimitiveStringToNumber(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                                     BUXCObjectDeque* results, uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 2, 2);
    if (!args) return kBUXStatusMalformed;
    DUVBTerm* s = args->fetchAtIndex(0);
    DUVBTerm* n = args->fetchAtIndex(1);
    // A string in S is parsed into a number. Otherwise the call runs backwards and prints N into
    // an unbound S.
    if (BUXCString* text = textOf(s)) {
        DUVCNumber* number = nullptr;
        uint32_t status = DUVFParseStringForNumber(text, &number);
        // Text that is not a number is an ordinary "no" and not an error. This is decided before N
        // is examined, so such text answers false whatever kind N has.
        if (status == kBUXStatusWrongType) return DUVFPrimitiveAppendCheck(results, predicate, false);
        if (status != kBUXStatusOK) return status;
        if (!(n->isVariable() || n->isNumber())) return kBUXStatusMalformed;
        return solveOrCheck(substrate, predicate, results, 1, n, number);
    }
    DUVCNumber* given = n->asNumber();
    // Printing needs a number in N and a variable in S, so S of another kind is refused.
    if (!s->isVariable() || !given) return kBUXStatusMalformed;
    DUVCString* printed = stringTerm(given->toString());
    return printed ? DUVFPrimitiveAppendSolution(results, predicate, 0, printed) : kBUXStatusNoMemory;
}

uint32_t DUVFPrimitiveStringSub(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                                BUXCObjectDeque* results, uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 4, 4);
    if (!args) return kBUXStatusMalformed;
    BUXCString* text = textOf(args->fetchAtIndex(0));
    DUVCNumber* offset = args->fetchAtIndex(1)->asNumber();
    DUVCNumber* count = args->fetchAtIndex(2)->asNumber();
    if (!text || !offset || !count) return kBUXStatusMalformed;
    // A range that does not lie inside the text gives the empty text.
    uint64_t n = text->length(), o = offset->uint(), c = count->uint();
    // The order and the subtraction both matter. o < n keeps n - o from wrapping, and comparing c
    // with n - o avoids the sum o + c, which could wrap for a huge count. With n = 5 and o = 3, a
    // count of 2 gives the last two bytes, while 3 gives the empty text and not a shortened piece.
    BUXCString* part = o < n && c <= n - o ? text->substringFromOffset_length(o, c) : BUXCString::stringWithChars("");
    return solveOrCheck(substrate, predicate, results, 3, args->fetchAtIndex(3), stringTerm(part));
}

uint32_t DUVFPrimitiveStringRest(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                                 BUXCObjectDeque* results, uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 3, 3);
    if (!args) return kBUXStatusMalformed;
    BUXCString* text = textOf(args->fetchAtIndex(0));
    DUVCNumber* offset = args->fetchAtIndex(1)->asNumber();
    if (!text || !offset) return kBUXStatusMalformed;
    uint64_t o = offset->uint();
    if (o >= text->length()) return kBUXStatusNoMemory;
    // Here the offset lies inside the text, so at least one byte is left: "hello" from 2 gives
    // "llo".
    return solveOrCheck(substrate, predicate, results, 2, args->fetchAtIndex(2), stringTerm(text->substringFromOffset(o)));
}

uint32_t DUVFPrimitiveStringCmp(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                                uint8_t*) {
    // textOf is handed over as the reader, so the shared comparison gets a text from string terms
    // and null from other kinds.
    return DUVFPrimitiveCompareTexts(predicate, results, "str.cmp", textOf);
}

uint32_t DUVFPrimitiveStringTrim(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                                 BUXCObjectDeque* results, uint8_t*) {
    return trimWith(substrate, predicate, results, true, true);
}

uint32_t DUVFPrimitiveStringTrimHead(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                                     BUXCObjectDeque* results, uint8_t*) {
    return trimWith(substrate, predicate, results, true, false);
}

uint32_t DUVFPrimitiveStringTrimTail(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                                     BUXCObjectDeque* results, uint8_t*) {
    return trimWith(substrate, predicate, results, false, true);
}

uint32_t DUVFPrimitiveStringStartWith(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate,
                                      BUXCObjectDeque* results, uint8_t*) {
    return affixTest(predicate, results, true);
}

uint32_t DUVFPrimitiveStringEndWith(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate,
                                    BUXCObjectDeque* results, uint8_t*) {
    return affixTest(predicate, results, false);
}

uint32_t DUVFPrimitiveStringFlip(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                                 BUXCObjectDeque* results, uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 2, 2);
    if (!args) return kBUXStatusMalformed;
    DUVBTerm* a = args->fetchAtIndex(0);
    DUVBTerm* b = args->fetchAtIndex(1);
    BUXCString* first = textOf(a);
    BUXCString* second = textOf(b);
    // Solving backwards uses the same inverse() as solving forwards, because reversing twice gives
    // the first text back. This case comes first since an unbound A would otherwise be refused by
    // the next test.
    if (a->isVariable() && second) return DUVFPrimitiveAppendSolution(results, predicate, 0, stringTerm(second->inverse()));
    if (!first || !(second || b->isVariable())) return kBUXStatusMalformed;
    // Covers both an unbound B and two given strings; in the second case the reversed first is
    // checked against the second.
    return solveOrCheck(substrate, predicate, results, 1, b, stringTerm(first->inverse()));
}

uint32_t DUVFPrimitiveStringFind(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                                 uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 2, 3);
    if (!args) return kBUXStatusMalformed;
    BUXCString* text = textOf(args->fetchAtIndex(0));
    BUXCString* needle = textOf(args->fetchAtIndex(1));
    if (!text || !needle) return kBUXStatusMalformed;
    uint64_t n = text->length();
    uint64_t at = 0;
    // Without a position one search settles the answer. This form returns before the test for an
    // empty needle, as it takes no second step through the text. An empty text answers false
    // without a search.
    if (args->count() == 2) return DUVFPrimitiveAppendCheck(results, predicate, n > 0 && findFrom(text, needle, 0, &at));
    DUVBTerm* p = args->fetchAtIndex(2);
    DUVCNumber* position = p->asNumber();
    if (!p->isVariable() && !position) return kBUXStatusMalformed;
    // Walking the occurrences needs a step: the empty text would be found again in place.
    if (needle->length() == 0) return kBUXStatusMalformed;
    if (position) {
        // Read as signed, and the sign is tested before each cast below, so a negative position is
        // not mistaken for a huge offset.
        int64_t wanted = position->sint();
        bool holds = false;
        // Each search resumes after the whole previous match, so overlapping occurrences are
        // skipped. In "aaaa" the needle "aa" is found at 0 and 2; testing position 1 passes 0,
        // meets 2 and stops with false.
        for (uint64_t from = 0; !holds && from < n && findFrom(text, needle, from, &at); from = at + needle->length()) {
            if (wanted >= 0 && at == static_cast<uint64_t>(wanted)) holds = true;
            // Occurrences come in rising order, so once past the wanted offset it cannot turn up
            // later.
            if (wanted >= 0 && at > static_cast<uint64_t>(wanted)) break;
        }
        return DUVFPrimitiveAppendCheck(results, predicate, holds);
    }
    uint64_t found = 0;
    // Takes the same steps as the position test above, so the offsets listed here are the ones
    // that test accepts. The two loops must be changed together.
    for (uint64_t from = 0; from < n && findFrom(text, needle, from, &at); from = at + needle->length()) {
        // Tested before adding, so exactly the limit is allowed and one more occurrence is
        // refused. The solutions appended until then are still in the deque when this status is
        // returned.
        if (found == kDUVPrimitiveMaxAnswers) return kBUXStatusTooMany;
        DUVCNumber* offset = DUVCNumber::numberWithUint(at);
        if (!offset) return kBUXStatusNoMemory;
        uint32_t status = DUVFPrimitiveAppendSolution(results, predicate, 2, offset);
        if (status != kBUXStatusOK) return status;
        found++;
    }
    if (found) return kBUXStatusOK;
    // With nothing found, an unbound position is solved with -1, so the call yields one answer
    // instead of failing. An empty text ends here too.
    DUVCNumber* none = DUVCNumber::numberWithSint(-1);
    return none ? DUVFPrimitiveAppendSolution(results, predicate, 2, none) : kBUXStatusNoMemory;
}

uint32_t DUVFPrimitiveStringReplace(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                                    BUXCObjectDeque* results, uint8_t*) {
    (void)substrate;
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 3, 3);
    if (!args) return kBUXStatusMalformed;
    BUXCString* text = textOf(args->fetchAtIndex(0));
    DUVCList* x = args->fetchAtIndex(1)->asList();
    DUVBTerm* r = args->fetchAtIndex(2);
    if (!text || !x) return kBUXStatusMalformed;
    // One replacement [From, To], or a list of them.
    bool several = x->count() > 0 && x->head()->isList();
    // The head alone decides the form. If it is a list, every other element must be a readable
    // replacement too; if not, the whole list is read as a single pair. An empty list also takes
    // the single form and is then refused.
    uint64_t m = several ? x->count() : 1;
    Replacement* replacements = static_cast<Replacement*>(std::calloc(static_cast<size_t>(m), sizeof(Replacement)));
    if (!replacements) return kBUXStatusNoMemory;
    // Frees the array on each of the returns below. It must follow the null test directly, before
    // any other return can be taken.
    struct Freer {
        Replacement* p;
        ~Freer() { std::free(p); }
    } freer{replacements};
    if (several) {
        for (uint64_t i = 0; i < m; i++) {
            if (!readReplacement(x->fetchAtIndex(i), &replacements[i])) {
                BUXFConsoleRefuse("str.swap - the lists of replacements must only contains strings.");
                return kBUXStatusMalformed;
            }
        }
    } else if (!readReplacement(x, &replacements[0])) {
        return kBUXStatusMalformed;
    }
    // Scanning needs a step: an empty From would be found again in place.
    for (uint64_t i = 0; i < m; i++) {
        // Doubles as the guarantee that the main loop ends, since each replacement moves the
        // position on by at least one byte.
        if (replacements[i].from->length() == 0) return kBUXStatusMalformed;
    }
    // At each position the earliest next occurrence wins, the first listed on a tie; replaced
    // text is never searched again.
    const char* bytes = text->chars();
    uint64_t n = text->length(), position = 0;
    // The text's own length is the starting capacity; longer replacements make the run grow.
    ByteRun run(n);
    while (position < n) {
        Replacement* best = nullptr;
        for (uint64_t i = 0; i < m; i++) {
            Replacement* candidate = &replacements[i];
            // Searches again only if the cached occurrence lies behind the position. UINT64_MAX is
            // kept, because the position only moves forward and a From with no occurrence left
            // cannot gain one. This spares a fresh search of the text for each replacement at each
            // step.
            if (!candidate->known || (candidate->next != UINT64_MAX && candidate->next < position)) {
                uint64_t at = 0;
                candidate->next = findFrom(text, candidate->from, position, &at) ? at : UINT64_MAX;
                candidate->known = true;
            }
            // The strict comparison is what lets the first listed win a tie: with [ab, 1] before
            // [a, 2], the text "ab" gives "1", and in the other order "2b".
            if (candidate->next != UINT64_MAX && (!best || candidate->next < best->next)) best = candidate;
        }
        if (!best) break;
        // Copies the untouched bytes before the match, then the new text. For "abcabc" with [a, x]
        // and [bc, y], the matches at 0, 1, 3 and 4 are taken in turn and give "xyxy". The add
        // results are not tested here because the run remembers a failure.
        run.add(bytes + position, best->next - position);
        run.add(best->to->chars(), best->to->length());
        position = best->next + best->from->length();
    }
    // Copies what follows the last match, or the whole text if nothing matched. It adds nothing
    // when a match reached the end.
    if (position < n) run.add(bytes + position, n - position);
    BUXCString* result = run.string();
    if (!result) return kBUXStatusNoMemory;
    if (r->isVariable()) {
        DUVCString* made = stringTerm(result);
        return made ? DUVFPrimitiveAppendSolution(results, predicate, 2, made) : kBUXStatusNoMemory;
    }
    BUXCString* given = textOf(r);
    // The given result is compared byte for byte, without the unifier, so a term that is not a
    // string answers false and is not refused.
    return DUVFPrimitiveAppendCheck(results, predicate, given && sameBytes(given, result));
}
