#include "shared/rpc.h"

#include <tuple>

#include "shared/text.h"

namespace quillmesh::shared {
namespace {

// One member of a request, found as a lookup in the decoded object would find it: the exact key wins
// over one in another letter case, and of those the first in byte order; of a key given twice, the
// last value.
class Member {
 public:
  explicit Member(std::string_view name) : name_(name) {}

  // Whether `key` names this member; the value is then taken when it is the one that counts.
  bool offer(std::string_view key, Json& value) {
    if (key == name_) {
      exact_ = true;
      value_ = std::move(value);
      return true;
    }
    if (!equalsIgnoreCase(key, name_)) return false;
    if (!exact_ && (!folded_ || key <= foldedKey_)) {
      folded_ = true;
      foldedKey_ = key;
      value_ = std::move(value);
    }
    return true;
  }

  // Null when the request has none.
  Json take() { return std::move(value_); }

 private:
  const std::string_view name_;
  bool exact_ = false;
  bool folded_ = false;
  std::string foldedKey_;
  Json value_;
};

struct RequestMembers final : JsonMemberSink {
  void take(std::string_view key, Json& value) override {
    for (Member* member : {&id, &params, &jsonrpc, &type, &method}) {
      if (member->offer(key, value)) return;
    }
  }

  Member id{"id"};
  Member params{"params"};
  Member jsonrpc{"jsonrpc"};
  Member type{"type"};
  Member method{"method"};
};

}  // namespace

// Read member by member: a health check's request is then decoded with two allocations, not nine.
Result<RPCRequest> DecodeRPCRequest(std::string_view payload) {
  RequestMembers members;
  if (const Result<> read = readJsonMembers(payload, members); !read) {
    return fail("invalid json: {}", read.error().message);
  }

  RPCRequest request{.ID = members.id.take(), .Params = members.params.take()};
  const std::tuple<std::string_view, Member*, std::string*> texts[] = {
      {"jsonrpc", &members.jsonrpc, &request.JSONRPC},
      {"type", &members.type, &request.Type},
      {"method", &members.method, &request.Method}};
  for (const auto& [name, member, field] : texts) {
    Json value = member->take();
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
  const JsonScratch encoded(*outcome);
  return encodeResultEnvelope(id, encoded.text());
}

std::string encodeResultEnvelope(const Json& id, std::string_view result) {
  constexpr std::size_t kRoomForTheFrame = 128;
  std::string out;
  out.reserve(2 * result.size() + kRoomForTheFrame);
  out += R"({"id":)";
  appendJson(out, id);
  out.append(R"(,"jsonrpc":"2.0","ok":true,"payload":)").append(result);
  out.append(R"(,"result":)").append(result).append(R"(,"seq":0,"type":"res"})");
  return out;
}

}  // namespace quillmesh::shared
