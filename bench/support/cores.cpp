/*
 * Splits the machine's cores into three consecutive runs, for the bridge, the reference and the
 * load, and pins threads to them. rangeOf alone decides the split; the counts, the printed text
 * and the CPU masks derive from it, so they agree. Setting a pin throws on failure, while
 * restoring one in the destructor does not.
 */
#include "support/cores.h"

#include <fmt/format.h>

#include <stdexcept>
#include <thread>

namespace quillmesh::bench {
namespace {

struct Range {
  int first;
  int count;
};

// Core 0 is left to the kernel and the benchmark's own main thread where there are cores enough.
Range rangeOf(Role role) {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  // With 16 cores, (16 - 1) / 3 = 5 is capped at 4 and start is 1: bridge 1-4, reference 5-8, load
  // 9-15. With 4 cores, each is 1 and start is 0: bridge 0, reference 1, load 2-3.
  const int each = coresEach();
  const int start = cores >= 3 * each + 2 ? 1 : 0;
  switch (role) {
    case Role::Bridge:
      return {start, each};
    case Role::Reference:
      return {start + each, each};
    case Role::Load:
      break;
  }
  return {start + 2 * each, cores - start - 2 * each};
}

cpu_set_t setOf(Role role) {
  const Range range = rangeOf(role);
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int core = range.first; core < range.first + range.count; ++core) CPU_SET(core, &set);
  return set;
}

void apply(const cpu_set_t& set) {
  if (::sched_setaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("cannot pin a thread");
}

std::string describe(Role role) {
  const Range range = rangeOf(role);
  if (range.count == 1) return std::to_string(range.first);
  return fmt::format("{}-{}", range.first, range.first + range.count - 1);
}

}  // namespace

int coresEach() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp((cores - 1) / 3, 1, 4);
}

int coresOf(Role role) { return rangeOf(role).count; }

std::string describeCores() {
  return fmt::format("bridge {}, reference {}, load {}", describe(Role::Bridge),
                     describe(Role::Reference), describe(Role::Load));
}

Pinned::Pinned(Role role) {
  // The old mask has to be read before apply replaces it, or the destructor would restore the
  // role's own pin.
  CPU_ZERO(&previous_);
  ::sched_getaffinity(0, sizeof previous_, &previous_);
  apply(setOf(role));
}

Pinned::~Pinned() { ::sched_setaffinity(0, sizeof previous_, &previous_); }

void pinTo(Role role) { apply(setOf(role)); }

}  // namespace quillmesh::bench
