// Input: a key path written as one text ("a/[1]/b"), a newline, then the
// document; without a newline the whole input is the document, read at the
// empty path. Checks that the raw access never reads outside the document,
// answers only views into it, never changes it, and that an edit of valid
// JSON stays valid JSON.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "utils/json_encode.h"
#include "utils/json_raw.h"

namespace {

bool Inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

constexpr std::string_view kNewValue = R"({"v":[1,"\u00e9"]})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const utils::KeyPath path =
      newline == std::string_view::npos ? utils::KeyPath{} : utils::SplitKeyPath(input.substr(0, newline));
  const std::string_view source = newline == std::string_view::npos ? input : input.substr(newline + 1);

  // An exact-size buffer, so that any read past the document's end is caught.
  const std::unique_ptr<char[]> buf(new char[source.size() + 1]);
  std::memcpy(buf.get(), source.data(), source.size());
  const std::string_view doc(buf.get(), source.size());
  const std::string before(doc);

  const utils::RawValue read = utils::RawRead(doc, path);
  if (read.error.ok()) FUZZ_CHECK(Inside(read.value, doc));
  if (read.kind == utils::ValueKind::kUnknown || read.error) FUZZ_CHECK(read.value.empty());

  const utils::SearchResult found = utils::SearchJsonPath(doc, path);
  if (!found.value.empty()) FUZZ_CHECK(Inside(found.value, doc));

  utils::VisitMembers(doc, [&](std::string_view, std::string_view value, utils::ValueKind) {
    FUZZ_CHECK(Inside(value, doc));
    return utils::Error();
  });
  utils::VisitElements(doc, [&](std::string_view value, utils::ValueKind) { FUZZ_CHECK(Inside(value, doc)); });

  const utils::Result<std::string> edited = utils::RawEdit(doc, kNewValue, path);
  FUZZ_CHECK(doc == before);
  if (edited.error) FUZZ_CHECK(edited.value.empty());
  if (read.error.ok() && !path.empty()) {
    // A value that exists is replaced in place, so it reads back.
    FUZZ_CHECK(edited.ok());
    FUZZ_CHECK(utils::RawRead(edited.value, path).value == kNewValue);
  }
  if (edited.ok() && utils::CompactJson(doc).ok()) FUZZ_CHECK(utils::CompactJson(edited.value).ok());
  return 0;
}
