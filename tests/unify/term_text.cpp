/*
 * Turns one line of knowledge text into term objects for the tests, and turns terms and binding
 * tables back into text they can compare. The reading is recursive descent over a single cursor:
 * the first character picks the kind of term, and nested terms call back into the same step. Text
 * that does not parse prints a message with the byte offset and aborts, so callers need no error
 * path of their own.
 */
#include "term_text.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bux/string.h"
#include "reasoning/terms/terms.h"

namespace termtext {
namespace {

// Serves one text: the characters are not copied, so they must outlive the reader and end in a
// null byte, which stops every scan.
class Reader {
public:
    explicit Reader(const char* text) : iText(text), iAt(text) {}

    DUVBTerm* whole() {
        DUVBTerm* result = next();
        skip();
        if (*iAt) fail("trailing text");
        return result;
    }

private:
    [[noreturn]] void fail(const char* why) {
        std::fprintf(stderr, "term_text: %s at %ld in \"%s\"\n", why, static_cast<long>(iAt - iText), iText);
        std::abort();
    }
    // Only the plain space is skipped; a tab or newline between terms makes the read fail.
    void skip() {
        while (*iAt == ' ') iAt++;
    }
    // Leading spaces stay consumed even when the character does not match.
    bool take(char c) {
        skip();
        if (*iAt != c) return false;
        iAt++;
        return true;
    }
    void expect(char c) {
        if (!take(c)) fail("unexpected character");
    }
    // The cast matters because isalnum is undefined for negative char values. The dot lets a label
    // such as is.number read as one name.
    static bool nameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'; }
    BUXCString* name() {
        const char* start = iAt;
        while (nameChar(*iAt)) iAt++;
        if (iAt == start) fail("name expected");
        return BUXCString::stringWithBytes_length(start, static_cast<uint64_t>(iAt - start));
    }
    // Terms separated by commas up to the closing character; a "|" in a list gives its tail.
    std::vector<DUVBTerm*> items(char close, DUVBTerm** tail) {
        std::vector<DUVBTerm*> terms;
        // Only a close right after the opening gives an empty list; after a comma another term
        // must follow.
        if (take(close)) return terms;
        for (;;) {
            terms.push_back(next());
            if (take(',')) continue;
            // The tail is a single term and must be the last one: "[a| :T, b]" aborts. Function
            // arguments pass no tail, so a "|" there fails too.
            if (tail && take('|')) {
                *tail = next();
                expect(close);
                return terms;
            }
            expect(close);
            return terms;
        }
    }
    DUVCList* listOf(const std::vector<DUVBTerm*>& terms) {
        return DUVCList::listWithTerms_length(terms.data(), terms.size());
    }
    // A dot, an exponent or the suffix f makes a real, the suffix u an unsigned number, and
    // anything else a signed one: "3" is signed, "3.0" and "3f" are real, "3u" is unsigned.
    DUVBTerm* number() {
        const char* start = iAt;
        if (*iAt == '-') iAt++;
        bool real = false;
        while (std::isdigit(static_cast<unsigned char>(*iAt)) || *iAt == '.' || *iAt == 'e') {
            if (*iAt == '.' || *iAt == 'e') real = true;
            iAt++;
        }
        std::string digits(start, iAt);
        if (*iAt == 'u') {
            iAt++;
            return DUVCNumber::numberWithUint(std::strtoull(digits.c_str(), nullptr, 10));
        }
        if (*iAt == 'f') {
            iAt++;
            real = true;
        }
        if (real) return DUVCNumber::numberWithReal(std::strtod(digits.c_str(), nullptr));
        return DUVCNumber::numberWithSint(std::strtoll(digits.c_str(), nullptr, 10));
    }
    DUVBTerm* variable(bool wildcard) {
        BUXCString* label = wildcard ? nullptr : name();
        DUVBTerm* constraint = nullptr;
        // Looks past spaces for a "?" and returns to the end of the label when there is none.
        const char* mark = iAt;
        skip();
        if (*iAt == '?') {
            iAt++;
            constraint = next();
        } else {
            iAt = mark;
        }
        if (wildcard) return constraint ? DUVCVariable::variableAsWildcardWithConstraint(constraint) : DUVCVariable::variableAsWildcard();
        return constraint ? DUVCVariable::variableWithLabel_andConstraint(label, constraint) : DUVCVariable::variableWithLabel(label);
    }
    DUVBTerm* next() {
        skip();
        char c = *iAt;
        if (c == '[') {
            iAt++;
            DUVBTerm* tail = nullptr;
            std::vector<DUVBTerm*> terms = items(']', &tail);
            DUVCList* head = listOf(terms);
            return tail ? static_cast<DUVBTerm*>(DUVCSplitList::listWithHead_andTail(head, tail)) : head;
        }
        if (c == '{') {
            iAt++;
            DUVCFrame* frame = DUVCFrame::frame();
            if (take('}')) return frame;
            do {
                // name() does not skip spaces itself, so the one after a comma must go first.
                skip();
                DUVCSymbol* label = DUVCSymbol::symbolWithValue(name());
                expect('=');
                frame->store_forLabel(next(), label);
            } while (take(','));
            expect('}');
            return frame;
        }
        if (c == '<') {
            iAt++;
            DUVBTerm* min = next();
            expect('|');
            DUVBTerm* max = next();
            expect('>');
            return DUVCRange::rangeWithMin_andMax(min, max);
        }
        if (c == '"') {
            // A backslash has no special meaning here, so a string cannot contain a double quote.
            const char* start = ++iAt;
            while (*iAt && *iAt != '"') iAt++;
            if (!*iAt) fail("unterminated string");
            BUXCString* text = BUXCString::stringWithBytes_length(start, static_cast<uint64_t>(iAt - start));
            iAt++;
            return DUVCString::stringWithValue(text);
        }
        if (c == ':') {
            iAt++;
            return variable(false);
        }
        // An underscore is also a name character: "_" alone is a wildcard, while "_a" falls
        // through to a symbol.
        if (c == '_' && !nameChar(iAt[1])) {
            iAt++;
            return variable(true);
        }
        if (c == '$') {
            iAt++;
            return DUVCConstant::constantWithLabel(name());
        }
        if (c == '%') {
            iAt++;
            return DUVCVolatile::volatileWithLabel(name());
        }
        if (c == '\\') {
            iAt++;
            return DUVCEscaper::escaperWithTerm(next());
        }
        // Must precede the name case, since digits and "-" are name characters: "-5" is a number,
        // "-a" a symbol.
        if (std::isdigit(static_cast<unsigned char>(c)) || (c == '-' && std::isdigit(static_cast<unsigned char>(iAt[1])))) {
            return number();
        }
        BUXCString* label = name();
        if (std::strcmp(label->chars(), "true") == 0) return DUVCNumber::numberWithBool(true);
        if (std::strcmp(label->chars(), "false") == 0) return DUVCNumber::numberWithBool(false);
        DUVCSymbol* symbol = DUVCSymbol::symbolWithValue(label);
        // The parenthesis must touch the label: "f()" is a function without arguments, "f (a)"
        // aborts as trailing text.
        if (*iAt == '(') {
            iAt++;
            return DUVCFunc::funcWithLabel_terms(symbol, listOf(items(')', nullptr)));
        }
        return symbol;
    }

    const char* iText;
    const char* iAt;
};

}  // namespace

DUVBTerm* term(const char* text) {
    DUVBTerm* result = Reader(text).whole();
    if (!result) {
        std::fprintf(stderr, "term_text: no term made of \"%s\"\n", text);
        std::abort();
    }
    return result;
}

DUVCList* list(const char* text) {
    // term() never returns null, so the result can be asked for its list form directly.
    DUVCList* result = term(text)->asList();
    if (!result) {
        std::fprintf(stderr, "term_text: \"%s\" is not a list\n", text);
        std::abort();
    }
    return result;
}

std::string show(BUXBObject* object) {
    if (!object) return "<none>";
    BUXCString* text = object->toString();
    return text ? text->chars() : "<unprintable>";
}

std::string bindings(DUVCVariables* table) {
    std::string text;
    // Walks the table by index, so the tests' expected strings depend on the order of the entries.
    for (uint64_t i = 0, n = table->count(); i < n; i++) {
        BUXCString* key = nullptr;
        DUVBTerm* value = table->fetchAtIndex_label(i, &key);
        if (!text.empty()) text += ", ";
        text += key->chars();
        text += "=";
        text += show(value);
    }
    return text;
}

}  // namespace termtext
