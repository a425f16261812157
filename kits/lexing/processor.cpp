#include "lexing/processor.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "bux/list.h"

BUX_IMPLEMENT_CLASS(VAJCProcessor);

namespace {

constexpr uint32_t kNoMatch = kBUXStatusWrongType;
constexpr uint32_t kEndOfInput = kBUXStatusFull;

// Stack kept free below the deepest row for the callbacks and whatever they call.
constexpr uintptr_t kStackReserve = 48 * 1024;

// The calling thread's stack, learnt once per thread.
thread_local uintptr_t tStackLow = 0;
thread_local uintptr_t tStackHigh = 0;

// The lowest frame address a row may use on this thread, or 0 when the current frame is not on
// the thread's own stack (a coroutine's, for example): then only the depth limit applies.
uintptr_t StackFloor() {
    if (!tStackHigh) {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* address = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &address, &size) == 0) {
                tStackLow = reinterpret_cast<uintptr_t>(address);
                tStackHigh = tStackLow + size;
            }
            pthread_attr_destroy(&attr);
        }
        if (!tStackHigh) tStackHigh = 1;
    }
    uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (here <= tStackLow || here > tStackHigh) return 0;
    uintptr_t reserve = std::min<uintptr_t>(kStackReserve, (tStackHigh - tStackLow) / 4);
    return tStackLow + reserve;
}

}  // namespace

bool VAJCProcessor::AtomStack::push(VAJBAtom* atom) {
    if (count == capacity) {
        uint32_t grown = capacity ? capacity * 2 : 32;
        VAJBAtom** bigger = static_cast<VAJBAtom**>(realloc(items, sizeof(VAJBAtom*) * grown));
        if (!bigger) return false;
        items = bigger;
        capacity = grown;
    }
    items[count++] = atom;
    return true;
}

void VAJCProcessor::AtomStack::releaseFrom(uint32_t base) {
    while (count > base) items[--count]->release();
}

void VAJCProcessor::AtomStack::free() {
    releaseFrom(0);
    ::free(items);
    items = nullptr;
    capacity = 0;
}

VAJCProcessor* VAJCProcessor::initWithIdioms_count(const VAJTIdiomRow* idioms, uint32_t count) {
    if (!idioms && count) {
        release();
        return nullptr;
    }
    iRows = idioms;
    iRowCount = count;
    // Group the rows by identifier, keeping table order within a rule.
    iRules = static_cast<Rule*>(calloc(count ? count : 1, sizeof(Rule)));
    iRuleRows = static_cast<uint32_t*>(calloc(count ? count : 1, sizeof(uint32_t)));
    if (!iRules || !iRuleRows) {
        release();
        return nullptr;
    }
    for (uint32_t i = 0; i < count; ++i) iRuleRows[i] = i;
    std::stable_sort(iRuleRows, iRuleRows + count,
                     [idioms](uint32_t a, uint32_t b) { return idioms[a].identifier < idioms[b].identifier; });
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t id = idioms[iRuleRows[i]].identifier;
        if (iRuleCount == 0 || iRules[iRuleCount - 1].identifier != id) iRules[iRuleCount++] = Rule{id, i, 0};
        ++iRules[iRuleCount - 1].count;
    }
    return this;
}

void VAJCProcessor::dealloc() {
    iPushed.free();
    iWork.free();
    while (iSpareIdiomCount) iSpareIdioms[--iSpareIdiomCount]->release();
    while (iSpareListCount) iSpareLists[--iSpareListCount]->release();
    free(iRules);
    free(iRuleRows);
    iTokenizer = nullptr;
    super::dealloc();
}

void VAJCProcessor::setSource_withValueFunction_andTokenFilterFunction_context(
    VAJCTokenizer* tokenizer, VAJTTokenValueFunction tokenValueFunction, VAJTTokenFilterFunction tokenFilterFunction,
    void* context) {
    iTokenizer.reset(tokenizer);
    iTokenValue = tokenValueFunction;
    iTokenFilter = tokenFilterFunction;
    iSourceContext = context;
    while (iPushed.count) discard(iPushed.items[--iPushed.count]);
}

void VAJCProcessor::discard(VAJBAtom* atom) {
    if (atom->retainCount() == 1) {
        if (atom->isIdiom()) {
            if (iSpareIdiomCount < kSpareMax) {
                VAJCIdiom* idiom = static_cast<VAJCIdiom*>(atom);
                idiom->initWithIdentifier_andTag_andValue(0, 0, nullptr);
                iSpareIdioms[iSpareIdiomCount++] = idiom;
                return;
            }
        } else if (iTokenizer) {
            iTokenizer->recycleToken(static_cast<VAJCToken*>(atom));
            return;
        }
    }
    atom->release();
}

void VAJCProcessor::discardFrom(uint32_t base) {
    while (iWork.count > base) discard(iWork.items[--iWork.count]);
}

