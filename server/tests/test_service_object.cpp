// The program's service object: what it hands the service manager at install.
#include <gtest/gtest.h>

#include <string>

#include "server/VornRDSWinService.h"
#include "zklib/platform/PlatformServiceScm.h"

namespace {

// Reset after a day, the reboot message, and three restarts after 100 ms each.
TEST(ProgramServiceObject, FailureActionsAsHandedToTheManager) {
  CVornRDSWinService service;
  const zkplat::svc::ScmFailureActions actions =
      CWinService::ToScmFailureActions(service.GetFailureActions());
  EXPECT_EQ(actions.resetPeriodSec, 86400u);
  EXPECT_EQ(actions.rebootMessage, "Failure, You MUST reboot your PC");
  EXPECT_EQ(actions.command, "");
  ASSERT_EQ(actions.actions.size(), 3u);
  for (const zkplat::svc::ScmFailureAction& a : actions.actions) {
    EXPECT_EQ(a.type, 1u);  // restart the service
    EXPECT_EQ(a.delayMs, 100u);
  }
}

}  // namespace
