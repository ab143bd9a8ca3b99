// What the whole test program needs before its first test.
#include "desktop/desktop_fixture.h"
#include "support/private_network.h"

namespace quillmesh::test {
namespace {

std::string networkFailure;

class PrivateNetwork : public testing::Environment {
  void SetUp() override {
    try {
      enterPrivateNetwork();
    } catch (const std::system_error& refused) {
      networkFailure = refused.what();
    }
  }
};

const auto* const registered = testing::AddGlobalTestEnvironment(new PrivateNetwork);

}  // namespace

void InPrivateNetwork::SetUp() {
  if (!networkFailure.empty()) GTEST_SKIP() << networkFailure;
}

}  // namespace quillmesh::test

// The SCTP plugin now and then loses its global tables when a second session sets them up again.
extern "C" const char* __lsan_default_suppressions() { return "leak:libgstsctp.so\n"; }
