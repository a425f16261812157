// Changing what the elementals know from inside a rule: add, remove and replace statements
// (assert, whisper, repeal, change), publish statements to the consumers of their labels
// (declare) or gather them into bursts (bundle), add and remove rules (define, revoke) and drop
// everything a label holds (forget).
//
// Each builds the statement or rule its terms describe and hands it to the substrate, which
// routes the work to the providers of the label; the answer comes as soon as the substrate took
// the work (1.0, or 0.0 when it refused), without waiting for the providers. None binds anything.
//
// Statements are described in one of two forms, followed by optional terms:
//   functor form: label(t1, ..., tn) [, value [, frame]]
//   label form:   label, [t1, ..., tn] [, value [, frame]]
// where a value is a number (the truth value, 1.0 when absent) and a frame the ancillary frame.
#pragma once

#include "reasoning/primitives/primitive.h"

class BUXCObjectMap;
class BUXCString;
class DUVCList;
class DUVCStatement;

// assert(f(...) [, value [, frame]]) or assert(label, [terms] [, value [, frame]]): the functor must
// be final. With the value position as the last term the value is required; with one more term
// the value is optional and the frame required; with more still, no frame.
uint32_t DUVFPrimitiveAssert(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
// whisper: as assert, but the providers keep the statement without publishing it.
uint32_t DUVFPrimitiveSilentAssert(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
// Whether the primitive's answer waits until the label's providers hold the statement (a store
// has it in its file): a solver then runs it offloaded even when it is not marked so, and its
// answer comes back as an offloaded call's does, without the worker waiting for it.
bool DUVFPrimitiveAwaitsProviders(DUVTPrimitiveFunction function);
// repeal(f(...) [, value]) or repeal(label, [terms] [, value]): the functor need not be final (a
// pattern removes what unifies with it).
uint32_t DUVFPrimitiveRepeal(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
// bundle(f(...) [, value [, frame [, size]]]): adds the statement to its label's burst (size 0 or
// absent: the configured burst size). Always 1.0.
uint32_t DUVFPrimitiveBundle(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
// change([old description], [new description]): the old statement replaced by the new one at the
// old label's providers. Prints a complaint when the two terms are not both lists.
uint32_t DUVFPrimitiveChange(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
// declare(descriptions...): publishes the statements to their labels' consumers in squibs of at
// most "sspr" statements (the substrate's option; all at once when it is 0), the owner as the
// source. A list of descriptions stands for its elements, to any depth. Always 1.0.
uint32_t DUVFPrimitivePublish(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
// define(label, [head terms], [flags], [[[goal flags], goal], ...]) offers the rule to the label's
// providers; revoke removes an equal rule.
uint32_t DUVFPrimitiveDefine(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
uint32_t DUVFPrimitiveRevoke(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
// forget(label, ...): every provider of each label drops all its statements, in order; the first
// term that is not a symbol stops it (malformed), after the labels before it were forgotten.
uint32_t DUVFPrimitiveForget(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);

// declare's steps, over its map of label -> group of statements (a deque) under construction.
// Reads one description (a term list) into statements appended to their groups.
uint32_t DUVFPrimitivePublishList(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCList* description,
                                  BUXCObjectMap* groups, uint64_t sspr);
// Appends a statement to its label's group, publishing the group once it holds sspr statements.
uint32_t DUVFPrimitivePublishAppend(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCStatement* statement,
                                    BUXCObjectMap* groups, uint64_t sspr);
// Publishes a group as one squib of its label; 0, or 2 when the squib cannot be made or the
// substrate refuses it.
uint32_t DUVFPrimitivePublishDeque(DUVCSubstrate* substrate, DUVBElemental* owner, BUXCString* label,
                                   BUXCObjectDeque* group);
