/*
 * Turns the configured values and the environment into settings, with a default in place of a
 * value that does not parse or is out of range. The admission helpers first pick a source, then
 * parse, then check the range, and they do not try the other source after a bad value. The silence
 * limit asks its two sources in the opposite order, and the workspace root has no file value at
 * all.
 */
#include "tasks/settings.h"

#include "shared/duration.h"
#include "shared/log.h"
#include "shared/text.h"

namespace quillmesh::tasks {
namespace {

using shared::Duration;
using shared::quote;

constexpr char kMaxActiveEnv[] = "QUILLMESH_BRIDGE_OPENCLAW_GATEWAY_MAX_ACTIVE";
constexpr char kMaxQueuedEnv[] = "QUILLMESH_BRIDGE_OPENCLAW_GATEWAY_MAX_QUEUED";
constexpr char kQueueTimeoutEnv[] = "QUILLMESH_BRIDGE_OPENCLAW_GATEWAY_QUEUE_TIMEOUT";
constexpr char kMaxSilentEnv[] = "QUILLMESH_BRIDGE_OPENCLAW_GATEWAY_MAX_SILENT_DURATION";
constexpr char kWorkspaceRootEnv[] = "OPENCLAW_WRITABLE_WORKSPACE_ROOT";

// An empty variable counts as unset. The range is not checked here: -3 is returned as it is, for
// admissionInt to judge.
std::int64_t envInt(const shared::Env& env, std::string_view key, std::int64_t fallback) {
  const std::string raw = env.EnvOrDefault(key);
  if (raw.empty()) return fallback;
  if (const auto value = shared::parseInteger(raw)) return *value;
  shared::logf("level=warn component=openclaw_gateway event=invalid_int_env key={} value={}",
               quote(key), quote(raw));
  return fallback;
}

// Zero and negative durations pass through; admissionDuration rejects them.
Duration envDuration(const shared::Env& env, std::string_view key, Duration fallback) {
  const std::string raw = env.EnvOrDefault(key);
  if (raw.empty()) return fallback;
  if (const auto value = shared::parseDuration(raw)) return *value;
  shared::logf("level=warn component=openclaw_gateway event=invalid_duration_env key={} value={}",
               quote(key), quote(raw));
  return fallback;
}

// A limit that the file sets wins over the environment.
std::int64_t admissionInt(const shared::Env& env, std::optional<std::int64_t> configured,
                          std::string_view key, std::string_view envKey, std::int64_t fallback,
                          std::int64_t least) {
  // A configured 0 counts as set: for max_active, whose least is 1, the environment is not read
  // and the result is the default of 5.
  const std::int64_t value = configured ? *configured : envInt(env, envKey, fallback);
  if (value >= least) return value;
  // The key logged is the file's name for the limit, even when the value came from the
  // environment.
  shared::logf("level=warn component=openclaw_gateway event=invalid_admission_config key={} value={}",
               quote(key), value);
  // The default, not the nearest allowed value: a max_queued of -1 gives 20, not 0.
  return fallback;
}

Duration admissionDuration(const shared::Env& env, std::string_view configured) {
  constexpr std::string_view key = "queue_timeout";
  const Duration fallback = defaultOpenClawGatewayQueueWait;
  const std::string_view text = shared::trimView(configured);
  Duration value = fallback;
  // Only a blank or absent file value lets the environment decide.
  if (text.empty()) {
    value = envDuration(env, kQueueTimeoutEnv, fallback);
  } else if (const auto parsed = shared::parseDuration(text)) {
    value = *parsed;
  } else {
    shared::logf("level=warn component=openclaw_gateway event=invalid_duration_config key={} value={}",
                 quote(key), quote(text));
    // Returns at once, so a file value that does not parse hides the environment's.
    return fallback;
  }
  // Zero would leave a queued turn no time to wait, so it is replaced by the default of 600 s.
  if (value > Duration::zero()) return value;
  shared::logf("level=warn component=openclaw_gateway event=invalid_admission_config key={} value={}",
               quote(key), quote(shared::formatDuration(value)));
  return fallback;
}

// The environment wins; a value there that does not parse gives the default without a look at the
// file.
Duration maxAllowedSilentDuration(const shared::Env& env, std::string_view configured) {
  const std::string fromEnv = env.EnvOrDefault(kMaxSilentEnv);
  // The view may point into fromEnv, which must stay a named local until the text is parsed.
  const std::string_view text = fromEnv.empty() ? shared::trimView(configured) : fromEnv;
  const auto parsed = shared::parseDuration(text);
  // Zero and negative values are refused like unparsable ones, and give 10 minutes.
  if (parsed && *parsed > Duration::zero()) return *parsed;
  return openClawDefaultMaxAllowedSilentDuration;
}

}  // namespace

// The last argument of admissionInt is the least value allowed: at least one task must be able to
// run, while a queue of 0 is valid.
Settings gatewayTaskSettings(const ConfiguredValues& configured, const shared::Env& env) {
  return {.admission = {.maxActive = admissionInt(env, configured.maxActive, "max_active",
                                                  kMaxActiveEnv, defaultOpenClawGatewayMaxActive, 1),
                        .maxQueued = admissionInt(env, configured.maxQueued, "max_queued",
                                                  kMaxQueuedEnv, defaultOpenClawGatewayMaxQueued, 0),
                        .queueTimeout = admissionDuration(env, configured.queueTimeout)},
          .maxAllowedSilentDuration =
              maxAllowedSilentDuration(env, configured.maxAllowedSilentDuration),
          .writableWorkspaceRoot =
              env.EnvOrDefault(kWorkspaceRootEnv, defaultOpenClawWritableWorkspaceRoot)};
}

}  // namespace quillmesh::tasks
