/*
 * Answers queries from the rows of a delimited text file, reading the file anew for each search.
 * The store builds a DUVCCSVStoreSource from its properties at the first query and keeps it until
 * a property is poked or the store is detached. A search runs either inline on the store or, with
 * the "offloaded" property, in a DUVCCSVStoreAction that takes queries from its own queue. Both
 * ways call the source, which splits lines into fields, turns fields into terms and unifies each
 * row with the goal's terms. Matches go through the search callback, and onSearchOver ends the
 * search.
 */
#include "reasoning/elementals/csv_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "active/offloader.h"
#include "active/runtime.h"
#include "active/scheduler.h"
#include "bux/console.h"
#include "bux/refusal.h"
#include "bux/release_pool.h"
#include "bux/user_file.h"
#include "bux/tuple.h"
#include "reasoning/elementals/properties.h"
#include "reasoning/messages/messages.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/terms/bindings.h"
#include "reasoning/terms/builders.h"
#include "reasoning/terms/conversions.h"
#include "reasoning/terms/globals.h"
#include "reasoning/terms/terms.h"
#include "reasoning/unify/unify.h"

BUX_IMPLEMENT_CLASS(DUVCCSVStoreSource);
BUX_IMPLEMENT_CLASS(DUVCCSVStoreAction);
BUX_IMPLEMENT_CLASS(DUVCCSVStore, &BUXPEncodable);
DUV_ELEMENTAL_STANDS_ALONE(DUVCCSVStore);

namespace {

constexpr uint32_t kBlock = 512;

const char* labelChars(DUVBElemental* elemental) {
    BUXCString* label = elemental ? elemental->label() : nullptr;
    return label ? label->chars() : "";
}

// Compares directly instead of calling isdigit, which is undefined for the negative values that
// bytes above 127 take where char is signed.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Only digits, at most one sign, exactly one '.', at most one exponent letter.
bool looksReal(const char* text) {
    // Only counts characters and ignores where they stand: "1-2.5" passes here and is turned down
    // later, when strtod stops at the minus. "1e5" has no '.', so it does not pass.
    uint32_t signs = 0, dots = 0, exponents = 0;
    for (const char* c = text; *c; ++c) {
        if (isDigit(*c)) continue;
        if (*c == '+' || *c == '-') signs++;
        else if (*c == '.') dots++;
        else if (*c == 'e' || *c == 'E') exponents++;
        else return false;
    }
    return signs <= 1 && dots == 1 && exponents <= 1;
}

// Only digits and at most one of the given signs.
bool looksInteger(const char* text, bool minus) {
    // An empty text would pass; DUVFCSVStoreFieldTerm deals with empty fields before it comes to
    // this.
    uint32_t signs = 0;
    for (const char* c = text; *c; ++c) {
        if (isDigit(*c)) continue;
        if (*c == '+' || (minus && *c == '-')) signs++;
        else return false;
    }
    return signs <= 1;
}

// 1 a number term made, 0 the text looks like a number but does not convert, -1 no number. The
// term holds its value (a field read in bulk is one object).
int numberTerm(const char* text, DUVBTerm** term) {
    char* end = nullptr;
    // The conversions set errno on failure but do not reset it on success, so an old ERANGE would
    // spoil a good number.
    errno = 0;
    if (looksReal(text)) {
        double value = strtod(text, &end);
        // Three ways to fail: nothing was read ("."), something was left over ("1-2.5"), or the
        // value is out of range ("1.0e999").
        if (end == text || *end || errno == ERANGE) return 0;
        *term = BUXFAutorelease(DUVCNumber::newWithReal(value));
        return 1;
    }
    // Tried before the signed form so that whole numbers up to 18446744073709551615 fit; one more
    // gives ERANGE and so 0. A text such as "+7" is taken here too.
    if (looksInteger(text, false)) {
        unsigned long long value = strtoull(text, &end, 10);
        if (end == text || *end || errno == ERANGE) return 0;
        *term = BUXFAutorelease(DUVCNumber::newWithUint(static_cast<uint64_t>(value)));
        return 1;
    }
    // Only texts whose single sign is a minus get this far. "-5" converts, while "5-" leaves the
    // minus unread and gives 0.
    if (looksInteger(text, true)) {
        long long value = strtoll(text, &end, 10);
        if (end == text || *end || errno == ERANGE) return 0;
        *term = BUXFAutorelease(DUVCNumber::newWithSint(static_cast<int64_t>(value)));
        return 1;
    }
    return -1;
}


}  // namespace

