// The entry point of every test program: SIGPIPE is ignored before any
// thread starts, as in the service, so that a write to a peer gone fails
// with EPIPE instead of ending the process.
#include <csignal>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
