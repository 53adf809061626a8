#include "policy/veridane_policy_data.h"

#include <malloc.h>
#include <unicase.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "collector/report.h"
#include "config/config.h"
#include "policy/file_types_overrides.h"
#include "policy/policy.h"
#include "policy/settings/settings.h"
#include "policy/version_checks.h"
#include "utils/ahead.h"
#include "utils/file.h"
#include "utils/gateway.h"
#include "utils/json_decode.h"
#include "utils/json_encode.h"
#include "utils/json_raw.h"
#include "utils/merge.h"
#include "utils/strings.h"
#include "utils/utf8.h"

namespace policy {
namespace {

constexpr char kSimplifiedPolicyFile[] = "/local.SimplifiedThreatPolicy.json";
constexpr char kDynamicOverridesFile[] = "/local.dynamic_overrides.json";
constexpr int64_t kMergeLogLength = 64;

using OverridesList = std::vector<OverridesObject>;

// Both state files are arrays of objects; null elements decode as empty
// tables, so they never match.
const utils::JsonCodec<OverridesList>& ObjectArrayCodec() {
  static const utils::JsonCodec<OverridesList> codec =
      utils::JsonVectorCodec(utils::JsonMapCodec(utils::JsonAnyCodec()));
  return codec;
}

utils::Result<OverridesList> DecodeObjectArray(std::string_view text) {
  OverridesList list;
  utils::Error err = utils::DecodeJson(text, ObjectArrayCodec(), list);
  if (err) return {{}, std::move(err)};
  return {std::move(list), {}};
}

// A decoded state file is the largest JSON value a load holds: once done
// with, it is released (utils::ReleaseJson), so that dropping it needs no
// memory even when none is left.
struct ReleasedAtExit {
  OverridesList& list;
  ~ReleasedAtExit() { ObjectArrayCodec().release(list); }
};

std::string DefaultPolicyPath(const utils::ProductPaths& paths) {
  return paths.Gw("/conf/settings_policy_defaults.json");
}

const nlohmann::json* StringMember(const OverridesObject& obj, const std::string& name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->second.is_string()) return nullptr;
  return &it->second;
}

utils::Result<std::string> FirstStringMember(const std::string& state_dir, const std::string& member,
                                             const char* missing) {
  auto [text, read_err] = utils::ReadJsonFile(state_dir + kSimplifiedPolicyFile);
  if (read_err) return {"", std::move(read_err)};
  auto [list, decode_err] = DecodeObjectArray(text);
  if (decode_err) return {"", std::move(decode_err)};
  const ReleasedAtExit release{list};
  for (const OverridesObject& element : list) {
    if (const nlohmann::json* value = StringMember(element, member)) return {value->get<std::string>(), {}};
  }
  return {"", utils::Error(missing)};
}

std::optional<OverridesObject> FindTarget(OverridesList& list, const std::string& uid) {
  for (OverridesObject& element : list) {
    const nlohmann::json* target = StringMember(element, "targetObjId");
    if (target != nullptr && target->get_ref<const std::string&>() == uid) return std::move(element);
  }
  return std::nullopt;
}

// The template name comes from a state file: one that names another
// directory would let that file pick any JSON file of the system.
bool StaysInUpdatesDir(std::string_view file_name) {
  return file_name.find('/') == std::string_view::npos && file_name.find('\0') == std::string_view::npos;
}

// The library's own Unicode tables, not the host's locales: a gateway build
// without a UTF-8 locale must title-case names the same way. Title case
// differs from upper case for the Latin digraphs (dž gives Dž) and Georgian
// (its letters are their own title case).
char32_t ToTitle(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
  if (c > 0x10FFFF) return c;
  return static_cast<char32_t>(uc_totitle(static_cast<ucs4_t>(c)));
}

bool IsSeparator(char32_t c) {
  if (c < 0x80) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    return !word;
  }
  return utils::IsUnicodeSpace(c);
}

}  // namespace

utils::Result<std::string> getCurrentProfileUid(const std::string& state_dir) {
  return FirstStringMember(state_dir, "threatPreventionMainProfile",
                           "failed to extract threatPreventionMainProfile value from "
                           "local.SimplifiedPolicyFileName.json");
}

utils::Result<std::string> getCurrentPolicyUid(const std::string& state_dir) {
  return FirstStringMember(state_dir, "objId",
                           "failed to extract policy value from local.SimplifiedPolicyFileName.json");
}

