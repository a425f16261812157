// Attachment, detachment, aliases, groups and the queries over them.
#include <set>

#include "active/scheduler_parts.h"
#include "active_support.h"
#include "bux/deque.h"

namespace {

// Gathers the texts into a set so that comparisons do not depend on the order of the deque. A
// repeated text would collapse into one, so tests that care about repeats check count() instead. A
// null deque reads as empty.
std::set<std::string> texts(BUXCObjectDeque* deque) {
    std::set<std::string> out;
    if (!deque) return out;
    for (uint64_t i = 0; i < deque->count(); i++) out.insert(deque->fetchAtIndex(i)->toChars());
    return out;
}

// Each object goes to the worker with the fewest, and a tie goes to the lowest index: p0 finds
// counts 0,0 and takes worker 0, p1 finds 1,0 and takes worker 1, p2 finds 1,1 and takes worker 0
// again.
TEST(ActiveAttachment, ObjectsSpreadOverWorkersByTheirCounts) {
    TUJCActiveScheduler* scheduler = makeScheduler(2);
    for (uint32_t i = 0; i < 3; i++) {
        ASSERT_TRUE(scheduler->attach_as_withAncillary(Probe::probe(), strf("p", i), nullptr));
    }
    EXPECT_EQ(scheduler->workerIndexOf(str("p0")), 0);
    EXPECT_EQ(scheduler->workerIndexOf(str("p1")), 1);
    EXPECT_EQ(scheduler->workerIndexOf(str("p2")), 0);
}

TEST(ActiveAttachment, IdentifierInUseIsRefused) {
    TUJCActiveScheduler* scheduler = makeScheduler(2);
    Probe* first = Probe::probe();
    Probe* second = Probe::probe();
    ASSERT_TRUE(scheduler->attach_as_withAncillary(first, str("p"), nullptr));
    EXPECT_FALSE(scheduler->attach_as_withAncillary(second, str("p"), nullptr));
    EXPECT_FALSE(scheduler->attach_as_withAncillary(nullptr, str("q"), nullptr));
    EXPECT_EQ(scheduler->locate(str("p")), first);
    // The refused object's hook never ran, so a refusal has no side effect on the object itself.
    EXPECT_EQ(second->mAttached.load(), 0u);
    EXPECT_EQ(scheduler->allObjects()->count(), 1u);
}

TEST(ActiveAttachment, AttachAllTakesTheFirstOfARepeatedIdentifier) {
    TUJCActiveScheduler* scheduler = makeScheduler(3);
    Probe* a = Probe::probe();
    Probe* b = Probe::probe();
    Probe* c = Probe::probe();
    BUXCObjectDeque* objects = BUXCObjectDeque::dequeWithObjects(a, b, c, nullptr);
    BUXCObjectDeque* identifiers = BUXCObjectDeque::dequeWithObjects(str("x"), str("x"), str("y"), nullptr);
    // A repeated identifier does not fail the burst: the call still returns true and only b is
    // left out. The final false makes the call wait, which is why the attach counts can be read on
    // the next lines.
    ASSERT_TRUE(scheduler->attachAll_as_withAncillary_async(objects, identifiers, nullptr, false));
    EXPECT_EQ(a->mAttached.load(), 1u);
    EXPECT_EQ(b->mAttached.load(), 0u);
    EXPECT_EQ(c->mAttached.load(), 1u);
    EXPECT_EQ(scheduler->locate(str("x")), a);
    EXPECT_EQ(texts(scheduler->allIdentifiers()), (std::set<std::string>{"x", "y"}));
    // The burst is spread as if each had been attached: two different workers.
    EXPECT_NE(scheduler->workerIndexOf(str("x")), scheduler->workerIndexOf(str("y")));
    // Mismatched or empty arrays are refused.
    EXPECT_FALSE(scheduler->attachAll_as_withAncillary_async(objects, BUXCObjectDeque::deque(), nullptr, false));
    EXPECT_FALSE(scheduler->attachAll_as_withAncillary_async(BUXCObjectDeque::deque(), BUXCObjectDeque::deque(),
                                                             nullptr, false));
}

// An object attached near another shares its worker, alone or in a burst (near one attached
// before it in the same burst); a near naming nothing attached leaves the choice to the counts.
TEST(ActiveAttachment, ObjectsAttachNearTheObjectTheyName) {
    // With three workers, p0 lands on worker 0 and p1 on worker 1, which leaves worker 2 empty.
    // The counts alone would therefore send the next object there, so finding "q" on worker 0
    // shows that the near was followed.
    TUJCActiveScheduler* scheduler = makeScheduler(3);
    ASSERT_TRUE(scheduler->attach_as_withAncillary(Probe::probe(), str("p0"), nullptr));
    ASSERT_TRUE(scheduler->attach_as_withAncillary(Probe::probe(), str("p1"), nullptr));
    // The fewest objects are on worker 2; "q" goes to p0's worker all the same.
    ASSERT_TRUE(scheduler->attach_as_near_withAncillary_async(Probe::probe(), str("q"), str("p0"), nullptr, false));
    EXPECT_EQ(scheduler->workerIndexOf(str("q")), scheduler->workerIndexOf(str("p0")));
    ASSERT_TRUE(
        scheduler->attach_as_near_withAncillary_async(Probe::probe(), str("r"), str("nobody"), nullptr, false));
    // After "q" the counts are 2,1,0, so an unknown near falls back to worker 2 and leaves 2,1,1.
    EXPECT_EQ(scheduler->workerIndexOf(str("r")), 2);

    // x: near itself (nothing yet); y: near x, placed earlier in the burst; z: near p1.
    BUXCObjectDeque* objects = BUXCObjectDeque::dequeWithObjects(Probe::probe(), Probe::probe(), Probe::probe(), nullptr);
    BUXCObjectDeque* identifiers = BUXCObjectDeque::dequeWithObjects(str("x"), str("y"), str("z"), nullptr);
    BUXCObjectDeque* nears = BUXCObjectDeque::dequeWithObjects(str("x"), str("x"), str("p1"), nullptr);
    // The burst starts from counts 2,1,1. "x" finds no resident of its own name, and the tie
    // between workers 1 and 2 goes to worker 1, giving 2,2,1. By the counts "y" would now go to
    // worker 2, so its place on worker 1 can only come from being near "x".
    ASSERT_TRUE(scheduler->attachAll_as_near_withAncillary_async(objects, identifiers, nears, nullptr, false));
    EXPECT_EQ(scheduler->workerIndexOf(str("x")), 1);  // the fewest: p1 alone on worker 1
    EXPECT_EQ(scheduler->workerIndexOf(str("y")), 1);
    EXPECT_EQ(scheduler->workerIndexOf(str("z")), scheduler->workerIndexOf(str("p1")));
    // A list of nears that is not one per object is refused.
    EXPECT_FALSE(scheduler->attachAll_as_near_withAncillary_async(
        BUXCObjectDeque::dequeWithObjects(Probe::probe(), nullptr), BUXCObjectDeque::dequeWithObjects(str("w"), nullptr),
        BUXCObjectDeque::deque(), nullptr, false));
}

TEST(ActiveAttachment, DetachRunsOnTheWorkerWithTheAncillary) {
    TUJCActiveScheduler* scheduler = makeScheduler(2);
    Probe* probe = Probe::probe();
    ASSERT_TRUE(scheduler->attach_as_withAncillary(probe, str("p"), nullptr));
    ASSERT_TRUE(scheduler->alias_to(str("a"), str("p")));
    ASSERT_TRUE(scheduler->join_into(str("p"), str("g")));
    // Taken while the probe is attached, so it includes whatever the scheduler holds. The later
    // check asks only that the count fell, not by how much.
    const uint32_t retained = probe->retainCount();
    // The dictionary may be empty: the probe records "ancillary" for any non-null one. The call
    // returns after the hook has run, so the plain string members can be read here without a lock.
    ASSERT_TRUE(scheduler->detach_withAncillary(str("p"), BUXCDictionary::dictionaryWithCapacity(1)));
    EXPECT_EQ(probe->mDetached.load(), 1u);
    EXPECT_EQ(probe->mIdentifier, "p");
    EXPECT_EQ(probe->mLastAncillaryKey, "ancillary");
    EXPECT_FALSE(scheduler->knows(str("p")));
    EXPECT_FALSE(scheduler->knows(str("a")));
    // The group disappears with its last member, and the alias above goes with its identifier;
    // neither has to be removed by hand before a detachment.
    EXPECT_EQ(scheduler->allGroups()->count(), 0u);
    EXPECT_LT(probe->retainCount(), retained);  // the scheduler let it go
    EXPECT_FALSE(scheduler->detach_withAncillary(str("p"), nullptr));
    // The identifier can be used again.
    EXPECT_TRUE(scheduler->attach_as_withAncillary(probe, str("p"), nullptr));
    EXPECT_EQ(probe->mAttached.load(), 2u);
}

TEST(ActiveAttachment, DetachManyAndDetachEverything) {
    TUJCActiveScheduler* scheduler = makeScheduler(3);
    std::vector<Probe*> probes;
    for (uint32_t i = 0; i < 6; i++) {
        probes.push_back(Probe::probe());
        ASSERT_TRUE(scheduler->attach_as_withAncillary(probes.back(), strf("p", i), nullptr));
    }
    // One unknown and one repeated identifier are mixed in. Neither makes the call fail, and p0's
    // hook still runs once.
    BUXCObjectDeque* some = BUXCObjectDeque::dequeWithObjects(str("p0"), str("p3"), str("nobody"), str("p0"), nullptr);
    ASSERT_TRUE(scheduler->detachAll_withAncillary_async(some, nullptr, false));
    // An empty list succeeds here, unlike attachAll, which refuses one.
    EXPECT_TRUE(scheduler->detachAll_withAncillary_async(BUXCObjectDeque::deque(), nullptr, false));
    EXPECT_EQ(probes[0]->mDetached.load(), 1u);
    EXPECT_EQ(probes[3]->mDetached.load(), 1u);
    EXPECT_EQ(texts(scheduler->allIdentifiers()), (std::set<std::string>{"p1", "p2", "p4", "p5"}));
    scheduler->detachAll();
    // The count is 1 for the whole test, so this also shows that p0 and p3, already gone, were not
    // detached a second time.
    for (Probe* probe : probes) EXPECT_EQ(probe->mDetached.load(), 1u);
    EXPECT_EQ(scheduler->allIdentifiers()->count(), 0u);
    scheduler->detachAll();  // empty: returns at once
}

TEST(ActiveAttachment, AliasesAreRefusedWhenInUse) {
    TUJCActiveScheduler* scheduler = makeScheduler(2);
    ASSERT_TRUE(scheduler->attach_as_withAncillary(Probe::probe(), str("p"), nullptr));
    ASSERT_TRUE(scheduler->attach_as_withAncillary(Probe::probe(), str("q"), nullptr));
    ASSERT_TRUE(scheduler->alias_to(str("a"), str("p")));
    EXPECT_FALSE(scheduler->alias_to(str("a"), str("p")));  // even to the same identifier
    EXPECT_FALSE(scheduler->alias_to(str("a"), str("q")));
    EXPECT_FALSE(scheduler->alias_to(str("b"), str("nobody")));
    EXPECT_FALSE(scheduler->alias_to(str("b"), str("a")));  // aliases take identifiers only
    // dealias answers with the identifier behind an alias, and with null for a name that is not an
    // alias, even when that name is an attached identifier such as "p".
    EXPECT_STREQ(scheduler->dealias(str("a"))->toChars(), "p");
    EXPECT_EQ(scheduler->dealias(str("p")), nullptr);
    ASSERT_TRUE(scheduler->alias_to(str("b"), str("p")));
    EXPECT_EQ(texts(scheduler->allAliases()), (std::set<std::string>{"a", "b"}));
    // Removing one alias leaves the object and its other alias "b" in place, and frees the name
    // "a" so that it can be given to "q" below.
    EXPECT_TRUE(scheduler->unalias(str("a")));
    EXPECT_FALSE(scheduler->unalias(str("a")));
    EXPECT_FALSE(scheduler->knows(str("a")));
    EXPECT_TRUE(scheduler->knows(str("b")));
    EXPECT_TRUE(scheduler->alias_to(str("a"), str("q")));
    EXPECT_EQ(scheduler->locate(str("a")), scheduler->locate(str("q")));
}

TEST(ActiveAttachment, JoiningTwiceMakesOneMembership) {
    TUJCActiveScheduler* scheduler = makeScheduler(2);
    Probe* probe = Probe::probe();
    ASSERT_TRUE(scheduler->attach_as_withAncillary(probe, str("p"), nullptr));
    // Dropping from a group that was never joined is refused rather than ignored, so callers can
    // tell a real change from none.
    EXPECT_FALSE(scheduler->drop_from(str("p"), str("g")));  // never joined
    EXPECT_FALSE(scheduler->join_into(str("p"), nullptr));
    EXPECT_TRUE(scheduler->join_into(str("p"), str("g")));
    // Once the worker has performed the first, the second is refused.
    ASSERT_TRUE(scheduler->schedule_withCode_argument_andAncillary_async(str("p"), {}, nullptr, nullptr, false));
    EXPECT_FALSE(scheduler->join_into(str("p"), str("g")));
    // A group delivery reaches each member through the hook that takes a group, which counts in
    // mGrouped. A second membership left behind by the repeated join would show up as 2.
    ASSERT_TRUE(scheduler->coalesce_withCode_argument_andAncillary_sequentially_async(str("g"), {}, nullptr, nullptr,
                                                                                      false, false));
    EXPECT_EQ(probe->mGrouped.load(), 1u);
    EXPECT_EQ(texts(scheduler->allGroups()), (std::set<std::string>{"g"}));
    EXPECT_TRUE(scheduler->drop_from(str("p"), str("g")));
    // Delivering to a group with no members left still returns true; the unchanged count is what
    // shows that nobody received it.
    ASSERT_TRUE(scheduler->coalesce_withCode_argument_andAncillary_sequentially_async(str("g"), {}, nullptr, nullptr,
                                                                                      false, false));
    EXPECT_EQ(probe->mGrouped.load(), 1u);
    EXPECT_EQ(scheduler->allGroups()->count(), 0u);
}

TEST(ActiveAttachment, JoinAllAndDropAll) {
    TUJCActiveScheduler* scheduler = makeScheduler(3);
    std::vector<Probe*> probes;
    for (uint32_t i = 0; i < 5; i++) {
        probes.push_back(Probe::probe());
        ASSERT_TRUE(scheduler->attach_as_withAncillary(probes.back(), strf("p", i), nullptr));
    }
    // "p4" is listed twice on purpose: it must gain one membership, so the first delivery touches
    // it once like the others.
    BUXCObjectDeque* all = BUXCObjectDeque::dequeWithObjects(str("p0"), str("p1"), str("p2"), str("p3"), str("p4"),
                                                             str("p4"), nullptr);
    ASSERT_TRUE(scheduler->joinAll_into(all, str("g")));
    EXPECT_FALSE(scheduler->joinAll_into(BUXCObjectDeque::dequeWithObjects(str("nobody"), nullptr), str("g")));
    EXPECT_FALSE(scheduler->joinAll_into(all, nullptr));
    // The selector resolves to Probe::touch, which buxRegisterMethods made known to the class.
    // This delivery is sequential and the next one is not; members are counted the same way for
    // both.
    ASSERT_TRUE(scheduler->coalesce_withSelector_argument_sequentially_async(str("g"), BUX_SEL(touch), nullptr, true,
                                                                            false));
    for (Probe* probe : probes) EXPECT_EQ(probe->mTouched.load(), 1u);
    ASSERT_TRUE(scheduler->dropAll_from(BUXCObjectDeque::dequeWithObjects(str("p1"), str("p3"), nullptr), str("g")));
    // "p1" has just left the group, so this list changes nothing and the call is refused.
    EXPECT_FALSE(scheduler->dropAll_from(BUXCObjectDeque::dequeWithObjects(str("p1"), nullptr), str("g")));
    ASSERT_TRUE(scheduler->coalesce_withSelector_argument_sequentially_async(str("g"), BUX_SEL(touch), nullptr, false,
                                                                            false));
    // All five were touched once by the first delivery; only p0, p2 and p4 were still members for
    // the second, hence 2, while p1 and p3 stay at 1.
    const uint32_t expected[] = {2, 1, 2, 1, 2};
    for (size_t i = 0; i < probes.size(); i++) EXPECT_EQ(probes[i]->mTouched.load(), expected[i]) << i;
}

// Delivered as a function, so it runs on the object's own worker. It reports an unexpected answer
// by raising the probe's mFaults, which the test reads afterwards. The object must be a Probe,
// because the cast is unchecked.
bool joinOwnGroup(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject* identifier, BUXTCode,
                  BUXBObject*, BUXCDictionary*, BUXBObject*) {
    auto* probe = static_cast<Probe*>(object);
    // On its own worker the change happens at once.
    if (!scheduler->join_into(identifier, str("own"))) probe->mFaults++;
    // The second join is refused straight away. From another thread the test above needs a waiting
    // delivery in between before it can count on this answer.
    if (scheduler->join_into(identifier, str("own"))) probe->mFaults++;
    if (!scheduler->drop_from(identifier, str("own"))) probe->mFaults++;
    if (!scheduler->join_into(identifier, str("own"))) probe->mFaults++;
    return true;
}

TEST(ActiveAttachment, ObjectsChangeTheirGroupsAtOnceOnTheirWorker) {
    TUJCActiveScheduler* scheduler = makeScheduler(2);
    Probe* probe = Probe::probe();
    ASSERT_TRUE(scheduler->attach_as_withAncillary(probe, str("p"), nullptr));
    ASSERT_TRUE(scheduler->schedule_withCode_function_argument_async(str("p"), {}, joinOwnGroup, nullptr, false));
    EXPECT_EQ(probe->mFaults.load(), 0u);
    // The function joins, drops and joins again, so the object ends as a member and the group must
    // still be listed.
    EXPECT_EQ(texts(scheduler->allGroups()), (std::set<std::string>{"own"}));
}

TEST(ActiveAttachment, ObjectAttachedToTwoSchedulersKeepsAContextForEach) {
    TUJCActiveScheduler* one = makeScheduler(1);
    TUJCActiveScheduler* two = makeScheduler(1);
    Probe* probe = Probe::probe();
    ASSERT_TRUE(one->attach_as_withAncillary(probe, str("in-one"), nullptr));
    // Held across the second attachment so that the comparison below can show the first
    // scheduler's context is the same one, not a rebuilt copy.
    BUXTRef<TUJCActiveObjectContext> first = probe->contextForScheduler(one);
    ASSERT_TRUE(first);
    EXPECT_STREQ(first->iIdentifier->toChars(), "in-one");
    ASSERT_TRUE(two->attach_as_withAncillary(probe, str("in-two"), nullptr));
    EXPECT_EQ(probe->contextForScheduler(one), first);
    ASSERT_TRUE(probe->contextForScheduler(two));
    EXPECT_STREQ(probe->contextForScheduler(two)->iIdentifier->toChars(), "in-two");
    // Each detachment removes only the context of the scheduler that performs it; the object stays
    // usable from the other one.
    ASSERT_TRUE(one->detach_withAncillary(str("in-one"), nullptr));
    EXPECT_FALSE(probe->contextForScheduler(one));
    ASSERT_TRUE(probe->contextForScheduler(two));
    ASSERT_TRUE(two->detach_withAncillary(str("in-two"), nullptr));
    EXPECT_FALSE(probe->contextForScheduler(two));
}

// What an item on p0's worker finds of each object: the ticket's object, or null.
struct Residents {
    BUXTRef<BUXBObject> mTicket;  // of "q", kept from the first look
    // Indexed like the keys in lookAtResidents: 0 is "q", 1 is "p1", 2 is "p0".
    TUJBActiveObject* mFound[3] = {};
};
// Global because the delivered functions are plain functions that capture nothing. The worker
// writes it and the test reads it only after a waiting delivery has returned, so the two never
// touch it at once.
Residents gResidents;

// Looks up each name in two steps, first a ticket by identifier and then the object by ticket, and
// stores the outcome by index. A slot ends null whether the first step gave no ticket or the
// second found no object.
bool lookAtResidents(TUJCActiveScheduler* scheduler, TUJBActiveObject*, BUXBObject*, BUXTCode, BUXBObject*,
                     BUXCDictionary*, BUXBObject*) {
    const char* keys[3] = {"q", "p1", "p0"};
    for (int i = 0; i < 3; i++) {
        BUXTRef<BUXBObject> ticket = scheduler->residentTicket(str(keys[i]));
        gResidents.mFound[i] = TUJCActiveScheduler::residentOfTicket(ticket.get());
        // Only the ticket of "q" is kept, and only if there was one; the test asserts on it before
        // using it again.
        if (i == 0 && ticket) gResidents.mTicket = ticket;
    }
    return true;
}

// Resolves the kept ticket without asking the scheduler for a new one, so slot 0 tells whether the
// old ticket still names "q". The other slots keep their earlier values.
bool lookAtKeptTicket(TUJCActiveScheduler*, TUJBActiveObject*, BUXBObject*, BUXTCode, BUXBObject*, BUXCDictionary*,
                      BUXBObject*) {
    gResidents.mFound[0] = TUJCActiveScheduler::residentOfTicket(gResidents.mTicket.get());
    return true;
}

// An item may call the objects of its own worker directly: a ticket names one only on that worker
// (never another worker's object, nor on a thread that is no worker), and a kept ticket stops
// naming it once its detachment has been asked.
TEST(ActiveAttachment, ATicketNamesAnObjectOnlyOnItsOwnWorkerWhileItStays) {
    TUJCActiveScheduler* scheduler = makeScheduler(2);
    Probe* q = Probe::probe();
    Probe* p0 = Probe::probe();
    ASSERT_TRUE(scheduler->attach_as_withAncillary(p0, str("p0"), nullptr));
    ASSERT_TRUE(scheduler->attach_as_withAncillary(Probe::probe(), str("p1"), nullptr));
    ASSERT_TRUE(scheduler->attach_as_near_withAncillary_async(q, str("q"), str("p0"), nullptr, false));
    // A precondition of the test: if p1 shared p0's worker, it would be a resident there and the
    // null expected for it would be wrong.
    ASSERT_NE(scheduler->workerIndexOf(str("p0")), scheduler->workerIndexOf(str("p1")));
    EXPECT_FALSE(scheduler->residentTicket(str("q")));
    gResidents = {};
    ASSERT_TRUE(scheduler->schedule_withCode_function_argument_async(str("p0"), {}, lookAtResidents, nullptr, false));
    EXPECT_EQ(gResidents.mFound[0], q);
    EXPECT_EQ(gResidents.mFound[1], nullptr);
    EXPECT_EQ(gResidents.mFound[2], p0);
    ASSERT_TRUE(gResidents.mTicket);
    // The ticket outlives the item that obtained it: a later item on the same worker still
    // resolves it, while the test's own thread gets null from the same ticket.
    ASSERT_TRUE(scheduler->schedule_withCode_function_argument_async(str("p0"), {}, lookAtKeptTicket, nullptr, false));
    EXPECT_EQ(gResidents.mFound[0], q);
    EXPECT_EQ(TUJCActiveScheduler::residentOfTicket(gResidents.mTicket.get()), nullptr);
    // Asked without waiting, so the next item checks the ticket soon after the request. That item
    // is addressed to p0, which stays attached and shares the worker "q" was on.
    ASSERT_TRUE(scheduler->detach_withAncillary_async(str("q"), nullptr, true));
    ASSERT_TRUE(scheduler->schedule_withCode_function_argument_async(str("p0"), {}, lookAtKeptTicket, nullptr, false));
    EXPECT_EQ(gResidents.mFound[0], nullptr);
    // Releases the kept ticket now instead of leaving it to the destruction of globals at exit.
    gResidents = {};
}

}  // namespace
