/*
 * Turns the arguments after the program name into Options, stopping at the first word that is not
 * a flag. A failure carries its complaint. For example, --conf=a.yaml -log info x gives conf
 * a.yaml and log info, and x is left unread.
 */
#include "halvard/options.h"

namespace halvard {

ParseOutcome ParseOptions(const std::vector<std::string>& args) {
  ParseOutcome out;
  auto fail = [&out](std::string complaint) {
    out.ok = false;
    out.complaint = std::move(complaint);
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(dashes);
    // Rejects forms such as ---x or -=x, which leave no name to match.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    // Help ends parsing as a failure with an empty complaint.
    if (name == "h" || name == "help") return fail("");
    if (name != "conf" && name != "log") return fail("flag provided but not defined: -" + name);
    if (!has_value) {
      // A flag without a value at the end has nothing to take; a flag given twice keeps its last
      // value.
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    (name == "conf" ? out.options.conf : out.options.log) = value;
  }
  return out;
}

std::string Usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -conf string\n"
         "    \tpath to configuration file\n"
         "  -log string\n"
         "    \tlog level (default \"error\")\n";
}

}  // namespace halvard
