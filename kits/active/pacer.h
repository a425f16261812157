// The active pacer: delivers one code, selector or function periodically to every member of a
// group, through the scheduler's coalesce deliveries (active/scheduler.h). One tick per group,
// repeating until it is removed; deliveries go on while the group has no members. It runs one
// listener loop of its own and keeps time like the active timer (active/timer.h): a delivery
// late by o ms is followed period − o ms later, a period of 0 delivers at every pass (at most
// once a millisecond), a suspended tick keeps its remaining delay and a restarted one starts a
// full period.
//
// Every operation takes the pacer's lock for its whole run; deliveries are handed to the
// scheduler with it held (the pacer's lock comes before the scheduler lock).
#pragma once

#include "active/scheduler.h"
#include "bux/dictionary.h"
#include "bux/loop.h"

struct TUJTActivePacerInternals;

// The periodic delivery of one group.
class TUJCActivePacerTick : public BUXBObject {
    BUX_CLASS(TUJCActivePacerTick, BUXBObject)

public:
    // The delay is the period in ms; the tick starts fresh and enabled.
    TUJCActivePacerTick* initWithGroup_function_argument_delay_priority_sequentially_repeat(
        BUXBObject* group, TUJTActiveFunction function, BUXBObject* argument, int64_t delay, uint8_t priority,
        bool sequentially, bool repeat);
    TUJCActivePacerTick* initWithGroup_selector_argument_delay_priority_sequentially_repeat(
        BUXBObject* group, BUXTSelector selector, BUXBObject* argument, int64_t delay, uint8_t priority,
        bool sequentially, bool repeat);
    TUJCActivePacerTick* initWithGroup_code_argument_ancillary_delay_priority_sequentially_repeat(
        BUXBObject* group, BUXTCode code, BUXBObject* argument, BUXCDictionary* ancillary, int64_t delay,
        uint8_t priority, bool sequentially, bool repeat);

    BUXTRef<BUXBObject> iGroup;
    BUXTCode iCode{};
    BUXTSelector iSelector = nullptr;
    TUJTActiveFunction iFunction = nullptr;
    BUXTRef<BUXBObject> iArgument;
    BUXTRef<BUXCDictionary> iAncillary;
    int64_t iDelay = 0;     // remaining ms
    int64_t iInterval = 0;  // the period in ms
    uint8_t iPriority = 0;
    bool iSequentially = false;
    bool iRepeat = false;
    bool iEnabled = false;
    bool iFresh = false;  // not yet seen by a pass since it was made or restarted

private:
    TUJCActivePacerTick* setUp(BUXBObject* group, BUXBObject* argument, int64_t delay, uint8_t priority,
                               bool sequentially, bool repeat);
};

class TUJCActivePacerWorker : public BUXBListener {
    BUX_CLASS(TUJCActivePacerWorker, BUXBListener)

public:
    void onStarting() override;
    void onTimedOutAt(int64_t now) override;
    void onNudgedAt(int64_t now) override;
    void onNudgedOrTimedoutAt(int64_t now);
    TUJCActivePacerWorker* initWithPrivate(TUJTActivePacerInternals* internals);

    TUJTActivePacerInternals* iInternals = nullptr;
    int64_t iStamp = 0;
};

class TUJCActivePacer : public BUXBObject {
    BUX_CLASS(TUJCActivePacer, BUXBObject)

public:
    // A full fresh period for the group's tick (enabling it when suspended); true when the group
    // has a tick.
    bool restart(BUXBObject* group);
    // Freezes the remaining delay; true when the group has a tick.
    bool suspend(BUXBObject* group);
    // Removes the group's tick; true when it had one.
    bool uncoalesce(BUXBObject* group);
    // Registrations: false when the group already has a tick (of any kind) or it cannot be
    // stored.
    bool coalesce_withFunction_argument_sequentially_priority_every(BUXBObject* group, TUJTActiveFunction function,
                                                                    BUXBObject* argument, bool sequentially,
                                                                    uint8_t priority, uint32_t ms);
    bool coalesce_withSelector_argument_sequentially_priority_every(BUXBObject* group, BUXTSelector selector,
                                                                    BUXBObject* argument, bool sequentially,
                                                                    uint8_t priority, uint32_t ms);
    bool coalesce_withCode_argument_andAncillary_sequentially_priority_every(BUXBObject* group, BUXTCode code,
                                                                             BUXBObject* argument,
                                                                             BUXCDictionary* ancillary,
                                                                             bool sequentially, uint8_t priority,
                                                                             uint32_t ms);
    void dealloc() override;
    TUJCActivePacer* initWithScheduler(TUJCActiveScheduler* scheduler);

    static TUJCActivePacer* pacerWithScheduler(TUJCActiveScheduler* scheduler);

private:
    bool add(TUJCActivePacerTick* tick);
    TUJTActivePacerInternals* iInternals = nullptr;
};
