// The messages: required parts, stamps, copies and coder forms.
#include <gtest/gtest.h>

#include "bux/guid.h"
#include "bux/toolbox.h"
#include "knowledge_base/kb_support.h"
#include "reasoning/messages/messages.h"

using namespace kb;

namespace {

// Builds messages through their class factories and checks what is kept, refused, copied and read
// back after coding. The first tests cover missing parts and the messages' stamps, and the later
// ones send messages through roundTrip, then compare the result with what was sent. Decoded parts
// are compared by printed text, compareTo or exact numbers, while pointer comparison is kept for
// objects that were never encoded. The lean-form test runs one set of checks over a message and
// its decoded twin, and the last test writes the coded fields by hand to show which streams still
// give a message.
DUVCContext* someContext() { return DUVCContext::contextWithCode(BUXTCode::make(7, 8, 9)); }

// Asks for room for one more than the list holds, so an empty list still requests a capacity of 1
// and gives an array with a count of 0. Items are appended in list order, and the same object may
// appear twice.
BUXCObjectArray* arrayOf(std::initializer_list<BUXBObject*> items) {
    BUXCObjectArray* array = BUXCObjectArray::arrayWithCapacity(items.size() + 1);
    for (BUXBObject* item : items) array->append(item);
    return array;
}

// A payload that offers copying but whose copy fails.
class UncopyablePayload : public BUXBObject {
    BUX_CLASS(UncopyablePayload, BUXBObject)

public:
    // Returning null stands for a failed copy. The class must also name BUXPCopyable when it is
    // implemented below, because a deep copy shares a payload that does not offer copying and
    // would never reach this method.
    BUXBObject* copy() override { return nullptr; }
};
BUX_IMPLEMENT_CLASS(UncopyablePayload, &BUXPCopyable);

}  // namespace

// Each row leaves out one required part and passes the others as real objects, so a null result
// can be put down to that part.
TEST(Messages, RequiredPartsMissingGiveNothing) {
    DUVCPredicate* g = goal("likes", {sym("ann"), var("x")});
    DUVCContext* c = someContext();
    BUXCString* label = str("likes");
    // An empty array is still an object. Rows that pass it test a missing label, context or
    // partner array, not a missing array here.
    BUXCObjectArray* none = arrayOf({});
    DUVCStatement* s = fact("likes", {sym("ann"), sym("bob")});
    struct Case {
        const char* what;
        BUXBObject* made;
    } cases[] = {
        {"query without goal", DUVCQuery::queryWithPredicate_context_andTTL(nullptr, c, 1)},
        {"query without context", DUVCQuery::queryWithPredicate_context_andTTL(g, nullptr, 1)},
        {"reply without label", DUVCReply::replyWithLabel_statements_context_andTTL(nullptr, none, c, 1)},
        {"reply without statements", DUVCReply::replyWithLabel_statements_context_andTTL(label, nullptr, c, 1)},
        {"reply without context", DUVCReply::replyWithLabel_statements_context_andTTL(label, none, nullptr, 1)},
        {"reply with no statement", DUVCReply::replyWithLabel_statement_context_andTTL(label, nullptr, c, 1)},
        {"squib without label", DUVCSquib::squibWithLabel_andStatement(nullptr, s)},
        {"squib with no statement", DUVCSquib::squibWithLabel_statement_andTTL(label, nullptr, 2)},
        {"squib without deque", DUVCSquib::squibWithLabel_andStatements(label, nullptr)},
        {"scrap without label", DUVCScrap::scrapWithLabel_awaiting(nullptr, none)},
        {"scrap without contexts", DUVCScrap::scrapWithLabel_awaiting(label, nullptr)},
        {"shift without attached", DUVCShift::shiftWithLabel_attached_detached_andFlags(label, nullptr, none, 1)},
        {"shift without detached", DUVCShift::shiftWithLabel_attached_detached_andFlags(label, none, nullptr, 1)},
        {"flash without functor", DUVCFlash::flashWithFunctor(nullptr)},
        {"queries without label", DUVCQueries::queriesWithLabel_queries(nullptr, none)},
        {"queries without array", DUVCQueries::queriesWithLabel_queries(label, nullptr)},
        {"replies without label", DUVCReplies::repliesWithLabel_replies(nullptr, none)},
        {"replies without array", DUVCReplies::repliesWithLabel_replies(label, nullptr)},
    };
    // The loop variable hides the context c above. EXPECT rather than ASSERT lets the remaining
    // rows run after a failure, and the row's text names the one that failed.
    for (const Case& c : cases) EXPECT_EQ(c.made, nullptr) << c.what;
}

