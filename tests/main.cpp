/*
 * Prepares crypto and ignores SIGPIPE, so writes to closed sockets return errors, before running
 * tests.
 */
#include <gmock/gmock.h>

#include <csignal>

#include "shared/crypto.h"

int main(int argc, char** argv) {
  quillmesh::shared::initializeCrypto();
  std::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
