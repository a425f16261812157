/*
 * Answers a query about an English sentence by running it through link-grammar and turning the
 * first linkage into nested lists. Attaching reads the folder and makes the parse options, the
 * dictionary is loaded then or by the first query that finds it missing, and detaching frees both.
 * A query passes through split, parse and linkage, after which the plain helpers cut the library's
 * strings into symbols and walk the links into a tree. A sentence without a linkage is answered
 * with empty lists, but if a term cannot be built the query is discarded without an answer.
 */
#include "app/sentence_parser.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "bux/console.h"
#include "bux/refusal.h"
#include "reasoning/elementals/properties.h"
#include "reasoning/messages/messages.h"
#include "reasoning/terms/atoms.h"
#include "reasoning/terms/builders.h"
#include "reasoning/terms/compounds.h"
#include "reasoning/terms/conversions.h"
#include "reasoning/terms/predicate.h"

BUX_IMPLEMENT_CLASS(QORCLGRProcessor, &BUXPEncodable);
DUV_ELEMENTAL_STANDS_ALONE(QORCLGRProcessor);

namespace {

// Dictionary loads, each with its own folder setting (a process-wide setting of the library).
std::mutex& loadLock() {
    // Built on first use, which C++ makes thread-safe, and shared by every processor in the
    // process, since the setting it guards is shared too.
    static std::mutex lock;
    return lock;
}

Dictionary_s* libraryMaker(const char* language) { return dictionary_create_lang(language); }

// Atomic because the maker can be exchanged on one thread while a worker is about to load; a load
// that has already fetched the pointer carries on with the old maker.
std::atomic<QORTLGRDictionaryMaker> gMaker{libraryMaker};

void installErrorHandler() { lg_error_set_handler(QORFLGRProcessorErrorCB, nullptr); }

// Whether the folder holds the English dictionary. The library does not fail on a folder
// without it: it falls back to other places (its installation's among them) and answers from
// whatever it finds there, so a wrong "datapath" would go unnoticed.
bool holdsDictionary(BUXCString* folder) {
    if (!folder || folder->length() == 0) return false;
    std::string path(folder->chars(), folder->length());
    path += "/en/4.0.dict";
    struct stat info;
    // A directory of that name does not pass, and neither does a file this process may not read,
    // so both count as a missing dictionary. stat follows symbolic links, so a link to the real
    // file is accepted.
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), R_OK) == 0;
}

// Gives an empty text for an elemental without a label, so that the %s of the console messages
// never gets a null pointer.
const char* labelChars(DUVBElemental* elemental) {
    BUXCString* label = elemental->label();
    return label ? label->chars() : "";
}

// These tests compare plain ASCII ranges and do not use the ctype functions, whose answers depend
// on the locale that a dictionary load may switch. Bytes of multi-byte characters are neither
// letters nor spaces here.
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// An empty text counts as blank, because the loop then finds nothing to object to.
bool blank(const char* text) {
    for (const char* p = text; *p; ++p) {
        if (!isSpace(*p)) return false;
    }
    return true;
}

DUVCList* listOf(const std::vector<DUVBTerm*>& terms) { return DUVCList::listWithTerms_length(terms.data(), terms.size()); }

// The term of one linkage word: [subscripts, word], the walls' word being nil.
DUVBTerm* wordTerm(const char* word) {
    BUXCString* text = nullptr;
    BUXCString* subscript = nullptr;
    QORFLGRProcessorSplitSubscriptForWord(word, &text, &subscript);
    DUVCList* subs = DUVFLGRProcessorListifyWordSubs(subscript);
    if (!text || !subs) return nullptr;
    DUVBTerm* value = nullptr;
    // The raw word is compared, not the split text, so only an exact wall name becomes nil. A wall
    // still gets its subscript list, which is empty: [[], nil].
    if (strcmp(word, "LEFT-WALL") == 0 || strcmp(word, "RIGHT-WALL") == 0) {
        value = DUVCSymbol::symbolWithChars("nil");
    } else {
        value = DUVCString::stringWithValue(text);
    }
    return value ? DUVCList::listWithTerms(subs, value, nullptr) : nullptr;
}

