/*
 * Turns knowledge objects into knowledge text. The Append functions build one piece in a Text, a
 * growing buffer that remembers its first failure, and Store then sends it in a single call, so a
 * term that cannot be expressed puts nothing of its piece into the stream. A block with clauses
 * goes out as several pieces (head, one line per clause, closing brace), so a failure midway
 * leaves the earlier pieces behind. DUVCWriter keeps the open output in iOutput: a begin call sets
 * it, write and store add manifestos to it, cease ends it. writeOne_intoPath and writeAny_intoPath
 * open a file of their own and leave iOutput alone.
 */
#include "reasoning/knowledge/writer.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bux/guid.h"
#include "bux/number.h"
#include "bux/status.h"
#include "bux/toolbox.h"
#include "reasoning/terms/knowledge.h"
#include "reasoning/terms/predicate.h"
#include "reasoning/terms/prototype.h"
#include "reasoning/terms/statement.h"
#include "reasoning/terms/variables.h"

BUX_IMPLEMENT_CLASS(DUVCWriter);

namespace {

// The most spaces one indentation may write (far beyond any real nesting).
constexpr uint64_t kMaxSpaces = 1u << 20;

// Spaces per nesting level, used by every layout here except DUVFWriteSpace, which is given its
// own width.
constexpr uint32_t kIndent = 4;

// The text of one piece (a line, a block's head) built in memory and stored in one write.
class Text {
public:
    Text() = default;
    // The destructor frees iBuffer, so a copied Text would free the same buffer twice.
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    ~Text() { free(iBuffer); }

    // Failure sticks: once set, reserve refuses and every later append does nothing. Callers can
    // therefore append a whole piece without checks and leave the one test to Store.
    bool failed() const { return iFailed; }
    size_t length() const { return iLength; }
    // Gives an empty string while nothing is allocated. After a successful reserve it is the real
    // buffer, which DUVFWriteFormat and the base64 case fill through a cast; bytes written that
    // way are not counted in length().
    const char* chars() const { return iBuffer ? iBuffer : ""; }

