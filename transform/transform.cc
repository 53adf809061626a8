#include "transform/transform.h"

#include <array>
#include <exception>
#include <stdexcept>
#include <utility>

#include "transform/failure_boundary.h"
#include "utils/no_blocking.h"

namespace transform {
namespace {

using Operation = std::string (*)(const std::string& data, const std::string& param, const utils::Logger& logger,
                                  const utils::ProductPaths& paths);

using TreeFreeOperation = std::string (*)(const std::string& data, const std::string& param,
                                          const utils::Logger& logger);

// Most transforms never look at the product tree; this gives them the
// table's shape without a parameter each would ignore.
template <TreeFreeOperation F>
std::string WithoutTree(const std::string& data, const std::string& param, const utils::Logger& logger,
                        const utils::ProductPaths&) {
  return F(data, param, logger);
}

// effect is what running the transform involves; it sits beside the
// operation so that a new transform cannot be added without saying it.
struct NamedOperation {
  std::string_view name;
  Operation operation;
  Effect effect;
};

// Constant-initialised, so it is complete before any static initialiser
// could call a transform.
constexpr std::array<NamedOperation, 11> kOperations{{
    {"AbActivationValue", &WithoutTree<&JsonTransformFunc::ActivationValue>, Effect::kReadsMemory},
    {"AvActivationValue", &WithoutTree<&JsonTransformFunc::ActivationValue>, Effect::kReadsMemory},
    {"AvFileTypesTransform", &WithoutTree<&JsonTransformFunc::AvFileTypesTransform>, Effect::kCallsService},
    {"IpsActivationValue", &WithoutTree<&JsonTransformFunc::ActivationValue>, Effect::kReadsMemory},
    {"ScrubFileTypes", &WithoutTree<&JsonTransformFunc::ScrubFileTypes>, Effect::kMayBlock},
    {"TeActivationValue", &WithoutTree<&JsonTransformFunc::ActivationValue>, Effect::kReadsMemory},
    {"TeGetEnabledFileTypes", &WithoutTree<&JsonTransformFunc::TeGetEnabledFileTypes>, Effect::kCallsService},
    {"TexActivationValue", &WithoutTree<&JsonTransformFunc::ActivationValue>, Effect::kReadsMemory},
    {"TexConfigurationTransform", &WithoutTree<&JsonTransformFunc::TexConfigurationTransform>, Effect::kCallsService},
    {"TransformPolicyFileTypesToFlatJson", &JsonTransformFunc::TransformPolicyFileTypesToFlatJson,
     Effect::kReadsCachedCopy},
    {"ZeroPhishingActivationValue", &WithoutTree<&JsonTransformFunc::ZeroPhishingActivationValue>,
     Effect::kReadsMemory},
}};

const NamedOperation* FindOperation(std::string_view name) {
  for (const NamedOperation& op : kOperations) {
    if (op.name == name) return &op;
  }
  return nullptr;
}

std::string Default(const std::string& param) { return "default:" + param; }

}  // namespace

std::string RunCatchingFailures(const utils::Logger& logger, const std::string& param,
                                const std::function<std::string()>& transform) {
  try {
    return transform();
  } catch (const utils::WouldBlock&) {
    // Not a failure: the transform is run again where it may block.
    throw;
  } catch (const std::exception& e) {
    logger.Error("error", e.what());
  } catch (...) {
    logger.Error("error", "transform failed with an exception of unknown type");
  }
  return Default(param);
}

Effect EffectOf(std::string_view func_name) {
  // An unknown name only logs and answers the default, but it is not worth
  // a guess: it runs where waiting harms no quick query.
  const NamedOperation* op = FindOperation(func_name);
  return op != nullptr ? op->effect : Effect::kMayBlock;
}

std::string InvokeTransformerFunc(const std::string& func_name, const utils::Logger& logger, const std::string& param,
                                  const std::string& data, const utils::ProductPaths& paths) {
  if (const NamedOperation* op = FindOperation(func_name)) return op->operation(data, param, logger, paths);
  throw std::invalid_argument("no transform named " + func_name);
}

std::string TransformJson(const std::string& func_name, const utils::Logger& logger, const std::string& param,
                          const std::string& data, const utils::ProductPaths& paths) {
  return RunCatchingFailures(logger, param,
                             [&] { return InvokeTransformerFunc(func_name, logger, param, data, paths); });
}

}  // namespace transform
