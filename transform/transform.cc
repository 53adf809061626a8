#include "transform/transform.h"

#include <array>
#include <exception>
#include <stdexcept>
#include <utility>

#include "transform/transform_task.h"

namespace transform {
namespace {

using Operation = std::string (*)(const std::string& data, const std::string& param,
                                  const utils::Logger& logger);

struct NamedOperation {
  std::string_view name;
  Operation operation;
};

// Constant-initialised, so it is complete before any static initialiser
// could call a transform.
constexpr std::array<NamedOperation, 11> kOperations{{
    {"AbActivationValue", &JsonTransformFunc::AbActivationValue},
    {"AvActivationValue", &JsonTransformFunc::AvActivationValue},
    {"AvFileTypesTransform", &JsonTransformFunc::AvFileTypesTransform},
    {"IpsActivationValue", &JsonTransformFunc::IpsActivationValue},
    {"ScrubFileTypes", &JsonTransformFunc::ScrubFileTypes},
    {"TeActivationValue", &JsonTransformFunc::TeActivationValue},
    {"TeGetEnabledFileTypes", &JsonTransformFunc::TeGetEnabledFileTypes},
    {"TexActivationValue", &JsonTransformFunc::TexActivationValue},
    {"TexConfigurationTransform", &JsonTransformFunc::TexConfigurationTransform},
    {"TransformPolicyFileTypesToFlatJson", &JsonTransformFunc::TransformPolicyFileTypesToFlatJson},
    {"ZeroPhishingActivationValue", &JsonTransformFunc::ZeroPhishingActivationValue},
}};

std::string Default(const std::string& param) { return "default:" + param; }

}  // namespace

std::string RunTransformTask(const utils::Logger& logger, const std::string& param,
                             const std::function<std::string()>& transform) {
  try {
    return transform();
  } catch (const std::exception& e) {
    logger.Error("error", e.what());
  } catch (...) {
    logger.Error("error", "transform failed with an exception of unknown type");
  }
  return Default(param);
}

utils::Work WorkOf(std::string_view func_name) {
  if (func_name == "AvFileTypesTransform" || func_name == "TeGetEnabledFileTypes" ||
      func_name == "TexConfigurationTransform") {
    return utils::Work::kCallsService;
  }
  return func_name.ends_with("ActivationValue") ? utils::Work::kQuick : utils::Work::kBlocking;
}

std::string InvokeTransformerFunc(const std::string& func_name, const utils::Logger& logger,
                                  const std::string& param, const std::string& data) {
  for (const NamedOperation& op : kOperations) {
    if (op.name == func_name) return op.operation(data, param, logger);
  }
  throw std::invalid_argument("no transform named " + func_name);
}

std::string TransformJson(const std::string& func_name, const utils::Logger& logger,
                          const std::string& param, const std::string& data) {
  return RunTransformTask(logger, param,
                          [&] { return InvokeTransformerFunc(func_name, logger, param, data); });
}

}  // namespace transform