TEST(Messages, OneStatementIsWrappedAndStampsAreNow) {
    DUVCStatement* s = fact("likes", {sym("ann"), sym("bob")});
    DUVCContext* c = someContext();
    // Read before the first message is made and paired with the reading after the last one, so
    // every stamp checked below must fall between the two.
    double before = BUXFNowInS();

    DUVCSquib* squib = DUVCSquib::squibWithLabel_andStatement(str("likes"), s);
    ASSERT_NE(squib, nullptr);
    EXPECT_EQ(squib->statements()->count(), 1u);
    EXPECT_EQ(squib->statements()->fetchAtIndex(0), s);
    // This factory takes no time to live, and the squib then reports 0.
    EXPECT_EQ(squib->ttl(), 0.0f);

    DUVCReply* reply = DUVCReply::replyWithLabel_statement_context_andTTL(str("likes"), s, c, 4.5f);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->statements()->count(), 1u);
    EXPECT_EQ(reply->statements()->fetchAtIndex(0), s);
    EXPECT_EQ(reply->context(), c);
    // 4.5 has an exact binary form, so comparing floats for equality is sound here. The other
    // times to live in these tests are chosen the same way.
    EXPECT_EQ(reply->ttl(), 4.5f);

    // A deque given to a squib is held, not copied.
    BUXCObjectDeque* deque = BUXCObjectDeque::dequeWithObjects(s, nullptr);
    EXPECT_EQ(DUVCSquib::squibWithLabel_statements_andTTL(str("likes"), deque, 3)->statements(), deque);

    DUVCQuery* query = DUVCQuery::queryWithPredicate_context_andTTL(goal("likes", {var("x")}), c, 15);
    ASSERT_NE(query, nullptr);
    // No label was passed to the factory: the query takes it from the name of its goal, here
    // likes.
    EXPECT_EQ(printed(query->label()), "likes");
    double after = BUXFNowInS();
    // Replies name their stamp accessor tsp, while squibs and queries name it stp. Both bounds
    // allow equality, since the clock may not advance between two readings.
    for (double stamp : {squib->stp(), reply->tsp(), query->stp()}) {
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
    }
}

