// The delimited-text store: a processor that answers the queries of its label from a text file,
// one row a line, without holding any fact itself.
//
// Each query reads the file again from its start, in 512-byte blocks. Every non-empty line
// (CR and LF both end a line; blank lines cost nothing) after the first "offset" ones is cut into
// fields at any character of "delimiter" (no quoting), each field becomes a term by the kind of
// its column ("columns": number, string, symbol, ignore, anything else = guess), and a row whose
// terms unify with the query's, position by position and with exactly as many terms, is answered
// as a statement of the query's label with truth value 1.0. "length" (when not 0) ends the read
// after that many rows. A final line without a line end is read like any other.
//
// Answers leave in batches of the kit-wide statements-per-reply count; a query that matched
// nothing is answered with its own terms and truth 0 when "no.match" is fail. With "offloaded"
// the reading runs on one offloaded action that answers the queued queries in order; its
// batches and ends come back to the store's worker by selector, so every reply leaves from
// there. Any poke drops the open file, so the next query reads with the new settings.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <vector>

#include "active/action.h"
#include "active/work_tally.h"
#include "bux/array.h"
#include "bux/stack_queue.h"
#include "reasoning/messages/messages.h"
#include "reasoning/elementals/processor.h"
#include "reasoning/soup/soup.h"

class BUXCObjectTuple;
class DUVCCSVStore;
class DUVCList;
class DUVTTermSources;

// Column kinds.
constexpr uint32_t kDUVCSVColumnIgnore = 0;
constexpr uint32_t kDUVCSVColumnNumber = 1;
constexpr uint32_t kDUVCSVColumnString = 2;
constexpr uint32_t kDUVCSVColumnSymbol = 3;
constexpr uint32_t kDUVCSVColumnGuess = 4;

// The open file and the settings it is read with. One reader at a time: the reads take the
// source's own lock.
class DUVCCSVStoreSource : public BUXBObject {
    BUX_CLASS(DUVCCSVStoreSource, BUXBObject)

public:
    // Opens the file for reading; the source takes the column kinds over (a malloc'ed array, or
    // nothing with count 0) and frees them even when it fails. Nothing when the file cannot be
    // opened or the line buffer cannot be made.
    DUVCCSVStoreSource* initWithPath_delimiter_columns_length_offset_count(BUXCString* path, BUXCString* delimiter,
                                                                          uint32_t* columns, uint32_t length,
                                                                          uint32_t offset, uint32_t count);
    // Reads the file and hands each matching row, as a statement of the predicate's label with
    // truth 1.0 (autoreleased), to the callback; a callback answering NO ends the read, and the
    // answer is then NO.
    bool collectAllMatchesTo_withSubstrate_callback_andContext(DUVCPredicate* predicate, DUVTTermSources* substrate,
                                                               DUVTSoupCollectFunction function, void* context);
    // The same walk, appending each matching row's term list to the array.
    bool collectAllMatchesTo_withSubstrate_into(DUVCPredicate* predicate, DUVTTermSources* substrate,
                                                BUXCObjectArray* collection);
    void dealloc() override;

    BUXCString* delimiter() const { return iDelimiter.get(); }
    uint32_t columnCount() const { return iCCount; }
    const uint32_t* columns() const { return iCArray; }
    uint32_t offset() const { return iLOffset; }
    uint32_t length() const { return iLLength; }

private:
    // Hands every row after the offset, converted, to the function; false from it ends the walk
    // (and the walk's answer).
    template <class F>
    bool walkRows(F&& row);
    // Hands every row of exactly the predicate's length that unifies with its terms, as a list,
    // to the function; false from it ends the walk.
    template <class F>
    bool walkMatchingRows(DUVCPredicate* predicate, DUVTTermSources* substrate, F&& match);

    FILE* iFile = nullptr;
    BUXTRef<BUXCString> iDelimiter;
    uint32_t* iCArray = nullptr;
    uint32_t iCCount = 0;
    uint32_t iLOffset = 0;
    uint32_t iLLength = 0;
    char iBuffer[512 + 1] = {};
    uint32_t iLength = 0;
    char* iLine = nullptr;
    uint32_t iSize = 0;
    uint32_t iGrow = 256;
};

