#pragma once

// The merge worker's interpreter: runs the merge script of one request (see
// utils/merge_protocol.h) in a fresh interpreter that holds only the
// standard built-in objects and the two inputs, under the request's memory
// cap and deadline. Only this program links the interpreter; the service
// talks to it through utils/merge.h. One thread only.

#include <string>
#include <string_view>
#include <vector>

namespace merge_worker {

// Makes the next merge's interpreter ready, and destroys the last one: run
// while the worker waits for a request, since creating an interpreter is
// most of a small merge's cost.
void PrepareInterpreter();

// Answers one request: the text, then its status byte. The pieces point
// into the interpreter's heap, valid until the next PrepareInterpreter.
std::vector<std::string_view> ServeMerge(std::string& request);

}  // namespace merge_worker
