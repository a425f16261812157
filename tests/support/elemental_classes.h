// Every elemental class of the program, and whether it stands alone: whether knowledge text, a
// frozen folder and the console's /create may make one by its name. The shell's tests check that
// the table names exactly the registered elemental classes (a new class must take its place here),
// and the end-to-end tests make each one by every road through the real program.
#pragma once

namespace quortest {

struct ElementalClass {
    const char* name;
    bool standsAlone;
};

inline constexpr ElementalClass kElementalClasses[] = {
    // Abstract bases: their initializers leave unmade what their subclasses add.
    {"DUVBElemental", false},
    {"DUVBLettered", false},
    {"DUVBLiterate", false},
    {"DUVBReasoner", false},
    {"DUVBBFSolver", false},
    {"DUVBDFSolver", false},
    {"DUVBInferrer", false},
    {"DUVBObserver", false},
    {"DUVBReporter", false},
    {"DUVBGeneralizer", false},
    {"DUVBStore", false},
    {"DUVBProcessor", false},
    {"DUVBPatternAsker", false},
    // The console's own elementals, made once by the shell.
    {"DUVCCollector", false},
    {"DUVCEvaluator", false},
    {"DUVCExporter", false},
    {"QORCQuestioner", false},
    {"QORCObserver", false},
    // Elementals made from manifestos.
    {"DUVCLettered", true},
    {"DUVCBFSolver", true},
    {"DUVCDFSolver", true},
    {"DUVCCSVStore", true},
    {"DUVCSBFStore", true},
    {"QORCFFBNetwork", true},
    {"QORCLGRProcessor", true},  // only where the program is built with link-grammar
    {"QORCRandomizer", true},
    {"QORCTicker", true},
    {"QORCWebAPIGetter", true},
    {"QORCWebAPIPuller", true},
};

}  // namespace quortest
