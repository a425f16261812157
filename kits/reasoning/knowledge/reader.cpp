#include "reasoning/knowledge/reader.h"

#include <cstdlib>

#include "bux/release_pool.h"
#include "bux/status.h"
#include "bux/user_file.h"
#include "reasoning/knowledge/plain_blocks.h"
#include "reasoning/knowledge/plain_questions.h"
#include "reasoning/terms/knowledge.h"
#include "reasoning/terms/predicate.h"
#include "reasoning/terms/statement.h"

BUX_IMPLEMENT_CLASS(DUVCReader);

using namespace DUVGrammar;

DUVCReader* DUVCReader::initWithCache(BUXCStringCache* cache) {
    iCache.reset(cache);
    VAJCTokenizer* tokenizer = VAJCTokenizer::alloc();
    iTokenizer = BUXTRef<VAJCTokenizer>::adopt(tokenizer ? tokenizer->initWithTokens_count(kTokensArray, kTokenRowCount)
                                                         : nullptr);
    // A string body can end only at a quote.
    if (iTokenizer) iTokenizer->setStops_forMatch("\"", matchQString);
    // Knowledge text is text: a byte that begins no token is an error where it stands.
    if (iTokenizer) iTokenizer->setRefusesStrayBytes(true);
    VAJCProcessor* processor = VAJCProcessor::alloc();
    iProcessor = BUXTRef<VAJCProcessor>::adopt(
        processor ? processor->initWithIdioms_count(kIdiomsArray, kIdiomRowCount) : nullptr);
    // The limit every predicate made without one shares, here as anywhere: a truth test knows it
    // by its identity without reading its bounds.
    DUVBTerm* shared = DUVFPredicateDefaultLimit();
    iDefaultLimit = BUXTRef<DUVCRange>::retain(shared ? shared->asRange() : nullptr);
    DUVCNumber* one = DUVCNumber::alloc();
    iOne = BUXTRef<DUVCNumber>::adopt(one ? one->initWithReal(1.0) : nullptr);
    if (!iCache || !iTokenizer || !iProcessor || !iDefaultLimit || !iOne) {
        release();
        return nullptr;
    }
    iProcessor->setDepthLimit(kRowDepthLimit);
    iProcessor->setRowBudget(kRowBudgetBase, kRowBudgetPerToken);
    iState.cache = iCache.get();
    iState.tokenizer = iTokenizer.get();
    iState.defaultLimit = iDefaultLimit.get();
    iState.one = iOne.get();
    return this;
}

DUVCReader* DUVCReader::init() { return initWithCache(BUXCStringCache::cache()); }

DUVCReader* DUVCReader::readerWithCache(BUXCStringCache* cache) {
    DUVCReader* reader = alloc();
    return reader ? BUXFAutorelease(reader->initWithCache(cache)) : nullptr;
}

DUVCReader* DUVCReader::reader() { return BUXFAutorelease(new_()); }

void DUVCReader::dealloc() {
    // A read still open is ended here: the tokenizer lets the file go before it closes.
    if (iTokenizer) unbind();
    iInput = nullptr;
    iPath = nullptr;
    iState.free();
    super::dealloc();
}

void DUVCReader::bind(BUXTPositionable* source) {
    iText = nullptr;
    iDirect = false;
    iTokenizer->setSource_withMode(source, 1);
    iProcessor->setSource_withValueFunction_andTokenFilterFunction_context(iTokenizer.get(), tokenValue, tokenFilter,
                                                                           &iState);
    iState.reset();
}

void DUVCReader::bindText(BUXCMemoryIO* text) {
    iText.reset(text);
    iTextOffset = text->position();
    iTextRow = iTextColumn = 0;
    iState.reset();
    if (iDirectReading) iDirect = true;
    else bindRulesAtText();
}

void DUVCReader::bindRulesAtText() {
    iText->seek(iTextOffset);
    iTokenizer->setSource_withMode(iText.get(), 1);
    iProcessor->setSource_withValueFunction_andTokenFilterFunction_context(iTokenizer.get(), tokenValue, tokenFilter,
                                                                           &iState);
    iState.reset();
    iDirect = false;
}

void DUVCReader::takeBackText() {
    uint32_t place[2] = {0, 0};
    iTokenizer->getOffsetInSourceAsRow_andColumn(&place[0], &place[1]);
    if (place[0] == 0) place[1] += iTextColumn;
    place[0] += iTextRow;
    // The bytes the tokenizer read ahead go back to the text.
    iTokenizer->setSource_withMode(nullptr, 1);
    iTextOffset = iText->position();
    iTextRow = place[0];
    iTextColumn = place[1];
    iDirect = true;
}