// Reads the queued queries one after the other on an offloader thread.
class DUVCCSVStoreAction : public TUJBActiveAction {
    BUX_CLASS(DUVCCSVStoreAction, TUJBActiveAction)

public:
    static DUVCCSVStoreAction* actionWithSource_andQuery(DUVCCSVStoreSource* source, DUVCQuery* query);
    // Retains the source, makes the queue and pushes the first query.
    DUVCCSVStoreAction* initWithSource_andQuery(DUVCCSVStoreSource* source, DUVCQuery* query);
    // Answers the queued queries until none is left, or until the offloader closes (the queries
    // left are never answered: the program is ending); 0.
    int32_t onExecutedBy_withAncillary(TUJCActiveScheduler* scheduler, BUXCDictionary* ancillary) override;

    // Pushes under the queue's lock, with a hold on the work tally the caller works under (the
    // asker's work is not over before its query is answered, whichever query started the
    // action); false when it fails.
    bool enqueue(DUVCQuery* query);
    // The queue's count, under its lock.
    uint64_t pending();
    void setSubstrate(DUVCSubstrate* substrate) { iSubstrate = substrate; }
    void setSender(BUXCGuid* sender) { iSender = BUXTRef<BUXCGuid>::retain(sender); }
    DUVCCSVStoreSource* source() const { return iSource.get(); }

private:
    DUVCSubstrate* iSubstrate = nullptr;  // not owned: the substrate outlives its runtime's actions
    BUXTRef<BUXCGuid> iSender;
    BUXTRef<DUVCCSVStoreSource> iSource;
    BUXTRef<BUXCObjectQueue> iQQueue;
    std::deque<TUJTWorkHold> iHolds;  // one per queued query, in the same order; under the queue's lock
};

struct DUVTCSVStorePrivate {
    BUXTRef<DUVCCSVStoreSource> mSource;   // made at the first query, dropped on detach and poke
    BUXTRef<DUVCCSVStoreAction> mAction;   // the one offloaded action, while it has work
};

class DUVCCSVStore : public DUVBProcessor {
    BUX_CLASS(DUVCCSVStore, DUVBProcessor)

public:
    static DUVCCSVStore* storeWithManifesto(DUVCManifesto* manifesto);

    // {query, array or nothing}: answers what the array holds, or the query's own terms with
    // truth 0 when nothing matched and "no.match" is fail; then forgets the query.
    void onSearchOver(BUXBObject* tuple);
    // {query, array}: answers one full batch.
    void onSearchSink(BUXBObject* tuple);
    // The offloaded action has run: resubmitted while queries wait in it, forgotten otherwise.
    void onActionCompleted(BUXBObject* action);

    void onScrappedQuery(DUVCQuery* query) override;
    void onProcessQuery(DUVCQuery* query) override;
    // Drops the source and the pending action, so the next query reads with the new settings.
    DUVBTerm* onProperty_pokedWithValue(BUXCString* name, DUVBTerm* value) override;
    void onDetached() override;

    DUVCCSVStore* initWithManifesto(DUVCManifesto* manifesto) override;
    DUVCCSVStore* initWithCoder(BUXBDecoder* coder) override;

    DUVCCSVStoreSource* source() const { return iPrivate.mSource.get(); }
    DUVCCSVStoreAction* pendingAction() const { return iPrivate.mAction.get(); }

    static void buxRegisterMethods(BUXTClass* cls);

private:
    // Answers the query on the calling thread (the store's worker).
    void answerInline(DUVCQuery* query);

    DUVTCSVStorePrivate iPrivate;
};

// The source the store's properties describe, or nothing (with the failure's line printed).
DUVCCSVStoreSource* DUVCCSVStoreSourceFromProperties(DUVCCSVStore* store);
// The column kinds of a list of symbols (malloc'ed, *count of them); nothing with count 0 when
// the list is empty or holds anything but symbols (*valid NO then).
uint32_t* DUVFCSVStoreColsFromList(DUVCList* list, uint32_t* count, bool* valid);
// Cuts the line in place at every character of the delimiter (an empty delimiter gives the whole
// line); the fields, left to right.
void DUVFCSVStoreTokenize(char* line, const char* delimiter, std::vector<char*>* fields);
// Converts the fields of a line by the column kinds into the array (emptied first); false when
// an append fails. The field texts are changed in place (quotes and percent signs).
bool DUVFCSVStoreLine2Array(const std::vector<char*>& fields, const uint32_t* columns, uint32_t ccount,
                            BUXCObjectArray* array);
// One field by its kind, or nothing when the kind drops it (pooled).
DUVBTerm* DUVFCSVStoreFieldTerm(char* field, uint32_t kind);
