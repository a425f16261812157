// The JSON reader: parses a document from a file, a data buffer or a string into a tree of JSON
// values. It is the lexing kit's tokenizer and rule processor driven by the reader's own two
// tables and callbacks. The document must be an object; the result is its frame. Texts are
// interned in a string cache, so equal labels and strings read by one reader share one string.
//
// Numbers: a number with a fraction or an exponent is a real (the C library's conversion: 1e5,
// -1.5e-3 and 2E+3 are reals); an integer is signed, or unsigned when it is only above the signed
// range; a value outside every range is a syntax error. Strings take the escapes \" \' \? \\ \a
// \b \f \n \r \t \v; a backslash before any other character stays.
//
// Errors are logged as "YOXCReader : parsing error %d at %u:%u" (status, row, column from 0) and
// give nothing. Objects and arrays nested up to `kYOXReaderMaxNesting` levels read; a much deeper
// document, or one that would run the thread's stack low, fails with 13. Text after the
// document's closing brace is not read from a stream or a buffer; a file holds one document, and
// anything but blanks after it fails with 12 at its place.
//
// One reader serves one thread at a time and reads any number of documents in turn.
#pragma once

#include <cstdint>

#include "bux/data.h"
#include "bux/object.h"
#include "bux/stream.h"
#include "bux/string.h"
#include "bux/string_cache.h"
#include "json/value.h"
#include "lexing/processor.h"
#include "lexing/tokenizer.h"

enum : uint32_t { kYOXReaderMaxNesting = 128 };

class YOXCReader : public BUXBObject {
    BUX_CLASS(YOXCReader, BUXBObject)

public:
    // Retains the cache and makes the tokenizer, the processor and the shared true, false and
    // null values; nothing when one of them cannot be made.
    YOXCReader* initWithCache(BUXCStringCache* cache);
    // With a new string cache.
    YOXCReader* init() override;
    static YOXCReader* reader();
    static YOXCReader* readerWithCache(BUXCStringCache* cache);

    // The document's frame (autoreleased), or nothing. A source that cannot be opened gives
    // nothing without a log line. Only a regular file is read; readFromPath_error gives the cause
    // of a file that could not be opened in *error (BUXFFileErrorText), 0 there when the file
    // opened (and nothing means it did not parse).
    YOXCFrame* readFromPath(BUXCString* path);
    YOXCFrame* readFromPath_error(BUXCString* path, int* error);
    YOXCFrame* readFromData(BUXCData* data);
    YOXCFrame* readFromString(BUXCString* string);
    // The same from any stream, from its position.
    YOXCFrame* readFromStream(BUXTPositionable* stream);

    // What the callbacks share: the cache, the shared constants, and the members read but not
    // yet stored in their frame (each pair is pushed as it is read; the rule of a frame's pairs
    // takes its own off the top).
    struct Member {
        BUXCString* label;  // both retained
        YOXBValue* value;
    };
    struct State {
        BUXCStringCache* cache = nullptr;
        YOXBValue* yes = nullptr;
        YOXBValue* no = nullptr;
        YOXBValue* null = nullptr;
        Member* members = nullptr;
        uint32_t memberCount = 0;
        uint32_t memberCapacity = 0;
        void dropMembers(uint32_t keep);
    };

    void dealloc() override;

    // Well-formed documents are read straight from their bytes, the same tree and the same
    // stream position as through the tables; anything else goes through the tables. NO reads
    // every document through the tables (for comparisons).
    void setReadsDirectly(bool direct) { iDirect = direct; }

    // The status of the last document read (0 when it gave a frame; 5 when nothing has been read,
    // a file that cannot be opened included) and, after a parsing error, the place {row, column,
    // both from 0} where the reader stood. setLogsErrors(NO) drops the log line of parsing errors,
    // for callers that tell them in their own words.
    uint32_t lastStatus() const { return iLastStatus; }
    void getLastPosition(uint32_t pair[2]) const {
        pair[0] = iLastPosition[0];
        pair[1] = iLastPosition[1];
    }
    void setLogsErrors(bool logs) { iLogsErrors = logs; }

private:
    bool readDirectly(BUXTPositionable* stream, BUXTRef<YOXCFrame>* frame);

    BUXTRef<BUXCStringCache> iCache;
    BUXTRef<VAJCTokenizer> iTokenizer;
    BUXTRef<VAJCProcessor> iProcessor;
    BUXTRef<YOXCNumber> iTrue;
    BUXTRef<YOXCNumber> iFalse;
    BUXTRef<YOXCNull> iNull;
    State iState{};
    bool iDirect = true;
    bool iLogsErrors = true;
    uint32_t iLastStatus = 5;
    uint32_t iLastPosition[2] = {0, 0};
};