// ---------------------------------------------------------------------------------------------
// Splitting and converting lines

void DUVFCSVStoreTokenize(char* line, const char* delimiter, std::vector<char*>* fields) {
    // Cuts the line in place and stores pointers into it, so the fields hold only as long as the
    // line buffer is neither changed nor moved.
    fields->clear();
    if (!line) return;
    if (!delimiter || !*delimiter) {
        fields->push_back(line);
        return;
    }
    char* field = line;
    for (;;) {
        fields->push_back(field);
        // Each character of the delimiter separates on its own: with ",;" both the comma and the
        // semicolon end a field. Neighbouring separators are not merged, so "a,,b" gives "a", ""
        // and "b".
        char* end = strpbrk(field, delimiter);
        if (!end) return;
        *end = 0;
        // After a separator at the very end this points at the terminating zero, so "a," gives a
        // second, empty field.
        field = end + 1;
    }
}

DUVBTerm* DUVFCSVStoreFieldTerm(char* field, uint32_t kind) {
    // The upper bound relies on kDUVCSVColumnGuess being the highest kind; a new kind above it
    // would be treated as unknown here and in DUVFCSVStoreLine2Array.
    if (kind == kDUVCSVColumnIgnore || kind > kDUVCSVColumnGuess) return nullptr;
    // An empty field becomes an empty string whatever the column's kind, so it still takes its
    // place in the row.
    if (!*field) return DUVCString::stringWithChars("");
    // Rewrites the field in place before any conversion, so the replaced characters show in the
    // term: "5%" becomes "5#", which is then no number.
    for (char* c = field; *c; ++c) {
        if (*c == '"') *c = '\'';
        else if (*c == '%') *c = '#';
    }
    if (kind == kDUVCSVColumnNumber || kind == kDUVCSVColumnGuess) {
        DUVBTerm* number = nullptr;
        int found = numberTerm(field, &number);
        if (found > 0) return number;
        // A number column keeps unreadable text as a string, so the row does not lose a place. A
        // guessed field that looks like a number but does not convert becomes a string as well,
        // without being tried as a symbol.
        if (found == 0 || kind == kDUVCSVColumnNumber) return DUVCString::stringWithChars(field);
    }
    BUXCString* text = BUXCString::stringWithChars(field);
    if (!text) return nullptr;
    // A symbol column has its text made into a symbol, whereas a guessed one becomes a symbol only
    // if the text already is one, and otherwise a string.
    if (kind == kDUVCSVColumnSymbol) return DUVFMakeSymbolFromString(text);
    if (kind == kDUVCSVColumnGuess && DUVFIsStringASymbol(text)) return DUVCSymbol::symbolWithValue(text);
    return DUVCString::stringWithValue(text);
}

bool DUVFCSVStoreLine2Array(const std::vector<char*>& fields, const uint32_t* columns, uint32_t ccount,
                            BUXCObjectArray* array) {
    if (!array) return false;
    array->clear();
    for (size_t i = 0; i < fields.size(); ++i) {
        uint32_t kind = kDUVCSVColumnGuess;
        // Without a column list each field is guessed; with one, fields past its end are ignored.
        // For the columns number, ignore, string the line "4,x,b,c" gives a row of two terms, 4
        // and "b".
        if (ccount) kind = i < ccount ? columns[i] : kDUVCSVColumnIgnore;
        if (kind == kDUVCSVColumnIgnore || kind > kDUVCSVColumnGuess) continue;
        DUVBTerm* term = DUVFCSVStoreFieldTerm(fields[i], kind);
        // The array may be partly filled at this point, so a false result means its content must
        // not be used.
        if (!term || array->append(term) != kBUXStatusOK) return false;
    }
    return true;
}

