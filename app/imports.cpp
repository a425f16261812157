// Import commands on the console offloader.
#include "app/imports.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/shell.h"
#include "bux/console.h"
#include "bux/deque.h"
#include "bux/refusal.h"
#include "bux/release_pool.h"
#include "bux/toolbox.h"
#include "bux/user_file.h"
#include "json/reader.h"
#include "json/value.h"
#include "reasoning/messages/messages.h"
#include "reasoning/terms/builders.h"
#include "reasoning/terms/conversions.h"
#include "reasoning/terms/knowledge.h"
#include "reasoning/terms/terms.h"

namespace {

// The bits of the import flags (the table kImportFlags).
enum : uint32_t {
    kImportAssert = 1,
    kImportWhisper = 2,
    kImportLoop = 4,
    kImportSpawn = 8,
    kImportBundle = 16,
    kImportSingular = 32,
};

constexpr uint64_t kBatchSize = 100;
constexpr uint64_t kProgressEvery = 1000;
constexpr uint64_t kSinkEvery = 500;
constexpr size_t kLineStart = 2048;
constexpr size_t kLineGrowth = 1024;
// A delimited line with more fields than this is refused: every field becomes a term.
constexpr size_t kFieldLimit = 4096;

// The number of fields a delimited line splits into.
size_t fieldCount(const char* line, const char* separators) {
    size_t count = 1;
    if (*separators)
        for (const char* p = line; *p; p++)
            if (strchr(separators, *p)) count++;
    return count;
}

DUVBTerm* termAt(DUVCList* terms, uint64_t index) {
    return terms && index < terms->count() ? terms->fetchAtIndex(index) : nullptr;
}

// A numeric term's value as an unsigned integer; 0 when missing or not a number.
uint64_t numberAt(DUVCList* terms, uint64_t index) {
    DUVBTerm* term = termAt(terms, index);
    DUVCNumber* number = term ? term->asNumber() : nullptr;
    return number ? number->value()->uint() : 0;
}

// The routine's own release pool, installed for its length; the thread's previous one comes back
// when it goes.
class ImportPool {
public:
    ImportPool() : iPool(BUXCAutoreleasePool::new_()) {}
    ~ImportPool() {
        if (iPool) iPool->release();
    }
    bool made() const { return iPool != nullptr; }
    void sink() {
        if (iPool) iPool->sink();
    }

private:
    BUXCAutoreleasePool* iPool;
};

// A file opened for reading, closed when it goes. Only a regular file opens (a FIFO would block
// the import, a device feed it forever); error() says why another did not.
class InputFile {
public:
    explicit InputFile(const char* path) : iFd(BUXFOpenRegularFile(path, &iError)) {}
    ~InputFile() {
        if (iFd >= 0) close(iFd);
    }
    int fd() const { return iFd; }
    int error() const { return iError; }

private:
    int iError = 0;
    int iFd;
};

BUXCObjectDeque* newBatch(uint64_t size) {
    BUXCObjectDeque* batch = BUXCObjectDeque::alloc();
    return batch ? batch->initWithCapacity(size) : nullptr;
}

// Publishes a batch as one squib of the label, living the substrate's ttl, from no source.
void publishBatch(DUVCSubstrate* substrate, BUXCString* label, BUXCObjectDeque* batch) {
    DUVCSquib* squib = DUVCSquib::squibWithLabel_statements_andTTL(label, batch, substrate->configs()->mTTL);
    if (squib) substrate->publish_source(squib, nullptr);
}

// Reads the lines after the first `skip`, makes a statement of each with `makeRow(line, made)`
// (`made` counts the statements made so far; it sets `stop` to end the reading) and hands them on
// in batches of `batchSize` with `handOver(batch)`, saying "<command> : N lines parsed ..." after
// each line while the count is a multiple of a thousand. Ends after `limit` statements (0: none),
// at the end of the file, when the program quits or when a batch cannot be made. Gives the number
// of statements made.
template <class MakeRow, class HandOver>
uint64_t pumpLines(const char* command, QORTLineReader& reader, uint64_t skip, uint64_t limit, uint64_t batchSize,
                   MakeRow makeRow, HandOver handOver) {
    BUXCObjectDeque* batch = newBatch(batchSize);
    if (!batch) return 0;
    uint64_t count = 0, handled = 0, skipped = 0;
    {
        ImportPool lines;
        bool stop = false;
        while (char* line = reader.next(nullptr)) {
            if (skipped < skip) {
                skipped++;
                continue;
            }
            DUVCStatement* statement = makeRow(line, count, &stop);
            if (stop) break;
            if (statement && batch->append(statement) == kBUXStatusOK) {
                count++;
                if (batch->count() == batchSize && !gQuit.load()) {
                    handOver(batch);
                    batch->release();
                    batch = newBatch(batchSize);
                    if (!batch) break;
                }
            }
            handled++;
            // Said after a rejected line too, with the count as it stands.
            if (count % kProgressEvery == 0)
                BUXFConsolePrintf("%s : %u lines parsed ...", command, static_cast<unsigned>(count));
            if (handled % kSinkEvery == 0) lines.sink();
            if (limit && count >= limit) break;
        }
    }
    if (batch) {
        if (batch->count() && !gQuit.load()) handOver(batch);
        batch->release();
    }
    return count;
}

// What a JSON reader's status says went wrong.
const char* jsonFailureText(uint32_t status) {
    switch (status) {
        case kBUXStatusFull:
            return "the text ends inside it";
        case kBUXStatusTooDeep:
            return "nested too deeply";
        case kBUXStatusMalformed:
            return "text after its end";
        case kBUXStatusNoMemory:
            return "out of memory";
        default:
            return "unexpected text";
    }
}

// How import.txt hands a batch over, by the flags in order of precedence.
struct TextHandOver {
    DUVCSubstrate* substrate;
    BUXCString* label;
    uint32_t flags;
    uint32_t blocks;  // knowledge blocks made so far