utils::Result<OverridesObject> getPolicyProfileObjectFromOverrides(const std::string& state_dir,
                                                                   const std::string& profile_uid) {
  auto [text, read_err] = utils::ReadJsonFile(state_dir + kDynamicOverridesFile);
  if (read_err) return {{}, std::move(read_err)};
  auto [list, decode_err] = DecodeObjectArray(text);
  if (decode_err) return {{}, std::move(decode_err)};
  const ReleasedAtExit release{list};
  if (auto found = FindTarget(list, profile_uid)) return {std::move(*found), {}};
  // "does not exists" and the bare file name, kept as written (as in the
  // policy's text below): readers of the log match them.
  return {{}, utils::Error("profile uid does not exists in /local.dynamic_overrides.json")};
}

utils::Result<OverridesObject> getPolicyOverridesObject(const std::string& state_dir) {
  // The order of the reads fixes which error a broken state directory shows.
  auto [text, read_err] = utils::ReadJsonFile(state_dir + kDynamicOverridesFile);
  if (read_err) return {{}, std::move(read_err)};
  auto [policy_uid, uid_err] = getCurrentPolicyUid(state_dir);
  if (uid_err) return {{}, std::move(uid_err)};
  auto [list, decode_err] = DecodeObjectArray(text);
  if (decode_err) return {{}, std::move(decode_err)};
  const ReleasedAtExit release{list};
  if (auto found = FindTarget(list, policy_uid)) return {std::move(*found), {}};
  return {{}, utils::Error("policy uid does not exists in /local.dynamic_overrides.json")};
}

utils::Result<std::string> getUserOverridesData(const std::string& state_dir) {
  auto [obj, err] = getPolicyOverridesObject(state_dir);
  if (err) return {"", std::move(err)};
  auto it = obj.find("userOverride");
  if (it == obj.end()) return {"", utils::Error("could not find userOverride key inside policyOverridesObj")};
  return utils::EncodeAny(it->second);
}

utils::Result<std::string> resolveProfileFileName(std::string_view user_override) {
  const utils::SearchResult found = utils::SearchJsonPath(user_override, {"metaInfo", "templateName"});
  if (found.kind != utils::ValueKind::kString) return {"", utils::Error("could not retrieve profile file name")};
  return {std::string(found.value) + ".json", {}};
}

std::string TitleCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool word_start = true;
  for (size_t i = 0; i < text.size();) {
    const utils::Utf8Rune r = utils::DecodeUtf8(text, i);
    const std::string_view bytes = text.substr(i, r.size);
    // An invalid byte decodes as U+FFFD, which is no separator; it is kept
    // as written.
    const bool valid = r.valid();
    const char32_t title = word_start && valid ? ToTitle(r.rune) : r.rune;
    if (title != r.rune) {
      utils::AppendUtf8(out, title);
    } else {
      out.append(bytes);
    }
    word_start = valid && IsSeparator(r.rune);
    i += r.size;
  }
  return out;
}

utils::Result<std::string> resolveProfileName(std::string_view profile) {
  const utils::SearchResult found = utils::SearchJsonPath(profile, {"data", "simplified_tp_dc", "data", "profileName"});
  if (found.kind != utils::ValueKind::kString) return {"", utils::Error("could not retrieve profile name")};
  return {TitleCase(found.value), {}};
}

utils::Result<std::string> getDefaultPolicy(const utils::ProductPaths& paths) {
  return utils::ReadJsonFileCompact(DefaultPolicyPath(paths));
}

namespace {

// The settings defaults as getDefaultPolicy gives them.
using DefaultsSource = std::function<utils::Result<std::string>()>;

utils::Result<std::string> SettingsPolicy(const std::string& state_dir, const utils::ProductPaths& paths,
                                          const DefaultsSource& read_defaults) {
  auto logger = config::GetLogger("getSettingsPolicy");
  logger.Debug("event", "about to read default policy");
  auto [defaults, defaults_err] = read_defaults();
  if (defaults_err) return {"", std::move(defaults_err)};
  logger.Debug("policyDefautlTemplate", defaults);
  auto [user_overrides, overrides_err] = getUserOverridesData(state_dir);
  if (overrides_err) return {"", std::move(overrides_err)};
  logger.Debug("userOverridesJSON", user_overrides);
  auto [merged, merge_err] = utils::MergeJson(paths, defaults, user_overrides);
  if (merge_err) return {"", std::move(merge_err)};
  logger.Debug("mergedPolicy", merged);
  return {std::move(merged), {}};
}

utils::Result<std::string> SettingsOverride(const std::string& state_dir, std::string_view profile,
                                            const URLResolverMap& key_map, const utils::ProductPaths& paths,
                                            const DefaultsSource& read_defaults) {
  auto [settings_policy, err] = SettingsPolicy(state_dir, paths, read_defaults);
  if (err) return {"", std::move(err)};
  config::GetLogger("applySettingsOverride").Debug("settingsPolicy", settings_policy);
  return settings::ApplySettingsOverride(settings_policy, profile, key_map);
}

// The settings defaults read and compacted ahead (utils/ahead.h): a document
// of several megabytes, read while the load reads its state files, waits
// for its version query and runs its first merge. A file that cannot be
// read is printed only when the load reaches the defaults, as the file
// reader prints it there; a load that fails before never shows it, nor
// waits for the read (Abandon).
class DefaultsAhead {
 public:
  explicit DefaultsAhead(std::string path)
      : read_([path = std::move(path), state = state_] {
          Read read;
          utils::FileContent file = utils::ReadWholeFile(path);
          if (!state->abandoned.load()) {
            read.unreadable = static_cast<bool>(file.error);
            read.compact =
                read.unreadable ? utils::Result<std::string>{{}, std::move(file.error)} : utils::CompactJson(file.text);
          }
          // Abandoned meanwhile: nobody will take the copy, so it goes now.
          if (state->abandoned.load()) read = Read();
          state->finished.store(true);
          return read;
        }) {}

