#include "reasoning/knowledge/reader.h"

#include "bux/release_pool.h"
#include "bux/status.h"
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
    VAJCProcessor* processor = VAJCProcessor::alloc();
    iProcessor = BUXTRef<VAJCProcessor>::adopt(
        processor ? processor->initWithIdioms_count(kIdiomsArray, kIdiomRowCount) : nullptr);
    DUVCRange* limit = DUVCRange::alloc();
    iDefaultLimit = BUXTRef<DUVCRange>::adopt(limit ? limit->initWithValue(kDefaultLimit) : nullptr);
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
    iTokenizer->setSource_withMode(source, 1);
    iProcessor->setSource_withValueFunction_andTokenFilterFunction_context(iTokenizer.get(), tokenValue, tokenFilter,
                                                                           &iState);
    iState.reset();
}

void DUVCReader::unbind() {
    if (iProcessor) iProcessor->setSource_withValueFunction_andTokenFilterFunction_context(nullptr, nullptr, nullptr,
                                                                                          nullptr);
    iTokenizer->setSource_withMode(nullptr, 1);
    iState.forgetSymbols();
}

uint32_t DUVCReader::fetchItem(uint32_t root, bool wholeFile, BUXTRef<BUXBObject>* item, uint32_t position[2]) {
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

BUXCString* FileMessage(uint32_t status, const uint32_t position[2]) {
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

BUXCObjectList* DUVCReader::readFromPath_error(BUXCString* path, BUXCString** error) {
    if (iInput || !path) return nullptr;
    BUXCStreamIO* file = BUXCStreamIO::alloc();
    file = file ? file->initWithPath_readOnly(path->chars(), true) : nullptr;
    if (!file) return nullptr;
    BUXTRef<BUXCStreamIO> input = BUXTRef<BUXCStreamIO>::adopt(file);
    return readFromStream_source_error(file, path, error);
}

BUXCObjectList* DUVCReader::readFromStream_source_error(BUXTPositionable* stream, BUXCString* source,
                                                        BUXCString** error) {
    if (iInput || !stream) return nullptr;
    BUXCObjectList* manifestos = BUXCObjectList::list();
    if (!manifestos) return nullptr;
    bind(stream);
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
    if (error) *error = FileMessage(status, position);
    return nullptr;
}

bool DUVCReader::beginFromPath(BUXCString* path) {
    if (iInput || !path) return false;
    BUXCStreamIO* file = BUXCStreamIO::alloc();
    file = file ? file->initWithPath_readOnly(path->chars(), true) : nullptr;
    if (!file) return false;
    iInput = BUXTRef<BUXCStreamIO>::adopt(file);
    iPath.reset(path);
    bind(file);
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
    if (status != kBUXStatusFull && error) *error = FileMessage(status, position);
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

BUXBObject* DUVCReader::readItemFromString(uint32_t root, BUXCString* string, BUXCString** error) {
    if (iInput || !string) return nullptr;
    // The terminating NUL byte is read too: it ends the last token.
    BUXCMemoryIO* memory = BUXCMemoryIO::alloc();
    memory = memory ? memory->initWithBytesNoCopy_length(const_cast<char*>(string->chars()), string->length() + 1)
                    : nullptr;
    if (!memory) return nullptr;
    BUXTRef<BUXCMemoryIO> source = BUXTRef<BUXCMemoryIO>::adopt(memory);
    bind(memory);
    BUXTRef<BUXBObject> item;
    uint32_t position[2] = {0, 0};
    uint32_t status = fetchItem(root, false, &item, position);
    unbind();
    if (status != kBUXStatusOK) {
        if (error) *error = LineMessage(status, position);
        return nullptr;
    }
    return BUXFAutorelease(item.detach());
}

DUVCStatement* DUVCReader::readStatementFromString_error(BUXCString* string, BUXCString** error) {
    return static_cast<DUVCStatement*>(readItemFromString(kRuleStatementCLI, string, error));
}

DUVCPredicates* DUVCReader::readInquiringFromString_error(BUXCString* string, BUXCString** error) {
    return static_cast<DUVCPredicates*>(readItemFromString(kRulePredicates, string, error));
}

DUVBTerm* DUVCReader::readTermFromString_error(BUXCString* string, BUXCString** error) {
    return static_cast<DUVBTerm*>(readItemFromString(kRuleTerm, string, error));
}

DUVCFunc* DUVCReader::readFuncFromString_error(BUXCString* string, BUXCString** error) {
    DUVBTerm* term = readTermFromString_error(string, error);
    return term ? term->asFunc() : nullptr;
}

DUVCManifesto* DUVCReader::readFromString_error(BUXCString*, BUXCString**) { return nullptr; }
