// The delimited-text store: fields and their kinds, the reading of a file, and queries answered
// through a real substrate, inline and offloaded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bux/array.h"
#include "reasoning/elementals/csv_store.h"
#include "stores/stores_support.h"

using namespace holders;
using namespace stores;

namespace {

// "u 12", "s -3", "r 1.5", "symbol abc", "string two words", "dropped".
std::string describe(DUVBTerm* term) {
    // A null term is checked first because a dropped field has no term at all; the two cases at
    // the end of the first table, the ignored kind and the unknown kind 7, arrive here as null.
    if (!term) return "dropped";
    if (DUVCNumber* number = term->asNumber()) {
        BUXCNumber* value = number->value();
        // The unsigned, signed and real readings are told apart so that the tables can fix which
        // one a field became: "+7" must give "u 7" and "-3" must give "s -3". std::to_string
        // prints a real with six decimals, hence "r 1.500000" for 1.5.
        if (value->isUint()) return "u " + std::to_string(value->uint());
        if (value->isSint()) return "s " + std::to_string(value->sint());
        if (value->isReal()) return "r " + std::to_string(value->real());
        return "other number";
    }
    if (DUVCSymbol* symbol = term->asSymbol()) return std::string("symbol ") + symbol->chars();
    if (DUVCString* string = term->asString()) return std::string("string ") + string->chars();
    return "other";
}

}  // namespace

// Runs one table of fields through DUVFCSVStoreFieldTerm and compares the printed terms. The kind
// decides what happens to text that does not fit it: "abc" in a number column falls back to a
// string, while "12" in a symbol column is made into the symbol a12.
TEST(CSVStoreFields, EachKindTurnsAFieldIntoItsTerm) {
    struct Case {
        uint32_t kind;
        const char* field;
        const char* expected;
    } cases[] = {
        {kDUVCSVColumnGuess, "12", "u 12"},
        {kDUVCSVColumnGuess, "+7", "u 7"},
        {kDUVCSVColumnGuess, "-3", "s -3"},
        {kDUVCSVColumnGuess, "1.5", "r 1.500000"},
        {kDUVCSVColumnGuess, "-2.5e1", "r -25.000000"},
        {kDUVCSVColumnGuess, "2.5E-1", "r 0.250000"},
        // At most one sign, wherever it stands.
        {kDUVCSVColumnGuess, "-2.5e-1", "string -2.5e-1"},
        {kDUVCSVColumnGuess, ".5", "r 0.500000"},
        {kDUVCSVColumnGuess, "abc", "symbol abc"},
        {kDUVCSVColumnGuess, "two words", "string two words"},
        {kDUVCSVColumnGuess, "", "string "},
        // Looks like a number but does not convert: a string whatever the kind.
        {kDUVCSVColumnGuess, "1.2e", "string 1.2e"},
        {kDUVCSVColumnGuess, "3-4", "string 3-4"},
        {kDUVCSVColumnGuess, "+", "string +"},
        {kDUVCSVColumnGuess, "99999999999999999999999", "string 99999999999999999999999"},
        // Two dots or an exponent without a dot is no number at all.
        {kDUVCSVColumnGuess, "1.2.3", "string 1.2.3"},
        {kDUVCSVColumnGuess, "1e5", "string 1e5"},
        {kDUVCSVColumnGuess, "x1.5", "symbol x1.5"},
        // Quotes become apostrophes and percent signs number signs before anything else.
        {kDUVCSVColumnGuess, "say \"hi\"", "string say 'hi'"},
        {kDUVCSVColumnGuess, "50%", "string 50#"},
        {kDUVCSVColumnNumber, "abc", "string abc"},
        {kDUVCSVColumnNumber, "-12", "s -12"},
        {kDUVCSVColumnNumber, "", "string "},
        {kDUVCSVColumnString, "12", "string 12"},
        {kDUVCSVColumnString, "abc", "string abc"},
        {kDUVCSVColumnSymbol, "abc", "symbol abc"},
        {kDUVCSVColumnSymbol, "12", "symbol a12"},
        {kDUVCSVColumnSymbol, "two words", "symbol two_words"},
        {kDUVCSVColumnSymbol, "", "string "},
        {kDUVCSVColumnIgnore, "12", "dropped"},
        {7, "12", "dropped"},
    };
    for (const Case& c : cases) {
        // The conversion gets its own writable copy of the field, so rewriting characters in
        // place, such as quotes into apostrophes, cannot touch the string literals of the table.
        // The failure message prints the untouched literal.
        std::string field = c.field;
        EXPECT_EQ(describe(DUVFCSVStoreFieldTerm(field.data(), c.kind)), c.expected) << c.kind << " '" << c.field << "'";
    }
}

