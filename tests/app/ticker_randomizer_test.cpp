// The ticker (cycles on a timer or on pulses) and the randomizer (a random fact on pulses), on a
// real substrate with a probe that consumes their labels. Pulses are delivered by hand (the
// world runs without a pacer) so that counts are exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "app/randomizer.h"
#include "app/ticker.h"
#include "bux/toolbox.h"
#include "holders/holders_support.h"
#include "reasoning/terms/builders.h"

using namespace holders;

namespace {

WorldSetup quiet() {
    WorldSetup setup;
    setup.pulse = 0;
    return setup;
}

// The name "tick" is the label the ticker publishes under, so a test has to consume "tick" to see
// its cycles. Empty properties are allowed.
QORCTicker* ticker(const char* properties) {
    return QORCTicker::tickerWithManifesto(manifesto((std::string("tick ") + properties).c_str()));
}

// The same for the randomizer, which publishes under "dice".
QORCRandomizer* randomizer(const char* properties) {
    return QORCRandomizer::randomizerWithManifesto(manifesto((std::string("dice ") + properties).c_str()));
}

// Calls the pulse handler directly on the elemental's worker, once per pulse, and settles at the
// end, so whatever the pulses published has reached the probe when this returns.
void pulse(World& world, DUVBElemental* elemental, int times = 1) {
    for (int i = 0; i < times; ++i) world.onWorker(elemental, [&] { elemental->onPulsated(); });
    world.settle({elemental});
}

// The first term of each squib the probe received, printed.
std::vector<std::string> published(World& world) {
    std::vector<std::string> out;
    // Takes the first statement of the squib and the head of its terms, so a published tick(42)
    // gives "42".
    for (DUVCSquib* squib : world.probe()->squibs()) out.push_back(show(static_cast<DUVCStatement*>(squib->statements()->fetchAtIndex(0))->terms()->head()));
    return out;
}

// Waits (bounded by 5 s) until the probe holds n squibs.
bool squibsReach(World& world, size_t n) {
    for (int i = 0; i < 2000; ++i) {
        // At least n, not exactly n: a running timer may publish more between two looks.
        if (world.probe()->squibs().size() >= n) return true;
        BUXFSnoozeMS(10);
    }
    return false;
}

}  // namespace

TEST(TickerTest, PeriodFromTickSeconds) {
    // The property is in seconds and the period in whole milliseconds: 0.25 gives 250, while
    // 0.0004 is 0.4 ms and becomes 0. A value that is not a number, or none at all, also gives 0.
    struct Case {
        const char* properties;
        uint32_t period;
    } cases[] = {{"{tick = 0.25}", 250}, {"{tick = 0.0004}", 0}, {"{tick = yes}", 0}, {"", 0}};
    for (const Case& c : cases) {
        World world(quiet());
        QORCTicker* t = ticker(c.properties);
        ASSERT_NE(t, nullptr) << c.properties;
        ASSERT_TRUE(world.attach(t));
        // No case expects 99, so a period that was not read would show.
        uint32_t period = 99;
        world.onWorker(t, [&] { period = t->period(); });
        EXPECT_EQ(period, c.period) << c.properties;
    }
}

TEST(TickerTest, PulsesDriveCyclesFromTheStoredCycleEveryModthPulse) {
    World world(quiet());
    world.consume("tick");
    QORCTicker* t = ticker("{cycle = 41, mod = 2}");
    ASSERT_TRUE(world.attach(t));
    world.settle({t});
    EXPECT_TRUE(published(world).empty());  // attaching sets the statement without publishing it
    // With mod 2, the second and fourth pulses publish 41 + 1 = 42 and then 43. The fifth only
    // starts the next count.
    pulse(world, t, 5);
    EXPECT_EQ(published(world), (std::vector<std::string>{"42", "43"}));
    // The stored property has to follow the running cycle, so that counting can go on from it.
    DUVBTerm* stored = nullptr;
    ASSERT_TRUE(world.substrate()->peek_target_value(str("cycle"), t->guid(), &stored));
    EXPECT_EQ(show(stored), "43");
}

