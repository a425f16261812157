// Queries on the soup: the candidates an index gives, the statements that unify with a
// predicate, collected or wiped out.
#include "reasoning/soup/soup.h"

#include <vector>

#include "bux/deque.h"
#include "bux/release_pool.h"
#include "reasoning/soup/soup_internal.h"
#include "reasoning/terms/bindings.h"
#include "reasoning/terms/compounds.h"
#include "reasoning/terms/predicate.h"
#include "reasoning/terms/statement.h"
#include "reasoning/terms/variables.h"
#include "reasoning/unify/unify.h"

using namespace duv_soup;

namespace {

// The query term that unification compares: an escaper stands for the term it holds.
DUVBTerm* unescaped(DUVBTerm* term) {
    for (uint32_t depth = 0; term && term->ttid() == kDUVTtidEscaper && depth < 64; ++depth)
        term = static_cast<DUVCEscaper*>(term)->term();
    return term;
}

// A query's terms with what the header tests need of each, worked out once per query.
struct QueryTerms {
    std::vector<DUVBTerm*> terms;
    std::vector<char> keyable;        // the term is keyable (catalog.h)
    std::vector<DUVBTerm*> filtered;  // the final term the type pre-filter tests, or nothing

    // False when the predicate has a missing term (it matches nothing).
    bool prepare(DUVCList* list, uint32_t n) {
        terms.resize(n);
        keyable.resize(n);
        filtered.resize(n);
        for (uint32_t i = 0; i < n; ++i) {
            DUVBTerm* q = list->fetchAtIndex(i);
            if (!q) return false;
            terms[i] = q;
            keyable[i] = isKeyable(q);
            DUVBTerm* inner = q->isFinal() ? unescaped(q) : nullptr;
            filtered[i] = inner && inner->ttid() != kDUVTtidEscaper ? inner : nullptr;
        }
        return true;
    }
};

// ---- walking candidates ----

// A cursor along a tree's list.
struct ListCursor {
    uint32_t at = 0;
    uint32_t steps = 0;
    DUVTSoupNode node;
    bool ok = false;  // node holds the current entry

    void start(DUVTSoupPrivate* soup, uint32_t head) {
        at = head;
        advance(soup);
    }
    void advance(DUVTSoupPrivate* soup) {
        ok = false;
        if (!at || steps++ > DUVFSoupWalkBound(soup)) return;
        if (!DUVFSoupReadNode(soup, at, &node)) return;
        at = node.next;
        ok = true;
    }
};

// The lists a query walks: the statement tree, or a per-value tree and the side list of one
// indexed position, merged in ascending statement hash.
struct Candidates {
    uint32_t heads[2] = {0, 0};
};

// Picks what to walk for the query terms (the smallest indexed choice, else everything).
Candidates DUVFSoupIndxSelect(DUVTSoupPrivate* soup, const QueryTerms& query, uint32_t n) {
    Candidates whole;
    whole.heads[0] = soup->mSTree.mHead;
    if (!soup->mITree.mSize || !soup->mSideTrusted) return whole;
    DUVTSoupTree sideTree;
    const bool haveSide = readTree(soup, soup->mHeader._Reserved[kSideSlot], &sideTree);
    if (!haveSide) return whole;
    std::vector<DUVTSoupNode> indexes;
    if (!indexNodes(soup, &indexes)) return whole;
    bool taken = false;
    uint64_t best = 0;
    Candidates chosen;
    for (const DUVTSoupNode& index : indexes) {
        // Only a keyable query term is met by nothing but its own hash in the value tree (and by
        // anything on the side list).
        if (index.key >= n || !query.keyable[index.key]) continue;
        DUVTSoupTree valueTree;
        if (!readTree(soup, index.data, &valueTree)) continue;
        Candidates c;
        uint64_t size = 0;
        DUVTSoupNode value;
        value.key = query.terms[index.key]->hashCode();
        if (DUVFSoupAnyTreeSearch(soup, &valueTree, &value, nullptr)) {
            DUVTSoupTree perValue;
            if (!readTree(soup, value.data, &perValue)) continue;
            c.heads[0] = perValue.mHead;
            size += perValue.mSize;
        }
        DUVTSoupNode side;
        side.key = index.key;
        if (DUVFSoupAnyTreeSearch(soup, &sideTree, &side, nullptr)) {
            DUVTSoupTree sideList;
            if (!readTree(soup, side.data, &sideList)) continue;
            c.heads[1] = sideList.mHead;
            size += sideList.mSize;
        }
        if (!taken || size < best) {
            taken = true;
            best = size;
            chosen = c;
        }
    }
    return taken ? chosen : whole;
}

// Walks the candidates in ascending statement hash; the function answers false to stop.
template <class F>
void walkCandidates(DUVTSoupPrivate* soup, const Candidates& c, F visit) {
    ListCursor a, b;
    a.start(soup, c.heads[0]);
    b.start(soup, c.heads[1]);
    while (a.ok || b.ok) {
        ListCursor* next = !b.ok || (a.ok && a.node.key <= b.node.key) ? &a : &b;
        const DUVTSoupNode node = next->node;
        next->advance(soup);
        if (!visit(node)) return;
    }
}

// Tests one stored statement against the query terms; on a match the stored terms are in `out`.
bool matchStatement(DUVTSoupPrivate* soup, uint32_t recordChunk, const QueryTerms& query, DUVTTermSources* substrate,
                    DUVCVariables* table, std::vector<DUVBTerm*>* out, float* value) {
    StatementRecord record;
    std::vector<uint32_t> chunks;
    const uint32_t n = static_cast<uint32_t>(query.terms.size());
    if (!readRecord(soup, recordChunk, &record) || record.count != n || !readTermChunks(soup, record, &chunks))
        return false;
    out->clear();
    const std::vector<char>& keyable = query.keyable;
    const std::vector<DUVBTerm*>& filtered = query.filtered;
    for (uint32_t i = 0; i < n; ++i) {
        DUVBTerm* q = query.terms[i];
        BUXTDescriptor view;
        DUVTFlatHeader h;
        if (!fetchImage(soup, chunks[i], &view, &h)) return false;
        // Cheap refusals from the header before the term is decoded: a stored kind that the query
        // term can never unify with, and a stored symbol or string of another hash than a keyable
        // query term (both keyable: only equal hashes unify). Everything else is unification's.
        if (keyable[i] && (h.mType == kDUVFlatSymbol || h.mType == kDUVFlatString) && h.mHash != q->hashCode())
            return false;
        if (filtered[i] && !DUVFFlattenCanUnifyFromType(h.mType, filtered[i])) return false;
        DUVBTerm* stored = nullptr;
        if (!DUVFFlattenInflate(&view, &stored) || !DUVFUnifyTerms(substrate, q, stored, table)) return false;
        out->push_back(stored);
    }
    *value = record.value;
    return true;
}

}  // namespace