// Answers an array from malloc that the caller must free or hand on. Null with `valid` still true
// means there are no kinds to apply, because the list is empty or memory ran out; `valid` turns
// false only for an element that is not a symbol.
uint32_t* DUVFCSVStoreColsFromList(DUVCList* list, uint32_t* count, bool* valid) {
    *count = 0;
    *valid = true;
    uint64_t n = list ? list->count() : 0;
    if (n == 0) return nullptr;
    if (n > UINT32_MAX) n = UINT32_MAX;
    // The whole list is checked before anything is allocated, so the second loop can use each
    // symbol without a test and no array has to be freed on this exit.
    for (uint64_t i = 0; i < n; ++i) {
        DUVBTerm* element = list->fetchAtIndex(i);
        if (!element || !element->asSymbol()) {
            *valid = false;
            return nullptr;
        }
    }
    uint32_t* kinds = static_cast<uint32_t*>(malloc(static_cast<size_t>(n) * sizeof(uint32_t)));
    if (!kinds) return nullptr;
    for (uint64_t i = 0; i < n; ++i) {
        const char* name = list->fetchAtIndex(i)->asSymbol()->chars();
        // An unknown name is not refused; its column is guessed.
        uint32_t kind = kDUVCSVColumnGuess;
        if (strcasecmp(name, "number") == 0) kind = kDUVCSVColumnNumber;
        else if (strcasecmp(name, "string") == 0) kind = kDUVCSVColumnString;
        else if (strcasecmp(name, "symbol") == 0) kind = kDUVCSVColumnSymbol;
        else if (strcasecmp(name, "ignore") == 0) kind = kDUVCSVColumnIgnore;
        kinds[i] = kind;
    }
    *count = static_cast<uint32_t>(n);
    return kinds;
}

// ---------------------------------------------------------------------------------------------
// The source

DUVCCSVStoreSource* DUVCCSVStoreSource::initWithPath_delimiter_columns_length_offset_count(
    BUXCString* path, BUXCString* delimiter, uint32_t* columns, uint32_t length, uint32_t offset, uint32_t count) {
    // The source owns `columns` from the moment of the call, even when construction fails: it is
    // freed here, or by dealloc once it has been stored. The caller must not free it after the
    // call.
    if (!super::init()) {
        free(columns);
        return nullptr;
    }
    iCArray = columns;
    // Without an array the count must be 0, since a count above 0 makes the row conversion read
    // the array.
    iCCount = columns ? count : 0;
    iLLength = length;
    iLOffset = offset;
    iDelimiter = BUXTRef<BUXCString>::retain(delimiter ? delimiter : BUX_STR(""));
    iSize = 256;
    iLine = static_cast<char*>(malloc(iSize));
    // The "e" has the descriptor closed on exec, so a child program does not inherit it.
    iFile = path ? fopen(path->chars(), "rbe") : nullptr;
    // Either of the two may have succeeded; dealloc cleans up whichever is there.
    if (!iLine || !iFile) {
        release();
        return nullptr;
    }
    return this;
}

void DUVCCSVStoreSource::dealloc() {
    free(iCArray);
    iCArray = nullptr;
    free(iLine);
    iLine = nullptr;
    // Unlike free, fclose does not accept null, and the file is null when opening it failed.
    if (iFile) fclose(iFile);
    iFile = nullptr;
    super::dealloc();
}

