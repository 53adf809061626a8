#pragma once

// The strict JSON grammar of the service, and the one unescaper of JSON
// strings. JsonReader checks every byte (number spelling, literals,
// escapes, control characters, what follows the value) and reports where
// the text breaks it; everything that must accept a document only when it
// is JSON reads through it: the record decoder, the re-spacing writer
// (indented and compact forms) and the loopback client's answer check.
//
// Raw key-path access (utils/json_raw.h) has a grammar of its own, looser on
// purpose: it checks only the structure on the way to the value it is
// asked for. Both resolve escapes with UnescapeJsonString, so they agree on
// what a member name means.
//
// Nothing here keeps global state; a reader belongs to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace utils {

// Deep enough for any file the service reads.
constexpr size_t kJsonMaxDepth = 10000;
// For readers that build nothing recursive from what they read.
constexpr size_t kJsonNoDepthLimit = std::numeric_limits<size_t>::max();

// What unescaping does with bytes that are not UTF-8.
enum class BadUtf8 : uint8_t {
  kKeep,     // copied as they are
  kReplace,  // each bad byte becomes U+FFFD
};

// Resolves the escapes of a string's content (the bytes between its
// quotes) into out, which is cleared first. A \u escape of a surrogate
// without its partner becomes U+FFFD. False when an escape is malformed;
// out then holds what came before it.
bool UnescapeJsonString(std::string_view content, std::string& out, BadUtf8 bad_utf8);

// How much of the input is JSON.
enum class JsonInput : uint8_t {
  kWhole,       // exactly one value, white space around it allowed
  kFirstValue,  // the first value; whatever follows it is not looked at
};

// A pull tokenizer that checks the grammar as it goes and reports every
// token with its exact bytes. Views point into the text given to the
// constructor, which must outlive the reader. Errors are sticky. Nesting
// deeper than max_depth is an error; the reader itself keeps nesting on the
// heap, the limit bounds the recursion of the decoders built on it.
class JsonReader {
 public:
  enum class Token : uint8_t {
    kBeginObject,
    kEndObject,
    kBeginArray,
    kEndArray,
    kKey,  // a member name; the colon after it is consumed
    kString,
    kNumber,
    kTrue,
    kFalse,
    kNull,
    kEnd,  // the input is done
    kError,
  };

  explicit JsonReader(std::string_view text, JsonInput input = JsonInput::kWhole, size_t max_depth = kJsonMaxDepth);

  Token Next();
  // Reads to the end of the object or array whose opening token was just
  // read; does nothing after a scalar.
  void SkipValue();

  Token token() const { return token_; }
  // The current token as written (a string or key with its quotes).
  std::string_view raw() const { return text_.substr(start_, end_ - start_); }
  size_t start() const { return start_; }
  size_t end() const { return end_; }
  std::string_view text() const { return text_; }
  // The text of the current string or key, escapes resolved; invalid UTF-8
  // and unpaired surrogate escapes become U+FFFD.
  std::string Unquote() const;
  size_t depth() const { return stack_.size(); }
  const Error& error() const { return error_; }

 private:
  enum class Expect : uint8_t { kValue, kValueOrEnd, kKey, kKeyOrEnd, kCommaOrEnd, kDone };

  Token Value();
  Token Key();
  Token Done();
  Token Scalar(Token t, size_t end);
  Token LexString(Token t);
  Token LexNumber();
  Token LexLiteral(std::string_view word, Token t);
  Token Fail(std::string message);
  Token FailAt(size_t pos, std::string_view context);
  Token FailEof();
  void SkipSpace();

  std::string_view text_;
  JsonInput input_;
  size_t max_depth_;
  size_t pos_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
  Token token_ = Token::kEnd;
  Expect expect_ = Expect::kValue;
  bool top_scalar_ = false;
  std::vector<bool> stack_;  // true for an object
  Error error_;
};

}  // namespace utils
