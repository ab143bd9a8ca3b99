// Where a turn runs, and with which provider, model and skills.
#pragma once

#include <string>
#include <vector>

#include "shared/async.h"
#include "shared/error.h"
#include "shared/json.h"

namespace quillmesh::session::router {

inline constexpr char kTargetSingleAgent[] = "single-agent";
inline constexpr char kTargetGateway[] = "gateway";

inline constexpr char kRoutingAvailable[] = "available";
inline constexpr char kRoutingUnavailable[] = "unavailable";

// The error of params that say nothing about routing.
inline constexpr char kRoutingRequired[] = "ROUTING_REQUIRED";

struct RoutingResult {
  std::string TargetID;  // kTargetSingleAgent or kTargetGateway
  std::string ProviderID;
  std::string GatewayProviderID;
  std::string Model;
  std::vector<std::string> Skills;
  std::string Status;  // kRoutingAvailable or kRoutingUnavailable
  std::string UnavailableCode;
  std::string UnavailableMsg;
  std::string SkillResolutionSource;
  bool NeedsSkillInstall = false;
  std::string SkillInstallRequestID;  // what an approval of the install must quote

  bool unavailable() const { return Status == kRoutingUnavailable; }
};

// What a turn goes by once routing has placed it, until it has been answered: the decision without
// what only its refusal or its description reads, so that a waiting turn holds less.
struct PlacedRouting {
  std::string TargetID;
  std::string ProviderID;
  std::string GatewayProviderID;
  std::string Model;
  std::vector<std::string> Skills;

  static PlacedRouting takenFrom(RoutingResult& routing) {
    return {.TargetID = std::move(routing.TargetID),
            .ProviderID = std::move(routing.ProviderID),
            .GatewayProviderID = std::move(routing.GatewayProviderID),
            .Model = std::move(routing.Model),
            .Skills = std::move(routing.Skills)};
  }
};

class RoutingEngine {
 public:
  virtual ~RoutingEngine() = default;

  // Decides for the params of one request, which must outlive the call, into `decision`, which
  // must too. A turn that cannot be served is an unavailable result, not an error. May wait for
  // the model endpoint and the skill commands, each under a deadline of its own. Thread-safe.
  virtual shared::awaitable<void> Resolve(const shared::Json& params,
                                          shared::Result<RoutingResult>& decision) const = 0;

  // What resolveNow() did with a decision.
  enum class Decided {
    Later,    // Resolve() must decide; nothing was written
    Placed,   // the turn is served, and written into `placed`; `decision` is left as it is
    Refused,  // `decision` holds the failure or the unavailable result; `placed` is left as it is
  };

  // Decides as Resolve() does when that needs no wait, as for most turns, which are then spared
  // its coroutines. A turn that routing serves is written straight where it is kept, so that its
  // decision is not moved through a whole RoutingResult. Thread-safe.
  virtual Decided resolveNow(const shared::Json& /*params*/,
                             shared::Result<RoutingResult>& /*decision*/,
                             PlacedRouting& /*placed*/) const {
    return Decided::Later;
  }
};

// Sets the five "resolved..." keys of the object `result`; no skills are written as null.
void setResolvedKeys(shared::Json& result, const RoutingResult& routing);
void setResolvedKeys(shared::Json& result, const PlacedRouting& routing);

// The answer of `quillmesh.routing.resolve`: the whole decision, empty members included.
shared::Json describeRouting(const RoutingResult& routing);

}  // namespace quillmesh::session::router