// A decoded message holds its own objects, so parts are compared by value and not by address. The
// casts from roundTrip are unchecked and pass null through, which is why an ASSERT on the pointer
// comes before the first use of each result.
TEST(Messages, CoderFormsRoundTrip) {
    DUVCContext* c = someContext();
    DUVCStatement* s = fact("likes", {sym("ann"), sym("bob")}, 0.8f);

    auto* query = static_cast<DUVCQuery*>(
        roundTrip(DUVCQuery::queryWithPredicate_context_andTTL(goal("likes", {sym("ann"), var("x")}), c, 12.5f)));
    ASSERT_NE(query, nullptr);
    EXPECT_EQ(printed(query->predicate()), "#likes(ann, :x)");
    EXPECT_EQ(query->context()->compareTo(c), 0);
    EXPECT_EQ(query->ttl(), 12.5f);

    // The same statement is put in twice on purpose: both places must come back, so the count is 2
    // and index 1 can be read.
    DUVCReply* sentReply = DUVCReply::replyWithLabel_statements_context_andTTL(str("likes"), arrayOf({s, s}), c, 3);
    auto* reply = static_cast<DUVCReply*>(roundTrip(sentReply));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(printed(reply->label()), "likes");
    EXPECT_EQ(reply->statements()->count(), 2u);
    EXPECT_EQ(printed(reply->statements()->fetchAtIndex(1)), "likes(ann, bob) := 0.80");
    EXPECT_EQ(reply->context()->compareTo(c), 0);
    // Compared with the sent reply's stamp, because decoding must restore the time the reply was
    // made and not stamp it afresh.
    EXPECT_EQ(reply->tsp(), sentReply->tsp());
    EXPECT_EQ(reply->ttl(), 3.0f);

    DUVCSquib* sentSquib = DUVCSquib::squibWithLabel_statement_andTTL(str("likes"), s, 2);
    auto* squib = static_cast<DUVCSquib*>(roundTrip(sentSquib));
    ASSERT_NE(squib, nullptr);
    EXPECT_EQ(printedAll(squib->statements()), std::vector<std::string>{"likes(ann, bob) := 0.80"});
    EXPECT_EQ(squib->stp(), sentSquib->stp());
    EXPECT_EQ(squib->ttl(), 2.0f);

    auto* scrap = static_cast<DUVCScrap*>(roundTrip(DUVCScrap::scrapWithLabel_awaiting(str("likes"), arrayOf({c}))));
    ASSERT_NE(scrap, nullptr);
    ASSERT_EQ(scrap->awaiting()->count(), 1u);
    EXPECT_EQ(scrap->awaiting()->fetchAtIndex(0)->compareTo(c), 0);

    BUXCGuid* guid = BUXCGuid::staticGuid();
    // One array holds a GUID and the other is empty, so swapping attached and detached while
    // coding would fail the two checks that follow.
    auto* shift = static_cast<DUVCShift*>(roundTrip(
        DUVCShift::shiftWithLabel_attached_detached_andFlags(str("likes"), arrayOf({guid}), arrayOf({}), 5)));
    ASSERT_NE(shift, nullptr);
    EXPECT_EQ(shift->attached()->fetchAtIndex(0)->compareTo(guid), 0);
    EXPECT_EQ(shift->detached()->count(), 0u);
    EXPECT_EQ(shift->flags(), 5);

    DUVCFlash* sentFlash = DUVCFlash::flashWithFunctor(static_cast<DUVCFunc*>(func("save", {text("kb.txt")})));
    auto* flash = static_cast<DUVCFlash*>(roundTrip(sentFlash));
    ASSERT_NE(flash, nullptr);
    EXPECT_EQ(printed(flash->functor()), "save(\"kb.txt\")");
    EXPECT_EQ(flash->stp(), sentFlash->stp());

    // This bleep has both optional parts, context and payload. The bare one at the end of the test
    // has neither, so both settings of the two presence flags are coded.
    DUVCBleep* sentBleep = DUVCBleep::bleepWithCode_context_andPayload(BUXTCode::make(10, 1, 3), c, s);
    auto* bleep = static_cast<DUVCBleep*>(roundTrip(sentBleep));
    ASSERT_NE(bleep, nullptr);
    EXPECT_TRUE(bleep->code() == BUXTCode::make(10, 1, 3));
    EXPECT_EQ(bleep->stp(), sentBleep->stp());
    ASSERT_NE(bleep->context(), nullptr);
    EXPECT_EQ(bleep->context()->compareTo(c), 0);
    EXPECT_EQ(printed(bleep->payload()), "likes(ann, bob) := 0.80");

    // Queries and replies of one label sent together keep each one's parts, in order.
    DUVCContext* other = someContext();
    // The two queries differ in goal, context and time to live, so parts read back under the wrong
    // index would show.
    auto* queries = static_cast<DUVCQueries*>(roundTrip(DUVCQueries::queriesWithLabel_queries(
        str("likes"), arrayOf({DUVCQuery::queryWithPredicate_context_andTTL(goal("likes", {sym("ann")}), c, 4.0f),
                               DUVCQuery::queryWithPredicate_context_andTTL(goal("likes", {sym("bob")}), other, 2.0f)}))));
    ASSERT_NE(queries, nullptr);
    ASSERT_EQ(queries->count(), 2u);
    EXPECT_EQ(printed(queries->queryAtIndex(1)->predicate()), "#likes(bob)");
    EXPECT_EQ(queries->queryAtIndex(1)->context()->compareTo(other), 0);
    EXPECT_EQ(queries->queryAtIndex(0)->ttl(), 4.0f);
    // The replies hold two statements and one, in that order, so a wrong boundary between them
    // would change the first reply's count.
    auto* replies = static_cast<DUVCReplies*>(roundTrip(DUVCReplies::repliesWithLabel_replies(
        str("likes"), arrayOf({sentReply, DUVCReply::replyWithLabel_statement_context_andTTL(str("likes"), s, other, 1)}))));
    ASSERT_NE(replies, nullptr);
    ASSERT_EQ(replies->count(), 2u);
    EXPECT_EQ(replies->replyAtIndex(0)->statements()->count(), 2u);
    EXPECT_EQ(replies->replyAtIndex(1)->context()->compareTo(other), 0);

    // With only a code given, context and payload must come back as null. The tag is the middle
    // number of the code, so (10, 2, 0) gives 2.
    auto* bare = static_cast<DUVCBleep*>(roundTrip(DUVCBleep::bleepWithCode(BUXTCode::make(10, 2, 0))));
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->tag(), 2u);
    EXPECT_EQ(bare->context(), nullptr);
    EXPECT_EQ(bare->payload(), nullptr);
}