    void operator()(BUXCObjectDeque* batch) {
        if (flags & kImportAssert) {
            substrate->asserts_silent(batch, false);
        } else if (flags & kImportWhisper) {
            substrate->asserts_silent(batch, true);
        } else if (flags & kImportBundle) {
            BUXCString* name = (flags & kImportSingular)
                                   ? BUXCString::stringWithFormat("%s.%u", label->chars(), blocks)
                                   : label;
            BUXCObjectDeque* prototypes = BUXCObjectDeque::dequeWithCapacity(1);
            DUVCKnowledge* knowledge =
                name && prototypes ? DUVCKnowledge::knowledgeWithLabel_prototypes_andStatements(name, prototypes, batch)
                                   : nullptr;
            if (!knowledge) {
                BUXFConsoleRefuse("import.txt : out of memory");
                return;
            }
            blocks++;
            substrate->inject_spawn(knowledge, (flags & kImportSpawn) != 0);
        } else {
            publishBatch(substrate, label, batch);
        }
    }
};

}  // namespace

// --- Line reader ----------------------------------------------------------------------------

QORTLineReader::QORTLineReader(int fd) : iFd(fd) {}

QORTLineReader::~QORTLineReader() { free(iLine); }

bool QORTLineReader::fill() {
    if (iEnded || gQuit.load()) return false;
    ssize_t got;
    do {
        got = read(iFd, iChunk, sizeof iChunk);
    } while (got < 0 && errno == EINTR && !gQuit.load());
    if (got <= 0) {
        iEnded = true;
        return false;
    }
    iChunkLength = static_cast<size_t>(got);
    iChunkOffset = 0;
    return true;
}

char* QORTLineReader::refuse(Refusal refusal) {
    iRefusal = refusal;
    iLineRow = iRow;
    iEnded = true;
    return nullptr;
}

