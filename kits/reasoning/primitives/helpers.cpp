/*
 * Turns what the primitives compute into answer statements, and converts between terms and text,
 * numbers or goals. An answer reuses the predicate's label and carries its truth in the
 * statement's value, so the returned status tells only whether the answer could be made and
 * appended. A solving mode builds its replaced term list first and then passes it to an answer
 * function. The number and goal conversions write their output pointer only on success, so a
 * failure leaves the caller's variable untouched.
 */
#include "reasoning/primitives/helpers.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "bux/toolbox.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/terms/builders.h"
#include "reasoning/terms/statement.h"

uint32_t DUVFPrimitiveAnswer(BUXCObjectDeque* results, DUVCPredicate* predicate, DUVCList* terms, float value) {
    DUVCStatement* answer = DUVCStatement::statementWithLabel_terms_andValue(
        predicate->label(), terms ? terms : predicate->terms(), value);
    if (!answer) return kBUXStatusNoMemory;
    return results->append(answer) == kBUXStatusOK ? kBUXStatusOK : kBUXStatusNoMemory;
}

uint32_t DUVFPrimitiveAnswerAppend(BUXCObjectDeque* results, DUVCPredicate* predicate, DUVCList* terms,
                                   float value) {
    // The statement is not tested for null: a failed construction goes straight to append, whose
    // status is the one returned.
    return results->append(DUVCStatement::statementWithLabel_terms_andValue(
        predicate->label(), terms ? terms : predicate->terms(), value));
}

DUVCList* DUVFPrimitiveTermsReplacing(DUVCPredicate* predicate, uint64_t index, DUVBTerm* term) {
    DUVCList* source = predicate->terms();
    uint64_t count = source->count();
    if (index >= count || !term) return nullptr;
    // Up to eight terms are gathered on the stack. Longer lists take a heap array, whose byte size
    // is first checked against SIZE_MAX so that the multiplication cannot wrap.
    DUVBTerm* small[8];
    DUVBTerm** terms = small;
    if (count > 8) {
        if (count > SIZE_MAX / sizeof(DUVBTerm*)) return nullptr;
        terms = static_cast<DUVBTerm**>(malloc(static_cast<size_t>(count) * sizeof(DUVBTerm*)));
        if (!terms) return nullptr;
    }
    // With terms [a, b, X], index 2 and the new term 5 this gathers [a, b, 5]; the predicate's own
    // list is only read.
    for (uint64_t i = 0; i < count; i++) terms[i] = i == index ? term : source->fetchAtIndex(i);
    DUVCList* list = DUVCList::listWithTerms_length(terms, count);
    if (terms != small) free(terms);
    return list;
}

uint32_t DUVFSPrintList(BUXCStringBuilder* builder, BUXCString* separator, DUVCList* list) {
    if (!builder || !list) return kBUXStatusMissingArgument;
    uint64_t count = list->count();
    uint64_t written = 0;
    for (uint64_t i = 0; i < count; i++) {
        DUVBTerm* element = list->fetchAtIndex(i);
        uint32_t status = kBUXStatusOK;
        bool write = true;
        if (!element) {
            write = false;
        } else if (DUVCSymbol* symbol = element->asSymbol()) {
            status = builder->append(symbol->value());
        } else if (DUVCString* string = element->asString()) {
            status = builder->append(string->text());
        } else if (DUVCNumber* number = element->asNumber()) {
            status = number->toStringBuilder(builder);
        } else if (DUVCList* nested = element->asList()) {
            // A nested list counts as one written element here, however many it holds, and keeps
            // its own count for its separators.
            status = DUVFSPrintList(builder, separator, nested);
        } else {
            write = false;
        }
        if (status != kBUXStatusOK) return status;
        // With ", " as separator, three written elements print as "a, b, c". If the middle one is
        // skipped, written ends at 2, still below 3, and the text is "a, , c, ".
        if (write) written++;
        // Skipped elements never count as written, so after one of them the separator follows
        // every element, the last included (kept as the convention has it).
        if (written < count && separator) {
            status = builder->append(separator);
            if (status != kBUXStatusOK) return status;
        }
    }
    return kBUXStatusOK;
}

