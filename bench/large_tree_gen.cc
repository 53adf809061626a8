// Writes the large VERIDANE documents (bench/large_tree.h) over a copy of
// the demo product tree: large_tree_gen <gw dir>, where <gw dir> is a copy
// of examples/gw. Prints the size of each file written.

#include <cstdio>
#include <string>

#include "bench/large_tree.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <copy of examples/gw>\n", argv[0]);
    return 2;
  }
  const bench::LargeTree tree = bench::MakeLargeTree();
  if (const std::string err = bench::WriteLargeTree(argv[1], tree); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  std::printf("template %zu bytes\noverrides %zu bytes\nsettings defaults %zu bytes\nfile-type database %zu bytes\n",
              tree.template_json.size(), tree.dynamic_overrides.size(), tree.settings_defaults.size(),
              tree.file_types_db.size());
  return 0;
}