TEST(TickerTest, ATimerSilencesPulsesUntilTickIsPokedToZero) {
    World world(quiet());
    world.consume("tick");
    // A period of 50 ms, short enough for two cycles to arrive quickly.
    QORCTicker* t = ticker("{tick = 0.05}");
    ASSERT_TRUE(world.attach(t));
    ASSERT_TRUE(squibsReach(world, 2));  // the timer publishes cycles 1, 2, ...
    // Zero means no timer, and from then on pulses drive the cycles.
    ASSERT_TRUE(world.substrate()->poke_target_value(str("tick"), t->guid(), term("0")));
    world.settle({t});
    BUXFSnoozeMS(120);  // a tick already under way may still land
    world.probe()->forget();
    // Three of the old periods: a timer still running would have published by now.
    BUXFSnoozeMS(150);
    EXPECT_TRUE(published(world).empty()) << "the timer should have stopped";
    // How many cycles the timer got through is not known in advance, so the number is read first
    // and the pulse must publish the one after it.
    uint64_t before = 0;
    world.onWorker(t, [&] { before = t->cycle(); });
    pulse(world, t);
    ASSERT_EQ(published(world).size(), 1u);
    EXPECT_EQ(published(world)[0], std::to_string(before + 1));
}

TEST(TickerTest, ANonNumericTickIsRefusedAndKeepsTheTimer) {
    World world(quiet());
    QORCTicker* t = ticker("{tick = 0.25}");
    ASSERT_TRUE(world.attach(t));
    // The poke itself reports success although the value is then refused, so the refusal has to be
    // seen in the period and in the stored property.
    ASSERT_TRUE(world.substrate()->poke_target_value(str("tick"), t->guid(), term("fast")));
    world.settle({t});
    uint32_t period = 0;
    world.onWorker(t, [&] { period = t->period(); });
    EXPECT_EQ(period, 250u);
    DUVBTerm* stored = nullptr;
    ASSERT_TRUE(world.substrate()->peek_target_value(str("tick"), t->guid(), &stored));
    // The original real is still there; reals are printed with six decimals.
    EXPECT_EQ(show(stored), "0.250000");
}

TEST(TickerTest, TickOnAttachRunsAFirstCycleSoonOnlyAboveATenthOfASecond) {
    {
        World world(quiet());
        world.consume("tick");
        // The timer's first tick is ten minutes away: the cycle that comes is the attach's.
        ASSERT_TRUE(world.attach(ticker("{tick = 600.0, tick.on.attach = yes}")));
        // The wait ends far sooner than ten minutes, so the timer cannot be the source of this
        // cycle.
        ASSERT_TRUE(squibsReach(world, 1));
        EXPECT_EQ(published(world)[0], "1");
    }
    {
        World world(quiet());
        world.consume("tick");
        QORCTicker* t = ticker("{tick = 0.1, tick.on.attach = yes, cycle = 7}");
        ASSERT_TRUE(world.attach(t));
        // Exactly 100 ms: no extra first tick, so the first cycle comes from the timer.
        ASSERT_TRUE(squibsReach(world, 1));
        // Counting goes on from the stored cycle: 7 + 1 = 8.
        EXPECT_EQ(published(world)[0], "8");
    }
}

TEST(RandomizerElementalTest, PublishesOnEveryModthPulse) {
    World world(quiet());
    world.consume("dice");
    // A list of one value makes the published term predictable, so just the number of publications
    // is tested.
    QORCRandomizer* r = randomizer("{mod = 3, values = [a]}");
    ASSERT_TRUE(world.attach(r));
    pulse(world, r, 2);
    EXPECT_TRUE(published(world).empty());
    pulse(world, r);
    EXPECT_EQ(published(world), (std::vector<std::string>{"a"}));
    // Nine pulses in total with mod 3 make three publications.
    pulse(world, r, 6);
    EXPECT_EQ(published(world).size(), 3u);
}

