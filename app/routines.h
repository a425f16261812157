// Console routines of the commands that touch the elementals. Each runs on the console offloader
// (the substrate's waiting operations must never run on an elemental's worker), prints its own
// result lines and ends. The context is the substrate; the argument is the command's functor, or
// nothing for a command typed as a bare symbol.
#pragma once

#include "bux/code.h"
#include "bux/object.h"

// "stats : e:.. k:.. s:.. p:.. u:.. t:.. q:.. r:.. z:..": one statistics line.
bool QORFCommandStat(BUXTCode code, void* context, BUXBObject* argument);
// Statistics lines about a quarter of a second apart until three in a row show no change, then
// "scan : completed."; ends at once when the program quits.
bool QORFCommandScan(BUXTCode code, void* context, BUXBObject* argument);
// Detaches every encodable elemental.
bool QORFCommandWipe(BUXTCode code, void* context, BUXBObject* argument);
// One line per elemental: the encodable ones without an argument, all with the /list functor.
bool QORFCommandList(BUXTCode code, void* context, BUXBObject* argument);
// Removes each term's elementals in turn (a string: a GUID; a symbol: an alias or a label).
bool QORFCommandDelete(BUXTCode code, void* context, BUXBObject* argument);
// Makes one elemental (or n copies) from a manifesto built of the terms.
bool QORFCommandCreate(BUXTCode code, void* context, BUXBObject* argument);
// Kindles a frozen substrate folder / freezes the substrate into a folder.
bool QORFCommandKindle(BUXTCode code, void* context, BUXBObject* argument);
// The line that says why a kindle of the folder failed (its cause as kindle gives it).
void QORFPrintKindleCause(BUXCString* path, int error);
bool QORFCommandFreeze(BUXTCode code, void* context, BUXBObject* argument);
// Reads or sets a property of one elemental (a GUID) or of every provider of a label.
bool QORFCommandPeek(BUXTCode code, void* context, BUXBObject* argument);
bool QORFCommandPoke(BUXTCode code, void* context, BUXBObject* argument);
// Sends a command functor as a flash to a GUID, a label's providers or an alias.
bool QORFCommandTells(BUXTCode code, void* context, BUXBObject* argument);