// The term of one link: [type, subscripts, left, right].
DUVBTerm* linkTerm(const char* label, size_t left, size_t right) {
    BUXCString* type = nullptr;
    BUXCString* rest = nullptr;
    QORFLGRProcessorSplitSubscriptForLink(label ? label : "", &type, &rest);
    DUVCList* subs = DUVFLGRProcessorListifyLinkSubs(rest);
    DUVCSymbol* symbol = type ? DUVCSymbol::symbolWithValue(type) : nullptr;
    DUVCNumber* l = DUVCNumber::numberWithUint(left);
    DUVCNumber* r = DUVCNumber::numberWithUint(right);
    // All four are checked before the list is built, because the list of arguments ends at a null:
    // a missing term would cut the list short instead of failing.
    if (!symbol || !subs || !l || !r) return nullptr;
    return DUVCList::listWithTerms(symbol, subs, l, r, nullptr);
}

DUVBTerm* visit(const size_t* lefts, const size_t* rights, bool* visited, size_t count, size_t link,
                uint32_t depth) {
    if (link >= count || depth >= kDUVTermMaxDepth) return nullptr;
    // Marked before its sides are searched, or the link would find itself through its own words.
    // Since a marked link is never found again, each link is walked at most once and the recursion
    // ends even when the links form a cycle.
    visited[link] = true;
    DUVBTerm* sides[2] = {nullptr, nullptr};
    const size_t words[2] = {lefts[link], rights[link]};
    for (int side = 0; side < 2; ++side) {
        // Both words are searched again inside each nested visit, so several links on one word end
        // up chained. With link 0 joining words 0 and 1 and link 1 joining 0 and 2, the left side
        // of link 0 finds link 1, which finds nothing more and gives [1, 0, 2]; the result is [0,
        // [1, 0, 2], 1]. The left side goes first and may use up links that the right side also
        // touches.
        size_t next = QORFLGRProcessorFind(lefts, rights, visited, count, words[side]);
        sides[side] = next < count ? visit(lefts, rights, visited, count, next, depth + 1)
                                   : DUVCNumber::numberWithUint(words[side]);
        // One failed side fails every visit above it, so a partial tree is never returned.
        if (!sides[side]) return nullptr;
    }
    DUVCNumber* index = DUVCNumber::numberWithUint(link);
    return index ? DUVCList::listWithTerms(index, sides[0], sides[1], nullptr) : nullptr;
}

// Recursive descent over the bracketed text. "(S (NP a b) (VP c))" with the counter at 1 reads
// label S, then NP with words 1 and 2, then VP with word 3, giving [S, [[NP, [1, 2]], [VP, [3]]]].
// The words' own text is dropped and only their order counts, so the counter must be shared by all
// levels.
DUVBTerm* parseConstituent(const char* text, size_t length, size_t* position, uint64_t* counter, uint32_t depth) {
    size_t at = QORFLGRProcessorSkipSpace(text, length, *position);
    *position = at;
    if (at >= length) return nullptr;
    // Reached only from the outermost call, since the loop over children stops at a closing
    // bracket before it would recurse. Stepping over it lets a caller that reads element after
    // element make progress.
    if (text[at] == ')') {
        *position = at + 1;
        return nullptr;
    }
    if (text[at] != '(') {
        size_t end = QORFLGRProcessorSeekSpaceOrClose(text, length, at);
        *position = end;
        // A word that touches the end of the text gives no term and leaves the counter as it was.
        if (end >= length) return nullptr;
        return DUVCNumber::numberWithUint((*counter)++);
    }
    size_t labelStart = at + 1;
    size_t labelEnd = QORFLGRProcessorSeekSpaceOrClose(text, length, labelStart);
    *position = labelEnd;
    if (labelEnd >= length) return nullptr;
    BUXCString* labelText = BUXCString::stringWithBytes_length(text + labelStart, labelEnd - labelStart);
    DUVCSymbol* label = labelText ? DUVCSymbol::symbolWithValue(labelText) : nullptr;
    std::vector<DUVBTerm*> children;
    size_t cursor = labelEnd;
    for (;;) {
        cursor = QORFLGRProcessorSkipSpace(text, length, cursor);
        if (cursor >= length || text[cursor] == ')') break;
        size_t before = cursor;
        DUVBTerm* child = depth + 1 < kDUVTermMaxDepth
                              ? parseConstituent(text, length, &cursor, counter, depth + 1)
                              : nullptr;
        if (child) children.push_back(child);
        // A word or a bracket always moves the cursor, so this happens only at the depth limit,
        // where no call was made. Without the break the loop would spin on the same character.
        if (cursor == before) break;  // nothing consumed: the text cannot go on
    }
    if (cursor < length && text[cursor] == ')') ++cursor;
    *position = cursor;
    // The label is tested only now, after the children were read, so that the position has moved
    // past the element even when its symbol could not be made.
    DUVCList* list = label ? listOf(children) : nullptr;
    return list ? DUVCList::listWithTerms(label, list, nullptr) : nullptr;
}

