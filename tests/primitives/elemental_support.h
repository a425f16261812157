// A real substrate and a recording elemental for the primitives that work through the substrate
// (knowledge changes, listings) or on their calling elemental (properties).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "bux/dictionary.h"
#include "reasoning/messages/messages.h"
#include "reasoning/substrate/substrate.h"

// An elemental that takes every statement and rule offered to it and records what reaches it, one
// line per event: "assert <statement>", "repeal <statement>", "define <rule>", "revoke <rule>",
// "inject <statements>", "squib <n> <statements>" (published statements it consumes) and
// "detached". An elemental never receives squibs of its own label nor its own publications: a
// recorder that watches what is published under a label has another label and joins that
// label's consumers (`prim::Host::consume`). The lines are read from the test's thread while the worker writes them.
class PrimitiveRecorder : public DUVBElemental {
    BUX_CLASS(PrimitiveRecorder, DUVBElemental)

public:
    // A new recorder (owned by the caller) with the label and, when given, the alias.
    static PrimitiveRecorder* make(const char* label, const char* alias = nullptr);

    std::vector<std::string> events();
    // The events that begin with the prefix ("squib", "assert").
    std::vector<std::string> events(const char* prefix);
    // Waits (bounded) until `count` events begin with the prefix; false when they never came.
    bool waitFor(const char* prefix, size_t count);
    void clear();

    bool onAssertedStatement(DUVCStatement* statement) override;
    bool onRepealedStatement(DUVCStatement* statement) override;
    bool onDefinedPrototype(DUVCPrototype* prototype) override;
    bool onRevokedPrototype(DUVCPrototype* prototype) override;
    bool onLoadingKnowledge(DUVCKnowledge* knowledge) override;
    void onReceivedSquib_withSource(DUVCSquib* squib, BUXCGuid* source) override;
    void onDetached() override;

private:
    void record(const std::string& line);

    std::mutex iMutex;
    std::vector<std::string> iEvents;
};

namespace prim {

// A substrate for a test suite: 2 workers, the options dictionary it was made with (sspr 8 unless
// the test changes it), shut down and released by `stop`.
class Host {
public:
    // Without options the substrate has no "options" in its globals.
    explicit Host(bool withOptions = true);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    DUVCSubstrate* substrate() const { return iSubstrate; }
    BUXCDictionary* options() const { return iOptions; }
    // Attaches an elemental and waits until it is attached; false when refused.
    bool attach(DUVBElemental* elemental);
    // Makes an attached elemental a consumer of the label.
    bool consume(DUVBElemental* elemental, const char* label);

private:
    DUVCSubstrate* iSubstrate = nullptr;
    BUXCDictionary* iOptions = nullptr;
};

}  // namespace prim