char* QORTLineReader::next(size_t* length) {
    if (iEnded || iFd < 0) return nullptr;
    if (!iLine) {
        iLine = static_cast<char*>(malloc(kLineStart));
        if (!iLine) return refuse(Refusal::NoMemory);
        iCapacity = kLineStart;
    }
    size_t used = 0;
    for (;;) {
        if (iChunkOffset == iChunkLength && !fill()) return nullptr;
        while (iChunkOffset < iChunkLength) {
            if (gQuit.load()) {
                iEnded = true;
                return nullptr;
            }
            char c = iChunk[iChunkOffset++];
            if (c == '\n' || c == '\r') {
                // The row moves past every line end, a CRLF pair counting once.
                if (used) iLineRow = iRow;
                if (!(c == '\n' && iAfterCR)) iRow++;
                iAfterCR = c == '\r';
                if (used == 0) continue;
                iLine[used] = 0;
                if (length) *length = used;
                return iLine;
            }
            iAfterCR = false;
            if (c == 0) return refuse(Refusal::NulByte);
            if (used == kLineLimit) return refuse(Refusal::TooLong);
            // One byte stays free for the closing NUL.
            if (used + 1 == iCapacity) {
                char* grown = static_cast<char*>(realloc(iLine, iCapacity + kLineGrowth));
                if (!grown) return refuse(Refusal::NoMemory);
                iLine = grown;
                iCapacity += kLineGrowth;
            }
            iLine[used++] = c;
        }
    }
}

const char* QORFLineRefusalText(QORTLineReader::Refusal refusal) {
    switch (refusal) {
        case QORTLineReader::Refusal::NulByte:
            return "holds a NUL byte";
        case QORTLineReader::Refusal::TooLong:
            return "is longer than 1048576 bytes";
        case QORTLineReader::Refusal::NoMemory:
            return "does not fit in memory";
        case QORTLineReader::Refusal::None:
            break;
    }
    return "";
}

// --- Fields ---------------------------------------------------------------------------------

DUVBTerm* QORFImportFieldTerm(const char* text) {
    if (*text) {
        double real;
        uint64_t unsignedValue;
        int64_t signedValue;
        if (BUXFStringMayContainsReal(text) && BUXFStringConvertToReal64(text, &real))
            return DUVCNumber::numberWithReal(real);
        if (BUXFStringMayContainsUint(text) && BUXFStringConvertToUint64(text, &unsignedValue))
            return DUVCNumber::numberWithUint(unsignedValue);
        if (BUXFStringMayContainsSint(text) && BUXFStringConvertToSint64(text, &signedValue))
            return DUVCNumber::numberWithSint(signedValue);
    }
    return DUVCString::stringWithChars(text);
}

bool QORFImportSplitFields(char* line, const char* separators, std::vector<DUVBTerm*>* fields) {
    for (char* p = line; *p; p++) {
        if (*p == '"') *p = '\'';
        else if (*p == '%') *p = '#';
    }
    char* start = line;
    for (char* p = line;; p++) {
        bool atEnd = *p == 0;
        if (!atEnd && !(*separators && strchr(separators, *p))) continue;
        // The text after the last separator is the last field; a separator at the very end
        // leaves nothing after it.
        if (atEnd && p == start && p != line) break;
        *p = 0;
        DUVBTerm* term = QORFImportFieldTerm(start);
        if (!term) return false;
        fields->push_back(term);
        if (atEnd) break;
        start = p + 1;
    }
    return true;
}

// --- import.json ----------------------------------------------------------------------------

