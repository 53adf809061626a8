#pragma once

// Stand-in for the gateway's set-file converter library (libtolvane.so).
//
// The gateway's own set-file syntax is not known here, so this stand-in reads
// a small text format of its own and writes the equivalent JSON:
//
//   # comment                 lines whose first non-blank is '#', and blank
//                             lines, are skipped
//   name value                a member; value is the rest of the line, trimmed
//   name {                    an object member, closed by a line "}"
//   name [                    an array member, closed by a line "]"
//
// Inside "[ ... ]" lines carry no name: a line "{" or "[" opens a nameless
// block, any other line is a whole value ("a b" is one value). The whole file is
// the members of one top-level object. A value that is an optionally signed
// run of decimal digits fitting 64 bits becomes a number; true, false and null
// become those literals; "text" in double quotes becomes the text between
// them, unchanged (no escapes); anything else becomes a string.
//
// Example:
//   additional_settings {
//     malware_profiles [
//       {
//         Optimized [
//           {
//             profile_id 7
//           }
//         ]
//       }
//     ]
//   }
//
// Output: the JSON document without blanks between its tokens (indentation
// would grow with the square of the nesting: a 2 MB file nested
// kMaxSetFileDepth deep would give hundreds of MB), members in file order,
// ended by a line end. The output stays within a small multiple of the input's size (a
// control byte, escaped as \u00XX, is the worst case). Input that is not valid UTF-8 has each bad sequence
// (its longest valid beginning, or one byte) replaced by U+FFFD.
//
// tolvane fails (false) when the input cannot be read, when it breaks the
// format (an unclosed or unmatched block, a name without a value, the same
// name twice in one object, blocks nested more than kMaxSetFileDepth deep),
// or when the output cannot be written or exists and is not a regular file
// (a symlink included: the caller names the file itself). Names are compared as written to the
// JSON file, after the replacement: two names that differ only in their bad
// bytes are the same name twice, which is refused.
//
// The work is linear in the size of the input and uses no recursion, so a
// large or deeply nested file cannot exhaust the stack. The output is written
// to a new file in the output's folder and renamed over it: a refused input or
// a failed write leaves an existing output as it was, and readers never see a
// partial file. The new file keeps the mode of the one it replaces, and its
// owner where the process may set it.
//
// While dodebugprt is 1, each call traces its outcome under the topic
// kTopic at level kLevel (tolvane.cc; see debug_trace.h).

// Blocks nested deeper than this are refused.
inline constexpr int kMaxSetFileDepth = 1000;

class TPUTILS_TOLVA {
 public:
  // Converts the set file at input_path into the JSON file at output_path.
  static bool tolvane(const char* input_path, const char* output_path);
};