// label(S, [], [], [], []).
DUVCStatement* emptyAnswer(BUXCString* label, DUVBTerm* sentence) {
    // One empty list serves all four slots of the statement.
    DUVCList* empty = DUVCList::list();
    return empty ? DUVFMakeStatementWith5Terms(label, sentence, empty, empty, empty, empty, 1.0f) : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Plain helpers

void QORFLGRProcessorErrorCB(lg_errinfo* info, void*) {
    if (!info || info->severity != lg_Error || !info->text) return;
    // The library's text is not changed: the line ends are left out by shortening the length,
    // which "%.*s" then uses as its limit.
    size_t length = strlen(info->text);
    while (length > 0 && (info->text[length - 1] == '\n' || info->text[length - 1] == '\r')) --length;
    BUXFConsolePrintf("link-grammar : %.*s", static_cast<int>(length), info->text);
}

DUVBTerm* QORFLGRProcessorFetchPValue(DUVBElemental* elemental, BUXCString* name) {
    return DUVFElementalProperty(elemental, name);
}

bool QORFLGRProcessorFetchBoolean(DUVBElemental* elemental, BUXCString* name, bool* value) {
    DUVBTerm* term = QORFLGRProcessorFetchPValue(elemental, name);
    bool read = false;
    // On failure the caller's value is left untouched, so a default set beforehand survives an
    // absent or unreadable property.
    if (!term || DUVFAtomToBoolean(term, &read) != 0) return false;
    if (value) *value = read;
    return true;
}

void QORFLGRProcessorSplitSubscriptForWord(const char* word, BUXCString** text, BUXCString** subscript) {
    std::string all = word ? word : "";
    std::string base = all, sub;
    size_t dot = all.rfind('.');
    // The test for "[" keeps a decimal point from being taken for a subscript mark: in "3.5[!]"
    // the last dot is at 1 with a bracket after it, so the base stays whole until the marker is
    // cut off, giving "3.5" and "z".
    if (dot != std::string::npos && dot > 0 && dot + 1 < all.size() && all.find('[', dot) == std::string::npos) {
        base = all.substr(0, dot);
        sub = all.substr(dot + 1);
    }
    // The earliest of the two markers wins, whatever the order they are tried in. For
    // "glorped[!].v-d" the dot has already split off "v-d", the marker is found at 7, and the
    // results are "glorped" and "v-d-z".
    size_t marker = std::string::npos;
    for (const char* m : {"[!]", "[?]"}) {
        size_t at = base.find(m);
        if (at != std::string::npos && (marker == std::string::npos || at < marker)) marker = at;
    }
    if (marker != std::string::npos) {
        base.resize(marker);
        sub = sub.empty() ? "z" : sub + "-z";
    }
    if (text) *text = BUXCString::stringWithBytes_length(base.data(), base.size());
    if (subscript) *subscript = BUXCString::stringWithBytes_length(sub.data(), sub.size());
}

void QORFLGRProcessorSplitSubscriptForLink(const char* label, BUXCString** type, BUXCString** rest) {
    const char* text = label ? label : "";
    // "MVp" splits at 2 into "MV" and "p". A label of capitals alone has an empty rest, and one
    // that begins with another character has an empty type.
    size_t split = 0;
    while (text[split] && isUpper(text[split])) ++split;
    if (type) *type = BUXCString::stringWithBytes_length(text, split);
    if (rest) *rest = BUXCString::stringWithChars(text + split);
}

DUVCList* DUVFLGRProcessorListifyWordSubs(BUXCString* subscript) {
    std::vector<DUVBTerm*> parts;
    const char* text = subscript ? subscript->chars() : "";
    size_t length = subscript ? subscript->length() : 0;
    size_t start = 0;
    // Runs one step past the last character so that the final part is closed like the others. For
    // "v-d" the dash at 1 closes "v" and the end at 3 closes "d". The length is tested before the
    // character is read.
    for (size_t i = 0; i <= length; ++i) {
        if (i < length && text[i] != '-') continue;
        if (i > start) {
            BUXCString* part = BUXCString::stringWithBytes_length(text + start, i - start);
            DUVCSymbol* symbol = part ? DUVCSymbol::symbolWithValue(part) : nullptr;
            if (!symbol) return nullptr;
            parts.push_back(symbol);
        }
        start = i + 1;
    }
    return listOf(parts);
}

DUVCList* DUVFLGRProcessorListifyLinkSubs(BUXCString* rest) {
    std::vector<DUVBTerm*> parts;
    const char* text = rest ? rest->chars() : "";
    for (size_t i = 0, n = rest ? rest->length() : 0; i < n; ++i) {
        if (!isAlpha(text[i])) continue;
        char letter[2] = {text[i], 0};
        DUVCSymbol* symbol = DUVCSymbol::symbolWithChars(letter);
        if (!symbol) return nullptr;
        parts.push_back(symbol);
    }
    return listOf(parts);
}

size_t QORFLGRProcessorFind(const size_t* lefts, const size_t* rights, const bool* visited, size_t count,
                            size_t word) {
    for (size_t i = 0; i < count; ++i) {
        if (!visited[i] && (lefts[i] == word || rights[i] == word)) return i;
    }
    return count;
}

DUVBTerm* DUVFLGRProcessorVisit(const size_t* lefts, const size_t* rights, bool* visited, size_t count, size_t link) {
    // Both word arrays and the flags must have `count` entries, with the flags false for every
    // link that may be walked; they are changed in place, so a second walk needs them cleared. A
    // link number outside the range gives nothing.
    if (!lefts || !rights || !visited) return nullptr;
    return visit(lefts, rights, visited, count, link, 0);
}

size_t QORFLGRProcessorSkipSpace(const char* text, size_t length, size_t position) {
    while (position < length && isSpace(text[position])) ++position;
    return position;
}

size_t QORFLGRProcessorSeekSpaceOrClose(const char* text, size_t length, size_t position) {
    while (position < length && !isSpace(text[position]) && text[position] != ')') ++position;
    return position;
}

DUVBTerm* QORFLGRProcessorParseConstituentString(const char* text, size_t length, size_t* position,
                                                 uint64_t* counter) {
    // Position and counter belong to the caller and carry over between calls, so consecutive
    // elements of a text can be read with word numbers that run on.
    if (!text || !position || !counter) return nullptr;
    return parseConstituent(text, length, position, counter, 0);
}

QORTLGRDictionaryMaker QORFLGRProcessorSetDictionaryMaker(QORTLGRDictionaryMaker maker) {
    return gMaker.exchange(maker ? maker : libraryMaker);
}

// ---------------------------------------------------------------------------------------------
// Construction

QORCLGRProcessor* QORCLGRProcessor::processorWithManifesto(DUVCManifesto* manifesto) {
    QORCLGRProcessor* made = alloc();
    made = made ? made->initWithManifesto(manifesto) : nullptr;
    // The object is handed out autoreleased, so a caller that keeps it must retain it.
    return made ? BUXFAutorelease(made) : nullptr;
}

QORCLGRProcessor* QORCLGRProcessor::processorWithLabel_andProperties(BUXCString* label, DUVCFrame* properties) {
    QORCLGRProcessor* made = alloc();
    made = made ? made->initWithGuid_label_alias_andProperties(BUXCGuid::staticGuid(), label, nullptr, properties)
                : nullptr;
    return made ? BUXFAutorelease(made) : nullptr;
}

QORCLGRProcessor* QORCLGRProcessor::initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label,
                                                                           BUXCString* alias, DUVCFrame* properties) {
    if (!super::initWithGuid_label_alias_andProperties(guid, label, alias, properties)) return nullptr;
    return this;
}