namespace {

// What may follow the digits a conversion read: nothing but the kind's suffix letter (when it has
// one) and white space. A text with anything else after its number ("1e5" read as an integer,
// "12abc") does not convert.
bool restIsBlank(const char* rest, char suffix) {
    // The suffix must directly follow the number: with 'u' as suffix, "5u" passes and "5 u" does
    // not.
    if (suffix && *rest == suffix) rest++;
    while (*rest == ' ' || *rest == '\t' || *rest == '\n' || *rest == '\r') rest++;
    return *rest == '\0';
}

int integerBase(const char* text) {
    while (*text == ' ' || *text == '\t') text++;
    // Base 10 is passed explicitly, so a leading zero does not mean octal: "010" reads as ten.
    return text[0] == '0' && text[1] == 'x' && text[2] ? 16 : 10;
}

// The conversions refuse a value that does not fit its kind, and never wrap a negative text into
// an unsigned value.
bool convertReal(const char* text, double* value) {
    char* end = nullptr;
    // The C conversions set errno on failure but do not clear it on success, so an old ERANGE
    // would look like a new one.
    errno = 0;
    double v = strtod(text, &end);
    // An unmoved end means that no number was read. ERANGE alone is not enough to refuse, since
    // underflow may report it too; a result near zero is kept and only overflow to infinity is
    // turned away.
    if (end == text || (errno == ERANGE && (v == HUGE_VAL || v == -HUGE_VAL))) return false;
    if (!restIsBlank(end, 'f')) return false;
    *value = v;
    return true;
}

bool convertSint(const char* text, int64_t* value) {
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, integerBase(text));
    if (end == text || errno == ERANGE || !restIsBlank(end, '\0')) return false;
    *value = v;
    return true;
}

bool convertUint(const char* text, uint64_t* value) {
    const char* p = text;
    while (*p == ' ' || *p == '\t') p++;
    // strtoull accepts a minus sign and would turn "-1" into 18446744073709551615 without an
    // error, so the sign is tested before converting.
    if (*p == '-') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, integerBase(text));
    if (end == text || errno == ERANGE || !restIsBlank(end, 'u')) return false;
    *value = v;
    return true;
}

}  // namespace

uint32_t DUVFParseStringForNumber(BUXCString* string, DUVCNumber** number) {
    if (!string || !number) return kBUXStatusMissingArgument;
    const char* text = string->chars();
    uint64_t length = string->length();
    char last = length ? text[length - 1] : '\0';
    DUVCNumber* made = nullptr;
    // For "2.5f" strtod stops at the 'f', which is then accepted as the suffix, giving 2.5. The
    // length test keeps a lone "f" from being taken for a suffix.
    if ((length > 1 && last == 'f') || BUXFStringMayContainsReal(text)) {
        double value = 0.0;
        if (!convertReal(text, &value)) return kBUXStatusWrongType;
        made = DUVCNumber::numberWithReal(value);
    } else {
        bool signedAllowed = length == 1 || last != 'u';
        int64_t sint = 0;
        uint64_t uint = 0;
        double real = 0.0;
        // Once a text passes this test there is no fallback: if the signed conversion refuses it,
        // for instance for overflow, the whole call fails. A text such as "5u" skips the branch
        // and is read as unsigned.
        if (signedAllowed && BUXFStringMayContainsSint(text)) {
            if (!convertSint(text, &sint)) return kBUXStatusWrongType;
            made = DUVCNumber::numberWithSint(sint);
        } else if (convertUint(text, &uint)) {
            made = DUVCNumber::numberWithUint(uint);
        } else if (last != 'u' && convertReal(text, &real)) {
            // A real written with an exponent and no point, or with two signs ("1e5", "-1.5e-3").
            made = DUVCNumber::numberWithReal(real);
        } else {
            return kBUXStatusWrongType;
        }
    }
    if (!made) return kBUXStatusNoMemory;
    *number = made;
    return kBUXStatusOK;
}

uint32_t DUVFPrototypeProcessBody(DUVCList* body, DUVCPredicates** predicates) {
    if (!body || !predicates) return kBUXStatusMalformed;
    uint64_t count = body->count();
    // Goals collect in a local list that is handed over only at the end, so one bad element
    // discards those already built. An empty body gives an empty list and OK.
    DUVCPredicates* goals = DUVCPredicates::predicatesWithCapacity(count);
    if (!goals) return kBUXStatusNoMemory;
    for (uint64_t i = 0; i < count; i++) {
        DUVBTerm* element = body->fetchAtIndex(i);
        DUVCList* pair = element ? element->asList() : nullptr;
        if (!pair || pair->count() != 2) return kBUXStatusMalformed;
        DUVBTerm* flagsTerm = pair->fetchAtIndex(0);
        DUVBTerm* goalTerm = pair->fetchAtIndex(1);
        DUVCList* flags = flagsTerm ? flagsTerm->asList() : nullptr;
        if (!flags || !goalTerm) return kBUXStatusMalformed;
        DUVCPredicate* goal = nullptr;
        if (DUVCFunc* functor = goalTerm->asFunc()) {
            goal = DUVFPredicateBuildFromListAndFunctor(flags, functor);
        } else if (DUVCList* described = goalTerm->asList()) {
            goal = DUVFPredicateBuildFromLists(flags, described);
        } else {
            return kBUXStatusMalformed;
        }
        if (!goal) return kBUXStatusMalformed;
        uint32_t status = goals->deque()->append(goal);
        if (status != kBUXStatusOK) return status;
    }
    *predicates = goals;
    return kBUXStatusOK;
}

// The implicit conversion to the base class needs the complete substrate class, and it keeps a
// null pointer null.
DUVTTermSources* DUVFPrimitiveSources(DUVCSubstrate* substrate) { return substrate; }
