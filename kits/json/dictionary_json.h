// The JSON form of typed dictionaries, beside their text and binary forms: a frame whose first
// member "_tag" holds the dictionary's tag, followed by one member frame per entry in insertion
// order, {"type": name, "data": value}:
//
//   bool, sint, uint, real    the number
//   string                    a string entry (an object of exactly the string class)
//   dictionary                a nested dictionary, as a frame of this same form
//   object                    any other encodable object, as the JSON object coder's frame
//   code                      {"uid", "tag", "ctx"}, three unsigned numbers
//
// Raw pointers and objects without a coder form are written as empty member frames, which do not
// load. Loading compares type names and "_tag" without regard to case. Entries loaded before a
// member that fails stay in the dictionary. Failures answer NO or nothing, without a log line (the
// reader logs its own parsing errors).
//
// These are operations of BUXCDictionary that this kit adds; C++ classes are closed, so they are
// static members of BUXCDictionaryJSON taking the dictionary first.
#pragma once

#include "bux/dictionary.h"
#include "json/value.h"

class BUXCDictionaryJSON {
public:
    // Builds the form and writes it to the file; YES when both succeed.
    static bool saveIntoJSON(BUXCDictionary* dictionary, BUXCString* path);
    // Reads the file, empties the dictionary and loads the frame into it; NO when the file
    // cannot be read or the load fails.
    static bool loadFromJSON(BUXCDictionary* dictionary, BUXCString* path);
    // Initializers of a dictionary from `BUXCDictionary::alloc()`: nothing unless the file exists
    // and reads (or the frame loads); the capacity is the frame's member count.
    static BUXCDictionary* initFromJSON(BUXCDictionary* dictionary, BUXCString* path);
    static BUXCDictionary* initFromFrame(BUXCDictionary* dictionary, YOXCFrame* frame);
    static BUXCDictionary* dictionaryFromJSON(BUXCString* path);
    static BUXCDictionary* dictionaryFromFrame(YOXCFrame* frame);

    // The form of a dictionary in a new frame (autoreleased), or nothing; loading a frame into a
    // dictionary.
    static YOXCFrame* encodeJSON(BUXCDictionary* dictionary);
    static bool decodeJSON(BUXCDictionary* dictionary, YOXCFrame* frame);
};

bool YOXFSaveIntoJSON(BUXCDictionary* dictionary, BUXCString* path);
bool YOXFLoadFromJSON(BUXCDictionary* dictionary, BUXCString* path);
