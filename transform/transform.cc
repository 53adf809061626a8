#include "transform/transform.h"

#include <array>
#include <exception>
#include <stdexcept>
#include <utility>

#include "transform/transform_task.h"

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

// work is what the transform may wait on, which decides the thread a query
// runs it on; it sits beside the operation so that a new transform cannot be
// added without saying it.
struct NamedOperation {
  std::string_view name;
  Operation operation;
  utils::Work work;
};

// Constant-initialised, so it is complete before any static initialiser
// could call a transform.
constexpr std::array<NamedOperation, 11> kOperations{{
    {"AbActivationValue", &WithoutTree<&JsonTransformFunc::AbActivationValue>, utils::Work::kQuick},
    {"AvActivationValue", &WithoutTree<&JsonTransformFunc::AvActivationValue>, utils::Work::kQuick},
    {"AvFileTypesTransform", &WithoutTree<&JsonTransformFunc::AvFileTypesTransform>, utils::Work::kCallsService},
    {"IpsActivationValue", &WithoutTree<&JsonTransformFunc::IpsActivationValue>, utils::Work::kQuick},
    {"ScrubFileTypes", &WithoutTree<&JsonTransformFunc::ScrubFileTypes>, utils::Work::kBlocking},
    {"TeActivationValue", &WithoutTree<&JsonTransformFunc::TeActivationValue>, utils::Work::kQuick},
    {"TeGetEnabledFileTypes", &WithoutTree<&JsonTransformFunc::TeGetEnabledFileTypes>, utils::Work::kCallsService},
    {"TexActivationValue", &WithoutTree<&JsonTransformFunc::TexActivationValue>, utils::Work::kQuick},
    {"TexConfigurationTransform", &WithoutTree<&JsonTransformFunc::TexConfigurationTransform>,
     utils::Work::kCallsService},
    {"TransformPolicyFileTypesToFlatJson", &JsonTransformFunc::TransformPolicyFileTypesToFlatJson,
     utils::Work::kCached},
    {"ZeroPhishingActivationValue", &WithoutTree<&JsonTransformFunc::ZeroPhishingActivationValue>, utils::Work::kQuick},
}};

const NamedOperation* FindOperation(std::string_view name) {
  for (const NamedOperation& op : kOperations) {
    if (op.name == name) return &op;
  }
  return nullptr;
}

std::string Default(const std::string& param) { return "default:" + param; }

}  // namespace

std::string RunTransformTask(const utils::Logger& logger, const std::string& param,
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

utils::Work WorkOf(std::string_view func_name) {
  // An unknown name only logs and answers the default, but it is not worth
  // a guess: it runs where waiting harms no quick query.
  const NamedOperation* op = FindOperation(func_name);
  return op != nullptr ? op->work : utils::Work::kBlocking;
}

std::string InvokeTransformerFunc(const std::string& func_name, const utils::Logger& logger, const std::string& param,
                                  const std::string& data, const utils::ProductPaths& paths) {
  if (const NamedOperation* op = FindOperation(func_name)) return op->operation(data, param, logger, paths);
  throw std::invalid_argument("no transform named " + func_name);
}

std::string TransformJson(const std::string& func_name, const utils::Logger& logger, const std::string& param,
                          const std::string& data, const utils::ProductPaths& paths) {
  return RunTransformTask(logger, param, [&] { return InvokeTransformerFunc(func_name, logger, param, data, paths); });
}

}  // namespace transform