bool QORFCommandImportJSON(BUXTCode, void* context, BUXBObject* argument) {
    ImportPool pool;
    double started = BUXFNowInS();
    DUVCSubstrate* substrate = static_cast<DUVCSubstrate*>(context);
    DUVCList* terms = static_cast<DUVBTerm*>(argument)->asFunc()->terms();
    DUVCString* path = termAt(terms, 0) ? termAt(terms, 0)->asString() : nullptr;
    DUVCSymbol* label = termAt(terms, 1) ? termAt(terms, 1)->asSymbol() : nullptr;
    if (!path || !label) {
        BUXFConsoleRefuse("import.json : sorry, expecting a string and a symbol");
        return true;
    }
    DUVCList* flagList = termAt(terms, 2) ? termAt(terms, 2)->asList() : nullptr;
    uint8_t flags = flagList ? static_cast<uint8_t>(DUVFDecodeListAsFlags(flagList, kJSONDecodeFlags, 2)) : 0;

    // A file that cannot be read, or holds no JSON object, imports nothing and says why.
    int error = 0;
    YOXCReader* reader = YOXCReader::reader();
    if (reader) reader->setLogsErrors(false);
    YOXCFrame* object = reader ? reader->readFromPath_error(path->value(), &error) : nullptr;
    if (!object) {
        if (error || !reader || reader->lastStatus() == kBUXStatusNotFound) {
            BUXFConsoleRefuse("import.json : sorry, failed to read %s -> %s", path->chars(),
                              error ? BUXFFileErrorText(error) : reader ? "not a JSON object" : "out of memory");
        } else {
            // Where the reader stopped, counted from 1 as an editor shows it.
            uint32_t place[2];
            reader->getLastPosition(place);
            BUXFConsoleRefuse("import.json : sorry, failed to read %s -> not a JSON object (%s near line %u, column %u)",
                              path->chars(), jsonFailureText(reader->lastStatus()), place[0] + 1, place[1] + 1);
        }
        return true;
    }
    DUVCFrame* frame = DUVFJSONDecodeFrame(object, flags);
    if (!frame) {
        BUXFConsoleRefuse("import.json : sorry, failed to convert %s", path->chars());
        return true;
    }
    DUVCStatement* statement = DUVFMakeStatementWithTerm(label->value(), frame, 1.0f);
    if (!statement) {
        BUXFConsoleRefuse("import.json : sorry, out of memory");
        return true;
    }
    DUVCSquib* squib = DUVCSquib::squibWithLabel_statement_andTTL(label->value(), statement, substrate->configs()->mTTL);
    if (!squib || !substrate->publish_source(squib, nullptr)) {
        BUXFConsoleRefuse("import.json : publishing the statement failed");
        return true;
    }
    BUXFConsolePrintf("import.json : %s read in %.3fs.", path->chars(), BUXFNowInS() - started);
    return true;
}

// --- import.csv -----------------------------------------------------------------------------

bool QORFCommandImport(BUXTCode, void* context, BUXBObject* argument) {
    ImportPool pool;
    if (!pool.made()) {
        BUXFConsoleRefuse("import.csv : sorry, out of memory.");
        return true;
    }
    double started = BUXFNowInS();
    DUVCSubstrate* substrate = static_cast<DUVCSubstrate*>(context);
    DUVCList* terms = static_cast<DUVBTerm*>(argument)->asFunc()->terms();
    DUVCString* path = termAt(terms, 0) ? termAt(terms, 0)->asString() : nullptr;
    DUVCSymbol* label = termAt(terms, 1) ? termAt(terms, 1)->asSymbol() : nullptr;
    // The separators must be a string too: there is no other way to read them.
    DUVCString* separators = termAt(terms, 2) ? termAt(terms, 2)->asString() : nullptr;
    DUVCList* columns = termAt(terms, 3) ? termAt(terms, 3)->asList() : nullptr;
    if (!path || !label || !separators || !columns) {
        BUXFConsoleRefuse("import.csv : sorry, expecting a string, symbol and list");
        return true;
    }
    uint64_t skip = numberAt(terms, 4);
    uint64_t limit = numberAt(terms, 5);
    std::vector<uint64_t> picks;
    for (uint64_t i = 0; i < columns->count(); i++) {
        DUVCNumber* number = columns->fetchAtIndex(i) ? columns->fetchAtIndex(i)->asNumber() : nullptr;
        if (!number) {
            BUXFConsoleRefuse("import.csv : list of columns can only contains numbers");
            return true;
        }
        picks.push_back(number->value()->uint());
    }

    InputFile file(path->chars());
    if (file.fd() < 0) {
        BUXFConsoleRefuse("import.csv : sorry, failed to read %s -> %s", path->chars(),
                          BUXFFileErrorText(file.error()));
        return true;
    }
    BUXCString* name = label->value();
    QORTLineReader reader(file.fd());
    std::vector<DUVBTerm*> fields;
    std::vector<DUVBTerm*> chosen;
    fields.reserve(32);
    bool tooWide = false;
    auto makeRow = [&](char* line, uint64_t, bool* stop) -> DUVCStatement* {
        if (fieldCount(line, separators->chars()) > kFieldLimit) {
            tooWide = *stop = true;
            return nullptr;
        }
        fields.clear();
        if (!QORFImportSplitFields(line, separators->chars(), &fields)) return nullptr;
        const std::vector<DUVBTerm*>* row = &fields;
        if (!picks.empty()) {
            chosen.clear();
            for (uint64_t pick : picks) {
                if (pick >= fields.size()) return nullptr;
                chosen.push_back(fields[static_cast<size_t>(pick)]);
            }
            row = &chosen;
        }
        DUVCList* list = DUVCList::listWithTerms_length(row->data(), row->size());
        return list ? DUVFMakeStatementWithTerms(name, list, 1.0f) : nullptr;
    };
    auto publish = [&](BUXCObjectDeque* batch) { publishBatch(substrate, name, batch); };
    uint64_t count = pumpLines("import.csv", reader, skip, limit, kBatchSize, makeRow, publish);
    if (tooWide) {
        BUXFConsoleRefuse("import.csv : sorry, line %llu of %s has more than %u fields",
                          static_cast<unsigned long long>(reader.row()), path->chars(), static_cast<unsigned>(kFieldLimit));
        return true;
    }
    if (reader.refusal() != QORTLineReader::Refusal::None) {
        BUXFConsoleRefuse("import.csv : sorry, line %llu of %s %s", static_cast<unsigned long long>(reader.row()),
                          path->chars(), QORFLineRefusalText(reader.refusal()));
        return true;
    }
    // The closing line comes whatever was read, so that the end of the import shows.
    if (!gQuit.load())
        BUXFConsolePrintf("import.csv : %u lines read in %.3fs.", static_cast<unsigned>(count), BUXFNowInS() - started);
    return true;
}

