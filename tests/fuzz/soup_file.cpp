// Fuzz target of the soup's reading of a file it did not write (or that was damaged).
//
// Input: byte 0 chooses the operations to run after opening, the rest is the file. The soup
// opens the file (repairing it when it is marked busy), answers queries of several shapes, then
// validates, optimizes, asserts and repeals a statement, creates and deletes an index, wipes out
// by pattern and reads its statistics. Properties checked besides the sanitizers' (no crash, no
// read or write outside memory, no endless walk): a file that is not a chunk store is never
// written (nor made a soup of).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bux/deque.h"
#include "bux/release_pool.h"
#include "bux/string.h"
#include "reasoning/soup/soup.h"
#include "reasoning/terms/terms.h"
#include "reasoning/terms/predicate.h"
#include "reasoning/terms/statement.h"

namespace {

std::string gPath;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "soup_file: %s\n", what);
    abort();
}

DUVCList* listOf(DUVBTerm* a, DUVBTerm* b) {
    DUVBTerm* terms[] = {a, b};
    return DUVCList::listWithTerms_length(terms, b ? 2 : (a ? 1 : 0));
}

DUVCPredicate* goal(DUVCList* terms) { return DUVCPredicate::predicateWithLabel_terms(BUXCString::stringWithChars("p"), terms); }

uint32_t countFound(DUVCSoup* soup, DUVCPredicate* predicate) {
    BUXCObjectDeque* found = BUXCObjectDeque::deque();
    soup->collect_withSubstrate_into(predicate, nullptr, found);
    return static_cast<uint32_t>(found->count());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (gPath.empty()) {
        char pattern[] = "/tmp/quor_fuzz_soup_XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd < 0) return 0;
        close(fd);
        gPath = pattern;
        atexit([] { unlink(gPath.c_str()); });
    }
    if (size < 1) return 0;
    const uint8_t ops = data[0];
    FILE* file = fopen(gPath.c_str(), "wb");
    if (!file) return 0;
    if (size > 1 && fwrite(data + 1, 1, size - 1, file) != size - 1) {
        fclose(file);
        return 0;
    }
    fclose(file);
    const bool chunkStore = size - 1 == 0 || (size - 1 >= 4 && memcmp(data + 1, "SkBP", 4) == 0) ||
                            (size - 1 < 4 && memcmp(data + 1, "SkBP", size - 1) == 0);

    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    DUVCSoup* soup = DUVCSoup::soupWithPath(BUXCString::stringWithChars(gPath.c_str()));
    if (!soup) {
        if (!chunkStore) {
            // Never written: the file still holds the input.
            struct stat st;
            if (stat(gPath.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != size - 1) fail("a refused file changed");
        }
        if (pool) pool->release();
        return 0;
    }
    if (!chunkStore) fail("a file that is not a chunk store opened as a soup");

    DUVBTerm* a = DUVCSymbol::symbolWithChars("a");
    DUVBTerm* n = DUVCNumber::numberWithSint(7);
    DUVBTerm* x = DUVCVariable::variableWithLabel(BUXCString::stringWithChars("x"));
    DUVBTerm* y = DUVCVariable::variableWithLabel(BUXCString::stringWithChars("y"));
    countFound(soup, goal(listOf(x, y)));
    countFound(soup, goal(listOf(a, y)));
    countFound(soup, goal(listOf(x, n)));
    countFound(soup, goal(listOf(x, nullptr)));
    countFound(soup, goal(listOf(nullptr, nullptr)));
    soup->count();
    uint32_t positions[64];
    if (soup->countIndexes() <= 64) soup->listIndexes(positions);
    soup->isIndexedWith(0);
    if (ops & 1) soup->validate();
    if (ops & 2) soup->optimize();
    DUVCStatement* fresh = DUVCStatement::statementWithLabel_terms_andValue(
        BUXCString::stringWithChars("p"), listOf(DUVCSymbol::symbolWithChars("fuzz"), n), 0.5f);
    if (ops & 4) {
        soup->assert_(fresh);
        countFound(soup, goal(listOf(DUVCSymbol::symbolWithChars("fuzz"), n)));
    }
    if (ops & 8) soup->createIndexWith(ops >> 6);
    if (ops & 16) soup->repeal(fresh);
    if (ops & 32) soup->wipeout_withSubstrate(goal(listOf(a, y)), nullptr);
    if (ops & 128) soup->deleteIndexWith(0);
    countFound(soup, goal(listOf(x, y)));
    DUVTSoupStats stats;
    soup->getStats(&stats);
    if (pool) pool->release();
    return 0;
}