// The lean forms of queries and replies sent together stand for queries and replies made whole:
// each made from an entry has the entry's goal, context (GUID and index, code (index, 0, 0)),
// statements, time to live and the message's stamp; an entry holding a whole one gives that one;
// an entry asking a shared premise by a fact's terms gives that premise's label, limit and flags
// with those terms; the coder writes them made whole.
TEST(Messages, LeanFormsStandForWholeQueriesAndReplies) {
    DUVCStatement* s = fact("likes", {sym("ann"), sym("bob")}, 0.8f);
    DUVCStatement* t = fact("likes", {sym("bob"), sym("cy")});
    BUXCGuid* asker = BUXCGuid::staticGuid();
    DUVCContext* whole = someContext();
    DUVCQuery* wholeQuery = DUVCQuery::queryWithPredicate_context_andTTL(goal("likes", {sym("cy")}), whole, 2.0f);
    // The shape brings the label, the range and the flag, while its variables x and y only hold
    // places. With the terms of s put in, it prints as !#likes(ann, bob) <0.500000|1>, where the
    // leading mark comes from the negate flag set next.
    DUVCPredicate* shape = goal("likes", {var("x"), var("y")}, range(0.5f, 1.0f));
    shape->setFlags(kDUVPredicateNegate);
    // The three entries take the three forms a query entry can have here: a goal with GUID and
    // index, a whole query, and a shape with separate terms.
    std::vector<DUVTQueriesEntry> entries(3);
    entries[0].mPredicate = BUXTRef<DUVCPredicate>::retain(goal("likes", {sym("ann")}));
    entries[0].mGuid = asker;
    entries[0].mIndex = 5;
    entries[0].mTTL = 4.0f;
    entries[1].mQuery = BUXTRef<DUVCQuery>::retain(wholeQuery);
    entries[2].mShape = shape;
    entries[2].mTerms = s->terms();
    // The terms belong to s, so the entry names s as their keeper beside the terms themselves.
    entries[2].mKeeper = s;
    entries[2].mGuid = asker;
    entries[2].mIndex = 6;
    entries[2].mTTL = 3.0f;
    // The vector is moved into the message, so entries must not be read after this call. The stamp
    // 123.5 is far from the present time, which makes it easy to tell from a stamp taken when an
    // entry is made whole.
    DUVCQueries* queries = DUVCQueries::queriesWithLabel_entries_stamp(str("likes"), std::move(entries), 123.5);
    ASSERT_NE(queries, nullptr);
    // Index 5 becomes the code (5, 0, 0). The first reply entry further down uses the same GUID
    // and index, so this context serves both halves of the test.
    DUVCContext* expected = DUVCContext::contextWithGuid_andCode(asker, BUXTCode::make(5, 0, 0));
    // The same checks run on the lean message and on its decoded twin, which proves that coding
    // loses nothing that can be asked through makeQueryAtIndex.
    for (auto* form : {queries, static_cast<DUVCQueries*>(roundTrip(queries))}) {
        ASSERT_NE(form, nullptr);
        ASSERT_EQ(form->count(), 3u);
        BUXTRef<DUVCQuery> shaped = form->makeQueryAtIndex(2);
        ASSERT_TRUE(shaped);
        EXPECT_EQ(printed(shaped->predicate()), "!#likes(ann, bob) <0.500000|1>");
        EXPECT_EQ(shaped->context()->compareTo(DUVCContext::contextWithGuid_andCode(asker, BUXTCode::make(6, 0, 0))), 0);
        EXPECT_EQ(shaped->ttl(), 3.0f);
        EXPECT_EQ(shaped->stp(), 123.5);
        BUXTRef<DUVCQuery> made = form->makeQueryAtIndex(0);
        ASSERT_TRUE(made);
        EXPECT_EQ(printed(made->predicate()), "#likes(ann)");
        EXPECT_EQ(made->context()->compareTo(expected), 0);
        EXPECT_EQ(made->ttl(), 4.0f);
        EXPECT_EQ(made->stp(), 123.5);
        BUXTRef<DUVCQuery> kept = form->makeQueryAtIndex(1);
        EXPECT_EQ(printed(kept->predicate()), "#likes(cy)");
        EXPECT_EQ(kept->context()->compareTo(whole), 0);
        // An entry holding a whole query keeps that query's own stamp and does not take the
        // message's 123.5.
        EXPECT_EQ(kept->stp(), wholeQuery->stp());
    }
    // Outside the loop because it compares addresses: only the message that was never encoded can
    // give back the very same query object.
    EXPECT_EQ(queries->makeQueryAtIndex(1).get(), wholeQuery);

    DUVCReply* wholeReply = DUVCReply::replyWithLabel_statement_context_andTTL(str("likes"), t, whole, 1.0f);
    // A run picks its statements from one list shared by the whole message, by first index and
    // count. With the list {s, t, s}, the first run (1, 2) gives t then s, and the last run (0, 1)
    // gives the leading s. The middle entry holds a whole reply and takes nothing from the list.
    std::vector<DUVTRepliesEntry> runs(3);
    runs[0].mGuid = asker;
    runs[0].mIndex = 5;
    runs[0].mTTL = 3.0f;
    runs[0].mFirst = 1;
    runs[0].mCount = 2;
    runs[1].mReply = BUXTRef<DUVCReply>::retain(wholeReply);
    // This entry names its context directly, where the first one gives a GUID and an index from
    // which the context is built.
    runs[2].mContext = BUXTRef<DUVCContext>::retain(whole);
    runs[2].mTTL = 2.0f;
    runs[2].mFirst = 0;
    runs[2].mCount = 1;
    // One retain for each place in the list passed below: s stands there twice and t once.
    // Changing the list means changing these calls with it.
    s->retain();
    t->retain();
    s->retain();
    DUVCReplies* replies =
        DUVCReplies::repliesWithLabel_entries_statements_stamp(str("likes"), std::move(runs), {s, t, s}, 99.25);
    ASSERT_NE(replies, nullptr);
    // Counts over all entries: 2 from the first run, 1 inside the whole reply and 1 from the last
    // run make 4, though the shared list has only 3.
    EXPECT_EQ(replies->statementCount(), 4u);
    for (auto* form : {replies, static_cast<DUVCReplies*>(roundTrip(replies))}) {
        ASSERT_NE(form, nullptr);
        ASSERT_EQ(form->count(), 3u);
        BUXTRef<DUVCReply> first = form->makeReplyAtIndex(0);
        ASSERT_TRUE(first);
        EXPECT_EQ(printed(first->label()), "likes");
        EXPECT_EQ(first->context()->compareTo(expected), 0);
        ASSERT_EQ(first->statements()->count(), 2u);
        // Index 0 of this reply is index 1 of the shared list, so t comes first. It was made
        // without a truth value and prints as 1.00.
        EXPECT_EQ(printed(first->statements()->fetchAtIndex(0)), "likes(bob, cy) := 1.00");
        EXPECT_EQ(printed(first->statements()->fetchAtIndex(1)), "likes(ann, bob) := 0.80");
        EXPECT_EQ(first->ttl(), 3.0f);
        EXPECT_EQ(first->tsp(), 99.25);
        // As with queries, the whole reply keeps its own stamp, while the reply made from a run
        // above has the message's 99.25.
        EXPECT_EQ(form->makeReplyAtIndex(1)->tsp(), wholeReply->tsp());
        BUXTRef<DUVCReply> third = form->makeReplyAtIndex(2);
        EXPECT_EQ(third->context()->compareTo(whole), 0);
        EXPECT_EQ(third->statements()->count(), 1u);
    }
    // A run outside the statements, or an entry with nothing, is refused.
    std::vector<DUVTRepliesEntry> outside(1);
    outside[0].mContext = BUXTRef<DUVCContext>::retain(whole);
    // The list passed below has one statement, at index 0. A run of 1 starting at 1 would end at
    // 2, past the end, and the whole message is refused.
    outside[0].mFirst = 1;
    outside[0].mCount = 1;
    s->retain();
    EXPECT_EQ(DUVCReplies::repliesWithLabel_entries_statements_stamp(str("likes"), std::move(outside), {s}, 1.0), nullptr);
    // A default entry has no goal, no whole query and no shape, so there is nothing to make a
    // query from.
    std::vector<DUVTQueriesEntry> empty(1);
    EXPECT_EQ(DUVCQueries::queriesWithLabel_entries_stamp(str("likes"), std::move(empty), 1.0), nullptr);
}

