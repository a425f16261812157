// When a console question has settled: once nothing of it is left to do, whether it was answered,
// answered by nothing, or asked a label nothing provides; never only at its time to live.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/questioner.h"
#include "app/settle_watch.h"
#include "bux/toolbox.h"
#include "holders/holders_support.h"
#include "reasoning/elementals/lettered.h"
#include "reasoning/knowledge/reader.h"
#include "reasoning/messages/messages.h"
#include "reasoning/solver/bfsolver.h"
#include "reasoning/terms/prototype.h"

namespace {

// Derives the question as the console does; its context.
DUVCContext* ask(holders::World& world, QORCQuestioner* questioner, const char* text) {
    BUXCString* error = nullptr;
    DUVCPredicates* predicates = DUVCReader::reader()->readWholeInquiringFromString_error(holders::str(text), &error);
    EXPECT_TRUE(predicates) << text << ": " << (error ? error->chars() : "");
    DUVCPrototype* prototype = predicates ? DUVCPrototype::prototypeWithPredicates(predicates) : nullptr;
    DUVCContext* context = DUVCContext::context();
    DUVCBleep* derive = DUVCBleep::bleepWithCode_context_andPayload(kDUVBleepAddCode, context, prototype);
    EXPECT_TRUE(prototype && derive && world.substrate()->message_target(derive, questioner->guid())) << text;
    return context;
}

// Waits, within the patience, until the question has settled.
bool settles(DUVCContext* question) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!QORFQuestionHasSettled(question)) {
        if (std::chrono::steady_clock::now() > end) return false;
        BUXFSnoozeMS(1);
    }
    return true;
}

TEST(Settling, AQuestionSettlesOnceNothingOfItIsLeftToDo) {
    holders::WorldSetup setup;
    // Far longer than the patience: a question that settled did so before its time to live.
    setup.ttl = 600.0f;
    holders::World world(setup);
    ASSERT_TRUE(world.ok());
    ASSERT_TRUE(
        world.attach(DUVCLettered::letteredWithManifesto(holders::manifesto("parent { (ann, bob); (bob, cid); }"))));
    ASSERT_TRUE(world.attach(DUVCBFSolver::solverWithManifesto(
        holders::manifesto("grand { (:x, :z) :- #parent(:x, :y), #parent(:y, :z); }"))));
    QORCQuestioner* questioner = QORCQuestioner::questioner();
    ASSERT_TRUE(world.attach(questioner));
    const char* questions[] = {
        "#parnt(:x, :y)",    // a label nothing provides
        "#parent(zed, :y)",  // a goal the holder has no fact for
        "#parent(ann, :y)",  // answered by the holder
        "#grand(:x, :z)",    // answered through a rule
        "#grand(cid, :z)",   // a rule whose first goal nothing answers
        "gt(1, 2)",          // a built-in that fails
    };
    ::testing::internal::CaptureStdout();
    for (const char* text : questions) {
        DUVCContext* question = ask(world, questioner, text);
        EXPECT_TRUE(settles(question)) << text;
    }
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("given up"), std::string::npos) << printed;
    EXPECT_NE(printed.find("( bob ) := 1.00"), std::string::npos) << printed;
    EXPECT_NE(printed.find("( ann , cid ) := 1.00"), std::string::npos) << printed;
}

}  // namespace