QORCLGRProcessor* QORCLGRProcessor::initWithManifesto(DUVCManifesto* manifesto) {
    if (!super::initWithManifesto(manifesto)) return nullptr;
    return this;
}

QORCLGRProcessor* QORCLGRProcessor::initWithCoder(BUXBDecoder* coder) {
    if (!super::initWithCoder(coder)) return nullptr;
    return this;
}

// Called on attach, detach and dealloc, in whatever order they come; setting each handle to null
// after its deletion makes a repeated call harmless. The folder's path is not touched here.
void QORCLGRProcessor::freeState() {
    if (iOptions) parse_options_delete(iOptions);
    iOptions = nullptr;
    if (iDictionary) dictionary_delete(iDictionary);
    iDictionary = nullptr;
}

void QORCLGRProcessor::dealloc() {
    freeState();
    super::dealloc();
}

// ---------------------------------------------------------------------------------------------
// Hooks

bool QORCLGRProcessor::loadDictionary() {
    // To be called only while there is no dictionary, as both callers see to, because the handle
    // is overwritten without freeing an earlier one.
    installErrorHandler();
    if (holdsDictionary(iDataPath)) {
        // The lock has to span both calls: between them another processor could set its own
        // folder, and this one would then load from there.
        std::lock_guard<std::mutex> guard(loadLock());
        dictionary_set_data_dir(iDataPath->chars());
        iDictionary = gMaker.load()("en");
    }
    if (!iDictionary) BUXFConsoleRefuse("%s - failed to create dictionary", labelChars(this));
    return iDictionary != nullptr;
}