bool DUVCSoup::collect_withSubstrate_callback_andContext(DUVCPredicate* predicate, DUVTTermSources* substrate,
                                                         DUVTSoupCollectFunction function, void* context) {
    if (!iSoup.mValid || !predicate || !predicate->terms() || !function) return false;
    DUVCList* list = predicate->terms();
    const uint64_t count = list->count();
    if (count > UINT32_MAX) return true;
    const uint32_t n = static_cast<uint32_t>(count);
    QueryTerms query;
    if (!query.prepare(list, n)) return true;
    DUVCVariables* table = DUVCVariables::alloc();
    if (!table || !(table = table->initWithCapacity(8))) return false;
    const Candidates candidates = DUVFSoupIndxSelect(&iSoup, query, n);
    std::vector<DUVBTerm*> stored;
    walkCandidates(&iSoup, candidates, [&](const DUVTSoupNode& node) {
        bool more = true;
        // What a rejected statement made goes with this pool; a match is handed on pooled by the
        // caller's.
        BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
        float value = 0;
        DUVCStatement* match = nullptr;
        if (matchStatement(&iSoup, node.data, query, substrate, table, &stored, &value)) {
            DUVCList* terms = DUVCList::listWithTerms_length(stored.data(), n);
            match = terms ? DUVCStatement::statementWithLabel_terms_andValue(predicate->label(), terms, value) : nullptr;
            if (match) match->retain();
        }
        table->clear();
        if (pool) pool->release();
        if (match) {
            BUXFAutorelease(match);
            more = function(predicate, match, context);
        }
        return more;
    });
    table->release();
    return true;
}

bool DUVCSoup::collect_withSubstrate_into(DUVCPredicate* predicate, DUVTTermSources* substrate,
                                          BUXCObjectDeque* collection) {
    if (!collection) return false;
    return collect_withSubstrate_callback_andContext(
        predicate, substrate,
        [](DUVCPredicate*, DUVCStatement* statement, void* context) {
            static_cast<BUXCObjectDeque*>(context)->append(statement);
            return true;
        },
        collection);
}

bool DUVCSoup::wipeout_withSubstrate(DUVCPredicate* predicate, DUVTTermSources* substrate) {
    if (!iSoup.mValid || !predicate || !predicate->terms()) return false;
    DUVCList* list = predicate->terms();
    const uint64_t count = list->count();
    if (count > UINT32_MAX) return true;
    const uint32_t n = static_cast<uint32_t>(count);
    QueryTerms query;
    if (!query.prepare(list, n)) return true;
    DUVCVariables* table = DUVCVariables::alloc();
    if (!table || !(table = table->initWithCapacity(8))) return false;
    std::vector<DUVTSoupNode> indexes;
    if (iSoup.mITree.mSize) indexNodes(&iSoup, &indexes);
    bool clean = true;
    bool busy = false;
    std::vector<DUVBTerm*> stored;
    Candidates whole;
    whole.heads[0] = iSoup.mSTree.mHead;
    walkCandidates(&iSoup, whole, [&](const DUVTSoupNode& found) {
        BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
        float value = 0;
        const bool matched = matchStatement(&iSoup, found.data, query, substrate, table, &stored, &value);
        table->clear();
        if (pool) pool->release();
        if (!matched) return true;
        if (!busy && !(busy = markBusy())) return false;
        std::vector<IndexEntry> entries;
        if (!indexes.empty() && (!storedEntries(&iSoup, indexes, found.data, &entries, false) ||
                                 !removeEntries(&iSoup, entries, entries.size(), found.key, found.data)))
            clean = false;
        DUVTSoupNode node = found;
        // The node as the file holds it now (removing its neighbours changed its links).
        if (!DUVFSoupReadNode(&iSoup, found.self, &node) || !DUVFSoupAnyTreeRemove(&iSoup, &iSoup.mSTree, &node)) {
            clean = false;
            return true;
        }
        DUVFSoupEraseNode(&iSoup, &node);
        DUVFSoupEraseStatement(&iSoup, found.data);
        return true;
    });
    table->release();
    if (busy && clean) markIdle();
    return true;
}
