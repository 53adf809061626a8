/*
 * Resolves the product roots from the environment, with the working directory as fallback, and
 * composes paths under them; also makes a path's parent directory and tests existence.
 */
#include "utils/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace utils {
namespace {

// Unset or empty falls back to the working directory; if that cannot be read, the result is empty.
std::string EnvOrWorkingDir(const char* name) {
  const char* value = std::getenv(name);
  if (value != nullptr && *value != '\0') return value;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

ProductPaths ProductPaths::FromEnvironment() {
  const char* gwdir = std::getenv("GWDIR");
  return {EnvOrWorkingDir("GWDIR"), EnvOrWorkingDir("ZMDIR"), gwdir != nullptr ? gwdir : ""};
}

std::string ProductPaths::Vs0GWDIR() const {
  std::string dir = gwdir;
  // "/a/CTX1/b" becomes "/a"; with no "/CTX", gwdir is returned whole.
  if (auto pos = dir.find("/CTX"); pos != std::string::npos) dir.resize(pos);
  return dir;
}

std::string ProductPaths::InGWDIR(std::string_view path) const {
  constexpr std::string_view kPrefix = "$GWDIR";
  if (path.substr(0, kPrefix.size()) != kPrefix) return std::string(path);
  return std::string(gwdir).append(path.substr(kPrefix.size()));
}

Error EnsureDir(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::filesystem::path dir(slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash));
  // "f" yields ".", while "/f" yields an empty prefix, which means the root.
  if (dir.empty()) dir = "/";
  std::string clean = dir.lexically_normal().string();
  // Normalizing can leave a trailing slash, as "a//f" gives "a/"; only the root keeps it.
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  if (mkdir(clean.c_str(), 0755) == 0 || errno == EEXIST) return {};
  return ErrnoError("mkdir", clean, errno);
}

Result<bool> IsPathExists(std::string_view path) {
  struct stat st {};
  if (stat(std::string(path).c_str(), &st) == 0) return {true, {}};
  if (errno == ENOENT) return {false, {}};
  return {true, ErrnoError("stat", path, errno)};
}

}  // namespace utils