void QORCLGRProcessor::onAttached() {
    // Whatever an earlier attach left is freed first, so attaching twice does not leak the
    // handles.
    freeState();
    DUVBTerm* path = QORFLGRProcessorFetchPValue(this, BUX_STR("datapath"));
    DUVCString* string = path ? path->asString() : nullptr;
    if (!string) {
        // The options stay null on this path, which is what makes later queries be discarded
        // without trying a load.
        BUXFConsoleRefuse("%s - 'datapath' property not specified'", labelChars(this));
    } else {
        iDataPath = BUXTRef<BUXCString>::retain(string->value());
        installErrorHandler();
        iOptions = parse_options_create();
        if (!iOptions) {
            BUXFConsoleRefuse("%s - out of memory", labelChars(this));
        } else {
            parse_options_set_spell_guess(iOptions, 1);
            // Words the dictionary guesses read "glorped[!].v-d", not with the guessing rule's name.
            parse_options_set_display_morphology(iOptions, 0);
            {
                std::lock_guard<std::mutex> guard(loadLock());
                dictionary_set_data_dir(iDataPath->chars());
            }
            bool load = false;
            // The result is ignored on purpose of control flow: after a failure the dictionary is
            // still null, so the next query tries the load again.
            if (QORFLGRProcessorFetchBoolean(this, BUX_STR("load.on.attach"), &load) && load) loadDictionary();
        }
    }
    super::onAttached();
}

void QORCLGRProcessor::onDetached() {
    freeState();
    iDataPath = nullptr;
    super::onDetached();
}

// Nothing to withdraw: onProcessQuery answers and discards a query within a single call, so none
// is pending between calls.
void QORCLGRProcessor::onScrappedQuery(DUVCQuery*) {}

void QORCLGRProcessor::onReceivedFlash_withSource(DUVCFlash*, BUXCGuid*) {}

void QORCLGRProcessor::onQueryingStatistics(DUVTKnowledgeStats* stats) {
    if (!stats) return;
    stats->mKnowledges = 0;
    stats->mStatements = 0;
    stats->mPrototypes = 0;
}

