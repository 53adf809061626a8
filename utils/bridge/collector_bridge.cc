#include "utils/bridge/collector_bridge.h"

#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "merrow/merrow.h"

namespace utils {

namespace {

constexpr char kEventPrefix[] = "HALVARD: ";

}  // namespace

void SendTpCollectorReport(bool is_error, const std::string& msg) {
  const Logger logger = config::GetLogger();
  logger.Debug("event", "called with message=" + msg);

  if (!config::GetIsTpCollectorEnabled()) {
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

bool AllowSendingUserDataToZelmor() {
  const Logger logger = config::GetLogger();
  logger.Debug("event", "called");
  if (vexal_report_user_allow_upload_content_enabled() != 0) {
    logger.Info("event", "user allows to upload content");
    return true;
  }
  logger.Error("event", "user not allows to upload content");
  return false;
}

}  // namespace utils