void DUVCReader::unbind() {
    if (iProcessor) iProcessor->setSource_withValueFunction_andTokenFilterFunction_context(nullptr, nullptr, nullptr,
                                                                                          nullptr);
    iTokenizer->setSource_withMode(nullptr, 1);
    // A text read directly last is left just after its last block, as the tokenizer leaves it.
    if (iText && iDirect) iText->seek(iTextOffset);
    iText = nullptr;
    iDirect = false;
}

uint32_t DUVCReader::fetchItem(uint32_t root, bool wholeFile, BUXTRef<BUXBObject>* item, uint32_t position[2]) {
    if (iState.stopRequested()) return kBUXStatusRefused;
    if (iDirect) {
        if (root == kRuleManifesto) {
            DUVGrammar::TextCursor cursor;
            cursor.bytes = iText->bytes();
            cursor.length = iText->getLength();
            cursor.offset = iTextOffset;
            cursor.row = iTextRow;
            cursor.column = iTextColumn;
            DUVCManifesto* manifesto = nullptr;
            {
                BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
                manifesto = ReadPlainBlock(&iState, &cursor);
                if (pool) pool->release();
            }
            if (manifesto) {
                ++iDirectBlocks;
                item->reset(manifesto, false);
                iTextOffset = cursor.offset;
                iTextRow = position[0] = cursor.row;
                iTextColumn = position[1] = cursor.column;
                return kBUXStatusOK;
            }
            // A block cut short by a stop is not read again by the rules.
            if (iState.stopRequested()) return kBUXStatusRefused;
        }
        bindRulesAtText();
    }
    uint32_t status = fetchRuleItem(root, wholeFile, item, position);
    if (iText) {
        // The tokenizer counts from where it was bound.
        if (position[0] == 0) position[1] += iTextColumn;
        position[0] += iTextRow;
        // The text goes back to the direct path only from a clean place: no atom read ahead, no
        // comment open, and no bytes passed over after the last token.
        if (status == kBUXStatusOK && root == kRuleManifesto && iDirectReading && !iProcessor->hasPendingAtoms() &&
            iState.tokenStatus == kBUXStatusOK && !iState.blockCommentOpen) {
            uint32_t place[2] = {0, 0};
            iTokenizer->getOffsetInSourceAsRow_andColumn(&place[0], &place[1]);
            if (place[0] == iState.lastRow && place[1] == iState.lastColumn) takeBackText();
        }
    }
    return status;
}

uint32_t DUVCReader::fetchRuleItem(uint32_t root, bool wholeFile, BUXTRef<BUXBObject>* item, uint32_t position[2]) {
    uint32_t status;
    {
        // What the callbacks make for the rows goes to a pool of its own, drained before returning.
        BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
        VAJCIdiom* idiom = nullptr;
        status = iProcessor->fetchIdiom_forIdentifier_withAtomFilterFunction_andIdiomValueFunction_context(
            &idiom, root, atomFilter, idiomValue, &iState);
        if (status == kBUXStatusOK) item->reset(idiom->value());
        if (pool) pool->release();
    }
    iProcessor->getOffset(position);
    if (iState.tokenStatus != kBUXStatusOK) {
        // A token was refused (a number that does not fit, for one): whatever the rules made of
        // the text without it does not count.
        *item = nullptr;
        return iState.tokenStatus;
    }
    if (status == kBUXStatusOK && !*item) return kBUXStatusNoMemory;
    if (status == kBUXStatusFull && wholeFile) {
        // The end of a file must be the end of its text: not inside a comment, and not after
        // bytes that no token row accepts.
        uint32_t end[2] = {position[0], position[1]};
        if (iState.blockCommentOpen) {
            position[0] = iState.commentRow;
            position[1] = iState.commentColumn;
            return kBUXStatusFailure;
        }
        if (end[0] != iState.lastRow || end[1] != iState.lastColumn) {
            position[0] = iState.lastRow;
            position[1] = iState.lastColumn;
            return kBUXStatusFailure;
        }
    }
    return status;
}

