#pragma once

// Named value transforms applied to policy values.
//
// A key-map entry may name one of eleven transforms; the query route and the
// local-set profile lookup pass the value they found through TransformJson
// before answering it. Every transform takes the value's raw JSON text, the
// caller's default text and the caller's logger, and answers the text the
// caller sends back; the one that reads the product tree is also handed the
// tree. No transform keeps state between calls, so all of them may run on
// several threads at once.

#include <string>
#include <string_view>

#include "transform/effect.h"
#include "utils/logger.h"
#include "utils/paths.h"

namespace transform {

// Runs the transform named func_name on data (a value's raw JSON text) on
// the calling thread, without a time limit. Any failure inside, also a name
// that matches no transform, is logged at error under "error" and answered
// "default:" + param; utils::WouldBlock (utils/no_blocking.h) is no failure
// and passes. paths is the product tree the service runs on. Safe from any
// thread.
std::string TransformJson(const std::string& func_name, const utils::Logger& logger, const std::string& param,
                          const std::string& data, const utils::ProductPaths& paths);

// What running the transform named func_name involves: the file-type
// transforms ask the service itself for the policy's file-type actions; the
// activation transforms read nothing but their input; the flat file-type
// object reads the parsed file-type database, which is read from its file
// only when the file changed; the others read files. A name that matches no
// transform is taken as one that may block.
Effect EffectOf(std::string_view func_name);

// Calls the transform named func_name (exact, case-sensitive) with
// (data, param, logger), and paths where the transform reads the product
// tree. Throws when no transform has that name, and lets whatever the
// transform throws pass: it is meant for TransformJson, which catches
// everything, and for no other caller.
std::string InvokeTransformerFunc(const std::string& func_name, const utils::Logger& logger, const std::string& param,
                                  const std::string& data, const utils::ProductPaths& paths);

// The named transforms, which are exactly the operations of this type: the
// name table of InvokeTransformerFunc lists each under its names and nothing
// else. Each may ignore param and logger. Those that fail on an input throw;
// the ones that handle an input error themselves answer what they document.
struct JsonTransformFunc {
  // The activation values of AbActivationValue, AvActivationValue,
  // IpsActivationValue, TeActivationValue and TexActivationValue (one
  // operation under five names): they are already in the form the consumer
  // wants, so they answer data byte for byte.
  static std::string ActivationValue(const std::string& data, const std::string& param, const utils::Logger& logger);
  // "true" or "false": the status of "zero-phishing" in the profile's
  // technology list (see ProfileTechnologyStatus).
  static std::string ZeroPhishingActivationValue(const std::string& data, const std::string& param,
                                                 const utils::Logger& logger);

  // The file-type transforms.
  static std::string AvFileTypesTransform(const std::string& data, const std::string& param,
                                          const utils::Logger& logger);
  static std::string ScrubFileTypes(const std::string& data, const std::string& param, const utils::Logger& logger);
  static std::string TeGetEnabledFileTypes(const std::string& data, const std::string& param,
                                           const utils::Logger& logger);
  static std::string TexConfigurationTransform(const std::string& data, const std::string& param,
                                               const utils::Logger& logger);
  // Reads the file-type database of the product tree at paths.
  static std::string TransformPolicyFileTypesToFlatJson(const std::string& data, const std::string& param,
                                                        const utils::Logger& logger, const utils::ProductPaths& paths);
};

// One entry of a profile's technology list.
struct ProfileTechnology {
  std::string TechId;     // JSON key "techId"
  bool IsActive = false;  // JSON key "isActive"; missing means inactive
};

// "true" when the first entry of the technology list data (a JSON array of
// ProfileTechnology) whose TechId equals tech is active, else "false". Never
// fails outward: an undecodable list or an absent technology answers "false"
// with one error record under "ProfileTechnologyStatus".
std::string ProfileTechnologyStatus(const std::string& data, const std::string& tech, const utils::Logger& logger);

}  // namespace transform
