#pragma once

namespace quillmesh::test {

// The address of this host in the private network.
inline constexpr char kPrivateAddress[] = "10.77.0.1";

// Moves this process into a network namespace of its own, with loopback and a veth pair that leads
// nowhere. There it has every port and X display number to itself, ICE finds an interface, and no
// packet can leave. Call it before the first thread starts; throws when the system forbids it.
void enterPrivateNetwork();

}  // namespace quillmesh::test
