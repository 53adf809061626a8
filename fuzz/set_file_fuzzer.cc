// Input: a set file. Checks that a conversion that succeeds writes one JSON
// object, and that one that fails leaves the output as it was.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/tolvane_converter/tolvane.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz::MemFile in("set"), out("json");
  constexpr std::string_view kUntouched = "untouched";
  in.Set(std::string_view(reinterpret_cast<const char*>(data), size));
  out.Set(kUntouched);
  if (TPUTILS_TOLVA::tolvane(in.path().c_str(), out.path().c_str())) {
    const nlohmann::json doc = nlohmann::json::parse(out.Get(), nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(doc.is_object());
  } else {
    FUZZ_CHECK(out.Get() == kUntouched);
  }
  return 0;
}