  utils::Result<std::string> Take() {
    Read read = read_.Take();
    if (read.unreadable) utils::PrintLine(read.compact.error.message());
    return std::move(read.compact);
  }

  // For a load that is over, taken or not: a read still running stops short
  // of the compaction if it can, drops what it has, and is joined by the
  // next load (or when the process ends) instead of by this one, which so
  // answers without waiting for a file it no longer needs.
  static void Abandon(std::unique_ptr<DefaultsAhead> read) {
    if (!read) return;
    read->state_->abandoned.store(true);
    if (!read->state_->finished.load()) LeftBehind() = std::move(read);
  }
  // Joins a read that a load left behind; loads never overlap, so the next
  // one does it first.
  static void JoinLeftBehind() { LeftBehind().reset(); }

 private:
  struct Read {
    utils::Result<std::string> compact;
    bool unreadable = false;
  };
  struct State {
    std::atomic<bool> abandoned{false};
    std::atomic<bool> finished{false};
  };
  static std::unique_ptr<DefaultsAhead>& LeftBehind() {
    static std::unique_ptr<DefaultsAhead> left;
    return left;
  }

  const std::shared_ptr<State> state_ = std::make_shared<State>();
  utils::Ahead<Read> read_;  // last: its thread reads the members above
};

}  // namespace

utils::Result<std::string> getSettingsPolicy(const std::string& state_dir, const utils::ProductPaths& paths) {
  return SettingsPolicy(state_dir, paths, [&paths] { return getDefaultPolicy(paths); });
}

utils::Result<std::string> applySettingsOverride(const std::string& state_dir, std::string_view profile,
                                                 const URLResolverMap& key_map, const utils::ProductPaths& paths) {
  return SettingsOverride(state_dir, profile, key_map, paths, [&paths] { return getDefaultPolicy(paths); });
}

namespace {

// What follows the version checks: the template merged with the user
// override, the file-type and settings overrides, the profile's name and the
// diagnostics report.
utils::Result<VeridanePolicyData> AssembleProfile(const std::string& state_dir, const std::string& templates_dir,
                                                  const URLResolverMap& key_map, const OverridesObject& profile_obj,
                                                  const OverridesObject& policy_obj, const utils::ProductPaths& paths,
                                                  const VeridaneSources& sources, const DefaultsSource& read_defaults) {
  auto logger = config::GetLogger();
  auto user_override = profile_obj.find("userOverride");
  if (user_override == profile_obj.end()) return {{}, utils::Error("could not find userOverride key inside Obj")};
  auto [user_override_text, encode_err] = utils::EncodeAny(user_override->second);
  if (encode_err) return {{}, std::move(encode_err)};
  logger.Debug("userOverrideData", user_override_text);

  auto [profile_file_name, name_err] = resolveProfileFileName(user_override_text);
  std::string template_path;
  if (name_err) {
    profile_file_name.clear();
    template_path = paths.Gw("/conf/template.json");
  } else if (!StaysInUpdatesDir(profile_file_name)) {
    return {{}, utils::Error("invalid profile template name " + profile_file_name)};
  } else {
    template_path = templates_dir + profile_file_name;
  }
  auto [template_text, template_err] = utils::ReadJsonFile(template_path);
  if (template_err) return {{}, std::move(template_err)};

  auto [merged, merge_err] = utils::MergeJson(paths, template_text, user_override_text);
  if (merge_err) return {{}, std::move(merge_err)};
  logger.Debug("MergeJson", [&merged = merged] { return utils::GetLengthFormatString(kMergeLogLength, merged); });

  auto [with_file_types, file_types_err] = applyFileTypesOverrides(merged, policy_obj, paths);
  if (file_types_err) return {{}, std::move(file_types_err)};
  auto [policy_json, settings_err] = SettingsOverride(state_dir, with_file_types, key_map, paths, read_defaults);
  if (settings_err) return {{}, std::move(settings_err)};

  auto [profile_name, profile_name_err] = resolveProfileName(policy_json);
  if (profile_name_err) return {{}, std::move(profile_name_err)};

  // An empty signing key makes the report use the configured one.
  const collector::ReportSources report_sources{sources.cks, sources.runner, "", paths};
  auto [diag, diag_err] = collector::LoadCollectorData(&policy_obj, &profile_obj, profile_name, report_sources);
  if (diag_err) {
    logger.Error("error", "failed to load collector data " + diag_err.message());
    diag.clear();
  }
  return {{std::move(policy_json), std::move(profile_file_name), std::move(profile_name), std::move(diag), {}}, {}};
}

}  // namespace

