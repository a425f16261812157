// The automaton behind the tokenizer's regex rows must answer exactly as regexec does.
#include <gtest/gtest.h>

#include <regex.h>

#include <random>
#include <string>

#include "lexing/pattern.h"

namespace {

// Feeds random texts byte by byte and compares every prefix with regexec; also checks that a
// state reported dead never matches again.
void CompareWithRegexec(const char* expression, const std::string& alphabet) {
    regex_t re;
    ASSERT_EQ(regcomp(&re, expression, REG_EXTENDED), 0) << expression;
    VAJTPattern pattern;
    ASSERT_TRUE(pattern.compile(expression)) << expression;
    std::mt19937 rng(7);
    for (int trial = 0; trial < 3000; ++trial) {
        std::string text;
        VAJTPattern::State state = pattern.initial();
        int length = int(rng() % 9);
        bool dead = false;
        for (int i = 0;; ++i) {
            bool expected = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
            ASSERT_EQ(pattern.accepts(state), expected) << expression << " on \"" << text << "\"";
            if (dead) {
                ASSERT_FALSE(expected) << expression << " matched \"" << text << "\" after a dead state";
            }
            if (pattern.isDead(state)) dead = true;
            if (i == length) break;
            char c = alphabet[rng() % alphabet.size()];
            text += c;
            state = pattern.next(state, uint8_t(c));
            ASSERT_NE(state, VAJTPattern::kNoState);
        }
    }
    regfree(&re);
}

TEST(PatternTest, AgreesWithRegexec) {
    const std::string alphabet = "abcxyz09.-+eEuf \t\r\n\f]^$*_";
    const char* expressions[] = {
        "^[ \t]+$",
        "^[\r\n\f]+$",
        "^[-+]?[0-9]+(\\.[0-9]*)?([eE][-+]?[0-9]*)?$",
        "^[-+]?[0-9]+(\\.[0-9]*)?([eE][-+]?[0-9]*)?([uf])?$",
        "^[[:alpha:]]([[:alnum:]]|[-_.+*])*$",
        "ab|cz",         // unanchored: a match anywhere counts
        "a*",            // matches the empty text, hence everything
        "^$",
        "b$|^a",
        "x(y|z)+0",
        "[^a-c]{2,3}$",
        "(a|b)*c{1,2}",
        "^(a+)+$",
        "(^a|b)c",
        "a($|b)",
        "[]a]+",
        "[^]a]",
        "\\.\\*",
        "[a-]x",
        "^[[:digit:][:space:]]+$",
        "e.u",
    };
    for (const char* e : expressions) CompareWithRegexec(e, alphabet);
}

TEST(PatternTest, RefusesWhatItCannotMatchExactly) {
    // GNU escapes, back-references, collating elements, empty groups and branches are left to
    // regexec.
    const char* expressions[] = {"^\\w+$", "(a)\\1", "[[.a.]]", "[[=a=]]", "a()", "a|", "(|a)", "*a", "a{2,1}"};
    for (const char* e : expressions) {
        VAJTPattern pattern;
        EXPECT_FALSE(pattern.compile(e)) << e;
    }
}

}  // namespace
