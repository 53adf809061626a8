/*
 * Builds the large tree's documents as JSON text by plain string concatenation, with no JSON
 * library involved, and writes them into a gateway directory. Each top-level generator seeds its
 * own Random with a fixed value, so its bytes do not depend on which generator runs first. Lists
 * grow entry by entry until they pass a byte budget, so each one ends a little above its budget.
 * The documents refer to each other by id: profile and policy ids, file-type uids and tags, the
 * template name, and key-map paths into the template. Changing one side of such a link means
 * changing the other.
 */
#include "bench/large_tree.h"

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace bench {
namespace {

// splitmix64: small, fast and the same everywhere.
class Random {
 public:
  // The whole sequence depends only on the seed; each Next advances state_ by a fixed step before
  // mixing it.
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // n must be above zero, since a modulo by zero is undefined; the result lies in 0..n-1.
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
  // N comes from the array type, so only real arrays are accepted, not pointers; each call uses
  // one draw.
  template <typename T, size_t N>
  const T& Pick(const T (&options)[N]) {
    return options[Below(N)];
  }

 private:
  uint64_t state_;
};

// The text is wrapped in quotes without escaping, so it must not hold a quote, a backslash or a
// control character. The texts built here are plain words, digits and hyphens.
std::string Q(const std::string& s) { return "\"" + s + "\""; }

// Left-pads with zeros to width and keeps longer numbers whole: Num(42, 6) gives "000042", and
// Num(1234567, 6) gives "1234567".
std::string Num(size_t n, int width) {
  std::string s = std::to_string(n);
  return std::string(s.size() < static_cast<size_t>(width) ? width - s.size() : 0, '0') + s;
}

// Value tables for Pick; the drawn entry is used as it stands.
const char* const kSeverities[] = {"Critical", "High", "Medium", "Low"};
const char* const kLevels[] = {"High", "Medium", "Low", "Very Low"};
const char* const kProtectionActions[] = {"Prevent", "Detect", "Inactive", "Ask"};
const char* const kTracks[] = {"Log", "Alert", "None", "Mail"};
const char* const kFamilies[] = {"Remote Code Execution", "Information Disclosure", "Denial of Service",
                                 "Cross Site Scripting",  "SQL Injection",          "Buffer Overflow",
                                 "Privilege Escalation",  "Directory Traversal"};
const char* const kVendors[] = {"Acme", "Globex", "Initech", "Umbrella", "Hooli", "Stark", "Wayne", "Tyrell"};
const char* const kExtensions[] = {"doc", "docx", "xls", "xlsx", "ppt", "pptx", "pdf", "rtf",  "zip",  "rar",
                                   "7z",  "tar",  "gz",  "exe",  "dll", "msi",  "jar", "swf",  "js",   "vbs",
                                   "ps1", "hta",  "iso", "img",  "cab", "lnk",  "chm", "xlsm", "docm", "one"};
// Actions the file-type list may carry (no "Block" or "Bypass" with the
// sandbox on, which the policy refuses).
struct Action {
  const char* name;
  bool sandbox;
};
// "Inspect" appears twice, with and without the sandbox, so Pick yields it two times in five.
const Action kActions[] = {
    {"Inspect", true}, {"Inspect", false}, {"InspectAndClean", true}, {"Block", false}, {"Bypass", false}};

// The number of top file types in the database. FileTypeList draws uids from ft-000 to ft-055, so
// every uid a list references exists in MakeFileTypesDb.
constexpr size_t kTopFileTypes = 56;

// An IPS protection entry as the management side lists them.
std::string Protection(Random& r, size_t i, const char* indent) {
  // One protection on one line. The CVE year is "20" followed by Num(10..24, 2), so it falls
  // between 2010 and 2024, and updateTake lies in 100..999.
  return std::string(indent) + "{\"uid\": " + Q("prot-" + Num(i, 6)) + ", \"name\": " +
         Q(std::string(r.Pick(kVendors)) + " " + r.Pick(kFamilies) + " (CVE-20" + Num(10 + r.Below(15), 2) + "-" +
           Num(r.Below(50000), 5) + ")") +
         ", \"severity\": " + Q(r.Pick(kSeverities)) + ", \"confidence\": " + Q(r.Pick(kLevels)) +
         ", \"performanceImpact\": " + Q(r.Pick(kLevels)) + ", \"action\": " + Q(r.Pick(kProtectionActions)) +
         ", \"track\": " + Q(r.Pick(kTracks)) + ", \"updateTake\": " + std::to_string(100 + r.Below(900)) + "}";
}

// A URL category or exception entry of the settings policy.
std::string Category(Random& r, size_t i, const char* indent) {
  // Each entry gets 2 + Below(4) hosts, which is two to five, joined by ", " with nothing before
  // the first one.
  std::string hosts;
  for (size_t h = 0, n = 2 + r.Below(4); h < n; ++h) {
    hosts += (h ? ", " : "") + Q("host" + Num(r.Below(100000), 5) + "." + r.Pick(kVendors) + ".example");
  }
  return std::string(indent) + "{\"uid\": " + Q("cat-" + Num(i, 6)) +
         ", \"displayName\": " + Q(std::string("Category ") + r.Pick(kFamilies) + " " + std::to_string(i)) +
         ", \"enabled\": " + (r.Below(2) ? "true" : "false") + ", \"hosts\": [" + hosts +
         "], \"comment\": " + Q("added by " + std::string(r.Pick(kVendors)) + " feed") + "}";
}

// Entries of one kind, one per line, until the list reaches bytes.
template <typename Make>
std::string List(Random& r, size_t bytes, const char* indent, Make make, size_t first = 0) {
  // The size is checked before each entry, so the list exceeds bytes by at most one entry plus the
  // closing text. With bytes above 2, at least one entry is made.
  std::string out = "[\n";
  for (size_t i = first; out.size() < bytes; ++i) {
    // Entries are numbered from first, and every entry except the first is preceded by a comma.
    if (i != first) out += ",\n";
    out += make(r, i, indent);
  }
  // The closing bracket sits two columns left of the entries. With a ten-space indent it lands at
  // column 8. indent needs at least two characters, or substr throws.
  return out + "\n" + std::string(indent).substr(2) + "]";
}

// Exactly items entries, with their uids drawn at random, so a uid may repeat. The fixed indents
// of 10 and 8 suit the list's depth inside the template.
std::string FileTypeList(Random& r, size_t items) {
  std::string out = "[";
  for (size_t i = 0; i < items; ++i) {
    const Action& a = r.Pick(kActions);
    out += std::string(i ? ",\n          " : "\n          ") + "{\"uid\": [" +
           Q("ft-" + Num(r.Below(kTopFileTypes), 3)) + "], \"action\": {\"commonAction\": " + Q(a.name) +
           ", \"sandbox\": " + (a.sandbox ? "true" : "false") + "}}";
  }
  return out + "\n        ]";
}

std::string MakeTemplate() {
  // Gives the template its own random stream, separate from the other documents.
  Random r(0x5EED0001);
  std::string controls;
  // Nine antiBot controls keyed "0" through "8", all disabled in detect mode.
  for (int i = 0; i < 9; ++i) {
    controls += std::string(i ? ", " : "") + Q(std::to_string(i)) + ": {\"enabled\": false, \"mode\": \"detect\"}";
  }
  // templateName equals kLargeTemplateName, which is also the template's file name in
  // WriteLargeTree and the name in the large profile's override.
  return std::string("{\n  \"metaInfo\": {\"templateName\": ") + Q(kLargeTemplateName) +
         "},\n"
         "  \"data\": {\n    \"simplified_tp_dc\": {\n      \"metaInfo\": {\"version\": \"1.0\"},\n"
         "      \"data\": {\n        \"profileName\": \"large balanced\",\n"
         "        \"fileTypes\": " +
         FileTypeList(r, 40) +
         ",\n"
         "        \"protections\": " +
         List(r, 204 * 1024, "          ", Protection) +
         ",\n"
         "        \"unManagedGwFields\": {\"data\": {\"dynamic_content_tp\": {\"data\": {\"settings\": {\n"
         "          \"generalPolicy\": {\"bladesActivation\": {\"threatEmulation\": true, \"threatExtraction\": "
         "false, \"threatExtractionReason\": \"Template default\"}},\n"
         "          \"blades\": {\n"
         "            \"antiVirus\": {\"fileTypes\": {\"EnableArchiveScanning\": false}},\n"
         "            \"threatEmulation\": {\"hold\": {\"globalMode\": \"pass\"}},\n"
         "            \"zeroPhishing\": {\"clickTimeZeroPhishingEnabled\": false},\n"
         "            \"antiBot\": {\"advancedDns\": {\"controls\": {" +
         controls +
         "}}},\n"
         "            \"scrub\": {\"scrub_configuration\": {\"scrub_config\": {\"watermark_types\": {}, "
         "\"add_cleaned_txt_to_filename\": 0, \"cleaned_txt\": \"_clean\"}}}\n"
         "          }\n"
         "        }}}}}\n"
         "      }\n    }\n  }\n}\n";
}

// The user's changes to every advanced setting and to the sanitized files.
std::string AdditionalSettingsOverride() {
  // A key and its object, not a full document. The caller places it after a comma inside the
  // policy's data object.
  return "\"additionalSettings\": {\"advancedSettings\": {"
         "\"sandboxActivation\": {\"overridden\": true, \"value\": true}, "
         "\"archivedFilesDeepScan\": {\"overridden\": true, \"value\": true}, "
         "\"policyOptimizedFor\": {\"overridden\": true, \"value\": \"Maximum security\"}, "
         "\"clickTimeZeroPhishingActivation\": {\"overridden\": true, \"value\": true}, "
         "\"dgaDetection\": {\"overridden\": true, \"value\": true}, "
         "\"dnsDomainTunneling\": {\"overridden\": true, \"value\": true}, "
         "\"fastFluxAttackDetection\": {\"overridden\": true, \"value\": false}, "
         "\"nxnsAttackDetection\": {\"overridden\": true, \"value\": true}, "
         "\"danglingDomains\": {\"overridden\": true, \"value\": false}, "
         "\"newlyCreatedDomains\": {\"overridden\": true, \"value\": true}, "
         "\"domainsSeenForTheLstTime\": {\"overridden\": true, \"value\": true}, "
         "\"dnsOverHttps\": {\"overridden\": true, \"value\": false}, "
         "\"dnsOverTls\": {\"overridden\": true, \"value\": true}}, "
         "\"sanitizedFileSettings\": {\"cleanedFileSuffix\": \"_harbor_clean\", \"addSuffixToCleanedFiles\": "
         "true}}";
}

// A JSON array of state objects: the large profile, the large policy, then filler profiles up to
// about 279 KiB.
std::string MakeOverrides() {
  Random r(0x5EED0002);
  std::string out = "[\n";
  // The active profile and policy, then the other objects that a management
  // server keeps for the gateway's other profiles.
  out += "  {\"targetObjId\": \"prof-large-0001\", \"userOverride\": {\"metaInfo\": {\"templateName\": " +
         Q(kLargeTemplateName) +
         "}, \"data\": {\"simplified_tp_dc\": {\"metaInfo\": {\"version\": \"1.0\"}, \"data\": {"
         "\"profileName\": \"harbor large\", \"protections\": " +
         List(r, 100 * 1024, "      ", Protection) + "}}}}},\n";
  // pol-large-0001 and prof-large-0001 are the ids that simplified_policy links, so a reload finds
  // both overrides.
  out +=
      "  {\"targetObjId\": \"pol-large-0001\", \"userOverride\": {\"data\": {\"simplified_tp_dc\": {"
      "\"metaInfo\": {\"version\": \"1.0\"}, \"data\": {\"fileTypes\": " +
      FileTypeList(r, 12) + ", " + AdditionalSettingsOverride() +
      ", \"exceptions\": " + List(r, 120 * 1024, "      ", Category) + "}}}}}";
  // Numbering starts at 2, so the first filler id is prof-other-0002. The size is checked before
  // each entry, so the file ends above 279 KiB by at most one filler object, which holds about 6
  // KiB of protections.
  for (size_t i = 2; out.size() < 279 * 1024; ++i) {
    out += ",\n  {\"targetObjId\": " + Q("prof-other-" + Num(i, 4)) +
           ", \"userOverride\": {\"metaInfo\": {\"templateName\": \"strict_template\"}, \"data\": {"
           "\"simplified_tp_dc\": {\"metaInfo\": {\"version\": \"1.0\"}, \"data\": {\"profileName\": " +
           Q("other " + std::to_string(i)) + ", \"protections\": " + List(r, 6 * 1024, "      ", Protection) + "}}}}}";
  }
  // The closing newline and bracket come after the last object, which has no trailing comma.
  return out + "\n]\n";
}

// About 4.7 MiB of protections and 1.9 MiB of categories ahead of the settings, so a reader that
// looks for additionalSettings must pass about 6.6 MiB first.
std::string MakeSettingsDefaults() {
  Random r(0x5EED0003);
  // The bulk (protections and categories) comes before the settings that
  // the overrides read, as in the management's own documents.
  return "{\n  \"data\": {\n    \"simplified_tp_dc\": {\n      \"data\": {\n"
         "        \"ipsProtections\": " +
         List(r, 4800 * 1024, "          ", Protection) +
         ",\n"
         "        \"urlCategories\": " +
         List(r, 1900 * 1024, "          ", Category) +
         ",\n"
         "        \"additionalSettings\": {\n"
         "          \"advancedSettings\": {\n"
         "            \"sanitizationActivation\": {\"overridden\": true, \"value\": true},\n"
         "            \"sandboxActivation\": {\"overridden\": false, \"value\": true},\n"
         "            \"archivedFilesDeepScan\": {\"overridden\": false, \"value\": false},\n"
         "            \"policyOptimizedFor\": {\"overridden\": false, \"value\": \"Rapid delivery\"},\n"
         "            \"clickTimeZeroPhishingActivation\": {\"overridden\": false, \"value\": false},\n"
         "            \"dgaDetection\": {\"overridden\": false, \"value\": false},\n"
         "            \"dnsDomainTunneling\": {\"overridden\": false, \"value\": false},\n"
         "            \"fastFluxAttackDetection\": {\"overridden\": false, \"value\": false},\n"
         "            \"nxnsAttackDetection\": {\"overridden\": false, \"value\": false},\n"
         "            \"danglingDomains\": {\"overridden\": false, \"value\": false},\n"
         "            \"newlyCreatedDomains\": {\"overridden\": false, \"value\": false},\n"
         "            \"domainsSeenForTheLstTime\": {\"overridden\": false, \"value\": false},\n"
         "            \"dnsOverHttps\": {\"overridden\": false, \"value\": false},\n"
         "            \"dnsOverTls\": {\"overridden\": false, \"value\": false}\n"
         "          },\n"
         "          \"sanitizedFileSettings\": {\"allowAccessToOriginalFile\": true, \"addSuffixToCleanedFiles\": "
         "false, \"cleanedFileSuffix\": \"_cleaned\"}\n"
         "        }\n      }\n    }\n  }\n}\n";
}

// ft_id is 1000 + top * 100 + sub: top 3 and sub 4 give 1304. Ids stay distinct from the top
// types' ids while sub stays below 100, and here it stays below 7. The extension list holds ext
// and ext with "x" appended, so "doc" yields "doc" and "docx".
std::string SubFileType(Random& r, size_t top, size_t sub) {
  const std::string ext = r.Pick(kExtensions);
  return "{\"uid\": " + Q("ft-" + Num(top, 3) + "-" + Num(sub, 2)) +
         ", \"description\": " + Q(std::string(r.Pick(kVendors)) + " " + ext + " document") + ", \"extensions\": [" +
         Q(ext) + ", " + Q(ext + "x") + "], \"tags\": [" + Q("tag-" + Num(top % 12, 2)) +
         "], \"meta_data\": {\"ft_id\": " + std::to_string(1000 + top * 100 + sub) +
         ", \"magic\": [{\"byte_offset\": \"0\", \"type\": \"hex\", " + "\"value\": " + Q(Num(r.Below(100000000), 8)) +
         "}]}}";
}

std::string MakeFileTypesDb() {
  Random r(0x5EED0004);
  std::string types;
  // 56 top types, each with 7 sub types, for 392 sub types in all.
  for (size_t top = 0; top < kTopFileTypes; ++top) {
    std::string subs;
    for (size_t sub = 0; sub < 7; ++sub)
      subs += std::string(sub ? ",\n            " : "\n            ") + SubFileType(r, top, sub);
    // Each top type gets the tag tag-(top % 12), which always names one of the twelve entries in
    // ft_tags below.
    types += std::string(top ? ",\n" : "\n") + "        {\"uid\": " + Q("ft-" + Num(top, 3)) +
             ", \"description\": " + Q(std::string(r.Pick(kFamilies)) + " files") + ", \"extensions\": [" +
             Q(r.Pick(kExtensions)) + "], \"tags\": [" + Q("tag-" + Num(top % 12, 2)) +
             "], \"meta_data\": {\"ft_id\": " + std::to_string(1000 + top * 100) + ", \"magic\": []},\n" +
             "          \"sub_file_types\": [" + subs + "\n          ]}";
  }
  std::string tags;
  // kFamilies has eight entries, so t % 8 reuses the family names for tags 8 to 11.
  for (size_t t = 0; t < 12; ++t) {
    tags += std::string(t ? ",\n" : "\n") + "        {\"uid\": " + Q("tag-" + Num(t, 2)) +
            ", \"displayName\": " + Q(std::string(kFamilies[t % 8]) + " group") +
            ", \"tag\": " + Q("group" + std::to_string(t)) + "}";
  }
  return "{\n  \"data\": {\n    \"simplified_tp_dc\": {\n      \"data\": {\n        \"file_types\": [" + types +
         "\n        ],\n        \"ft_tags\": [" + tags + "\n        ]\n      }\n    }\n  }\n}\n";
}

std::string MakeKeyMap() {
  // The common prefix of the paths into the template's unManagedGwFields settings, separated by
  // slashes.
  const std::string blades = "data/simplified_tp_dc/data/unManagedGwFields/data/dynamic_content_tp/data/settings";
  // The path under kPlainKey leads to the template's globalMode, which holds "pass". The two
  // policy_file_types keys and kLoopbackKey read the policy's fileTypes through their named
  // transforms. gateway_name uses localSetPath instead of path.
  return "{\n"
         "  \"profile_name\": {\"path\": \"data/simplified_tp_dc/data/profileName\", \"default\": \"\"},\n"
         "  \"profile_te_enabled\": {\"path\": \"" +
         blades +
         "/generalPolicy/bladesActivation/threatEmulation\", \"default\": \"false\", "
         "\"jsonTransformFuncName\": \"TeActivationValue\"},\n"
         "  \"profile_tex_enabled\": {\"path\": \"" +
         blades +
         "/generalPolicy/bladesActivation/threatExtraction\", \"default\": \"false\", "
         "\"jsonTransformFuncName\": \"TexActivationValue\"},\n"
         "  \"policy_tex_activation_reason\": {\"path\": \"" +
         blades +
         "/generalPolicy/bladesActivation/threatExtractionReason\", \"default\": \"\"},\n"
         "  \"" +
         kPlainKey + "\": {\"path\": \"" + blades +
         "/blades/threatEmulation/hold/globalMode\", \"default\": \"pass\"},\n"
         "  \"tex_cleaned_suffix\": {\"path\": \"" +
         blades +
         "/blades/scrub/scrub_configuration/scrub_config/cleaned_txt\", \"default\": \"\"},\n"
         "  \"policy_file_types\": {\"path\": \"data/simplified_tp_dc/data/fileTypes\", \"default\": {}, "
         "\"jsonTransformFuncName\": \"TransformPolicyFileTypesToFlatJson\"},\n"
         "  \"policy_file_types_actions\": {\"path\": \"data/simplified_tp_dc/data/fileTypes\", \"default\": {}, "
         "\"jsonTransformFuncName\": \"TransformPolicyFileTypesToFlatJson\"},\n"
         "  \"" +
         kLoopbackKey +
         "\": {\"path\": \"data/simplified_tp_dc/data/fileTypes\", \"default\": \"{}\", "
         "\"jsonTransformFuncName\": \"TeGetEnabledFileTypes\"},\n"
         "  \"gateway_name\": {\"localSetPath\": \"gateway/name\", \"default\": \"\"}\n"
         "}\n";
}

// Returns an empty text on success. The stream is checked after close, so a failure to flush the
// last bytes also counts as an error.
std::string Write(const std::string& path, const std::string& text) {
  // The parent directory must already exist; the file is created or truncated.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return out ? "" : "cannot write " + path;
}

}  // namespace

// The fields are independent, since each generator seeds itself.
LargeTree MakeLargeTree() {
  LargeTree t;
  t.template_json = MakeTemplate();
  t.dynamic_overrides = MakeOverrides();
  // Links the policy object pol-large-0001 to its main profile prof-large-0001, the two ids that
  // MakeOverrides gives overrides.
  t.simplified_policy =
      "[\n  {\"objId\": \"pol-large-0001\", \"name\": \"Harbor Large Policy\", "
      "\"threatPreventionMainProfile\": \"prof-large-0001\"}\n]\n";
  t.settings_defaults = MakeSettingsDefaults();
  t.file_types_db = MakeFileTypesDb();
  t.veridane_key_map = MakeKeyMap();
  return t;
}

// Returns an empty text on success, or the message for the first file that could not be written.
std::string WriteLargeTree(const std::string& gw_dir, const LargeTree& tree) {
  // Each path starts with "/" and is appended to gw_dir as it stands.
  const std::pair<std::string, const std::string*> files[] = {
      {"/rez/tp_veridane_policy/" + std::string(kLargeTemplateName) + ".json", &tree.template_json},
      {"/state/local/REZ/local.dynamic_overrides.json", &tree.dynamic_overrides},
      {"/state/local/REZ/local.SimplifiedThreatPolicy.json", &tree.simplified_policy},
      {"/conf/settings_policy_defaults.json", &tree.settings_defaults},
      {"/conf/vtp_file_types.json", &tree.file_types_db},
      {"/conf/VexalVeridaneModeMap", &tree.veridane_key_map},
  };
  // Stops at the first failure, so any files written before it stay on disk.
  for (const auto& [name, text] : files) {
    if (std::string err = Write(gw_dir + name, *text); !err.empty()) return err;
  }
  return "";
}

}  // namespace bench
