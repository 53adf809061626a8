/*
 * Joins GWDIR, dir and file with single slashes and no normalising: GWDIR=/gw, dir "etc", file
 * "a.conf" gives "/gw/etc/a.conf". The copy comes from malloc so that C callers can free it.
 */
#include "platform/tolvane_converter/gw_filename.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" char* gw_filename(const char* dir, const char* file) {
  const char* root = std::getenv("GWDIR");
  if (root == nullptr || *root == '\0' || dir == nullptr || file == nullptr) return nullptr;
  const std::string path = std::string(root) + "/" + dir + "/" + file;
  char* out = static_cast<char*>(std::malloc(path.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, path.c_str(), path.size() + 1);
  return out;
}
