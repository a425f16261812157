// The JSON writer: prints a tree of JSON values in the one indented layout that configuration
// files, object coder files, dictionary files and exports share, and that the reader reads back.
//
//   {
//       "a" : 1,
//       "b" : [ true , "x" ] ,
//       "c" : {
//           }
//   }
//
// Frames put each member on its own line, indented by 4 spaces a level; arrays stay on one line
// ("[ ", elements separated by " , ", " ] "); numbers are "true"/"false", "%lld", "%llu" or
// "%lf" (six decimals); strings escape the quote, the backslash and BEL, BS, TAB, LF, VT, FF and
// CR. A real that is not finite has no JSON form and is written as null.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "bux/object.h"
#include "bux/stream.h"
#include "json/value.h"

class YOXCWriter : public BUXBObject {
    BUX_CLASS(YOXCWriter, BUXBObject)

public:
    // Makes the 1024-byte format buffer; nothing when it cannot.
    YOXCWriter* init() override;
    void dealloc() override;
    static YOXCWriter* writer();

    // Writes the frame at depth 0 and a final line break into the file, replacing it whole. NO
    // when the file cannot be written.
    bool write_intoPath(YOXCFrame* frame, BUXCString* path);
    // The same, the cause of a failure to write the file in *error (BUXFFileErrorText). The file
    // is replaced whole, through a temporary file beside it (BUXTFileReplacement): only an absent
    // or regular file (a symbolic link is followed) is written.
    bool write_intoPath_error(YOXCFrame* frame, BUXCString* path, int* error);
    // The same into any stream, at its position; NO when a write falls short.
    bool write_intoStream(YOXCFrame* frame, BUXTPositionable* stream);

private:
    char* iBuffer = nullptr;
};

// Where the layout functions write: the stream and the writer's format buffer. `ok` turns false
// at the first short write.
struct YOXTWriteTarget {
    BUXTPositionable* stream;
    char* buffer;
    bool ok;
};

// A null frame is written as an empty one.
void YOXFWriteFrame(YOXTWriteTarget* target, YOXCFrame* frame, uint32_t depth);
void YOXFWriteArray(YOXTWriteTarget* target, YOXCArray* array, uint32_t depth);
// Atoms as atoms, arrays as arrays, anything else as a frame.
void YOXFWriteValue(YOXTWriteTarget* target, YOXBValue* value, uint32_t depth);
void YOXFWriteAtom(YOXTWriteTarget* target, YOXBAtom* atom);
void YOXFWriteString(YOXTWriteTarget* target, BUXCString* string);
void YOXFWriteChars(YOXTWriteTarget* target, const char* chars, uint64_t length);
// vsnprintf into the format buffer; a piece longer than 1023 bytes is cut to 1023.
void YOXFWriteFormat(YOXTWriteTarget* target, const char* format, ...) __attribute__((format(printf, 2, 3)));
// 4 x depth spaces.
void YOXFWriteSpace(YOXTWriteTarget* target, uint32_t depth);
