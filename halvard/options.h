#pragma once

// The command line of halvard: -conf and -log, with one or two leading
// dashes, the value after "=" or as the next argument.

#include <string>
#include <vector>

namespace halvard {

struct Options {
  std::string conf;           // configuration file name under $GWDIR/conf/
  std::string log = "error";  // lowest level written to the log
};

struct ParseOutcome {
  Options options;
  bool ok = true;
  std::string complaint;  // why parsing failed (empty for -h / -help)
};

// Parses argv[1..]; parsing stops at the first argument that is not an
// option ("-" alone, a plain word) or after "--"; later arguments are ignored.
ParseOutcome ParseOptions(const std::vector<std::string>& args);

// The usage summary printed with a complaint.
std::string Usage(const std::string& program);

}  // namespace halvard