void VAJCProcessor::getOffset(uint32_t pair[2]) const {
    pair[0] = pair[1] = 0;
    if (iTokenizer) iTokenizer->getOffsetInSourceAsRow_andColumn(&pair[0], &pair[1]);
}

const uint32_t* VAJCProcessor::rowsOf(uint32_t identifier, uint32_t* count) const {
    uint32_t lo = 0, hi = iRuleCount;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        if (iRules[mid].identifier < identifier) lo = mid + 1;
        else hi = mid;
    }
    if (lo == iRuleCount || iRules[lo].identifier != identifier) {
        *count = 0;
        return nullptr;
    }
    *count = iRules[lo].count;
    return iRuleRows + iRules[lo].first;
}

// The caller's token value function, seen through the processor: its failure is remembered as a
// fault, so that a status it shares with a mismatch (20) or the end of the input (10) is never
// taken for one.
uint32_t VAJCProcessor::TokenValue(uint32_t identifier, char* text, void* context, BUXBObject** value) {
    VAJCProcessor* self = static_cast<VAJCProcessor*>(context);
    uint32_t status = self->iTokenValue(identifier, text, self->iSourceContext, value);
    if (status != kBUXStatusOK) self->iFault = status;
    return status;
}

// The next atom: the head of the pushed-back atoms, else the next token the filter lets through.
// The caller owns the atom.
uint32_t VAJCProcessor::fetchAtom(VAJBAtom** atom) {
    if (iPushed.count) {
        *atom = iPushed.items[--iPushed.count];
        return kBUXStatusOK;
    }
    if (!iTokenizer) return kEndOfInput;
    for (;;) {
        BUXTRef<VAJCToken> token;
        uint32_t status = iTokenizer->fetchOwnedToken_withFunction_context(&token, iTokenValue ? TokenValue : nullptr,
                                                                           this);
        if (status != kBUXStatusOK) return status;
        if (!iTokenFilter || iTokenFilter(token.get(), iSourceContext)) {
            ++iAtomsRead;
            *atom = token.detach();
            return kBUXStatusOK;
        }
        discard(token.detach());
    }
}

uint32_t VAJCProcessor::peekAtom() {
    if (iPushed.count) return kBUXStatusOK;
    VAJBAtom* atom = nullptr;
    uint32_t status = fetchAtom(&atom);
    if (status != kBUXStatusOK) return status;
    if (!iPushed.push(atom)) {
        atom->release();
        return kBUXStatusNoMemory;
    }
    return kBUXStatusOK;
}

uint32_t VAJCProcessor::parseToken(const VAJTIdiomElement& element, VAJBAtom** out) {
    VAJBAtom* atom = nullptr;
    uint32_t status = fetchAtom(&atom);
    if (status != kBUXStatusOK) return status;
    if (atom->isToken()) {
        VAJCToken* token = static_cast<VAJCToken*>(atom);
        if (element.kind == kVAJElementToken ? token->identifier() == element.value
                                             : (token->genre() & element.value) != 0) {
            if (iTrace) {
                if (element.kind == kVAJElementToken) iTrace(1, token->identifier(), 0);
                else iTrace(0, element.value, token->identifier());
            }
            *out = atom;
            return kBUXStatusOK;
        }
    }
    if (!iPushed.push(atom)) {
        atom->release();
        return kBUXStatusNoMemory;
    }
    return kNoMatch;
}

// The rows of the element's rule in table order, the row being parsed last when it is one of them,
// so that a rule that refers to itself tries its other alternatives before recursing.
uint32_t VAJCProcessor::parseIdiom(const VAJTIdiomElement& element, uint32_t row, VAJBAtom** out, uint32_t depth) {
    uint32_t count = 0;
    const uint32_t* rows = rowsOf(element.value, &count);
    bool self = false;
    for (uint32_t k = 0; k < count; ++k) {
        if (rows[k] == row) {
            self = true;
            continue;
        }
        uint32_t status = parseRow(rows[k], out, depth);
        if (status != kNoMatch || iFault) return status;
    }
    return self ? parseRow(row, out, depth) : kNoMatch;
}

