// The sentence parser: a processor that answers label(S, W, L, T, C) for an English sentence S
// with the sentence's words, its links, a tree built from the links and its constituent
// structure, parsed with the link-grammar library and its English dictionary.
//
// Properties: "datapath" (string, required) is the folder that holds the dictionaries' "en"
// folder; "load.on.attach" (boolean, default false) loads the dictionary when attaching instead
// of at the first query. A folder without "en/4.0.dict" fails the load ("<label> - failed to
// create dictionary", at attach and again at each query) before the library is asked, since the
// library would quietly load a dictionary from elsewhere. The parse options live from an attach with a "datapath" to the detach,
// the dictionary from its loading to the detach; nothing else lasts from one query to the next,
// and neither is written by the coder.
//
// The answer, with truth 1.0:
//   words        [[subscripts, word], ...], one per linkage word (0 is the left wall); word is
//                the text as a string, or nil for the walls; "ran.v-d" gives [[v, d], "ran"]; a
//                word guessed by the dictionary ("blorft[?].n") loses its marker and gains the
//                subscript z ([[n, z], "blorft"])
//   links        [[type, subscripts, left, right], ...]; "Ss*b" between words 2 and 3 gives
//                [S, [s, b], 2, 3]
//   tree         [link, left, right] from link 0, a side being the subtree of the first link not
//                yet walked that touches that word, else the word's index
//   constituents [label, children], children constituents or word numbers (1 for the first word
//                after the left wall), such as [S, [[NP, [1, 2]], [VP, [3]]]]
// A sentence the dictionary cannot link is answered with four empty lists.
//
// Threads. Everything runs on the elemental's worker. The library's error handler is per thread,
// so it is installed again on the calling thread before each dictionary load and parse. The
// library's folder of dictionaries is one setting for the whole process, and loading a dictionary
// may switch the process's character locale: loads are serialised under one process-wide lock,
// each setting its own elemental's folder right before loading.
#pragma once

#include <link-grammar/link-includes.h>

#include <cstddef>
#include <cstdint>

#include "reasoning/elementals/processor.h"

class QORCLGRProcessor : public DUVBProcessor {
    BUX_CLASS(QORCLGRProcessor, DUVBProcessor)

public:
    static QORCLGRProcessor* processorWithManifesto(DUVCManifesto* manifesto);
    // A new GUID, no alias.
    static QORCLGRProcessor* processorWithLabel_andProperties(BUXCString* label, DUVCFrame* properties);
    QORCLGRProcessor* initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label, BUXCString* alias,
                                                             DUVCFrame* properties);
    QORCLGRProcessor* initWithManifesto(DUVCManifesto* manifesto) override;
    QORCLGRProcessor* initWithCoder(BUXBDecoder* coder) override;

    void onAttached() override;
    void onDetached() override;
    void onProcessQuery(DUVCQuery* query) override;
    void onScrappedQuery(DUVCQuery* query) override;
    void onReceivedFlash_withSource(DUVCFlash* flash, BUXCGuid* source) override;
    void onQueryingStatistics(DUVTKnowledgeStats* stats) override;
    void dealloc() override;

    // What the elemental holds now (read on its worker).
    bool hasDictionary() const { return iDictionary != nullptr; }
    bool hasOptions() const { return iOptions != nullptr; }

private:
    // Loads the "en" dictionary from the elemental's folder, which must hold it; prints the
    // failure.
    bool loadDictionary();
    void freeState();

    Dictionary_s* iDictionary = nullptr;
    Parse_Options_s* iOptions = nullptr;
    BUXTRef<BUXCString> iDataPath;  // the "datapath" read at attach
};

// The library's error handler: prints "link-grammar : <text>" (without the text's trailing
// newline) for errors and drops every other severity.
void QORFLGRProcessorErrorCB(lg_errinfo* info, void* data);
// The property, substituted through the substrate when it is not final; nothing when absent.
DUVBTerm* QORFLGRProcessorFetchPValue(DUVBElemental* elemental, BUXCString* name);
// True when the property reads as a boolean, with its value.
bool QORFLGRProcessorFetchBoolean(DUVBElemental* elemental, BUXCString* name, bool* value);

// A linkage word split into its text and its subscript (both pooled). The subscript follows the
// last "." when that "." is neither the first nor the last character and no "[" follows it
// (".", "..." and "3.5[!]" have none); otherwise the subscript is empty. A text holding "[!]" or
// "[?]" is cut just before the marker and "z" is added as a last subscript part.
void QORFLGRProcessorSplitSubscriptForWord(const char* word, BUXCString** text, BUXCString** subscript);
// A link label split before its first character that is not an upper-case letter: the type and
// the rest (both pooled).
void QORFLGRProcessorSplitSubscriptForLink(const char* label, BUXCString** type, BUXCString** rest);
// The symbols of a word's subscript, cut at each "-" (empty parts left out).
DUVCList* DUVFLGRProcessorListifyWordSubs(BUXCString* subscript);
// One symbol per letter of a link label's rest; other characters are dropped.
DUVCList* DUVFLGRProcessorListifyLinkSubs(BUXCString* rest);

// The first link, in index order, not yet visited whose left or right word is the word; `count`
// when there is none.
size_t QORFLGRProcessorFind(const size_t* lefts, const size_t* rights, const bool* visited, size_t count,
                            size_t word);
// The tree of the link: marks it visited and gives [link, left, right] (pooled), each side the
// visit of the link `QORFLGRProcessorFind` gives for that side's word, else the word's index;
// nothing when a term cannot be made or the tree nests too deep.
DUVBTerm* DUVFLGRProcessorVisit(const size_t* lefts, const size_t* rights, bool* visited, size_t count, size_t link);

// Positions in a constituent text of `length` characters.
size_t QORFLGRProcessorSkipSpace(const char* text, size_t length, size_t position);
size_t QORFLGRProcessorSeekSpaceOrClose(const char* text, size_t length, size_t position);
// Parses one element of the constituent text from `*position` (advanced past it): a word gives
// the counter's number (and advances the counter), "(label ...)" gives [label, children]. Nothing
// at the end of the text, for a word or label that runs into the end of the text, or for a stray
// ")" (stepped over).
DUVBTerm* QORFLGRProcessorParseConstituentString(const char* text, size_t length, size_t* position,
                                                 uint64_t* counter);

// For tests: replaces how the "en" dictionary is made (nothing restores the library's own);
// answers the previous maker.
using QORTLGRDictionaryMaker = Dictionary_s* (*)(const char* language);
QORTLGRDictionaryMaker QORFLGRProcessorSetDictionaryMaker(QORTLGRDictionaryMaker maker);