TEST(RandomizerElementalTest, TermsFromValuesOrFromTheRange) {
    // A "values" property that is empty or not a list publishes nothing instead of falling back to
    // the range. Reversed limits give the same range as ordered ones, and without properties the
    // range is 0 to 1.
    struct Case {
        const char* properties;
        std::set<std::string> allowed;
        bool publishes;
    } cases[] = {
        {"{values = [a, b, c]}", {"a", "b", "c"}, true},
        {"{values = [a]}", {"a"}, true},
        {"{values = []}", {}, false},
        {"{values = 5}", {}, false},
        {"{min = 1, max = 6}", {"1", "2", "3", "4", "5", "6"}, true},
        {"{min = 6, max = 1}", {"1", "2", "3", "4", "5", "6"}, true},
        {"", {"0", "1"}, true},
    };
    for (const Case& c : cases) {
        World world(quiet());
        world.consume("dice");
        QORCRandomizer* r = randomizer(c.properties);
        ASSERT_TRUE(world.attach(r)) << c.properties;
        // Without a mod, each pulse publishes, so 300 pulses must give 300 terms.
        pulse(world, r, 300);
        std::vector<std::string> seen = published(world);
        if (!c.publishes) {
            EXPECT_TRUE(seen.empty()) << c.properties;
            continue;
        }
        EXPECT_EQ(seen.size(), 300u) << c.properties;
        std::set<std::string> distinct(seen.begin(), seen.end());
        for (const std::string& s : distinct) EXPECT_TRUE(c.allowed.count(s)) << c.properties << ": " << s;
        // Holds just for the list [a, b, c]. Three hundred draws make it practically certain that
        // each of the three turns up; the range cases are checked only for staying within their
        // limits.
        if (c.allowed.size() > 1 && c.allowed.size() < 7 && std::string(c.properties).find("values") != std::string::npos) {
            EXPECT_EQ(distinct.size(), c.allowed.size()) << c.properties;  // every value comes up
        }
    }
}

TEST(RandomizerElementalTest, APokedModTakesEffectAtTheNextPulseOnTheSameCounter) {
    World world(quiet());
    world.consume("dice");
    QORCRandomizer* r = randomizer("{mod = 3, values = [a]}");
    ASSERT_TRUE(world.attach(r));
    pulse(world, r, 2);
    // Two pulses have been counted when the mod changes from 3 to 4. The third pulse would have
    // published under the old value and now must not. Had the poke reset the counter, the fourth
    // would stay silent too.
    ASSERT_TRUE(world.substrate()->poke_target_value(str("mod"), r->guid(), term("4")));
    world.settle({r});
    pulse(world, r);
    EXPECT_TRUE(published(world).empty());
    pulse(world, r);  // the fourth pulse since the last publication
    EXPECT_EQ(published(world), (std::vector<std::string>{"a"}));
}

// A "mod" below 1 counts as 1; a negative one never wraps to a huge count of pulses.
TEST(TickerRandomizerTest, ModBelowOneCountsAsOne) {
    // Fractions are cut off, so 2.7 counts as 2 and publishes 6 / 2 = 3 times, and an unsigned 3
    // publishes twice. The other values end up as 1 and publish on each of the six pulses.
    struct Case {
        const char* mod;
        size_t published;  // over six pulses
    } cases[] = {{"", 6}, {", mod = 0", 6}, {", mod = -3", 6}, {", mod = 0.5", 6}, {", mod = -0.5", 6},
                 {", mod = 2.7", 3}, {", mod = 3u", 2}, {", mod = x", 6}};
    for (const Case& c : cases) {
        World world(quiet());
        world.consume("tick");
        world.consume("dice");
        // The mod text brings its own comma, giving "{cycle = 0, mod = 2.7}", or "{cycle = 0}"
        // when it is empty.
        QORCTicker* t = ticker((std::string("{cycle = 0") + c.mod + "}").c_str());
        QORCRandomizer* r = randomizer((std::string("{values = [a]") + c.mod + "}").c_str());
        ASSERT_TRUE(t && r) << c.mod;
        ASSERT_TRUE(world.attach(t));
        ASSERT_TRUE(world.attach(r));
        pulse(world, t, 6);
        pulse(world, r, 6);
        std::vector<std::string> seen = published(world);
        // Both elementals publish to the same probe. The randomizer can only say "a" and the
        // ticker only numbers, so counting "a" separates them and the rest belongs to the ticker.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "a"), static_cast<long>(c.published)) << c.mod;
        EXPECT_EQ(seen.size() - static_cast<size_t>(std::count(seen.begin(), seen.end(), "a")), c.published) << c.mod;
    }
}