template <class F>
bool DUVCCSVStoreSource::walkRows(F&& row) {
    // The file position, the read buffer and the line buffer belong to the source, so two walks at
    // once would mix their data. The lock is held for the whole walk, callbacks included.
    BUXTObjectLockGuard guard(this);
    BUXCObjectArray* scratch = BUXCObjectArray::alloc();
    BUXTRef<BUXCObjectArray> held =
        BUXTRef<BUXCObjectArray>::adopt(scratch ? scratch->initWithCapacity(iCCount ? iCCount : 16) : nullptr);
    // Trouble with memory or the file answers true, like a finished walk: false is kept for a row
    // callback that refused to go on.
    if (!held || !iFile) return true;
    // Each walk starts at the top, since the same open file serves one search after another. The
    // clearerr below drops an error mark from an earlier walk, which seeking does not reset.
    if (fseeko(iFile, 0, SEEK_SET) != 0) return true;
    clearerr(iFile);
    std::vector<char*> fields;
    // `lines` counts the non-empty lines met and is compared with the offset; `read` counts the
    // rows handed on and is compared with the length.
    uint64_t lines = 0, read = 0;
    uint32_t used = 0;
    // `going` also ends when the length is reached, so `refused` is needed to tell that normal end
    // from a refusal.
    bool going = true, refused = false;
    // One line: passed over while within the offset, else converted and handed on.
    auto endLine = [&]() {
        // Empty lines are passed over without being counted. This also copes with "\r\n", where
        // the '\r' ends the line and the '\n' finds nothing.
        if (used == 0) return;
        iLine[used] = 0;
        used = 0;
        // With an offset of 1 the first line brings `lines` to 1 and is skipped; the second brings
        // it to 2 and is read.
        if (++lines <= iLOffset) return;
        // A pool for each line keeps the terms of a long file from piling up until the walk is
        // over.
        BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
        DUVFCSVStoreTokenize(iLine, iDelimiter->chars(), &fields);
        if (DUVFCSVStoreLine2Array(fields, iCArray, iCCount, held.get())) {
            read++;
            if (!row(held.get())) {
                going = false;
                refused = true;
            }
            // The length limits rows read, not rows matched, and 0 means no limit. With a length
            // of 10 the walk ends after ten converted rows even if none unified.
            if (iLLength && read >= iLLength) going = false;
        }
        held->clear();
        if (pool) pool->release();
    };
    while (going) {
        size_t n = fread(iBuffer, 1, kBlock, iFile);
        iLength = static_cast<uint32_t>(n);
        // The end of the file and a read error both end the loop here; the bytes gathered for a
        // last line are still handled below.
        if (n == 0) break;
        // n can be the full kBlock, so iBuffer needs at least kBlock + 1 bytes.
        iBuffer[n] = 0;
        for (size_t i = 0; i < n && going; ++i) {
            char c = iBuffer[i];
            if (c == '\r' || c == '\n') {
                endLine();
                continue;
            }
            // Room for the byte and the terminating zero.
            if (used + 1 >= iSize) {
                // Guards the 32-bit size against wrapping round. Starting from 256, the line first
                // grows when `used` is 255, because the byte and its terminating zero no longer
                // both fit.
                if (iSize > UINT32_MAX - iGrow) return true;
                // The result goes into a separate pointer because a failed realloc leaves the old
                // block in place, and dealloc still has to free that one.
                char* grown = static_cast<char*>(realloc(iLine, static_cast<size_t>(iSize) + iGrow));
                if (!grown) return true;
                iLine = grown;
                iSize += iGrow;
            }
            iLine[used++] = c;
        }
    }
    // A last line without a line end counts like any other.
    if (going) endLine();
    return !refused;
}

template <class F>
bool DUVCCSVStoreSource::walkMatchingRows(DUVCPredicate* predicate, DUVTTermSources* substrate, F&& match) {
    // Runs each row against the goal's terms and hands those that unify to `match`. The result is
    // that of walkRows, so it is false only when `match` asked to stop.
    DUVCList* terms = predicate->terms();
    DUVCVariables* table = DUVCVariables::alloc();
    BUXTRef<DUVCVariables> held = BUXTRef<DUVCVariables>::adopt(table ? table->initWithCapacity(8) : nullptr);
    if (!held) return true;
    return walkRows([&](BUXCObjectArray* row) {
        // A row answers only a query of exactly its length.
        if (row->count() != terms->count()) return true;
        DUVCList* list = DUVCList::listFromArray(row);
        // Answering true passes over this row and keeps the walk going; false would end it.
        if (!list) return true;
        held->clear();
        // Only the fact that the two unify counts. The bindings are dropped before `match` runs,
        // which gets the row's own terms and not the goal with its variables filled in.
        bool unified = DUVFUnifyLists(substrate, list, terms, held.get());
        held->clear();
        return !unified || match(list);
    });
}

bool DUVCCSVStoreSource::collectAllMatchesTo_withSubstrate_callback_andContext(DUVCPredicate* predicate,
                                                                             DUVTTermSources* substrate,
                                                                             DUVTSoupCollectFunction function,
                                                                             void* context) {
    if (!predicate || !function) return false;
    return walkMatchingRows(predicate, substrate, [&](DUVCList* list) {
        // Each matching row becomes a fact under the goal's label with truth value 1. A statement
        // that could not be made is skipped, and a false from the callback ends the search.
        DUVCStatement* statement = DUVCStatement::statementWithLabel_terms_andValue(predicate->label(), list, 1.0f);
        return !statement || function(predicate, statement, context);
    });
}

bool DUVCCSVStoreSource::collectAllMatchesTo_withSubstrate_into(DUVCPredicate* predicate, DUVTTermSources* substrate,
                                                                BUXCObjectArray* collection) {
    if (!predicate || !collection) return false;
    // Collects the bare lists of terms, not statements. A failed append stops the walk and makes
    // the result false, though rows gathered before it stay in the collection.
    return walkMatchingRows(predicate, substrate,
                            [&](DUVCList* list) { return collection->append(list) == kBUXStatusOK; });
}

