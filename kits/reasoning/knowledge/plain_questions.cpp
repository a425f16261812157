#include "reasoning/knowledge/plain_questions.h"

#include <cstring>

#include "reasoning/terms/compounds.h"
#include "reasoning/terms/predicate.h"
#include "reasoning/terms/variables.h"

namespace DUVGrammar {

namespace {

// The bytes of a name as the identifier row takes them: a letter, then letters, digits and
// "-_.+*". Bytes outside ASCII are left to the rules.
bool PlainQuestionLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool PlainQuestionNameByte(char c) {
    return PlainQuestionLetter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '+' ||
           c == '*';
}

// Goals never have more terms than this on the direct path.
constexpr uint32_t kPlainQuestionTerms = 16;

struct PlainQuestionCursor {
    const char* at;
    const char* end;

    void skipBlanks() {
        while (at < end && (*at == ' ' || *at == '\t')) at++;
    }
    // The name at the cursor, interned, the cursor past it; nothing when none begins here.
    BUXCString* name(State* state) {
        if (at == end || !PlainQuestionLetter(*at)) return nullptr;
        const char* first = at;
        while (at < end && PlainQuestionNameByte(*at)) at++;
        char text[256];
        const size_t length = size_t(at - first);
        if (length >= sizeof(text)) return nullptr;
        std::memcpy(text, first, length);
        text[length] = 0;
        return Intern(state->cache, text);
    }
};

// One term: a symbol or a variable; nothing for anything else.
DUVBTerm* PlainQuestionTerm(State* state, PlainQuestionCursor& cursor) {
    cursor.skipBlanks();
    if (cursor.at < cursor.end && *cursor.at == ':') {
        cursor.at++;
        // ":-" and ":=" are tokens of their own, and a blank after ":" is another reading.
        BUXCString* label = cursor.name(state);
        return label ? DUVCVariable::variableWithLabel(label) : nullptr;
    }
    BUXCString* name = cursor.name(state);
    if (!name) return nullptr;
    // A name with arguments is a compound term: the rules' part.
    PlainQuestionCursor after = cursor;
    after.skipBlanks();
    if (after.at < after.end && *after.at == '(') return nullptr;
    return state->symbolFor(name);
}

// One goal, the cursor past it; nothing when it is not plain.
DUVCPredicate* PlainQuestionGoal(State* state, PlainQuestionCursor& cursor) {
    uint8_t flags = kDUVPredicatePrimitive;
    cursor.skipBlanks();
    if (cursor.at < cursor.end && *cursor.at == '!') {
        flags |= kDUVPredicateNegate;
        cursor.at++;
        cursor.skipBlanks();
    }
    if (cursor.at < cursor.end) {
        switch (*cursor.at) {
        case '#': flags = uint8_t(flags & ~kDUVPredicatePrimitive); cursor.at++; break;
        case '@': flags = uint8_t((flags & ~kDUVPredicatePrimitive) | kDUVPredicateTrigger); cursor.at++; break;
        case '&': flags |= kDUVPredicateOffload; cursor.at++; break;
        default: break;
        }
        cursor.skipBlanks();
    }
    BUXCString* label = cursor.name(state);
    if (!label || !state->symbolFor(label)) return nullptr;
    cursor.skipBlanks();
    DUVCList* terms = nullptr;
    if (cursor.at < cursor.end && *cursor.at == '(') {
        cursor.at++;
        DUVBTerm* items[kPlainQuestionTerms];
        uint32_t count = 0;
        cursor.skipBlanks();
        if (cursor.at < cursor.end && *cursor.at == ')') {
            cursor.at++;
        } else {
            for (;;) {
                if (count == kPlainQuestionTerms) return nullptr;
                DUVBTerm* term = PlainQuestionTerm(state, cursor);
                if (!term) return nullptr;
                items[count++] = term;
                cursor.skipBlanks();
                if (cursor.at == cursor.end) return nullptr;
                const char next = *cursor.at++;
                if (next == ')') break;
                if (next != ',') return nullptr;
            }
        }
        terms = count ? DUVCList::listWithTerms_length(items, count) : DUVCList::list();
    } else {
        terms = DUVCList::list();
    }
    if (!terms) return nullptr;
    // What follows a goal is the next one or the end: a cut, a frame or a limit is the rules'.
    cursor.skipBlanks();
    if (cursor.at < cursor.end && *cursor.at != ',') return nullptr;
    return DUVCPredicate::predicateWithLabel_terms_andLimit_andFlags(label, terms, state->defaultLimit, flags);
}

}  // namespace

DUVCPredicates* ReadPlainQuestion(State* state, const char* text, uint64_t length) {
    if (!state || !text || !state->defaultLimit || std::strlen(text) != length) return nullptr;
    PlainQuestionCursor cursor{text, text + length};
    DUVCPredicate* goals[kPlainQuestionTerms];
    uint32_t count = 0;
    for (;;) {
        if (count == kPlainQuestionTerms) return nullptr;
        DUVCPredicate* goal = PlainQuestionGoal(state, cursor);
        if (!goal) return nullptr;
        goals[count++] = goal;
        if (cursor.at == cursor.end) break;
        cursor.at++;  // the comma
    }
    DUVCPredicates* predicates = DUVCPredicates::predicatesWithCapacity(count);
    if (!predicates) return nullptr;
    for (uint32_t k = 0; k < count; ++k)
        if (predicates->deque()->append(goals[k]) != kBUXStatusOK) return nullptr;
    return predicates;
}

}  // namespace DUVGrammar
