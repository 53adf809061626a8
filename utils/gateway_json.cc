#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "utils/gateway.h"
#include "utils/json_decode.h"
#include "utils/paths.h"

namespace utils {
namespace {

const JsonRecord<VtpGatewayConfig>& VtpGatewayRecord() {
  static const JsonRecord<VtpGatewayConfig> record("VtpGatewayConfig", {
      JsonField("version", &VtpGatewayConfig::Version),
      JsonField("is_global_policy_enabled", &VtpGatewayConfig::IsGlobalPolicyEnabled),
      JsonField("is_trad_policy_enabled", &VtpGatewayConfig::IsTraditionalPolicyEnabled),
      JsonField("tp_coll", &VtpGatewayConfig::IsTpCollectorEnabled),
  });
  return record;
}

}  // namespace

Result<VtpGatewayConfig> ReadVtpGatewayJSON() {
  const std::string path = GetVs0GWDIR() + "/conf/vtp_gw.json";
  VtpGatewayConfig conf;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {conf, ErrnoError("open", path, errno)};
  std::string text;
  char buf[4096];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      return {conf, ErrnoError("read", path, err)};
    }
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  Error err = DecodeJson(text, VtpGatewayRecord(), conf);
  return {std::move(conf), std::move(err)};
}

}  // namespace utils
