// Fuzz target of the delimited-text store's reading of a file.
//
// Input: byte 0 chooses the delimiter (bits 0-1), the offset (bits 2-3) and the length (bits
// 4-5); byte 1 bits 0-1 the number of column kinds (0-3) and the rest of byte 1 and byte 2 the
// kinds (3 bits each, so kinds that drop a field are tried too); everything after is the file.
// The file is read with queries of one to four variables and with a query of constants.
// Properties checked besides the sanitizers' (no crash, no read outside memory, no endless
// read): every answer has exactly the query's number of terms, all atoms; the statement walk and
// the term-list walk find the same rows; no more rows than "length" when it is set, and no more
// than the file has lines.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bux/array.h"
#include "bux/release_pool.h"
#include "bux/string.h"
#include "reasoning/elementals/csv_store.h"
#include "reasoning/terms/predicate.h"
#include "reasoning/terms/statement.h"
#include "reasoning/terms/terms.h"

namespace {

std::string gPath;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "csv_store: %s\n", what);
    abort();
}

DUVCPredicate* goal(uint32_t n, bool constants) {
    DUVBTerm* terms[4];
    static const char* names[] = {"a", "b", "c", "d"};
    for (uint32_t i = 0; i < n; ++i) {
        terms[i] = constants ? static_cast<DUVBTerm*>(DUVCSymbol::symbolWithChars(names[i]))
                             : DUVCVariable::variableWithLabel(BUXCString::stringWithChars(names[i]));
    }
    return DUVCPredicate::predicateWithLabel_terms(BUXCString::stringWithChars("p"),
                                                   DUVCList::listWithTerms_length(terms, n));
}

struct Walk {
    uint64_t count = 0;
    uint64_t terms = 0;
    bool atomsOnly = true;
};

bool countStatement(DUVCPredicate*, DUVCStatement* statement, void* context) {
    auto* walk = static_cast<Walk*>(context);
    walk->count++;
    DUVCList* terms = statement->terms();
    if (terms->count() != walk->terms) fail("a row of another length answered");
    for (uint64_t i = 0; i < terms->count(); ++i) {
        DUVBTerm* term = terms->fetchAtIndex(i);
        if (!term || !(term->isNumber() || term->isString() || term->isSymbol())) walk->atomsOnly = false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (gPath.empty()) {
        char pattern[] = "/tmp/quor_fuzz_csv_XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd < 0) return 0;
        close(fd);
        gPath = pattern;
        atexit([] { unlink(gPath.c_str()); });
    }
    if (size < 3) return 0;
    FILE* file = fopen(gPath.c_str(), "wb");
    if (!file) return 0;
    if (size > 3 && fwrite(data + 3, 1, size - 3, file) != size - 3) {
        fclose(file);
        return 0;
    }
    fclose(file);
    uint64_t lines = 1;
    for (size_t i = 3; i < size; ++i) lines += data[i] == '\n' || data[i] == '\r';

    static const char* delimiters[] = {",", ";,", "", "\t "};
    const char* delimiter = delimiters[data[0] & 3];
    const uint32_t offset = (data[0] >> 2) & 3;
    const uint32_t length = (data[0] >> 4) & 3;
    const uint32_t count = data[1] & 3;
    const uint32_t bits = (data[1] >> 2) | (static_cast<uint32_t>(data[2]) << 6);
    uint32_t* kinds = count ? static_cast<uint32_t*>(malloc(count * sizeof(uint32_t))) : nullptr;
    for (uint32_t i = 0; i < count; ++i) kinds[i] = (bits >> (3 * i)) & 7;

    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    DUVCCSVStoreSource* source = DUVCCSVStoreSource::alloc();
    source = source ? source->initWithPath_delimiter_columns_length_offset_count(
                          BUXCString::stringWithChars(gPath.c_str()), BUXCString::stringWithChars(delimiter), kinds,
                          length, offset, count)
                    : (free(kinds), nullptr);
    if (!source) fail("a readable file gave no source");
    for (uint32_t n = 1; n <= 4; ++n) {
        for (bool constants : {false, true}) {
            DUVCPredicate* predicate = goal(n, constants);
            Walk walk;
            walk.terms = n;
            source->collectAllMatchesTo_withSubstrate_callback_andContext(predicate, nullptr, countStatement, &walk);
            if (!walk.atomsOnly) fail("a field became something other than an atom");
            BUXCObjectArray* rows = BUXCObjectArray::arrayWithCapacity(4);
            source->collectAllMatchesTo_withSubstrate_into(predicate, nullptr, rows);
            if (rows->count() != walk.count) fail("the two walks disagree");
            if (length && walk.count > length) fail("more rows than the length");
            if (walk.count > lines) fail("more rows than lines");
        }
    }
    source->release();
    if (pool) pool->release();
    return 0;
}