TEST(Messages, BleepPayloadThatCannotBeEncodedIsLeftOut) {
    BUXBObject* plain = BUXFAutorelease(BUXBObject::new_());
    // The test rests on this: if a plain object could be encoded, the payload would come back and
    // the check below would mean nothing.
    ASSERT_FALSE(plain->conformsToProtocol(&BUXPEncodable));
    DUVCContext* c = someContext();
    auto* bleep = static_cast<DUVCBleep*>(
        roundTrip(DUVCBleep::bleepWithCode_context_andPayload(BUXTCode::make(10, 1, 0), c, plain)));
    ASSERT_NE(bleep, nullptr);
    // The payload is dropped without failing the message, and the context beside it still arrives.
    EXPECT_EQ(bleep->payload(), nullptr);
    ASSERT_NE(bleep->context(), nullptr);
    EXPECT_EQ(bleep->context()->compareTo(c), 0);
}

TEST(Messages, BleepAndFlashCopies) {
    DUVCStatement* s = fact("likes", {sym("ann")});
    // The null ends the argument list, so the deque holds s alone. A container is used as payload
    // because it shows how deep a deep copy goes.
    BUXCObjectDeque* container = BUXCObjectDeque::dequeWithObjects(s, nullptr);
    DUVCContext* c = someContext();
    DUVCBleep* bleep = DUVCBleep::bleepWithCode_context_andPayload(BUXTCode::make(10, 1, 0), c, container);

    // A plain copy is a new bleep that shares payload and context by address and keeps the stamp.
    DUVCBleep* shallow = bleep->copy();
    ASSERT_NE(shallow, nullptr);
    EXPECT_EQ(shallow->payload(), container);
    EXPECT_EQ(shallow->context(), c);
    EXPECT_EQ(shallow->stp(), bleep->stp());

    DUVCBleep* deep = bleep->deepCopy();
    ASSERT_NE(deep, nullptr);
    auto* copied = static_cast<BUXCObjectDeque*>(deep->payload());
    ASSERT_NE(copied, nullptr);
    EXPECT_NE(copied, container);
    ASSERT_EQ(copied->count(), 1u);
    // The deep copy goes one level down: the deque is a new object, but the statement in it is the
    // same one. The context is shared as well.
    EXPECT_EQ(copied->fetchAtIndex(0), s);
    EXPECT_EQ(deep->context(), c);
    EXPECT_TRUE(deep->code() == bleep->code());

    // A payload that does not offer copying is shared; one whose copy fails fails the copy.
    BUXBObject* plain = BUXFAutorelease(BUXBObject::new_());
    EXPECT_EQ(DUVCBleep::bleepWithCode_context_andPayload({}, nullptr, plain)->deepCopy()->payload(), plain);
    // Deep copying asks this payload for a copy, gets null and gives up on the whole bleep. The
    // plain copy never asks, so it succeeds and shares the payload.
    UncopyablePayload* refusing = BUXFAutorelease(UncopyablePayload::new_());
    DUVCBleep* withRefusing = DUVCBleep::bleepWithCode_context_andPayload({}, nullptr, refusing);
    EXPECT_EQ(withRefusing->deepCopy(), nullptr);
    EXPECT_EQ(withRefusing->copy()->payload(), refusing);

    DUVCFlash* flash = DUVCFlash::flashWithFunctor(static_cast<DUVCFunc*>(func("stats", {})));
    // For a flash both kinds of copy give the same result: a new object with the same functor and
    // the original stamp.
    for (DUVCFlash* copy : {flash->copy(), flash->deepCopy()}) {
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, flash);
        EXPECT_EQ(copy->functor(), flash->functor());
        EXPECT_EQ(copy->stp(), flash->stp());
    }
}

