// Import commands: data files turned into statements and handed to the substrate.
//
// import.json reads one JSON file into one frame term; import.csv reads delimited text into one
// statement per line with typed fields; import.txt reads plain text into one statement per line
// (its 0-based number and the text). The routines run on the console offloader (context: the
// substrate; argument: the command's functor), read their file in 1024-byte chunks, hand the
// statements over in batches (100 by default) and stop promptly when the program quits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bux/code.h"
#include "bux/object.h"

class DUVBTerm;

bool QORFCommandImportJSON(BUXTCode code, void* context, BUXBObject* argument);
bool QORFCommandImport(BUXTCode code, void* context, BUXBObject* argument);  // import.csv
bool QORFCommandImportTXT(BUXTCode code, void* context, BUXBObject* argument);

// Reads the non-empty lines of a file descriptor: 1024-byte reads into a line buffer that starts
// at 2048 bytes and grows by 1024. LF and CR each end a line (CRLF ends a line and an empty one);
// empty lines are passed over; a last line with no line end is not given. Reading stops at the
// end of the file, on a read error, when the buffer cannot grow, and when the program quits
// (tested before each read and for each character). A line is text: a NUL byte in it, or a line
// longer than kLineLimit bytes, stops the reader with refusal() saying which at row().
class QORTLineReader {
public:
    static constexpr size_t kLineLimit = 1 << 20;

    enum class Refusal { None, NulByte, TooLong, NoMemory };

    explicit QORTLineReader(int fd);
    ~QORTLineReader();
    QORTLineReader(const QORTLineReader&) = delete;
    QORTLineReader& operator=(const QORTLineReader&) = delete;

    // The next non-empty line, NUL-terminated and writable until the next call; nothing at the
    // end. `length` receives its length.
    char* next(size_t* length);

    // Why reading stopped short of the end; the file's line (counted from 1, empty lines and each
    // CRLF counting once) where it stopped, or of the last line given.
    Refusal refusal() const { return iRefusal; }
    uint64_t row() const { return iLineRow; }

private:
    bool fill();
    char* refuse(Refusal refusal);

    int iFd;
    char iChunk[1024];
    size_t iChunkLength = 0;
    size_t iChunkOffset = 0;
    char* iLine = nullptr;
    size_t iCapacity = 0;
    bool iEnded = false;
    bool iAfterCR = false;
    uint64_t iRow = 1;
    uint64_t iLineRow = 0;
    Refusal iRefusal = Refusal::None;
};

// The text of a refusal of the line reader ("holds a NUL byte", ...).
const char* QORFLineRefusalText(QORTLineReader::Refusal refusal);

// The term of one delimited-text field: a real when the text reads as one, else an unsigned,
// else a signed integer, else (an empty field too) a string. Pooled; nothing without memory.
DUVBTerm* QORFImportFieldTerm(const char* text);

// Splits a line into field terms (appended to `fields`): any separator character ends a field,
// two in a row give an empty field, a separator at the very end gives no field after it, and an
// empty separator string makes the whole line one field. Every double quote becomes a single
// quote and every percent sign a number sign (the line is changed in place). False when a term
// cannot be made.
bool QORFImportSplitFields(char* line, const char* separators, std::vector<DUVBTerm*>* fields);
