/*
 * Turns a tree of JSON values into indented text, written to a stream or, by way of a file
 * replacement, to a path. The path forms end in write_intoStream, which hands one target down a
 * recursion: frames and arrays come back through YOXFWriteValue for their children, and atoms end
 * it. Output passes through YOXFWriteChars, where a short write clears the target's ok flag.
 * Formatted pieces share the writer's one buffer, so a writer must serve one write at a time.
 */
#include "json/writer.h"

#include "bux/user_file.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

BUX_IMPLEMENT_CLASS(YOXCWriter);

namespace {

constexpr uint32_t kFormatBufferSize = 1024;

// The escape written for each byte that needs one, else 0.
char EscapeOf(uint8_t c) {
    switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case 7: return 'a';
    case 8: return 'b';
    case 9: return 't';
    case 10: return 'n';
    case 11: return 'v';
    case 12: return 'f';
    case 13: return 'r';
    default: return 0;
    }
}

}  // namespace

YOXCWriter* YOXCWriter::init() {
    iBuffer = static_cast<char*>(malloc(kFormatBufferSize));
    if (!iBuffer) {
        release();
        return nullptr;
    }
    return this;
}

void YOXCWriter::dealloc() {
    free(iBuffer);
    iBuffer = nullptr;
    super::dealloc();
}

YOXCWriter* YOXCWriter::writer() { return BUXFAutorelease(new_()); }

bool YOXCWriter::write_intoPath(YOXCFrame* frame, BUXCString* path) {
    return write_intoPath_error(frame, path, nullptr);
}

bool YOXCWriter::write_intoPath_error(YOXCFrame* frame, BUXCString* path, int* error) {
    int ignored = 0;
    // Points at a local when the caller wants no cause, so the code below can set *error without
    // asking.
    if (!error) error = &ignored;
    *error = 0;
    if (!path || !frame) return false;
    // Written beside the file and renamed over it once whole: a failed write leaves the old file.
    BUXTFileReplacement replacement;
    if (!replacement.begin(path->chars())) {
        *error = replacement.error();
        return false;
    }
    BUXCStreamIO* file = BUXCStreamIO::alloc();
    file = file ? file->initWithBorrowedFile_readOnly(replacement.file(), false) : nullptr;
    if (!file) return false;
    BUXTRef<BUXCStreamIO> owned = BUXTRef<BUXCStreamIO>::adopt(file);
    // Successful calls need not reset errno, so it is cleared here; otherwise an older failure
    // could be reported as the cause of this one.
    errno = 0;
    bool written = write_intoStream(frame, file);
    // A short write leaves its cause in errno (a full disk, a size limit).
    const int cause = errno ? errno : EIO;
    // Let go only after errno is saved, since releasing the stream may change it, and before the
    // commit, so that this reference is gone by then.
    owned = nullptr;
    if (!written) {
        *error = cause;
        return false;
    }
    if (!replacement.commit()) {
        *error = replacement.error();
        return false;
    }
    return true;
}

bool YOXCWriter::write_intoStream(YOXCFrame* frame, BUXTPositionable* stream) {
    if (!frame || !stream) return false;
    YOXTWriteTarget target{stream, iBuffer, true};
    // The walk goes on to the end even after a short write; ok, read once at the end, tells the
    // outcome.
    YOXFWriteFrame(&target, frame, 0);
    YOXFWriteChars(&target, "\n", 1);
    return target.ok;
}

void YOXFWriteChars(YOXTWriteTarget* target, const char* chars, uint64_t length) {
    if (length && target->stream->store_bytesFrom(length, chars) != length) target->ok = false;
}

void YOXFWriteFormat(YOXTWriteTarget* target, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The result is the length the full text needs, not what fitted: for 1500, the buffer holds
    // 1023 bytes and a closing zero, so n is cut to 1023 below to keep the write inside the
    // buffer.
    int n = vsnprintf(target->buffer, kFormatBufferSize, format, args);
    va_end(args);
    if (n < 0) return;
    if (n > int(kFormatBufferSize - 1)) n = kFormatBufferSize - 1;
    YOXFWriteChars(target, target->buffer, uint64_t(n));
}

void YOXFWriteSpace(YOXTWriteTarget* target, uint32_t depth) {
    YOXFWriteFormat(target, "%*s", int(4 * depth), "");
}