// --- import.txt -----------------------------------------------------------------------------

bool QORFCommandImportTXT(BUXTCode, void* context, BUXBObject* argument) {
    ImportPool pool;
    if (!pool.made()) {
        BUXFConsoleRefuse("import.txt : sorry, out of memory.");
        return true;
    }
    double started = BUXFNowInS();
    DUVCSubstrate* substrate = static_cast<DUVCSubstrate*>(context);
    DUVCList* terms = static_cast<DUVBTerm*>(argument)->asFunc()->terms();
    DUVCString* path = termAt(terms, 0) ? termAt(terms, 0)->asString() : nullptr;
    DUVCSymbol* label = termAt(terms, 1) ? termAt(terms, 1)->asSymbol() : nullptr;
    uint64_t skip = numberAt(terms, 2);
    uint64_t limit = numberAt(terms, 3);
    DUVCList* flagList = termAt(terms, 4) ? termAt(terms, 4)->asList() : nullptr;
    uint32_t flags = flagList ? DUVFDecodeListAsFlags(flagList, kImportFlags, 6) : 0;
    bool loop = (flags & kImportLoop) != 0;
    // A loop hands over batches of `limit` lines: a limit of 0 would make batches of nothing.
    if (!path || !label || (loop && limit == 0)) {
        BUXFConsoleRefuse("import.txt : sorry, expecting a string, symbol and list");
        return true;
    }
    uint64_t batchSize = loop ? limit : kBatchSize;
    if (loop) limit = 0;

    InputFile file(path->chars());
    if (file.fd() < 0) {
        BUXFConsoleRefuse("import.txt : sorry, failed to read %s -> %s", path->chars(),
                          BUXFFileErrorText(file.error()));
        return true;
    }
    BUXCString* name = label->value();
    TextHandOver handOver{substrate, name, flags, 0};
    QORTLineReader reader(file.fd());
    // Lines are numbered from 0 in the order they are handed on.
    auto makeRow = [&](char* line, uint64_t made, bool*) -> DUVCStatement* {
        DUVCNumber* number = DUVCNumber::numberWithUint(made);
        DUVCString* text = DUVCString::stringWithChars(line);
        return number && text ? DUVFMakeStatementWith2Terms(name, number, text, 1.0f) : nullptr;
    };
    uint64_t count = pumpLines("import.txt", reader, skip, limit, batchSize, makeRow, handOver);
    if (reader.refusal() != QORTLineReader::Refusal::None) {
        BUXFConsoleRefuse("import.txt : sorry, line %llu of %s %s", static_cast<unsigned long long>(reader.row()),
                          path->chars(), QORFLineRefusalText(reader.refusal()));
        return true;
    }
    // The closing line comes whatever was read, so that the end of the import shows.
    if (!gQuit.load())
        BUXFConsolePrintf("import.txt : %u lines read in %.3fs.", static_cast<unsigned>(count), BUXFNowInS() - started);
    return true;
}
