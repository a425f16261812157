// The knowledge reader: knowledge text into objects. Whole files become lists of manifestos (one
// per labelled block), or are read block by block; single lines from the console become a
// stand-alone statement, a question (a list of predicates) or one term.
//
// A reader owns one tokenizer and one rule processor loaded with the knowledge language's tables
// (reasoning/knowledge/grammar.h), and interns identifiers and strings in a string cache that
// several readers on different threads may share. A reader serves one thread at a time.
//
// Failures give nothing (or a status) and, where an error out is given, a message:
// "mistmatched token near %u:%u" (a token no rule expects; row from 1, column from 0) or
// "syntax error (%d) near %u:%u" for files, and "... near character %u" (the column) for lines.
// Besides the statuses of the lexing kit (7 text no token row accepts, 10 the end, 13 nesting
// deeper than terms may nest, 20 a mismatch) and of the value callbacks (2, 12), a file read
// fails with 7 when the text ends inside a block comment or holds bytes that no token row accepts
// (which the tokenizer would otherwise pass over to the end of the file).
#pragma once

#include <cstdint>

#include "bux/list.h"
#include "bux/stream.h"
#include "bux/string.h"
#include "bux/string_cache.h"
#include "lexing/processor.h"
#include "lexing/tokenizer.h"
#include "reasoning/knowledge/grammar.h"

class DUVBTerm;
class DUVCFunc;
class DUVCManifesto;
class DUVCPredicates;
class DUVCStatement;

class DUVCReader : public BUXBObject {
    BUX_CLASS(DUVCReader, BUXBObject)

public:
    // A functor read from the text; nothing (without a message) when the term read is another.
    DUVCFunc* readFuncFromString_error(BUXCString* string, BUXCString** error);
    // One term.
    DUVBTerm* readTermFromString_error(BUXCString* string, BUXCString** error);
    // One term that is the whole line: text after it (other than blanks and comments) is an
    // error, as for a whole question.
    DUVBTerm* readWholeTermFromString_error(BUXCString* string, BUXCString** error);
    // One question: a list of predicates.
    DUVCPredicates* readInquiringFromString_error(BUXCString* string, BUXCString** error);
    // One question that is the whole line: text after it (other than blanks and comments) is an
    // error, "mistmatched token near character %u" with the column where the reader stood.
    DUVCPredicates* readWholeInquiringFromString_error(BUXCString* string, BUXCString** error);
    // One stand-alone statement, "label(terms) [frame] [:= value]".
    DUVCStatement* readStatementFromString_error(BUXCString* string, BUXCString** error);
    // Whole knowledge text from a string is not read: always nothing.
    DUVCManifesto* readFromString_error(BUXCString* string, BUXCString** error);
    // Every block of the file in order (an empty file gives an empty list), each knowledge's
    // source set to the path; nothing when the file cannot be opened or on a failure. Only a
    // regular file is read: a missing file, a folder, a FIFO or a device gives nothing, with the
    // cause as the message ("No such file or directory", "not a regular file", ...).
    BUXCObjectList* readFromPath_error(BUXCString* path, BUXCString** error);
    // The same from any stream, from its position; each knowledge's source is set to `source`
    // (which may be nothing).
    BUXCObjectList* readFromStream_source_error(BUXTPositionable* stream, BUXCString* source, BUXCString** error);

    // Block by block: beginFromPath, then fetch_error until it answers 10 (or a failure, after
    // which the caller stops), then cease. fetch_error answers 0 with the next block (its
    // knowledge's source set to the path), 10 when there is none, 11 when no read is open, else
    // the failure with a message.
    uint32_t fetch_error(DUVCManifesto** out, BUXCString** error);
    uint32_t fetch(DUVCManifesto** out);
    // Ends the begun read: false when none is open.
    bool cease();
    // The next block without its source set; nothing at the end, on a failure or when no read is open.
    DUVCManifesto* read();
    // False when a read is open already or the file cannot be opened. The file is read whole at
    // once, up to its first NUL byte (which no knowledge text holds, and which the read then
    // refuses at its place); only a regular file is read (see readFromPath_error), the cause of a
    // refusal in *error.
    bool beginFromPath(BUXCString* path);
    bool beginFromPath_error(BUXCString* path, BUXCString** error);

    // Whole blocks of plain facts in text held in memory (files, memory streams), and whole
    // question lines of plain goals, are read directly rather than through the rule processor,
    // with the same result (see reasoning/knowledge/plain_blocks.h and plain_questions.h). On by
    // default; off, everything goes through the rules.
    void setDirectReading(bool on) { iDirectReading = on; }
    // A check asked as a file read goes (before each fact and each token): once it answers true
    // (an interrupt, say) the read fails with 11 and the message "interrupted", within the block
    // it is in, and gives nothing of that block. No check (the default) reads to the end.
    void setStopCheck(bool (*check)(void* context), void* context);

    void dealloc() override;
    // With a cache of its own.
    DUVCReader* init() override;
    DUVCReader* initWithCache(BUXCStringCache* cache);
    static DUVCReader* readerWithCache(BUXCStringCache* cache);
    static DUVCReader* reader();

    // The cache strings are interned in.
    BUXCStringCache* cache() const { return iCache.get(); }

private:
    void bind(BUXTPositionable* source);
    // Binds a text in memory from its position: blocks are read directly while they can be.
    void bindText(BUXCMemoryIO* text);
    void unbind();
    // Hands the text over to the rule processor at the direct path's place.
    void bindRulesAtText();
    // Takes the text back from the rule processor after an item, when nothing it read waits.
    void takeBackText();
    // Fetches one item of a root rule inside a pool of its own: 0 with the item retained for the
    // caller in `item`, else the status and the position to report.
    uint32_t fetchItem(uint32_t root, bool wholeFile, BUXTRef<BUXBObject>* item, uint32_t position[2]);
    // The same through the rule processor, the position counted from where the tokenizer was bound.
    uint32_t fetchRuleItem(uint32_t root, bool wholeFile, BUXTRef<BUXBObject>* item, uint32_t position[2]);
    BUXBObject* readItemFromString(uint32_t root, BUXCString* string, bool whole, BUXCString** error);

    BUXTRef<BUXCStringCache> iCache;
    BUXTRef<VAJCTokenizer> iTokenizer;
    BUXTRef<VAJCProcessor> iProcessor;
    BUXTRef<BUXCMemoryIO> iInput;  // the text of the begun file read, nothing when none is open
    BUXTRef<BUXCString> iPath;
    BUXTRef<DUVCRange> iDefaultLimit;
    BUXTRef<DUVCNumber> iOne;
    friend struct DUVTReaderProbe;
    DUVGrammar::State iState{};
    // The text in memory being read, and the place (offset, row, column) where the direct path
    // reads next, or where the tokenizer was bound: its rows and columns count from there.
    BUXTRef<BUXCMemoryIO> iText;
    uint64_t iTextOffset = 0;
    uint32_t iTextRow = 0;
    uint32_t iTextColumn = 0;
    bool iDirect = false;  // the next block may be read directly (the rule processor holds nothing)
    bool iDirectReading = true;
    uint64_t iDirectBlocks = 0;  // blocks the direct path read
};
