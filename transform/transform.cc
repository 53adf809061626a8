#include "transform/transform.h"

#include <array>
#include <exception>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>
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
  std::promise<std::string> handover;
  std::future<std::string> result = handover.get_future();
  // The one place that sets the promise, so the caller gets exactly one
  // result whatever the transform does.
  auto task = [&] {
    std::string out;
    try {
      out = transform();
    } catch (const std::exception& e) {
      logger.Error("error", e.what());
      out = Default(param);
    } catch (...) {
      logger.Error("error", "transform failed with an exception of unknown type");
      out = Default(param);
    }
    handover.set_value(std::move(out));
  };
  std::thread worker;
  try {
    worker = std::thread(task);
  } catch (const std::system_error& e) {
    logger.Error("error", std::string("cannot start the transform task: ") + e.what());
    return Default(param);
  }
  std::string out = result.get();
  worker.join();
  return out;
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
