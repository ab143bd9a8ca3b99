#include "desktop/input_injector.h"

#include "shared/log.h"
#include "shared/text.h"

namespace quillmesh::desktop {
namespace {

using shared::fail;
using shared::Result;

constexpr std::size_t kMaxUnsentLines = 1024;
// More than a keyboard has. A key can stay listed for good: it may go down as "A" and up as "a".
constexpr std::size_t kMaxKeysDown = 128;

int toPixel(double fraction, int size) {
  return static_cast<int>(std::clamp(fraction * size, 0.0, size - 1.0));
}

}  // namespace

XdotoolInjector::XdotoolInjector(const Host& host, std::string display)
    : host_(host), display_(display.empty() ? std::string(kFallbackDisplay) : std::move(display)) {}

awaitable<Result<>> XdotoolInjector::Start() {
  Result<Process> process = co_await measureAndLaunch();
  if (!process) co_return shared::errorOf(process);
  const std::lock_guard lock(mu_);
  cmd_ = std::move(*process);
  state_ = State::Running;
  worker_ = host_.runtime.spawn("pointer worker", mouseMoveWorker(shared_from_this()));
  co_return Result<>();
}

awaitable<Result<XdotoolInjector::Process>> XdotoolInjector::measureAndLaunch() {
  const Result<Geometry> measured = co_await queryDisplayGeometry(host_, display_);
  if (measured) {
    shared::logf("Detected remote display geometry: {}x{} on {}", measured->width, measured->height,
                 display_);
    const std::lock_guard lock(mu_);
    screen_ = *measured;
  } else {
    const Geometry kept = screen().value_or(Geometry());
    shared::logf("Warning: Failed to query display geometry: {}. Using default: {}x{}",
                 measured.error().message, kept.width, kept.height);
  }
  co_return co_await host_.runtime.blocking([&] { return launch(); });
}

Result<XdotoolInjector::Process> XdotoolInjector::launch() const {
  Result<Process> process = shared::Process::start({.program = "xdotool",
                                                    .args = {"-"},
                                                    .env = desktopCommandEnv(host_.env, display_),
                                                    .in = shared::Stdio::Pipe});
  if (!process) return fail("failed to start xdotool process: {}", process.error().message);
  return process;
}

std::optional<Geometry> XdotoolInjector::screen() const {
  const std::lock_guard lock(mu_);
  return screen_;
}

Result<> XdotoolInjector::Inject(const InputEvent& event) {
  const std::lock_guard lock(mu_);
  if (state_ == State::Stopped) return fail("injector is not running");

  if (event.Type == "mouse_move") {
    if (!std::isfinite(event.X) || !std::isfinite(event.Y)) return fail("invalid pointer position");
    pendingMove_ = event;
    return {};
  }
  // A click belongs where the client last moved the pointer, so that move cannot wait for its tick.
  if (event.Type == "mouse_down" || event.Type == "mouse_up") {
    flushMove();
    return press("mouse", std::to_string(mapButton(event.Button)), event.Type == "mouse_down");
  }
  if (event.Type == "scroll") {
    if (event.Button != 4 && event.Button != 5) return {};
    flushMove();
    return write(fmt::format("click {}\n", event.Button));
  }
  if (event.Type == "key_down" || event.Type == "key_up") {
    const std::optional<std::string> key = sanitizeKey(event.Key);
    if (!key) return fail("unsupported key name");  // not shown: it may be part of a password
    return press("key", *key, event.Type == "key_down");
  }
  return fail("unsupported input type: {}", shared::escaped(event.Type));
}

Result<> XdotoolInjector::press(std::string_view device, std::string_view name, bool down) {
  std::string release = fmt::format("{}up {}\n", device, name);
  std::erase(releases_, release);
  if (!down) return write(std::move(release));
  if (releases_.size() == kMaxKeysDown) releases_.erase(releases_.begin());
  releases_.push_back(std::move(release));
  return write(fmt::format("{}down {}\n", device, name));
}

Result<> XdotoolInjector::write(std::string line) {
  Result<> written;
  if (state_ == State::Running) {
    written = cmd_->write(line);
    if (written) return written;
    shared::logf("xdotool write error: {}. Attempting to restart injector.",
                 written.error().message);
    state_ = State::Restarting;
    cmd_.reset();
  }
  if (unsent_.size() == kMaxUnsentLines) return fail("injector is not running");
  unsent_.push_back(std::move(line));
  return written;
}

void XdotoolInjector::flushMove() {
  if (state_ != State::Running || !pendingMove_) return;
  const auto [width, height] = screen_.value_or(Geometry());
  const Result<> written = cmd_->write(fmt::format(
      "mousemove {} {}\n", toPixel(pendingMove_->X, width), toPixel(pendingMove_->Y, height)));
  pendingMove_.reset();
  if (!written) shared::logf("xdotool mousemove write error: {}", written.error().message);
}

awaitable<void> XdotoolInjector::mouseMoveWorker(std::shared_ptr<XdotoolInjector> self) {
  for (;;) {
    co_await shared::sleepFor(self->host_.timings.pointerTick);
    if (!self->tick()) continue;
    Result<Process> process = co_await self->measureAndLaunch();
    self->finishRestart(std::move(process));
  }
}

bool XdotoolInjector::tick() {
  const std::lock_guard lock(mu_);
  flushMove();
  return state_ == State::Restarting;
}

void XdotoolInjector::finishRestart(Result<Process> process) {
  const std::lock_guard lock(mu_);
  if (state_ != State::Restarting) return;  // closed meanwhile
  if (!process) {
    shared::logf("Failed to restart injector: {}", process.error().message);
    state_ = State::Stopped;
    worker_.cancel();
    return;
  }
  cmd_ = std::move(*process);
  state_ = State::Running;
  // These get one more try: a failure here must not start the next restart.
  for (const std::string& line : std::exchange(unsent_, {})) cmd_->write(line);
}

void XdotoolInjector::Close() {
  std::unique_lock lock(mu_);
  state_ = State::Stopped;
  worker_.cancel();
  Process process = std::move(cmd_);
  std::vector<std::string> releases = std::exchange(releases_, {});
  for (std::string& line : std::exchange(unsent_, {})) {
    if (line.starts_with("keyup") || line.starts_with("mouseup")) {
      releases.push_back(std::move(line));
    }
  }
  lock.unlock();

  const bool released = process && finish(std::move(process), releases);
  if (released || releases.empty()) return;
  // X keeps a key down, and repeating, after the client that pressed it has gone.
  if (Result<Process> fresh = launch()) finish(std::move(*fresh), releases);
}

// Gives `process` its last lines and ends it; whether it got through them.
bool XdotoolInjector::finish(Process process, const std::vector<std::string>& lines) const {
  const bool written = std::ranges::all_of(
      lines, [&](const std::string& line) { return process->write(line).has_value(); });
  process->closeStdin();
  if (process->endsWithin(host_.timings.childExit)) return written;
  process->kill();
  process->endsWithin(host_.timings.childExit);
  return false;
}

}  // namespace quillmesh::desktop