// Streams no real message writes: what decoding makes of each.
TEST(Messages, DecodingForgedStreams) {
    DUVCPredicate* g = goal("likes", {var("x")});
    DUVCContext* c = someContext();
    DUVCStatement* s = fact("likes", {sym("ann")});
    BUXCString* label = str("likes");
    struct Case {
        const char* what;
        const char* className;
        // The writers chain their calls with &&, so writing stops at the first call that fails and
        // the writer returns false.
        std::function<bool(BUXBEncoder*)> writer;
        bool made;
    } cases[] = {
        {"query without its TTL", "DUVCQuery",
         [&](BUXBEncoder* e) { return e->encodeObject(g) && e->encodeObject(c) && e->encodeReal64(1.0); }, false},
        {"query with a statement for its goal", "DUVCQuery",
         [&](BUXBEncoder* e) {
             // All four fields are present with the right kinds of number, so what is wrong is the
             // class of the first object: a statement where a goal belongs.
             return e->encodeObject(s) && e->encodeObject(c) && e->encodeReal64(1.0) && e->encodeReal32(1.0f);
         },
         false},
        {"reply without stamp and TTL", "DUVCReply",
         [&](BUXBEncoder* e) { return e->encodeObject(label) && e->encodeObject(c) && e->encodeObject(arrayOf({s})); },
         true},
        {"reply carrying a context among its statements", "DUVCReply",
         [&](BUXBEncoder* e) {
             // One element of the wrong class refuses the whole reply, even though the statement
             // before it is good.
             return e->encodeObject(label) && e->encodeObject(c) && e->encodeObject(arrayOf({s, c}));
         },
         false},
        {"squib carrying a non-statement", "DUVCSquib",
         [&](BUXBEncoder* e) {
             return e->encodeObject(label) && e->encodeObject(BUXCObjectDeque::dequeWithObjects(label, nullptr));
         },
         false},
        {"scrap awaiting a string", "DUVCScrap",
         [&](BUXBEncoder* e) { return e->encodeObject(label) && e->encodeObject(arrayOf({label})); }, false},
        {"shift without flags", "DUVCShift",
         [&](BUXBEncoder* e) {
             // Flags come last, and a stream that ends before them still gives a shift.
             return e->encodeObject(label) && e->encodeObject(arrayOf({})) && e->encodeObject(arrayOf({}));
         },
         true},
        {"bleep without stamp", "DUVCBleep",
         [&](BUXBEncoder* e) { return e->encodeUint32(1) && e->encodeUint32(2) && e->encodeUint32(3); }, false},
        {"bleep flagging a context that is not there", "DUVCBleep",
         [&](BUXBEncoder* e) {
             // The order is three code numbers, the stamp, the context flag and the payload flag.
             // A flagged context that cannot be read is tolerated and the bleep is still made.
             return e->encodeUint32(1) && e->encodeUint32(2) && e->encodeUint32(3) && e->encodeReal64(1.0) &&
                    e->encodeBool(true) && e->encodeBool(false);
         },
         true},
        {"bleep flagging a payload that is not there", "DUVCBleep",
         [&](BUXBEncoder* e) {
             // The mirror of the row before with the other outcome: a flagged payload that cannot
             // be read fails the bleep.
             return e->encodeUint32(1) && e->encodeUint32(2) && e->encodeUint32(3) && e->encodeReal64(1.0) &&
                    e->encodeBool(false) && e->encodeBool(true);
         },
         false},
        {"bleep without payload flag", "DUVCBleep",
         [&](BUXBEncoder* e) {
             return e->encodeUint32(1) && e->encodeUint32(2) && e->encodeUint32(3) && e->encodeReal64(1.0) &&
                    e->encodeBool(false);
         },
         false},
        {"queries holding a query of another label", "DUVCQueries",
         [&](BUXBEncoder* e) {
             // The query's label comes from its goal, likes, and does not match the label hates
             // written for the group, so the group is refused.
             return e->encodeObject(str("hates")) &&
                    e->encodeObject(arrayOf({DUVCQuery::queryWithPredicate_context_andTTL(g, c, 1)}));
         },
         false},
        {"replies holding a statement", "DUVCReplies",
         [&](BUXBEncoder* e) { return e->encodeObject(label) && e->encodeObject(arrayOf({s})); }, false},
        {"flash without functor", "DUVCFlash", [&](BUXBEncoder* e) { return e->encodeReal64(1.0); }, false},
        {"flash with a symbol for its functor", "DUVCFlash",
         [&](BUXBEncoder* e) { return e->encodeReal64(1.0) && e->encodeObject(sym("stats")); }, false},
    };
    for (const Case& item : cases) {
        BUXBObject* read = roundTrip(Forged::as(item.className, item.writer));
        // Compares only whether something was made. The class check below then runs for the rows
        // that gave an object, as reading the class name of null would crash.
        EXPECT_EQ(read != nullptr, item.made) << item.what;
        if (read) {
            EXPECT_STREQ(read->className(), item.className) << item.what;
        }
    }
}
