// The entry point of every test program: GoogleTest's own, except for the end, which goes
// through the platform layer (zkplat::proc::EndProgram says why).
#include <gtest/gtest.h>

#include "zklib/platform/PlatformProcess.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  zkplat::proc::EndProgram(RUN_ALL_TESTS());
}