    // The bytes must not lie in this Text's own buffer, since reserve may move it before they are
    // copied. The NUL written after them is not part of iLength.
    void append(const char* bytes, size_t n) {
        if (!reserve(n)) return;
        memcpy(iBuffer + iLength, bytes, n);
        iLength += n;
        iBuffer[iLength] = 0;
    }
    void append(const char* chars) { append(chars, strlen(chars)); }
    void append(char c) { append(&c, 1); }
    void spaces(size_t n) {
        if (!reserve(n)) return;
        memset(iBuffer + iLength, ' ', n);
        iLength += n;
        iBuffer[iLength] = 0;
    }
    // Tries a stack buffer first; vsnprintf answers the full length needed even when it cuts the
    // text. A result of 128 characters or more is printed again straight into the grown buffer,
    // where the NUL needs the extra byte reserve provides.
    void format(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char small[128];
        va_list args;
        va_start(args, format);
        int n = vsnprintf(small, sizeof(small), format, args);
        va_end(args);
        if (n < 0) {
            iFailed = true;
            return;
        }
        if (size_t(n) < sizeof(small)) {
            append(small, size_t(n));
            return;
        }
        if (!reserve(size_t(n))) return;
        // The first vsnprintf used up the argument list, so it has to be started again before the
        // second pass.
        va_start(args, format);
        vsnprintf(iBuffer + iLength, size_t(n) + 1, format, args);
        va_end(args);
        iLength += size_t(n);
    }
    // Room for n more bytes and a NUL.
    bool reserve(size_t n) {
        if (iFailed) return false;
        if (n > SIZE_MAX / 2 - iLength) {  // the doubling below would wrap
            iFailed = true;
            return false;
        }
        // The 1 is for the NUL. An empty Text asked for 300 bytes needs 301, so the capacity
        // starts at 256 and doubles once to 512.
        if (iLength + n + 1 <= iCapacity) return true;
        size_t capacity = iCapacity ? iCapacity : 256;
        while (capacity < iLength + n + 1) capacity *= 2;
        // The result is kept apart from iBuffer because a failed realloc leaves the old block
        // allocated; iBuffer still points to it and the destructor frees it.
        char* bigger = static_cast<char*>(realloc(iBuffer, capacity));
        if (!bigger) {
            iFailed = true;
            return false;
        }
        iBuffer = bigger;
        iCapacity = capacity;
        return true;
    }
    // For callers that meet something with no written form, such as a missing term: the piece is
    // then given up as a whole rather than stored with a gap.
    void fail() { iFailed = true; }

private:
    char* iBuffer = nullptr;
    size_t iLength = 0;
    size_t iCapacity = 0;
    bool iFailed = false;
};

// Stores the text: true when it was built and every byte was taken (an empty text too).
bool Store(BUXTPositionable* io, const Text& text) {
    // Tested before the length, because a failed Text may be empty too and must not count as an
    // empty success.
    if (text.failed()) return false;
    if (text.length() == 0) return true;
    return io->store_bytesFrom(text.length(), text.chars()) == text.length();
}

// ---------------------------------------------------------------------------------------------
// Numbers

constexpr double kTwoTo63 = 9223372036854775808.0;
// Fractions below this count as none when AppendReal picks a form. A wrong pick does no harm:
// 1e-17 is first printed as "0", fails the read-back test and ends up as "1e-17".
constexpr double kWholeEpsilon = 2.220446049250313e-16;

// What the reader makes of a numeral without a suffix, as a double; false when it refuses it.
bool ReadBack(const char* text, double* value) {
    char* end = nullptr;
    // strtoll reports overflow only through errno, because the limit it then returns is also a
    // valid value; an old ERANGE would make a good numeral look refused.
    errno = 0;
    if (strpbrk(text, ".eE")) {
        // Overflow shows as an infinity here, so errno is not consulted; a tiny value for which
        // strtod sets ERANGE on underflow is still accepted.
        double d = strtod(text, &end);
        if (end == text || *end || std::isinf(d)) return false;
        *value = d;
        return true;
    }
    long long s = strtoll(text, &end, 10);
    if (end == text || *end || errno == ERANGE) return false;
    *value = double(s);
    return true;
}

// A real as its printed form ("%lf", or the integer part for a whole value) when that reads back
// to the same value; else the fewest significant digits that do, with a "." or an exponent so
// that it reads as a real.
void AppendReal(Text& out, double v) {
    if (std::isnan(v)) {
        out.append("NaN");
        return;
    }
    // Large enough for "%.0lf" of the greatest double, which has 309 digits, with a sign and the
    // NUL.
    char text[400];
    // The cast to long long below is defined only inside this range, so larger values are printed
    // by "%.0lf" instead. 1e19 becomes "10000000000000000000", which ReadBack refuses as too large
    // for an integer, and the digit search then gives "1e+19".
    if (!(v > -kTwoTo63 && v < kTwoTo63)) {
        snprintf(text, sizeof(text), "%.0lf", v);
    } else {
        double whole;
        double fraction = std::modf(v, &whole);
        if (std::fabs(fraction) < kWholeEpsilon) snprintf(text, sizeof(text), "%lld", static_cast<long long>(whole));
        else snprintf(text, sizeof(text), "%lf", v);
    }
    double back = 0;
    // An infinity is written as printed, since no digit search could improve it. Otherwise the
    // short form must give back exactly v: 5.0 passes as "5" and 0.1 as "0.100000", while a third
    // fails as "0.333333" and goes on to the search.
    if (std::isinf(v) || (ReadBack(text, &back) && back == v)) {
        out.append(text);
        return;
    }
    // 17 significant digits are enough to tell any two doubles apart, so the search ends with a
    // match at the latest there. A third needs 16.
    for (int digits = 1; digits <= 17; ++digits) {
        snprintf(text, sizeof(text), "%.*g", digits, v);
        if (strtod(text, nullptr) == v) break;
    }
    out.append(text);
    if (!strpbrk(text, ".eE")) out.append(".0");
}

// Writes by the number's own type, so integers never pass through a double and keep all 64 bits.
// Types other than bool, signed and unsigned are taken as reals.
void AppendNumber(Text& out, const DUVCNumber* number) {
    switch (number->type()) {
    case kBUXValueTypeBool: out.append(number->bool_() ? "true" : "false"); break;
    case kBUXValueTypeSint: out.format("%" PRId64, number->sint()); break;
    case kBUXValueTypeUint: {
        // Beyond the signed range the suffix keeps it an unsigned integer when read back.
        uint64_t u = number->uint();
        out.format(u > uint64_t(INT64_MAX) ? "%" PRIu64 "u" : "%" PRIu64, u);
        break;
    }
    default: AppendReal(out, number->real()); break;
    }
}

// A truth value as " := %.2f" when two decimals keep the 32-bit value, else with the fewest
// digits that do. Infinities are written as reals too large for 32 bits, which read back as them.
void AppendTruth(Text& out, float value) {
    char text[64];
    if (std::isinf(value)) {
        out.append(value > 0 ? " := 1e39" : " := -1e39");
        return;
    }
    // 0.75 passes as "0.75". 0.125 prints as "0.12", which is another value, so the loop tries
    // "0.1", "0.12" and then "0.125", which matches.
    snprintf(text, sizeof(text), "%.2f", double(value));
    if (float(strtod(text, nullptr)) != value) {
        // Nine significant digits are enough to tell any two 32-bit floats apart. The comparison
        // is made after narrowing to float, so digits that only a double would need are not
        // written.
        for (int digits = 1; digits <= 9; ++digits) {
            snprintf(text, sizeof(text), "%.*g", digits, double(value));
            if (float(strtod(text, nullptr)) == value) break;
        }
    }
    out.append(" := ");
    out.append(text);
}

// ---------------------------------------------------------------------------------------------
// Terms on one line

void AppendTerm(Text& out, DUVBTerm* term);

// Puts the text in quotes, escaping the quote, the backslash and the control characters listed;
// other bytes go out unchanged. The text ends at its first NUL.
void AppendString(Text& out, const char* chars) {
    out.append('"');
    for (const char* p = chars; *p; ++p) {
        const char* escape = nullptr;
        switch (*p) {
        case '\a': escape = "\\a"; break;
        case '\b': escape = "\\b"; break;
        case '\t': escape = "\\t"; break;
        case '\n': escape = "\\n"; break;
        case '\v': escape = "\\v"; break;
        case '\f': escape = "\\f"; break;
        case '\r': escape = "\\r"; break;
        case '"': escape = "\\\""; break;
        case '\\': escape = "\\\\"; break;
        default: break;
        }
        if (escape) out.append(escape);
        else out.append(*p);
    }
    out.append('"');
}

void AppendElements(Text& out, DUVCList* list) {
    uint64_t count = list->count();
    for (uint64_t i = 0; i < count; ++i) {
        if (i) out.append(", ");
        AppendTerm(out, list->fetchAtIndex(i));
    }
}

// The one-line form, as in "{a = 1, b = 2}", with "{}" for a frame without slots. AppendPredicate
// uses it for a goal's frame whatever the number of slots, so a goal stays on its line.
void AppendFrame(Text& out, DUVCFrame* frame) {
    out.append('{');
    uint64_t count = frame->count();
    for (uint64_t i = 0; i < count; ++i) {
        // Starts as nothing so that a slot for which no label is given fails the piece in
        // AppendTerm.
        DUVCSymbol* label = nullptr;
        DUVBTerm* value = frame->fetchAtIndex_label(i, &label);
        if (i) out.append(", ");
        AppendTerm(out, label);
        out.append(" = ");
        AppendTerm(out, value);
    }
    out.append('}');
}

// Writes a term by its kind, calling itself for the terms inside, so the stack grows with the
// nesting. A missing term, at the top or anywhere within, fails the whole piece, as does a kind
// not listed.
void AppendTerm(Text& out, DUVBTerm* term) {
    if (!term) {
        out.fail();
        return;
    }
    switch (term->ttid()) {
    case kDUVTtidNumber: AppendNumber(out, term->asNumber()); break;
    case kDUVTtidSymbol: out.append(term->asSymbol()->chars()); break;
    case kDUVTtidString: AppendString(out, term->asString()->chars()); break;
    case kDUVTtidBinary: {
        BUXCData* data = term->asBinary()->value();
        uint64_t size = BUXFBase64ComputeEncodedSize(data->length());
        out.append("'binary(\"");
        // The encoded length is known beforehand, so the text is encoded into a buffer of its own
        // and copied only when the encoder gives exactly that length; anything else fails the
        // piece. The copy names the size because encoded's own length is still 0. A size of 0
        // leaves the quotes empty.
        if (size && out.reserve(size_t(size))) {
            Text encoded;
            if (encoded.reserve(size_t(size)) &&
                BUXFBase64Encode(data->bytes(), data->length(), const_cast<char*>(encoded.chars()), size + 1) == size)
                out.append(encoded.chars(), size_t(size));
            else out.fail();
        }
        out.append("\")");
        break;
    }
    case kDUVTtidGuid: {
        BUXCString* text = term->asGuid()->value()->toString();
        if (!text) {
            out.fail();
            break;
        }
        out.append("'guid(\"");
        out.append(text->chars(), text->length());
        out.append("\")");
        break;
    }
    case kDUVTtidVariable: {
        // A wildcard is "_" and has no label written; any other variable is ":" and its label. A
        // constraint can follow either, so a variable labelled X limited to a range reads ":X ?
        // <0|1>".
        DUVCVariable* variable = term->asVariable();
        if (variable->isWildcard()) {
            out.append('_');
        } else {
            out.append(':');
            out.append(variable->label()->chars(), variable->label()->length());
        }
        if (variable->constraint()) {
            out.append(" ? ");
            AppendTerm(out, variable->constraint());
        }
        break;
    }
    case kDUVTtidVolatile:
        out.append('%');
        out.append(term->asVolatile()->label()->chars());
        break;
    case kDUVTtidConstant:
        out.append('$');
        out.append(term->asConstant()->label()->chars());
        break;
    case kDUVTtidEscaper:
        out.append('\\');
        AppendTerm(out, term->asEscaper()->term());
        break;
    case kDUVTtidList:
        out.append('[');
        AppendElements(out, term->asList());
        out.append(']');
        break;
    case kDUVTtidSplitList: {
        DUVCSplitList* split = term->asSplitList();
        // "[| tail]" cannot be read: a split list without a head is its tail.
        if (split->head()->count() == 0) {
            AppendTerm(out, split->tail());
            break;
        }
        out.append('[');
        AppendElements(out, split->head());
        out.append("| ");
        AppendTerm(out, split->tail());
        out.append(']');
        break;
    }
    case kDUVTtidFunc: {
        DUVCFunc* func = term->asFunc();
        out.append(func->label()->chars());
        out.append('(');
        AppendElements(out, func->terms());
        out.append(')');
        break;
    }
    case kDUVTtidFrame: AppendFrame(out, term->asFrame()); break;
    case kDUVTtidRange:
        out.append('<');
        AppendTerm(out, term->asRange()->min());
        out.append('|');
        AppendTerm(out, term->asRange()->max());
        out.append('>');
        break;
    default: out.fail(); break;
    }
}

// A frame of more than one slot over lines; anything else on one line.
void AppendLaidOut(Text& out, uint32_t level, DUVBTerm* term) {
    // Relies on asFrame giving nothing for a term of another kind. Only frames that are slot
    // values of a laid-out frame are spread in turn; one inside a list or a functor goes through
    // AppendTerm and stays on one line.
    DUVCFrame* frame = term ? term->asFrame() : nullptr;
    if (!frame || frame->count() <= 1) {
        AppendTerm(out, term);
        return;
    }
    // Two slots at level 0 give "{", an empty line, "    a = 1,", "    b = 2", an empty line and
    // "}". A frame as a slot's value is written one level deeper, so its slots stand at 8 spaces
    // and its closing brace at 4.
    out.append("{\n\n");
    uint64_t count = frame->count();
    for (uint64_t i = 0; i < count; ++i) {
        DUVCSymbol* label = nullptr;
        DUVBTerm* value = frame->fetchAtIndex_label(i, &label);
        out.spaces(size_t(level + 1) * kIndent);
        AppendLaidOut(out, level + 1, label);
        out.append(" = ");
        AppendLaidOut(out, level + 1, value);
        out.append(i + 1 < count ? ",\n" : "\n");
    }
    out.append('\n');
    out.spaces(size_t(level) * kIndent);
    out.append('}');
}

// The elements share the caller's level: the commas stay on the line, and only an element that is
// itself a frame of several slots breaks it.
void AppendListLaidOut(Text& out, uint32_t level, DUVCList* list) {
    uint64_t count = list->count();
    for (uint64_t i = 0; i < count; ++i) {
        if (i) out.append(", ");
        AppendLaidOut(out, level, list->fetchAtIndex(i));
    }
}

// ---------------------------------------------------------------------------------------------
// Clauses

bool IsDefaultLimit(DUVBTerm* limit) {
    DUVCRange* range = limit ? limit->asRange() : nullptr;
    if (!range) return false;
    DUVCNumber* min = range->min() ? range->min()->asNumber() : nullptr;
    DUVCNumber* max = range->max() ? range->max()->asNumber() : nullptr;
    return min && max && min->real() == 0.0 && max->real() == 1.0;
}

// A goal as the reader reads it back: "!" for negate, then "@" for a trigger, "&" for an
// offloaded primitive, nothing for a primitive and "#" for a query; the terms in parentheses when
// there are any, "^" for cut, the frame and the limit unless it is <0|1>.
void AppendPredicate(Text& out, DUVCPredicate* predicate) {
    uint8_t flags = predicate->flags();
    if (flags & kDUVPredicateNegate) out.append('!');
    // The first flag that matches decides the mark, so a trigger gets "@" even if it is also
    // offloaded or primitive, and "#" is left for goals with none of the three. A negated query p
    // with a cut and the limit <0|0.5> comes out as "!#p(1)^ <0|0.500000>".
    if (flags & kDUVPredicateTrigger) out.append('@');
    else if (flags & kDUVPredicateOffload) out.append('&');
    else if (!(flags & kDUVPredicatePrimitive)) out.append('#');
    out.append(predicate->label()->chars(), predicate->label()->length());
    if (predicate->terms()->count()) {
        out.append('(');
        AppendElements(out, predicate->terms());
        out.append(')');
    }
    if (flags & kDUVPredicateCut) out.append('^');
    if (predicate->ancillary()) {
        out.append(' ');
        AppendFrame(out, predicate->ancillary());
    }
    if (!IsDefaultLimit(predicate->limit())) {
        out.append(' ');
        AppendTerm(out, predicate->limit());
    }
}

// Writes "(terms) :- goal, goal;" with " ^" before the ":-" for a cutting prototype. The label is
// not repeated, as it stands at the head of the block; the indentation and line end come from
// DUVFWritePrototype.
void AppendPrototype(Text& out, DUVCPrototype* prototype) {
    out.append('(');
    AppendElements(out, prototype->entrypoint());
    out.append(prototype->isCutting() ? ") ^ :- " : ") :- ");
    DUVCPredicates* body = prototype->predicates();
    uint64_t count = body->count();
    for (uint64_t i = 0; i < count; ++i) {
        if (i) out.append(", ");
        AppendPredicate(out, body->fetchAtIndex(i));
    }
    out.append(';');
}

// Writes one full line, "(terms) frame := value;", with the frame and the value only where needed.
// As with prototypes, the label is left to the block's head.
void AppendStatement(Text& out, uint32_t level, DUVCStatement* statement) {
    out.spaces(size_t(level) * kIndent);
    out.append('(');
    AppendListLaidOut(out, level, statement->terms());
    out.append(')');
    if (statement->hasAncillary()) {
        out.append(' ');
        AppendLaidOut(out, level, statement->ancillary());
    }
    // Only a value of exactly 1 is left out: any other reads back as 1 when not written.
    if (statement->value() != 1.0f && !std::isnan(statement->value())) AppendTruth(out, statement->value());
    out.append(";\n");
}

// Writes a manifesto and the "\n" after it.
bool WriteManifesto(BUXTPositionable* io, DUVCManifesto* manifesto) {
    bool ok = DUVFWriteKnowledge(io, 0, manifesto->label(), manifesto->knowledge(), manifesto->properties());
    return DUVFWriteString(io, "\n") && ok;
}

// Mode "wb" empties an existing file at once, so callers must be sure they want to write before
// calling. The stream returned belongs to the caller, which adopts it into a reference.
BUXCStreamIO* OpenForWriting(BUXCString* path) {
    if (!path) return nullptr;
    BUXCStreamIO* file = BUXCStreamIO::alloc();
    return file ? file->initWithPath_access(path->chars(), "wb") : nullptr;
}

}  // namespace

