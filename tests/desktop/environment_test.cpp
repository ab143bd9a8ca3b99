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

extern "C" const char* __asan_default_options() { return quillmesh::test::kSanitizerOptions; }
extern "C" const char* __lsan_default_suppressions() { return quillmesh::test::kLeakSuppressions; }