// The delimiter is a set of characters, not a sequence: with ";," both "a;b" and "b,c" are split.
// Empty fields are kept, an empty delimiter leaves the line whole, and quotes do not protect a
// delimiter between them.
TEST(CSVStoreFields, AnyCharacterOfTheDelimiterEndsAField) {
    struct Case {
        const char* line;
        const char* delimiter;
        const char* expected;
    } cases[] = {
        {"a,b,c", ",", "a|b|c"},
        {"a,,c", ",", "a||c"},
        {"a,", ",", "a|"},
        {",", ",", "|"},
        {"a;b,c", ";,", "a|b|c"},
        {"a,b", "", "a,b"},
        {"\"a,b\",c", ",", "\"a|b\"|c"},
    };
    for (const Case& c : cases) {
        std::string line = c.line;
        // The fields are plain pointers that are not freed here and are read as null-terminated
        // strings, so the line they were cut from stays alive beside them until the joining is
        // done.
        std::vector<char*> fields;
        DUVFCSVStoreTokenize(line.data(), c.delimiter, &fields);
        std::string joined;
        // The bar goes before each field except the first, which makes empty fields visible: "a,"
        // gives the two fields "a" and "", joined as "a|", where a lost last field would give "a".
        for (size_t i = 0; i < fields.size(); ++i) joined += (i ? "|" : "") + std::string(fields[i]);
        EXPECT_EQ(joined, c.expected) << c.line << " with '" << c.delimiter << "'";
    }
}

// Follows a column list through both of its steps: the list becomes an array of kinds, then the
// kinds turn the fields of one line into a row.
TEST(CSVStoreFields, ColumnsKeepTheirKindsAndDropTheRest) {
    DUVCList* list = static_cast<DUVCList*>(term("[Number, ignore, string, symbol, date]"));
    ASSERT_TRUE(list);
    uint32_t count = 0;
    bool valid = false;
    uint32_t* kinds = DUVFCSVStoreColsFromList(list, &count, &valid);
    ASSERT_TRUE(kinds);
    EXPECT_TRUE(valid);
    ASSERT_EQ(count, 5u);
    // "Number" with a capital still gives 1, so the names are matched without regard to case. The
    // unknown name "date" is not an error: it gives 4, and under that kind the "9" below becomes a
    // number.
    EXPECT_EQ(std::vector<uint32_t>(kinds, kinds + count), (std::vector<uint32_t>{1, 0, 2, 3, 4}));

    // There are six fields for five kinds. The second is dropped by its ignore kind and the sixth
    // has no kind, so the row ends with four terms. Named strings give each field a writable
    // buffer that outlives the call.
    std::string a = "7", b = "skip", c = "8", d = "x y", e = "9", f = "beyond";
    std::vector<char*> fields{a.data(), b.data(), c.data(), d.data(), e.data(), f.data()};
    BUXCObjectArray* row = BUXCObjectArray::arrayWithCapacity(4);
    ASSERT_TRUE(DUVFCSVStoreLine2Array(fields, kinds, count, row));
    std::string shown;
    for (uint64_t i = 0; i < row->count(); ++i) shown += describe(static_cast<DUVBTerm*>(row->fetchAtIndex(i))) + "|";
    EXPECT_EQ(shown, "u 7|string 8|symbol x_y|u 9|");
    // The array of kinds belongs to the caller and is released with free. The refused list below
    // returns null, so it leaves nothing to release.
    free(kinds);

    // One element that is not a symbol refuses the whole list. The count and the flag still hold 5
    // and true from the first call, so the checks below also show that a failure resets both.
    EXPECT_EQ(DUVFCSVStoreColsFromList(static_cast<DUVCList*>(term("[number, 3]")), &count, &valid), nullptr);
    EXPECT_FALSE(valid);
    EXPECT_EQ(count, 0u);
}