void QORCLGRProcessor::onProcessQuery(DUVCQuery* query) {
    if (!query) return;
    // Keeps the query alive until the function returns, since it is still used after answers have
    // been sent. From here on every way out discards the query exactly once.
    BUXTRef<DUVCQuery> held = BUXTRef<DUVCQuery>::retain(query);
    if (!iOptions || (!iDictionary && !loadDictionary())) {
        discardQuery(query);
        return;
    }
    DUVCList* terms = query->predicate() ? query->predicate()->terms() : nullptr;
    // Only the sentence is read from the five terms; the other four are not inspected.
    DUVBTerm* first = terms && terms->count() == 5 ? terms->fetchAtIndex(0) : nullptr;
    DUVCString* text = first ? first->asString() : nullptr;
    if (!text) {
        discardQuery(query);
        return;
    }
    BUXCString* label = this->label();

    // The library cannot split an empty text (it aborts); a blank text has no linkage anyway.
    if (blank(text->chars())) {
        DUVCStatement* answer = emptyAnswer(label, first);
        if (answer) answersQuery_withStatement(query, answer);
        discardQuery(query);
        return;
    }

    installErrorHandler();
    Sentence sentence = sentence_create(text->chars(), iDictionary);
    if (!sentence) {
        BUXFConsoleRefuse("%s - out of memory", labelChars(this));
        discardQuery(query);
        return;
    }
    // A failed split, a failed parse and a parse without linkages all end up as zero or less, and
    // are answered alike with empty lists.
    int found = sentence_split(sentence, iOptions) == 0 ? sentence_parse(sentence, iOptions) : 0;
    if (found <= 0) {
        DUVCStatement* answer = emptyAnswer(label, first);
        if (answer) answersQuery_withStatement(query, answer);
        sentence_delete(sentence);
        discardQuery(query);
        return;
    }
    // Index 0 is the linkage the library ranks first; the others are not looked at. If it cannot
    // be made the query goes unanswered, unlike a sentence that has no linkage.
    Linkage linkage = linkage_create(0, sentence, iOptions);
    if (!linkage) {
        sentence_delete(sentence);
        discardQuery(query);
        return;
    }

    // Constituents, from the single-line text without its newline.
    DUVBTerm* constituents = nullptr;
    if (char* tree = linkage_print_constituent_tree(linkage, SINGLE_LINE)) {
        size_t length = strlen(tree);
        if (length > 0 && tree[length - 1] == '\n') --length;
        size_t position = 0;
        // Starts at 1 because slot 0 of the word list is the left wall, so that a constituent's
        // numbers can be used as indexes into that list.
        uint64_t counter = 1;
        constituents = QORFLGRProcessorParseConstituentString(tree, length, &position, &counter);
        // The string belongs to the library and goes back through its own function, once the parse
        // no longer reads it.
        linkage_free_constituent_tree_str(tree);
    }

    // Words, in order. A word whose term cannot be made leaves no answer: a list with an empty
    // slot is never handed on.
    size_t wordCount = static_cast<size_t>(linkage_get_num_words(linkage));
    const char** texts = linkage_get_words(linkage);
    DUVCList* words = texts ? DUVCList::listWithCapacity(wordCount) : nullptr;
    for (size_t i = 0; words && i < wordCount; ++i) {
        DUVBTerm* term = wordTerm(texts[i] ? texts[i] : "");
        // Dropping the list also ends the loop, and the missing list later prevents the answer.
        if (!term) words = nullptr;
        else words->terms()->store_atIndex(term, i);
    }

    // Links, likewise; their ends also feed the tree.
    size_t linkCount = static_cast<size_t>(linkage_get_num_links(linkage));
    // Filled for every link before any term is made, because the walk looks through all the ends
    // at once, not just those of the links already listed.
    std::vector<size_t> lefts(linkCount), rights(linkCount);
    DUVCList* links = DUVCList::listWithCapacity(linkCount);
    for (size_t i = 0; i < linkCount; ++i) {
        lefts[i] = linkage_get_link_lword(linkage, i);
        rights[i] = linkage_get_link_rword(linkage, i);
    }
    for (size_t i = 0; links && i < linkCount; ++i) {
        DUVBTerm* term = linkTerm(linkage_get_link_label(linkage, i), lefts[i], rights[i]);
        if (!term) links = nullptr;
        else links->terms()->store_atIndex(term, i);
    }

    DUVBTerm* tree = nullptr;
    if (words && links && constituents) {
        // Without links there is no link 0 to start from, and the walk would return nothing and so
        // suppress the answer; an empty list stands for the tree instead.
        if (linkCount == 0) {
            tree = DUVCList::list();
        } else {
            // The trailing parentheses set every flag to false. A plain array is used because the
            // walk takes a pointer to bool, which a std::vector<bool> cannot give.
            std::unique_ptr<bool[]> visited(new (std::nothrow) bool[linkCount]());
            if (visited) tree = DUVFLGRProcessorVisit(lefts.data(), rights.data(), visited.get(), linkCount, 0);
        }
    }
    // A tree exists only if the words, links and constituents do too, so this one test covers all
    // four.
    if (tree) {
        DUVCStatement* answer = DUVFMakeStatementWith5Terms(label, first, words, links, tree, constituents, 1.0f);
        if (answer) answersQuery_withStatement(query, answer);
    }
    // The linkage goes before the sentence it was made from, and only after the last use of the
    // words and labels it owns.
    linkage_delete(linkage);
    sentence_delete(sentence);
    discardQuery(query);
}
