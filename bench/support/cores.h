// Disjoint cores for the bridge, its reference and the load, so that none takes CPU from another
// and the rates compare like with like.
#pragma once

#include <sched.h>

#include <string>

namespace quillmesh::bench {

enum class Role { Bridge, Reference, Load };

// How many cores the bridge and the reference each have: what their thread counts should be.
int coresEach();

// How many cores a role has.
int coresOf(Role role);

// "bridge 1-4, reference 5-8, load 9-14".
std::string describeCores();

// Pins the calling thread to the role's cores while it lives. Threads and processes started from
// it meanwhile inherit the pin, so construct a server or spawn a process inside one. Restores the
// previous pin at the end.
class Pinned {
 public:
  explicit Pinned(Role role);
  ~Pinned();
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;

 private:
  cpu_set_t previous_;
};

// The same for good, for the benchmark's own main thread.
void pinTo(Role role);

// What `make` returns, made with the calling thread pinned to the role's cores: a server or a child
// process then runs there, and the caller's pin is restored.
template <typename Make>
auto startOn(Role role, Make make) -> decltype(make()) {
  const Pinned pin(role);
  return make();
}

}  // namespace quillmesh::bench
