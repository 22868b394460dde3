#pragma once
// A quick look at a frame's JSON text, for the request and reply every link
// carries: one pass over the bytes, without a token buffer or a tree. It only
// ever answers "valid" where the full parser would; whenever it cannot tell
// (invalid text, a byte order mark, a number near the edge of a double, very
// deep nesting) it says so, and the caller asks the full parser.

#include <string>
#include <string_view>

#include "internal/tilllink/envelope.h"

namespace cv::tilllink {

// True: the full parser accepts text. False: ask the full parser.
bool quickAccept(std::string_view text);

// True: out holds the envelope exactly as the full decode would give it, with
// no error (a version-1 frame with id and type whose payload text is already
// in the form the full decode writes it back in). False: decode it the full way.
bool quickEnvelope(std::string_view frame, Envelope& out);

// Appends s as a JSON string when no byte of it needs escaping or replacing;
// false (out untouched) otherwise.
bool quickQuote(std::string_view s, std::string& out);

// The full decode, through the JSON tree, that Decode falls back to.
Decoded decodeTree(std::string_view bytes);

}  // namespace cv::tilllink
