#include "shared/rpc.h"

#include "shared/text.h"

namespace quillmesh::shared {
namespace {

// Takes the member `name` out of `members`; an exact key wins over one in another letter case.
Json takeMember(Json::object_t& members, std::string_view name) {
  auto found = members.find(name);
  if (found == members.end()) {
    found = std::ranges::find_if(
        members, [&](const auto& entry) { return equalsIgnoreCase(entry.first, name); });
  }
  return found == members.end() ? Json() : std::move(found->second);
}

}  // namespace

Result<RPCRequest> DecodeRPCRequest(std::string_view payload) {
  Result<Json> decoded = parseJsonObject(payload);
  if (!decoded) return fail("invalid json: {}", decoded.error().message);
  auto& members = decoded->get_ref<Json::object_t&>();

  RPCRequest request{.ID = takeMember(members, "id"), .Params = takeMember(members, "params")};
  const std::pair<std::string_view, std::string*> texts[] = {
      {"jsonrpc", &request.JSONRPC}, {"type", &request.Type}, {"method", &request.Method}};
  for (const auto& [name, field] : texts) {
    Json value = takeMember(members, name);
    if (value.is_null()) continue;
    if (!value.is_string()) {
      return fail("invalid json: {} must be a string, found {}", name, value.type_name());
    }
    *field = std::move(value.get_ref<std::string&>());
  }
  if (request.Params.is_null()) request.Params = Json::object();
  if (!request.Params.is_object()) {
    return fail("invalid json: params must be an object, found {}", request.Params.type_name());
  }
  if (trimView(request.Method).empty()) return fail("missing method");
  return request;
}

std::string encodeRPCRequest(const RPCRequest& request) {
  std::string out = "{";
  const auto add = [&](std::string_view name, const Json& value) {
    out.append(out.size() > 1 ? ",\"" : "\"").append(name).append("\":");
    appendJson(out, value);
  };
  if (!request.JSONRPC.empty()) add("jsonrpc", request.JSONRPC);
  if (!request.Type.empty()) add("type", request.Type);
  if (!request.ID.is_null()) add("id", request.ID);
  if (!request.Method.empty()) add("method", request.Method);
  if (!request.Params.empty()) add("params", request.Params);
  out += '}';
  return out;
}

Json ResultEnvelope(const Json& id, Json result) {
  Json envelope = {{"jsonrpc", "2.0"}, {"id", id}, {"type", "res"}, {"ok", true}, {"seq", 0}};
  envelope["payload"] = result;
  envelope["result"] = std::move(result);
  return envelope;
}

Json ErrorEnvelope(const Json& id, int code, std::string_view message, const Json& data) {
  Json error = {{"code", code}, {"message", message}};
  if (!data.is_null()) error["data"] = data;
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"error", std::move(error)},
          {"payload", nullptr},
          {"type", "res"},
          {"ok", false},
          {"seq", 0}};
}

Json NotificationEnvelope(std::string_view method, Json params) {
  Json envelope = {
      {"jsonrpc", "2.0"}, {"method", method}, {"type", "event"}, {"event", method}, {"seq", 0}};
  envelope["payload"] = params;
  envelope["params"] = std::move(params);
  return envelope;
}

std::string encodeResponse(const Json& id, const RPCResult& outcome) {
  if (!outcome) {
    const RPCError& error = outcome.error();
    return writeJson(ErrorEnvelope(id, error.Code, error.Message, error.Data));
  }
  constexpr std::size_t kRoomForTheFrame = 128;
  const JsonScratch encoded(*outcome);
  const std::string_view result = encoded.text();
  std::string out;
  out.reserve(2 * result.size() + kRoomForTheFrame);
  out += R"({"id":)";
  appendJson(out, id);
  out.append(R"(,"jsonrpc":"2.0","ok":true,"payload":)").append(result);
  out.append(R"(,"result":)").append(result).append(R"(,"seq":0,"type":"res"})");
  return out;
}

}  // namespace quillmesh::shared