namespace {

BUXCString* FileMessage(uint32_t status, const uint32_t position[2], bool stopped) {
    if (stopped) return BUX_STR("interrupted");
    if (status == kBUXStatusWrongType)
        return BUXCString::stringWithFormat("mistmatched token near %u:%u", position[0] + 1, position[1]);
    return BUXCString::stringWithFormat("syntax error (%d) near %u:%u", int(status), position[0] + 1, position[1]);
}

BUXCString* LineMessage(uint32_t status, const uint32_t position[2]) {
    if (status == kBUXStatusWrongType)
        return BUXCString::stringWithFormat("mistmatched token near character %u", position[1]);
    return BUXCString::stringWithFormat("syntax error (%d) near character %u", int(status), position[1]);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Files

namespace {

// The whole text of a file, in a memory stream at its start; nothing when the file cannot be
// opened (the cause in *error), is not a regular file, memory runs out, or the reader's stop
// check asks to stop between two steps of a file larger than one ("interrupted": a file of
// hundreds of megabytes takes long to read on a loaded machine). Only regular files are read, so the read
// ends at the file's end (a device or a FIFO could give bytes forever or never).
constexpr size_t kReadStep = size_t(1) << 20;

BUXCMemoryIO* NewTextOfFile(BUXCString* path, const DUVGrammar::State& state, BUXCString** error) {
    int cause = 0;
    BUXCStreamIO* file = BUXCStreamIO::alloc();
    file = file ? file->initWithRegularFile(path->chars(), &cause) : nullptr;
    if (!file) {
        if (error && cause) *error = BUXCString::stringWithChars(BUXFFileErrorText(cause));
        return nullptr;
    }
    BUXTRef<BUXCStreamIO> input = BUXTRef<BUXCStreamIO>::adopt(file);
    // Sized for a regular file (one more byte so that its end is seen without growing), grown
    // for anything else.
    uint64_t expected = file->getLength();
    size_t capacity = expected > 0 && expected < SIZE_MAX / 2 ? size_t(expected) + 1 : size_t(64) * 1024;
    uint8_t* bytes = static_cast<uint8_t*>(malloc(capacity));
    size_t used = 0;
    while (bytes) {
        if (used >= kReadStep && state.stopRequested()) {
            if (error) *error = BUX_STR("interrupted");
            break;
        }
        if (used == capacity) {
            if (capacity > SIZE_MAX / 2) break;
            uint8_t* bigger = static_cast<uint8_t*>(realloc(bytes, capacity * 2));
            if (!bigger) break;
            bytes = bigger;
            capacity *= 2;
        }
        // Read in steps, so that the NUL check below ends the read early.
        size_t step = capacity - used < kReadStep ? capacity - used : kReadStep;
        uint64_t got = file->fetch_bytesInto(step, bytes + used);
        // No knowledge text holds a NUL byte: reading ends with the first one, which the reader
        // then refuses at its place, so a file of NUL bytes is never held whole.
        if (const void* nul = got ? memchr(bytes + used, 0, size_t(got)) : nullptr) {
            got = uint64_t(static_cast<const uint8_t*>(nul) - (bytes + used)) + 1;
            used += size_t(got);
            got = 0;
        }
        if (got == 0) {
            BUXCMemoryIO* text = BUXCMemoryIO::alloc();
            text = text ? text->initWithBytesNoCopy_length_freeWhenDone(bytes, used, true) : nullptr;
            if (!text) break;
            return text;
        }
        used += size_t(got);
    }
    free(bytes);
    return nullptr;
}

}  // namespace

void DUVCReader::setStopCheck(bool (*check)(void* context), void* context) {
    iState.stopCheck = check;
    iState.stopContext = context;
    // The tokenizer asks too, so that one huge token cannot hold the read.
    if (iTokenizer) iTokenizer->setStopCheck(check, context);
}

BUXCObjectList* DUVCReader::readFromPath_error(BUXCString* path, BUXCString** error) {
    if (iInput || !path) return nullptr;
    BUXCMemoryIO* text = NewTextOfFile(path, iState, error);
    if (!text) return nullptr;
    BUXTRef<BUXCMemoryIO> held = BUXTRef<BUXCMemoryIO>::adopt(text);
    return readFromStream_source_error(text, path, error);
}

BUXCObjectList* DUVCReader::readFromStream_source_error(BUXTPositionable* stream, BUXCString* source,
                                                        BUXCString** error) {
    if (iInput || !stream) return nullptr;
    BUXCObjectList* manifestos = BUXCObjectList::list();
    if (!manifestos) return nullptr;
    BUXBObject* object = stream->positionableObject();
    if (object && object->isSubclassOfClass(BUXCMemoryIO::staticClass())) bindText(static_cast<BUXCMemoryIO*>(object));
    else bind(stream);
    uint32_t status;
    uint32_t position[2] = {0, 0};
    for (;;) {
        BUXTRef<BUXBObject> item;
        status = fetchItem(kRuleManifesto, true, &item, position);
        if (status != kBUXStatusOK) break;
        DUVCManifesto* manifesto = static_cast<DUVCManifesto*>(item.get());
        if (source) manifesto->knowledge()->setSource(source);
        status = manifestos->append(manifesto);
        if (status != kBUXStatusOK) break;
    }
    unbind();
    if (status == kBUXStatusFull) return manifestos;
    if (error) *error = FileMessage(status, position, iState.stopRequested());
    return nullptr;
}

bool DUVCReader::beginFromPath(BUXCString* path) { return beginFromPath_error(path, nullptr); }

bool DUVCReader::beginFromPath_error(BUXCString* path, BUXCString** error) {
    if (iInput || !path) return false;
    BUXCMemoryIO* text = NewTextOfFile(path, iState, error);
    if (!text) return false;
    iInput = BUXTRef<BUXCMemoryIO>::adopt(text);
    iPath.reset(path);
    bindText(text);
    return true;
}

uint32_t DUVCReader::fetch_error(DUVCManifesto** out, BUXCString** error) {
    if (!iInput) return kBUXStatusRefused;
    BUXTRef<BUXBObject> item;
    uint32_t position[2] = {0, 0};
    uint32_t status = fetchItem(kRuleManifesto, true, &item, position);
    if (status == kBUXStatusOK) {
        DUVCManifesto* manifesto = static_cast<DUVCManifesto*>(item.get());
        manifesto->knowledge()->setSource(iPath.get());
        if (out) *out = BUXFAutorelease(static_cast<DUVCManifesto*>(item.detach()));
        return status;
    }
    if (status != kBUXStatusFull && error) *error = FileMessage(status, position, iState.stopRequested());
    return status;
}

uint32_t DUVCReader::fetch(DUVCManifesto** out) { return fetch_error(out, nullptr); }

DUVCManifesto* DUVCReader::read() {
    if (!iInput) return nullptr;
    BUXTRef<BUXBObject> item;
    uint32_t position[2] = {0, 0};
    if (fetchItem(kRuleManifesto, true, &item, position) != kBUXStatusOK) return nullptr;
    return BUXFAutorelease(static_cast<DUVCManifesto*>(item.detach()));
}

bool DUVCReader::cease() {
    if (!iInput) return false;
    unbind();
    iInput = nullptr;
    iPath = nullptr;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Lines

BUXBObject* DUVCReader::readItemFromString(uint32_t root, BUXCString* string, bool whole, BUXCString** error) {
    if (iInput || !string) return nullptr;
    // The terminating NUL byte is read too: it ends the last token.
    BUXCMemoryIO* memory = BUXCMemoryIO::alloc();
    memory = memory ? memory->initWithBytesNoCopy_length(const_cast<char*>(string->chars()), string->length() + 1)
                    : nullptr;
    if (!memory) return nullptr;
    BUXTRef<BUXCMemoryIO> source = BUXTRef<BUXCMemoryIO>::adopt(memory);
    bind(memory);
    // Here the NUL byte is the line's end, read as such.
    iTokenizer->setRefusesStrayBytes(false);
    BUXTRef<BUXBObject> item;
    uint32_t position[2] = {0, 0};
    uint32_t status = fetchItem(root, false, &item, position);
    if (status == kBUXStatusOK && whole) {
        // Whatever follows the item must be the end of the line.
        uint32_t next = iProcessor->peekAtom();
        if (iState.tokenStatus != kBUXStatusOK) next = iState.tokenStatus;
        if (next != kBUXStatusFull) {
            item = nullptr;
            status = next == kBUXStatusOK ? kBUXStatusWrongType : next;
            iProcessor->getOffset(position);
        }
    }
    unbind();
    iTokenizer->setRefusesStrayBytes(true);
    if (status != kBUXStatusOK) {
        if (error) *error = LineMessage(status, position);
        return nullptr;
    }
    return BUXFAutorelease(item.detach());
}

DUVCStatement* DUVCReader::readStatementFromString_error(BUXCString* string, BUXCString** error) {
    return static_cast<DUVCStatement*>(readItemFromString(kRuleStatementCLI, string, false, error));
}

DUVCPredicates* DUVCReader::readInquiringFromString_error(BUXCString* string, BUXCString** error) {
    return static_cast<DUVCPredicates*>(readItemFromString(kRulePredicates, string, false, error));
}

DUVCPredicates* DUVCReader::readWholeInquiringFromString_error(BUXCString* string, BUXCString** error) {
    // A line of plain goals is read directly; anything else, and any line that does not read, by
    // the rules.
    if (iDirectReading && !iInput && string && !iState.stopRequested()) {
        if (DUVCPredicates* goals = ReadPlainQuestion(&iState, string->chars(), string->length())) return goals;
    }
    return static_cast<DUVCPredicates*>(readItemFromString(kRulePredicates, string, true, error));
}

DUVBTerm* DUVCReader::readTermFromString_error(BUXCString* string, BUXCString** error) {
    return static_cast<DUVBTerm*>(readItemFromString(kRuleTerm, string, false, error));
}

DUVBTerm* DUVCReader::readWholeTermFromString_error(BUXCString* string, BUXCString** error) {
    return static_cast<DUVBTerm*>(readItemFromString(kRuleTerm, string, true, error));
}

DUVCFunc* DUVCReader::readFuncFromString_error(BUXCString* string, BUXCString** error) {
    DUVBTerm* term = readTermFromString_error(string, error);
    return term ? term->asFunc() : nullptr;
}

DUVCManifesto* DUVCReader::readFromString_error(BUXCString*, BUXCString**) { return nullptr; }