uint32_t VAJCProcessor::parseRow(uint32_t index, VAJBAtom** out, uint32_t depth) {
    const VAJTIdiomRow& row = iRows[index];
    // An idiom of this rule built at this point by an alternative that failed later is reused.
    if (iPushed.count) {
        VAJBAtom* head = iPushed.items[iPushed.count - 1];
        if (head->isIdiom() && head->identifier() == row.identifier) {
            --iPushed.count;
            *out = head;
            return kBUXStatusOK;
        }
    }
    if (depth >= iDepthLimit || reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < iStackFloor)
        return kBUXStatusTooDeep;
    if (iBudgetPerAtom && ++iRowsParsed > iBudgetBase + uint64_t(iBudgetPerAtom) * iAtomsRead) return kBUXStatusTooDeep;

    uint32_t base = iWork.count;
    uint32_t status = kBUXStatusOK;
    bool repeated = false;
    for (uint32_t i = 0; status == kBUXStatusOK && i < row.elementCount;) {
        const VAJTIdiomElement& element = row.elements[i];
        VAJBAtom* atom = nullptr;
        if (element.kind == kVAJElementIdiom) status = parseIdiom(element, index, &atom, depth + 1);
        else if (element.kind == kVAJElementToken || element.kind == kVAJElementGenre) status = parseToken(element, &atom);
        else status = kNoMatch;

        if (status == kBUXStatusOK) {
            if (!iWork.push(atom)) {
                atom->release();
                status = kBUXStatusNoMemory;
            } else if (element.flags & kVAJElementRepeat) {
                repeated = true;
            } else {
                ++i;
                repeated = false;
            }
        } else if ((status == kNoMatch || status == kEndOfInput) && !iFault) {
            if ((element.flags & kVAJElementOptional) || ((element.flags & kVAJElementRepeat) && repeated)) {
                ++i;
                repeated = false;
                status = kBUXStatusOK;
            }
        }
    }
    if (status != kBUXStatusOK) {
        // Push the row's atoms back in input order, ahead of what was already pushed back.
        while (iWork.count > base) {
            VAJBAtom* atom = iWork.items[--iWork.count];
            if (!iPushed.push(atom)) {
                atom->release();
                discardFrom(base);
                return kBUXStatusNoMemory;
            }
        }
        return status;
    }
    status = makeIdiom(index, base, out);
    discardFrom(base);
    return status;
}

// Runs the atom filter and the value function over the row's atoms and builds the idiom.
uint32_t VAJCProcessor::makeIdiom(uint32_t index, uint32_t base, VAJBAtom** out) {
    const VAJTIdiomRow& row = iRows[index];
    BUXCObjectList* list = nullptr;
    if (iSpareListCount) {
        list = iSpareLists[--iSpareListCount];
    } else {
        list = BUXCObjectList::alloc();
        list = list ? list->initWithCapacity(row.elementCount) : nullptr;
        if (!list) return kBUXStatusNoMemory;
    }
    uint32_t status = kBUXStatusOK;
    for (uint32_t k = base; status == kBUXStatusOK && k < iWork.count; ++k) {
        VAJBAtom* atom = iWork.items[k];
        if (iAtomFilter && !iAtomFilter(atom, iContext)) continue;
        if (list->append(atom) != kBUXStatusOK) status = kBUXStatusNoMemory;
    }
    BUXBObject* value = nullptr;
    if (status == kBUXStatusOK && iIdiomValue) {
        status = iIdiomValue(row.identifier, row.tag, list, iContext, &value);
        if (status != kBUXStatusOK) iFault = status;
    }
    // The list is kept for the next row unless the value function kept it.
    if (list->retainCount() == 1 && iSpareListCount < kSpareMax) {
        list->clear();
        iSpareLists[iSpareListCount++] = list;
    } else {
        list->release();
    }
    if (status != kBUXStatusOK) return status;
    VAJCIdiom* idiom = nullptr;
    if (iSpareIdiomCount) {
        idiom = iSpareIdioms[--iSpareIdiomCount];
    } else {
        idiom = VAJCIdiom::alloc();
        if (!idiom) return kBUXStatusNoMemory;
    }
    idiom = idiom->initWithIdentifier_andTag_andValue(row.identifier, row.tag, value);
    if (iTrace) iTrace(2, row.identifier, row.tag);
    *out = idiom;
    return kBUXStatusOK;
}

uint32_t VAJCProcessor::fetchIdiom_forIdentifier_withAtomFilterFunction_andIdiomValueFunction_context(
    VAJCIdiom** idiom, uint32_t identifier, VAJTAtomFilterFunction atomFilter, VAJTIdiomValueFunction idiomValueFunction,
    void* context) {
    if (idiom) *idiom = nullptr;
    uint32_t count = 0;
    const uint32_t* rows = rowsOf(identifier, &count);
    if (!count) return kBUXStatusNotFound;
    iAtomFilter = atomFilter;
    iIdiomValue = idiomValueFunction;
    iContext = context;
    iStackFloor = StackFloor();
    iFault = kBUXStatusOK;
    iRowsParsed = iAtomsRead = 0;
    uint32_t status = kNoMatch;
    VAJBAtom* made = nullptr;
    // Unlike an idiom element, the top level moves on to the next alternative after any failure
    // but the end of the input and a callback's fault.
    for (uint32_t k = 0; k < count; ++k) {
        status = parseRow(rows[k], &made, 0);
        if (status == kBUXStatusOK || status == kEndOfInput || iFault) break;
    }
    if (status == kBUXStatusOK) {
        if (idiom) *idiom = BUXFAutorelease(static_cast<VAJCIdiom*>(made));
        else made->release();
    }
    return status;
}