utils::Result<VeridanePolicyData> GetVeridanePolicyData(const std::string& state_dir, const std::string& updates_dir,
                                                        const URLResolverMap& key_map, const utils::ProductPaths& paths,
                                                        const VersionInputs& versions) {
  return GetVeridanePolicyData(state_dir, updates_dir, key_map, paths, versions, VeridaneSources());
}

namespace {

utils::Result<VeridanePolicyData> Assemble(const std::string& state_dir, const std::string& updates_dir,
                                           const URLResolverMap& key_map, const utils::ProductPaths& paths,
                                           const VersionInputs& versions, const VeridaneSources& sources) {
  if (state_dir.empty()) return {{}, utils::Error("stateDir can't be empty")};
  const std::string templates_dir = updates_dir.empty() ? veridanePolicyDir(paths) : updates_dir;

  DefaultsAhead::JoinLeftBehind();
  auto defaults = std::make_unique<DefaultsAhead>(DefaultPolicyPath(paths));
  // A load that fails before it takes the defaults does not wait for them.
  struct LeaveBehind {
    std::unique_ptr<DefaultsAhead>& read;
    ~LeaveBehind() { DefaultsAhead::Abandon(std::move(read)); }
  } leave_behind{defaults};

  auto [profile_uid, uid_err] = getCurrentProfileUid(state_dir);
  if (uid_err) return {{}, std::move(uid_err)};
  auto [profile_obj, profile_err] = getPolicyProfileObjectFromOverrides(state_dir, profile_uid);
  if (profile_err) return {{}, std::move(profile_err)};
  auto [policy_obj, policy_err] = getPolicyOverridesObject(state_dir);
  if (policy_err) return {{}, std::move(policy_err)};

  // The load's programs (the engine check's gateway version, the report's
  // identifier list and its gateway version) run where the load reaches
  // them, each only on the paths that need it: a load that fails before
  // runs none of them.
  utils::CommandRunner& runner = sources.runner != nullptr ? *sources.runner : utils::SystemRunner();
  collector::CommandCkSource system_cks(utils::SystemRunner(), {paths.Gw(std::string(collector::kCkListProgram))});
  const VeridaneSources load_sources{&runner, sources.cks != nullptr ? sources.cks : &system_cks};

  auto [found, check_err] = runVersionChecks(profile_obj, policy_obj, versions, paths, runner);
  // What the checks found stands whatever happens to the rest of the load.
  utils::Result<VeridanePolicyData> data;
  if (check_err) {
    data.error = std::move(check_err);
  } else {
    data = AssembleProfile(state_dir, templates_dir, key_map, profile_obj, policy_obj, paths, load_sources,
                           [&defaults] { return defaults->Take(); });
  }
  data.value.versions = std::move(found);
  return data;
}

}  // namespace

utils::Result<VeridanePolicyData> GetVeridanePolicyData(const std::string& state_dir, const std::string& updates_dir,
                                                        const URLResolverMap& key_map, const utils::ProductPaths& paths,
                                                        const VersionInputs& versions, const VeridaneSources& sources) {
  utils::Result<VeridanePolicyData> data = Assemble(state_dir, updates_dir, key_map, paths, versions, sources);
  // A load frees documents of several megabytes, some of them made on the
  // thread of its read ahead; without this the allocator keeps those pages
  // in its arenas, and the service's resident memory grows from reload to
  // reload up to many times what one load needs.
  malloc_trim(0);
  return data;
}

}  // namespace policy
