// The JSON reader: whatever it accepts, the writer must write as JSON that it reads back the same;
// an object read member by member, some members only checked, fails or holds as the whole object.
#include <cstdint>
#include <map>
#include <stdexcept>

#include "shared/json.h"

using quillmesh::shared::Json;
namespace shared = quillmesh::shared;

namespace {

// Builds the members with keys of odd length; the others are only read for their faults.
struct OddKeys final : shared::JsonMemberSink {
  bool wants(std::string_view key) const override { return key.size() % 2 == 1; }
  void take(std::string_view key, Json& value) override {
    taken[std::string(key)] = std::move(value);
  }
  std::map<std::string, Json> taken;
};

void compareMemberReading(std::string_view text, shared::Trailing trailing) {
  OddKeys sink;
  const auto read = shared::readJsonMembers(text, sink, trailing);
  const auto whole = shared::parseJsonObject(text, trailing);
  if (read.has_value() != whole.has_value() ||
      (!whole && read.error().message != whole.error().message)) {
    throw std::logic_error("an object read by members fails otherwise than read whole");
  }
  if (!whole) return;
  std::map<std::string, Json> held;
  for (const auto& [key, value] : whole->items()) {
    if (sink.wants(key)) held[key] = value;
  }
  if (sink.taken != held) throw std::logic_error("an object read by members holds other members");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = shared::parseJson(text);
  shared::parseJsonObject(text, shared::Trailing::Ignore, shared::Integers::Keep);
  compareMemberReading(text, shared::Trailing::Refuse);
  compareMemberReading(text, shared::Trailing::Ignore);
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
