#include "utils/bridge/collector_bridge.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "merrow/merrow.h"
#include "utils/logger.h"

namespace utils {

namespace {

constexpr char kEventPrefix[] = "HALVARD: ";

}  // namespace

CollectorBridge::CollectorBridge(std::function<bool()> collector_enabled)
    : collector_enabled_(std::move(collector_enabled)) {}

void CollectorBridge::SendTpCollectorReport(bool is_error, const std::string& msg) const {
  const Logger logger = GetLogger();
  logger.Debug("event", "called with message=" + msg);

  if (!collector_enabled_ || !collector_enabled_()) {
    logger.Error("event", "tp collector is not active");
    return;
  }

  // The library reads a C text during the call only; it is made from the C
  // allocator so that the buffer's life is exactly the call's.
  const size_t prefix_len = sizeof kEventPrefix - 1;
  char* text = static_cast<char*>(std::malloc(prefix_len + msg.size() + 1));
  if (text == nullptr) {
    logger.Error("error", "could not create c pointer");
    return;
  }
  std::memcpy(text, kEventPrefix, prefix_len);
  std::memcpy(text + prefix_len, msg.data(), msg.size());
  text[prefix_len + msg.size()] = '\0';

  if (send_tp_collector(is_error ? 1 : 0, text) == 0) {
    logger.Error("error", "failed to send message via tp collector");
  }
  logger.Debug("event", "done");
  std::free(text);
}

bool CollectorBridge::AllowSendingUserDataToZelmor() const {
  const Logger logger = GetLogger();
  logger.Debug("event", "called");
  if (vexal_report_user_allow_upload_content_enabled() != 0) {
    // "allows to" and "not allows to", kept as written: readers of the log
    // match them.
    logger.Info("event", "user allows to upload content");
    return true;
  }
  logger.Error("event", "user not allows to upload content");
  return false;
}

}  // namespace utils