void YOXFWriteString(YOXTWriteTarget* target, BUXCString* string) {
    const char* s = string ? string->chars() : "";
    uint64_t length = string ? string->length() : 0;
    YOXFWriteChars(target, "\"", 1);
    uint64_t run = 0;  // bytes written unchanged, flushed in one piece
    // In the three bytes a"b the quote at i = 1 flushes a, writes the escaped pair and sets run to
    // 2; the write after the loop then flushes b.
    for (uint64_t i = 0; i < length; ++i) {
        char escape = EscapeOf(uint8_t(s[i]));
        if (!escape) continue;
        YOXFWriteChars(target, s + run, i - run);
        char pair[2] = {'\\', escape};
        YOXFWriteChars(target, pair, 2);
        run = i + 1;
    }
    YOXFWriteChars(target, s + run, length - run);
    YOXFWriteChars(target, "\"", 1);
}

void YOXFWriteAtom(YOXTWriteTarget* target, YOXBAtom* atom) {
    if (YOXCNumber* number = atom->asNumber()) {
        BUXCNumber* n = number->value();
        switch (n->type()) {
        case kBUXValueTypeBool:
            if (n->bool_()) YOXFWriteChars(target, "true", 4);
            else YOXFWriteChars(target, "false", 5);
            return;
        case kBUXValueTypeSint:
            YOXFWriteFormat(target, "%lld", (long long)n->sint());
            return;
        case kBUXValueTypeUint:
            YOXFWriteFormat(target, "%llu", (unsigned long long)n->uint());
            return;
        default:
            if (std::isfinite(n->real())) {
                // The largest double needs at most a sign, 309 digits, the point and six decimals,
                // 317 bytes, so the buffer cuts no real.
                YOXFWriteFormat(target, "%lf", n->real());
                return;
            }
            break;  // no JSON form: null
        }
    } else if (YOXCString* string = atom->asString()) {
        YOXFWriteString(target, string->value());
        return;
    }
    YOXFWriteChars(target, "null", 4);
}

void YOXFWriteArray(YOXTWriteTarget* target, YOXCArray* array, uint32_t depth) {
    YOXFWriteChars(target, "[ ", 2);
    uint64_t n = array->count();
    for (uint64_t i = 0; i < n; ++i) {
        if (i) YOXFWriteChars(target, " , ", 3);
        YOXBValue* value = array->atIndex(i);
        // depth is passed on unchanged because elements stay on the array's line: a frame in an
        // array at depth 1 puts its members at 8 spaces and its closing brace at 4.
        if (value) YOXFWriteValue(target, value, depth);
        else YOXFWriteChars(target, "null", 4);
    }
    YOXFWriteChars(target, " ] ", 3);
}

void YOXFWriteFrame(YOXTWriteTarget* target, YOXCFrame* frame, uint32_t depth) {
    YOXFWriteChars(target, "{\n", 2);
    // Written before the count is looked at, so an empty frame closes right after this indent: at
    // depth 1 its brace stands at 8 spaces, a filled frame's at 4.
    YOXFWriteSpace(target, depth + 1);
    uint64_t n = frame ? frame->count() : 0;
    for (uint64_t i = 0; i < n; ++i) {
        BUXCString* label = nullptr;
        YOXBValue* value = frame->fetchAtIndex_label(i, &label);
        if (i) {
            YOXFWriteChars(target, ",\n", 2);
            YOXFWriteSpace(target, depth + 1);
        }
        YOXFWriteString(target, label);
        YOXFWriteChars(target, " : ", 3);
        YOXFWriteValue(target, value, depth + 1);
    }
    if (n) {
        YOXFWriteChars(target, "\n", 1);
        YOXFWriteSpace(target, depth);
    }
    YOXFWriteChars(target, "}", 1);
}

void YOXFWriteValue(YOXTWriteTarget* target, YOXBValue* value, uint32_t depth) {
    if (YOXBAtom* atom = value->asAtom()) YOXFWriteAtom(target, atom);
    else if (YOXCArray* array = value->asArray()) YOXFWriteArray(target, array, depth);
    else YOXFWriteFrame(target, value->asFrame(), depth);  // a value of no other kind: an empty frame
}
