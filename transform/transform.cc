#include "transform/transform.h"

#include <array>
#include <exception>
#include <stdexcept>
#include <utility>

#include "transform/transform_task.h"

namespace transform {
namespace {

using Operation = std::string (*)(const std::string& data, const std::string& param,
                                  const utils::Logger& logger, const utils::ProductPaths& paths);

using TreeFreeOperation = std::string (*)(const std::string& data, const std::string& param,
                                          const utils::Logger& logger);

// Most transforms never look at the product tree; this gives them the
// table's shape without a parameter each would ignore.
template <TreeFreeOperation F>
std::string WithoutTree(const std::string& data, const std::string& param, const utils::Logger& logger,
                        const utils::ProductPaths&) {
  return F(data, param, logger);
}

struct NamedOperation {
  std::string_view name;
  Operation operation;
};

// Constant-initialised, so it is complete before any static initialiser
// could call a transform.
constexpr std::array<NamedOperation, 11> kOperations{{
    {"AbActivationValue", &WithoutTree<&JsonTransformFunc::AbActivationValue>},
    {"AvActivationValue", &WithoutTree<&JsonTransformFunc::AvActivationValue>},
    {"AvFileTypesTransform", &WithoutTree<&JsonTransformFunc::AvFileTypesTransform>},
    {"IpsActivationValue", &WithoutTree<&JsonTransformFunc::IpsActivationValue>},
    {"ScrubFileTypes", &WithoutTree<&JsonTransformFunc::ScrubFileTypes>},
    {"TeActivationValue", &WithoutTree<&JsonTransformFunc::TeActivationValue>},
    {"TeGetEnabledFileTypes", &WithoutTree<&JsonTransformFunc::TeGetEnabledFileTypes>},
    {"TexActivationValue", &WithoutTree<&JsonTransformFunc::TexActivationValue>},
    {"TexConfigurationTransform", &WithoutTree<&JsonTransformFunc::TexConfigurationTransform>},
    {"TransformPolicyFileTypesToFlatJson", &JsonTransformFunc::TransformPolicyFileTypesToFlatJson},
    {"ZeroPhishingActivationValue", &WithoutTree<&JsonTransformFunc::ZeroPhishingActivationValue>},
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
                                  const std::string& param, const std::string& data,
                                  const utils::ProductPaths& paths) {
  for (const NamedOperation& op : kOperations) {
    if (op.name == func_name) return op.operation(data, param, logger, paths);
  }
  throw std::invalid_argument("no transform named " + func_name);
}

std::string TransformJson(const std::string& func_name, const utils::Logger& logger,
                          const std::string& param, const std::string& data, const utils::ProductPaths& paths) {
  return RunTransformTask(logger, param,
                          [&] { return InvokeTransformerFunc(func_name, logger, param, data, paths); });
}

}  // namespace transform