// ---------------------------------------------------------------------------------------------
// Reading files

class CSVStoreSource : public ::testing::Test {
protected:
    // The rows of the file that match the goal, printed and joined with "|".
    std::string rows(const std::string& text, const char* goalText, const char* delimiter = ",",
                     std::vector<uint32_t> kinds = {}, uint32_t offset = 0, uint32_t length = 0) {
        // Each call writes the same file again from the start, so a test can call this helper many
        // times without earlier rows showing up in later results.
        std::string path = folder / "rows.csv";
        writeFile(path, text);
        // With no kinds given the source gets a null array and a count of zero, and then each
        // field is guessed: "b,2" answers as [b, 2].
        uint32_t* columns = nullptr;
        if (!kinds.empty()) {
            // The array comes from malloc, like the one DUVFCSVStoreColsFromList hands out, and
            // this helper does not touch it again once the source has been given it.
            columns = static_cast<uint32_t*>(malloc(kinds.size() * sizeof(uint32_t)));
            memcpy(columns, kinds.data(), kinds.size() * sizeof(uint32_t));
        }
        // Mind the order of the numbers: the initializer takes the length before the offset, while
        // this helper takes the offset first. Both are uint32_t, so swapping them would compile
        // without a word.
        DUVCCSVStoreSource* source = DUVCCSVStoreSource::alloc()->initWithPath_delimiter_columns_length_offset_count(
            str(path.c_str()), str(delimiter), columns, length, offset, static_cast<uint32_t>(kinds.size()));
        if (!source) return "<no source>";
        BUXCObjectArray* found = BUXCObjectArray::arrayWithCapacity(4);
        source->collectAllMatchesTo_withSubstrate_into(goal(goalText), nullptr, found);
        // The source is released before the rows are printed, so the rows found must not depend on
        // it. A source that could not be made has already returned above and needs no release.
        source->release();
        std::string out;
        for (uint64_t i = 0; i < found->count(); ++i) out += (i ? "|" : "") + show(found->fetchAtIndex(i));
        return out;
    }

    TempFolder folder;
};

// Checks unification against whole rows. Dropping the first column leaves rows of one term, so
// that goal has a single variable, and "#p(:x, :x)" finds nothing because neither a and 1 nor b
// and 2 are equal.
TEST_F(CSVStoreSource, RowsAnswerTheQueriesTheyUnifyWith) {
    EXPECT_EQ(rows("a,1\nb,2\n", "#p(:x, 2)"), "[b, 2]");
    EXPECT_EQ(rows("a,1\nb,2\n", "#p(:x)", ",", {kDUVCSVColumnIgnore, kDUVCSVColumnNumber}), "[1]|[2]");
    EXPECT_EQ(rows("a,1\nb,2\n", "#p(:x, :x)"), "");
    EXPECT_EQ(rows("a;1,x\n", "#p(:x, :y, :z)", ";,"), "[a, 1, x]");
}

TEST_F(CSVStoreSource, OnlyRowsOfTheQuerysLengthAnswerIt) {
    std::string text = "a\na,b\na,b,c\n";
    EXPECT_EQ(rows(text, "#p(:x)"), "[a]");
    EXPECT_EQ(rows(text, "#p(:x, :y)"), "[a, b]");
    EXPECT_EQ(rows(text, "#p(a, :y, :z)"), "[a, b, c]");
    EXPECT_EQ(rows(text, "#p(:x, :y, :z, :w)"), "");
}