// ---------------------------------------------------------------------------------------------
// The action

DUVCCSVStoreAction* DUVCCSVStoreAction::actionWithSource_andQuery(DUVCCSVStoreSource* source, DUVCQuery* query) {
    DUVCCSVStoreAction* action = alloc();
    action = action ? action->initWithSource_andQuery(source, query) : nullptr;
    return action ? BUXFAutorelease(action) : nullptr;
}

DUVCCSVStoreAction* DUVCCSVStoreAction::initWithSource_andQuery(DUVCCSVStoreSource* source, DUVCQuery* query) {
    if (!super::init()) return nullptr;
    iSource = BUXTRef<DUVCCSVStoreSource>::retain(source);
    BUXCObjectQueue* queue = BUXCObjectQueue::alloc();
    iQQueue = BUXTRef<BUXCObjectQueue>::adopt(queue ? queue->initWithCapacity(8) : nullptr);
    // The order of the tests matters, since enqueue locks the queue and needs it to exist. An
    // action that comes out of this already has its first query waiting.
    if (!iSource || !iQQueue || !enqueue(query)) {
        release();
        return nullptr;
    }
    return this;
}

bool DUVCCSVStoreAction::enqueue(DUVCQuery* query) {
    if (!query) return false;
    // Queue and holds run in parallel, the first hold belonging to the first query, so both change
    // under this one lock.
    BUXTObjectLockGuard guard(iQQueue.get());
    try {
        // The hold is taken on the side that enqueues, while the asker's work is the current one,
        // and goes in before the query. If the queue then refuses the query, the hold is taken out
        // again and the two stay equally long.
        iHolds.push_back(TUJTWorkHold::current());
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (iQQueue->push(query) == kBUXStatusOK) return true;
    iHolds.pop_back();
    return false;
}

uint64_t DUVCCSVStoreAction::pending() {
    BUXTObjectLockGuard guard(iQQueue.get());
    return iQQueue->count();
}

// Works through the queue until it is empty or the offloader closes; in the second case the
// remaining queries stay queued. Queries added during a search are picked up by the same run.
int32_t DUVCCSVStoreAction::onExecutedBy_withAncillary(TUJCActiveScheduler*, BUXCDictionary*) {
    TUJCActiveScheduler* scheduler = iSubstrate ? iSubstrate->scheduler() : nullptr;
    while (!TUJFActiveOffloaderClosing()) {
        // One pool for each query, so the objects of one search are gone before the next begins.
        BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
        BUXTRef<DUVCQuery> query;
        TUJTWorkHold hold;
        {
            // The lock covers just the removal, so the store can add queries while a search is
            // running.
            BUXTObjectLockGuard guard(iQQueue.get());
            query = BUXTRef<DUVCQuery>::retain(static_cast<DUVCQuery*>(iQQueue->pop()));
            if (query && !iHolds.empty()) {
                hold = std::move(iHolds.front());
                iHolds.pop_front();
            }
        }
        if (!query) {
            if (pool) pool->release();
            break;
        }
        // The answers count on the asker's work.
        TUJTWorkScope scope(hold.tally());
        // Without a scheduler or sender there is nowhere to deliver results; the query has been
        // taken from the queue and is dropped.
        if (scheduler && iSender) {
            DUVTProcessorSearch search;
            search.mScheduler = scheduler;
            search.mSender = iSender.get();
            BUXTRef<BUXCObjectTuple> over = DUVFProcessorSearchBegin(&search, query.get());
            if (over) {
                iSource->collectAllMatchesTo_withSubstrate_callback_andContext(
                    query->predicate(), iSubstrate, DUVFProcessorSearchCollect, &search);
                DUVFProcessorSearchFinish(&search, over.get());
                // The action does not run as part of the store, so the end of the search is
                // scheduled on the store by its guid. The inline way calls onSearchOver directly.
                scheduler->schedule_withSelector_argument_async(iSender.get(), BUX_SEL(onSearchOver), over.get(), true);
            }
        }
        if (pool) pool->release();
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The store

void DUVCCSVStore::buxRegisterMethods(BUXTClass* cls) {
    // Methods reached through BUX_SEL, such as onSearchOver and onActionCompleted, have to be
    // registered here under their names.
    BUX_ADD_METHOD(cls, DUVCCSVStore, onSearchOver);
    BUX_ADD_METHOD(cls, DUVCCSVStore, onSearchSink);
    BUX_ADD_METHOD(cls, DUVCCSVStore, onActionCompleted);
}

DUVCCSVStore* DUVCCSVStore::storeWithManifesto(DUVCManifesto* manifesto) {
    DUVCCSVStore* store = alloc();
    store = store ? store->initWithManifesto(manifesto) : nullptr;
    return store ? BUXFAutorelease(store) : nullptr;
}

DUVCCSVStore* DUVCCSVStore::initWithManifesto(DUVCManifesto* manifesto) {
    return static_cast<DUVCCSVStore*>(super::initWithManifesto(manifesto));
}

DUVCCSVStore* DUVCCSVStore::initWithCoder(BUXBDecoder* coder) {
    return static_cast<DUVCCSVStore*>(super::initWithCoder(coder));
}

// Reads the properties and opens the file, or answers null after a console message that tells what
// is wrong with the path, the delimiter or the file. The result is pooled, so the caller has to
// retain it.
DUVCCSVStoreSource* DUVCCSVStoreSourceFromProperties(DUVCCSVStore* store) {
    DUVBTerm* path = DUVFElementalProperty(store, BUX_STR("filepath"));
    DUVCString* pathString = path ? path->asString() : nullptr;
    if (!pathString) {
        BUXFConsoleRefuse("%s : filepath property must substitue to a string", labelChars(store));
        return nullptr;
    }
    DUVBTerm* delimiter = DUVFElementalProperty(store, BUX_STR("delimiter"));
    DUVCString* delimiterString = delimiter ? delimiter->asString() : nullptr;
    if (!delimiterString) {
        BUXFConsoleRefuse("%s : delimiter property must substitue to a string", labelChars(store));
        return nullptr;
    }
    // Only a regular file is read: a pipe or a device could block the worker for good.
    struct stat info;
    const char* file = pathString->value()->chars();
    // A missing file gets a message of its own; other failures of stat are reported with their
    // cause further down.
    if (stat(file, &info) != 0 && errno == ENOENT) {
        BUXFConsoleRefuse("%s : specified file doesn't exist", labelChars(store));
        return nullptr;
    }
    int cause = 0;
    if (stat(file, &info) != 0) cause = errno;
    else if (S_ISDIR(info.st_mode)) cause = EISDIR;
    else if (!S_ISREG(info.st_mode)) cause = kBUXFileNotRegular;
    if (cause) {
        BUXFConsoleRefuse("%s : cannot read %s -> %s", labelChars(store), file, BUXFFileErrorText(cause));
        return nullptr;
    }
    uint32_t count = 0;
    uint32_t* kinds = nullptr;
    DUVBTerm* columns = DUVFElementalProperty(store, BUX_STR("columns"));
    if (columns && columns->isList()) {
        bool valid = true;
        kinds = DUVFCSVStoreColsFromList(static_cast<DUVCList*>(columns), &count, &valid);
        // A bad list is reported but does not stop the store: `kinds` stays null and every column
        // is guessed.
        if (!valid) BUXFConsoleRefuse("%s : list of columns can only contains symbols", labelChars(store));
    }
    uint64_t offset = 0, length = 0;
    DUVFElementalPropertyUint(store, BUX_STR("offset"), &offset);
    DUVFElementalPropertyUint(store, BUX_STR("length"), &length);
    // The source keeps both numbers in 32 bits. Without the clamp a length of 4294967296 would be
    // cut to 0, which means no limit.
    if (offset > UINT32_MAX) offset = UINT32_MAX;
    if (length > UINT32_MAX) length = UINT32_MAX;
    // `kinds` passes to the source with the initializer. If there is no source to take it, it is
    // freed here.
    DUVCCSVStoreSource* source = DUVCCSVStoreSource::alloc();
    source = source ? source->initWithPath_delimiter_columns_length_offset_count(
                          pathString->value(), delimiterString->value(), kinds, static_cast<uint32_t>(length),
                          static_cast<uint32_t>(offset), count)
                    : (free(kinds), nullptr);
    return source ? BUXFAutorelease(source) : nullptr;
}

void DUVCCSVStore::onProcessQuery(DUVCQuery* query) {
    if (!query) return;
    // Made at the first query and then reused. After a failure nothing is stored, so the next
    // query reads the properties and tries the file again.
    if (!iPrivate.mSource) {
        DUVCCSVStoreSource* source = DUVCCSVStoreSourceFromProperties(this);
        if (!source) return;
        iPrivate.mSource = BUXTRef<DUVCCSVStoreSource>::retain(source);
    }
    // Read for each query; without the property the search runs inline.
    bool offloaded = false;
    DUVCFrame* properties = existingProperties();
    if (DUVBTerm* flag = properties ? properties->fetchForString(BUX_STR("offloaded")) : nullptr) {
        DUVFAtomToBoolean(flag, &offloaded);
    }
    if (!offloaded) {
        answerInline(query);
        return;
    }
    // An action that is still kept takes the query into its queue. Either its running loop finds
    // it, or onActionCompleted sees it waiting and submits the action again.
    if (iPrivate.mAction) {
        if (!iPrivate.mAction->enqueue(query)) BUXFConsoleRefuse("%s : sorry, out of memory", labelChars(this));
        return;
    }
    DUVCSubstrate* substrate = this->substrate();
    DUVCCSVStoreAction* action = DUVCCSVStoreAction::actionWithSource_andQuery(iPrivate.mSource.get(), query);
    if (action) {
        // Substrate and sender must be set before the submit, because the action may start running
        // right after it, and without them it would drop its queries.
        action->setSubstrate(substrate);
        action->setSender(guid());
    }
    if (!action || !substrate ||
        !substrate->runtime()->offloader()->submit_andNotify_withSelector(action, guid(), BUX_SEL(onActionCompleted))) {
        BUXFConsoleRefuse("%s : sorry, out of memory", labelChars(this));
        return;
    }
    // Kept only after the offloader took it; otherwise later queries would be queued in an action
    // that never runs.
    iPrivate.mAction = BUXTRef<DUVCCSVStoreAction>::retain(action);
}

void DUVCCSVStore::answerInline(DUVCQuery* query) {
    DUVTProcessorSearch search;
    // Here the search gets the store itself, where the offloaded one gets a scheduler and the
    // store's guid.
    search.mProcessor = this;
    BUXTRef<BUXCObjectTuple> over = DUVFProcessorSearchBegin(&search, query);
    if (!over) return;
    // Keeps the source alive even when a batch's answer leads to a poke.
    BUXTRef<DUVCCSVStoreSource> source = iPrivate.mSource;
    source->collectAllMatchesTo_withSubstrate_callback_andContext(query->predicate(), substrate(),
                                                                  DUVFProcessorSearchCollect, &search);
    DUVFProcessorSearchFinish(&search, over.get());
    onSearchOver(over.get());
}

void DUVCCSVStore::onSearchSink(BUXBObject* object) { answerSearchBatch(object); }

void DUVCCSVStore::onSearchOver(BUXBObject* object) { endSearch(object); }

void DUVCCSVStore::onActionCompleted(BUXBObject* object) {
    if (!object || !object->isSubclassOfClass(DUVCCSVStoreAction::staticClass())) return;
    auto* action = static_cast<DUVCCSVStoreAction*>(object);
    // A query can arrive after the action found its queue empty but before this notice is handled.
    // It would then sit in an idle action, so the action is submitted once more and stays the
    // current one.
    if (action->pending()) {
        DUVCSubstrate* substrate = this->substrate();
        if (substrate &&
            substrate->runtime()->offloader()->submit_andNotify_withSelector(action, guid(), BUX_SEL(onActionCompleted))) {
            return;
        }
        BUXFConsoleRefuse("%s : sorry, out of memory", labelChars(this));
        // Its queries wait until they expire; new ones get a new action.
    }
    // The store may have dropped this action and started another since, after a poke for example.
    // The comparison keeps a late notice from throwing away the new one.
    if (action == iPrivate.mAction.get()) iPrivate.mAction = nullptr;
}

void DUVCCSVStore::onScrappedQuery(DUVCQuery*) {}

DUVBTerm* DUVCCSVStore::onProperty_pokedWithValue(BUXCString* name, DUVBTerm* value) {
    // Any property may change what the source was built from, so the next query builds a new one.
    // An action already running has its own reference to the old source and finishes with it.
    iPrivate.mSource = nullptr;
    iPrivate.mAction = nullptr;
    return super::onProperty_pokedWithValue(name, value);
}

void DUVCCSVStore::onDetached() {
    // A store attached again opens its file anew at the next query, with the properties it has by
    // then.
    iPrivate.mSource = nullptr;
    // Its completion notice may find the store detached: a store attached again starts a new one.
    iPrivate.mAction = nullptr;
    super::onDetached();
}
