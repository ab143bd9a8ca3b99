// The JSON reader: whatever it accepts, the writer must write as JSON that it reads back the same.
#include <cstdint>
#include <stdexcept>

#include "shared/json.h"

using quillmesh::shared::Json;
namespace shared = quillmesh::shared;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = shared::parseJson(text);
  shared::parseJsonObject(text, shared::Trailing::Ignore, shared::Integers::Keep);
  if (!value) return 0;
  const std::string written = shared::writeJson(*value);
  const auto again = shared::parseJson(written);
  if (!again) throw std::logic_error("the writer's JSON does not read: " + again.error().message);
  if (shared::isEncodable(*value) && shared::writeJson(*again) != written) {
    throw std::logic_error("JSON changed on its way through the writer");
  }
  shared::approximateBytes(*value);
  return 0;
}