// Of the six lines two are empty, one of them ended by a carriage return and a line feed, and
// neither counts. Offset 1 therefore skips only "name,n", and the next row is "1,a".
TEST_F(CSVStoreSource, OffsetSkipsNonEmptyLinesAndLengthEndsTheRead) {
    std::string text = "name,n\n\n1,a\r\n\r\n2,b\n3,c\n";
    EXPECT_EQ(rows(text, "#p(:x, :y)", ",", {}, 1), "[1, a]|[2, b]|[3, c]");
    EXPECT_EQ(rows(text, "#p(:x, :y)", ",", {}, 1, 2), "[1, a]|[2, b]");
    // Length counts the rows read, matching or not.
    EXPECT_EQ(rows(text, "#p(3, :y)", ",", {}, 1, 2), "");
    // An offset beyond the four lines that hold text gives no rows and is not an error.
    EXPECT_EQ(rows(text, "#p(:x, :y)", ",", {}, 9), "");
}

// A field of 1500 characters must arrive whole, and "b,2" at the very end must count as a row
// without a line end. A file of nothing but line ends holds no rows, not even one with an empty
// field.
TEST_F(CSVStoreSource, LinesMayBeLongAndTheLastNeedsNoLineEnd) {
    std::string wide(1500, 'w');
    EXPECT_EQ(rows(wide + ",1\nb,2", "#p(:x, :y)"), "[" + wide + ", 1]|[b, 2]");
    EXPECT_EQ(rows("", "#p(:x)"), "");
    EXPECT_EQ(rows("\r\n\n", "#p(:x)"), "");
}

// One source is asked three times. If the position in the file carried over from one read to the
// next, the second round would find 0 rows instead of 2.
TEST_F(CSVStoreSource, EveryReadStartsAtTheTopOfTheFile) {
    std::string path = folder / "again.csv";
    writeFile(path, "a,1\nb,2\n");
    DUVCCSVStoreSource* source = DUVCCSVStoreSource::alloc()->initWithPath_delimiter_columns_length_offset_count(
        str(path.c_str()), str(","), nullptr, 0, 0, 0);
    ASSERT_TRUE(source);
    for (int i = 0; i < 3; ++i) {
        BUXCObjectArray* found = BUXCObjectArray::arrayWithCapacity(4);
        source->collectAllMatchesTo_withSubstrate_into(goal("#p(:x, :y)"), nullptr, found);
        EXPECT_EQ(found->count(), 2u);
    }
    source->release();
    EXPECT_EQ(DUVCCSVStoreSource::alloc()->initWithPath_delimiter_columns_length_offset_count(
                  str((folder / "missing.csv").c_str()), str(","), nullptr, 0, 0, 0),
              nullptr);
}

// ---------------------------------------------------------------------------------------------
// Through a substrate

class CSVStore : public ::testing::TestWithParam<bool> {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs on a world that
    // did not come up.
    void SetUp() override { ASSERT_TRUE(world.ok()); }

    // A store of label p on the file, attached, its label consumed by the probe.
    DUVCCSVStore* attach(const std::string& path, const std::string& more = "") {
        // The extra properties are pasted in just before the closing brace, so the caller's text
        // must begin with a comma, as in ", no.match = Fail".
        std::string text = "p {filepath = \"" + path + "\", delimiter = \",\"" + (GetParam() ? ", offloaded = yes" : "") +
                           more + "}";
        DUVCCSVStore* store = make<DUVCCSVStore>(text.c_str());
        EXPECT_TRUE(store) << text;
        if (!store) return nullptr;
        EXPECT_TRUE(world.attach(store));
        world.consume("p");
        return store;
    }

    // Members are destroyed in reverse order, so the world goes first and the folder with the
    // files it reads goes last. Swapping the two would remove the files under a living world.
    TempFolder folder;
    World world;
};