// -------------------------------------------------------------------------------------------------
// Functions

bool DUVFWriteString(BUXTPositionable* io, const char* chars) {
    size_t n = chars ? strlen(chars) : 0;
    return n && io->store_bytesFrom(n, chars) == n;
}

// Text under 512 bytes goes from the stack, and longer text is printed a second time into a buffer
// of the measured size. That buffer is filled directly, so its length() stays 0 and it is stored
// by n rather than through Store. A format that yields no text answers false, as DUVFWriteString
// does.
bool DUVFWriteFormat(BUXTPositionable* io, const char* format, ...) {
    Text text;
    char small[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    if (n < 0) return false;
    if (size_t(n) < sizeof(small)) return DUVFWriteString(io, small);
    if (!text.reserve(size_t(n))) return false;
    va_start(args, format);
    vsnprintf(const_cast<char*>(text.chars()), size_t(n) + 1, format, args);
    va_end(args);
    return io->store_bytesFrom(size_t(n), text.chars()) == size_t(n);
}

bool DUVFWriteSpace(BUXTPositionable* io, uint32_t level, uint32_t width) {
    if (level == 0 || width == 0) return false;
    // Counted in 64 bits: on a 32-bit processor level × width can wrap.
    uint64_t count = uint64_t(level) * width;
    if (count > kMaxSpaces) return false;
    Text text;
    text.spaces(size_t(count));
    return text.length() && Store(io, text);
}

// The level indents only the further lines of a frame that is spread out; nothing is put before
// the term, since the caller may already be partway along a line.
bool DUVFWriteTerm(BUXTPositionable* io, uint32_t level, DUVBTerm* term) {
    Text text;
    AppendLaidOut(text, level, term);
    return Store(io, text);
}

bool DUVFWriteList(BUXTPositionable* io, uint32_t level, DUVCList* list) {
    if (!list) return false;
    Text text;
    AppendListLaidOut(text, level, list);
    return Store(io, text);
}

// Level 0 is accepted and gives a line without indentation, whereas DUVFWritePrototype refuses it.
bool DUVFWriteStatement(BUXTPositionable* io, uint32_t level, DUVCStatement* statement) {
    if (!statement) return false;
    Text text;
    AppendStatement(text, level, statement);
    return Store(io, text);
}

bool DUVFWritePrototype(BUXTPositionable* io, uint32_t level, DUVCPrototype* prototype) {
    if (level == 0 || !prototype) return false;
    Text text;
    text.spaces(size_t(level) * kIndent);
    AppendPrototype(text, prototype);
    text.append('\n');
    return Store(io, text);
}

// Nothing to write, be it a missing or an empty deque, is a success. The first failure ends the
// loop with the earlier lines already stored. The cast is unchecked, so the deque must hold only
// prototypes; DUVFWriteStatements works the same way for statements.
bool DUVFWritePrototypes(BUXTPositionable* io, uint32_t level, BUXCObjectDeque* deque) {
    uint64_t count = deque ? deque->count() : 0;
    for (uint64_t i = 0; i < count; ++i)
        if (!DUVFWritePrototype(io, level, static_cast<DUVCPrototype*>(deque->fetchAtIndex(i)))) return false;
    return true;
}

bool DUVFWriteStatements(BUXTPositionable* io, uint32_t level, BUXCObjectDeque* deque) {
    uint64_t count = deque ? deque->count() : 0;
    for (uint64_t i = 0; i < count; ++i)
        if (!DUVFWriteStatement(io, level, static_cast<DUVCStatement*>(deque->fetchAtIndex(i)))) return false;
    return true;
}

// Writes an empty line's break, the label, any properties and the clauses in braces, prototypes
// before statements. Label p with the single statement (1) at level 0 gives a line break, "p {", a
// line of 4 spaces, "    (1);", an empty line and "}". Without clauses the braces are "{}" on the
// label's line.
bool DUVFWriteKnowledge(BUXTPositionable* io, uint32_t level, BUXCString* label, DUVCKnowledge* knowledge,
                        DUVCFrame* properties) {
    if (!io || !label) return false;
    Text head;
    head.append('\n');
    head.spaces(size_t(level) * kIndent);
    head.append(label->chars(), label->length());
    if (properties && properties->count()) {
        head.append(' ');
        AppendLaidOut(head, level, properties);
    }
    BUXCObjectDeque* prototypes = knowledge ? knowledge->prototypes() : nullptr;
    BUXCObjectDeque* statements = knowledge ? knowledge->statements() : nullptr;
    bool hasPrototypes = prototypes && prototypes->count();
    bool hasStatements = statements && statements->count();
    if (!hasPrototypes && !hasStatements) {
        head.append(" {}");
        return Store(io, head);
    }
    head.append(" {\n");
    head.spaces(size_t(level + 1) * kIndent);
    // From here each step runs before its result is joined with ok, so after a failure the rest,
    // down to the closing brace, is still attempted and the answer stays false.
    bool ok = Store(io, head);
    if (hasPrototypes) {
        ok = DUVFWriteString(io, "\n") && ok;
        // Passing level + 1 also meets DUVFWritePrototype's demand for a level above 0 when the
        // block itself stands at level 0.
        ok = DUVFWritePrototypes(io, level + 1, prototypes) && ok;
    }
    if (hasStatements) {
        ok = DUVFWriteString(io, "\n") && ok;
        ok = DUVFWriteStatements(io, level + 1, statements) && ok;
    }
    Text tail;
    tail.append('\n');
    tail.spaces(size_t(level) * kIndent);
    tail.append('}');
    return Store(io, tail) && ok;
}

// -------------------------------------------------------------------------------------------------
// Writer

DUVCWriter* DUVCWriter::writer() { return BUXFAutorelease(new_()); }

bool DUVCWriter::beginIntoPath(BUXCString* path) {
    {
        // An open write is never truncated under the writer.
        BUXTObjectLockGuard guard(this);
        if (iOutput) return false;
    }
    BUXCStreamIO* file = OpenForWriting(path);
    if (!file) return false;
    // Holds the opened file's reference until the call returns, so it is given back when
    // beginIntoStream refuses the stream as well as when it takes it.
    BUXTRef<BUXCStreamIO> output = BUXTRef<BUXCStreamIO>::adopt(file);
    return beginIntoStream(file);
}

bool DUVCWriter::beginIntoStream(BUXCStreamIO* stream) {
    BUXTObjectLockGuard guard(this);
    if (iOutput || !stream) return false;
    // Written before iOutput is set, so a stream that refuses this first byte leaves no write open
    // and another begin can follow.
    if (!DUVFWriteString(stream, "\n")) return false;
    iOutput.reset(stream);
    return true;
}

bool DUVCWriter::write(DUVCManifesto* manifesto) {
    if (!iOutput || !manifesto) return false;
    return WriteManifesto(iOutput.get(), manifesto);
}

// Answers 1 when the manifesto was stored and 0 when it was not or no write is open; a missing
// manifesto gives kBUXStatusNoMemory. The lock is held for the whole block, so blocks stored from
// several threads do not mix and cease cannot end the write midway.
uint32_t DUVCWriter::store(DUVCManifesto* manifesto) {
    if (!manifesto) return kBUXStatusNoMemory;
    BUXTObjectLockGuard guard(this);
    if (!iOutput) return 0;
    return WriteManifesto(iOutput.get(), manifesto) ? 1 : 0;
}

bool DUVCWriter::cease() {
    BUXTObjectLockGuard guard(this);
    if (!iOutput) return false;
    // The write ends even when this last line break fails: the answer is then false, but iOutput
    // is still cleared and the writer can begin again.
    bool ok = DUVFWriteString(iOutput.get(), "\n");
    iOutput->flush();
    iOutput = nullptr;
    return ok;
}

// Works apart from any begun write, and without the line breaks that begin and cease put around
// one. The file is opened before the manifesto is looked at, so a missing manifesto answers false
// and leaves an empty file.
bool DUVCWriter::writeOne_intoPath(DUVCManifesto* manifesto, BUXCString* path) {
    BUXCStreamIO* file = OpenForWriting(path);
    if (!file) return false;
    BUXTRef<BUXCStreamIO> output = BUXTRef<BUXCStreamIO>::adopt(file);
    if (!manifesto) return false;
    bool ok = WriteManifesto(file, manifesto);
    file->flush();
    return ok;
}

namespace {

// Carries the stream into WriteOneOf and the result back out, since the callback's own return
// value only says whether to stop.
struct WriteAll {
    BUXTPositionable* io;
    bool ok;
};

bool WriteOneOf(BUXBObject* object, void* context) {
    WriteAll* all = static_cast<WriteAll*>(context);
    // An element that is missing or not a manifesto counts as a failure just like a failed write.
    // The class is checked before the cast because a collection may hold any object.
    all->ok = object && object->isSubclassOfClass(DUVCManifesto::staticClass()) &&
              WriteManifesto(all->io, static_cast<DUVCManifesto*>(object));
    return !all->ok;  // stop after the first that fails
}

}  // namespace

bool DUVCWriter::writeAny_intoPath(BUXBObjectContainer* collection, BUXCString* path) {
    BUXCStreamIO* file = OpenForWriting(path);
    if (!file) return false;
    BUXTRef<BUXCStreamIO> output = BUXTRef<BUXCStreamIO>::adopt(file);
    // Starting from true makes a missing or empty collection a success that leaves an empty file.
    // After a failure the file keeps the manifestos written before it.
    WriteAll all{file, true};
    if (collection) collection->iterateUntilMatchWithFunction_andContext(WriteOneOf, &all);
    file->flush();
    return all.ok;
}