INSTANTIATE_TEST_SUITE_P(InlineAndOffloaded, CSVStore, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Offloaded" : "Inline"; });

// Since answers waits until the store holds no pending query, the empty result for c means that
// the query was finished without replies, not that it was still running.
TEST_P(CSVStore, AnswersFromTheFile) {
    std::string path = folder / "p.csv";
    writeFile(path, "a,1\nb,2\n");
    DUVCCSVStore* store = attach(path);
    ASSERT_TRUE(store);
    EXPECT_EQ(shape(answers(world, store, "#p(:x, 2)")), "p(b, 2)");
    EXPECT_EQ(shape(answers(world, store, "#p(:x, :y)")), "p(a, 1)|p(b, 2)");
    EXPECT_EQ(shape(answers(world, store, "#p(c, :y)")), "");
}

// Forty rows make two full replies of 16 and a rest of 8. Thirty-two rows fill exactly two, which
// shows that no empty reply follows when the last batch is full.
TEST_P(CSVStore, AnswersComeInBatchesOfTheStatementsPerReply) {
    std::string forty, thirtyTwo;
    for (int i = 0; i < 40; ++i) forty += "r," + std::to_string(i) + "\n";
    for (int i = 0; i < 32; ++i) thirtyTwo += "r," + std::to_string(i) + "\n";
    writeFile(folder / "forty.csv", forty);
    writeFile(folder / "thirty-two.csv", thirtyTwo);
    DUVCCSVStore* store = attach(folder / "forty.csv");
    ASSERT_TRUE(store);
    EXPECT_EQ(batches(answers(world, store, "#p(r, :n)")), "16,16,8");
    // Poking the path moves the attached store to the other file; the next query already reads the
    // 32 rows.
    ASSERT_TRUE(world.substrate()->poke_target_value(str("filepath"), store->guid(),
                                                     DUVCString::stringWithChars((folder / "thirty-two.csv").c_str())));
    EXPECT_EQ(batches(answers(world, store, "#p(r, :n)")), "16,16");
}

TEST_P(CSVStore, NoMatchFailAnswersTheQuerysOwnTermsWithTruthZero) {
    std::string path = folder / "p.csv";
    writeFile(path, "a,1\n");
    DUVCCSVStore* store = attach(path, ", no.match = Fail");
    ASSERT_TRUE(store);
    EXPECT_EQ(shape(answers(world, store, "#p(b, :y)")), "p(b, :y) := 0.00");
    EXPECT_EQ(shape(answers(world, store, "#p(a, :y)")), "p(a, 1)");
}

// With the comma, "a;1" is a single field and cannot answer a goal of two terms. The semicolon
// gives both lines, offset 1 removes "h;h", and the column list then leaves one term, shown in
// quotes because it is now a string.
TEST_P(CSVStore, APokeMakesTheNextQueryReadWithTheNewSettings) {
    std::string path = folder / "p.csv";
    writeFile(path, "h;h\na;1\n");
    DUVCCSVStore* store = attach(path);
    ASSERT_TRUE(store);
    EXPECT_EQ(shape(answers(world, store, "#p(:x, :y)")), "");
    DUVCSubstrate* substrate = world.substrate();
    ASSERT_TRUE(substrate->poke_target_value(str("delimiter"), store->guid(), DUVCString::stringWithChars(";")));
    EXPECT_EQ(shape(answers(world, store, "#p(:x, :y)")), "p(h, h)|p(a, 1)");
    ASSERT_TRUE(substrate->poke_target_value(str("offset"), store->guid(), term("1")));
    EXPECT_EQ(shape(answers(world, store, "#p(:x, :y)")), "p(a, 1)");
    ASSERT_TRUE(substrate->poke_target_value(str("columns"), store->guid(), term("[string, ignore]")));
    EXPECT_EQ(shape(answers(world, store, "#p(:x)")), "p(\"a\")");
    // Peeking shows what was poked.
    const std::pair<const char*, const char*> peeks[] = {
        {"delimiter", "\";\""}, {"offset", "1"}, {"columns", "[string, ignore]"}};
    for (const auto& [name, value] : peeks) {
        DUVBTerm* stored = nullptr;
        EXPECT_TRUE(substrate->peek_target_value(str(name), store->guid(), &stored));
        EXPECT_EQ(show(stored), value);
    }
}

// The query must stay pending here, so the test asks and settles by hand; the helper answers would
// wait for the count to reach zero, which does not happen.
TEST_P(CSVStore, ASourceThatCannotBeMadeLeavesTheQueryUnansweredAndSaysWhy) {
    struct Case {
        const char* properties;
        const char* line;
    } cases[] = {
        {"p {delimiter = \",\"}", "p : filepath property must substitue to a string"},
        {"p {filepath = \"nowhere/at/all.csv\", delimiter = \",\"}", "p : specified file doesn't exist"},
        {"p {filepath = \".\", delimiter = \",\"}", "p : cannot read . -> Is a directory"},
        {"p {filepath = \"x.csv\", delimiter = 0}", "p : delimiter property must substitue to a string"},
    };
    world.consume("p");
    for (const Case& c : cases) {
        DUVCCSVStore* store = make<DUVCCSVStore>(c.properties);
        ASSERT_TRUE(store);
        ASSERT_TRUE(world.attach(store));
        DUVCContext* context = nullptr;
        // Only the query is captured, not the attaching, so the complaint has to be printed when
        // the query needs its source.
        std::string out = printed([&] {
            context = world.ask("#p(:x)");
            world.settle({store});
        });
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(pendingOf(world, store), 1u) << c.properties;
        EXPECT_TRUE(world.probe()->repliesFor(context).empty());
        // Detaching ends each round, so the next goal meets only the store made for its own case.
        world.detach(store);
    }
}

// An invalid list is set aside as a whole: the valid "ignore" in first place does not drop the a,
// and the query is still answered after the complaint.
TEST_P(CSVStore, ColumnsThatAreNotSymbolsAreAllGuessed) {
    std::string path = folder / "p.csv";
    writeFile(path, "a,1\n");
    DUVCCSVStore* store = attach(path, ", columns = [ignore, \"number\"]");
    ASSERT_TRUE(store);
    std::vector<DUVCReply*> replies;
    std::string out = printed([&] { replies = answers(world, store, "#p(:x, :y)"); });
    EXPECT_NE(out.find("p : list of columns can only contains symbols"), std::string::npos) << out;
    EXPECT_EQ(shape(replies), "p(a, 1)");
}

TEST_P(CSVStore, KnowledgeTextNamesTheStoreByItsClass) {
    std::string path = folder / "drinks.csv";
    writeFile(path, "drink,price\ntea,2.5\nale,4\n");
    std::string text = "menu {class = DUVCCSVStore, filepath = \"" + path +
                       "\", delimiter = \",\", offset = 1, columns = [symbol, number]" +
                       (GetParam() ? ", offloaded = yes" : "") + "}";
    // The label is consumed before the text is loaded, so the probe is ready whenever the store
    // turns up.
    world.consume("menu");
    ASSERT_TRUE(world.substrate()->load(manifesto(text.c_str())));
    DUVCContext* context = nullptr;
    // The store is attached asynchronously: ask until it answers.
    std::vector<DUVCReply*> replies;
    // Each round asks anew and keeps only the newest context, as earlier queries may have gone out
    // before the store was there. The two rows fit into one reply, so the first one to arrive
    // holds the full answer.
    ASSERT_TRUE(threaded::waitFor([&] {
        context = world.ask("#menu(:d, :p)");
        BUXFSnoozeMS(20);
        replies = world.probe()->repliesFor(context);
        return !replies.empty();
    }));
    EXPECT_EQ(shape(replies), "menu(tea, 2.500000)|menu(ale, 4)");
}
