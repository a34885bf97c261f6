/*
 * Configures the ZorvikVornRDS service's names, description and restart-on-failure actions. Both
 * stop and shutdown ask the running program to stop and wait up to 3000 ms for it. Run hands the
 * command line to ProgramMain.
 */
#include "server/VornRDSWinService.h"

#include "server/ProgramMain.h"

namespace {

constexpr uint32_t kStopWaitMs = 3000;

// Restarted three times after 100 ms; the count of failures starts again after a day.
const CWinService::SFailureAction kRestartActions[3] = {
    {CWinService::SFailureAction::eRESTART, 100},
    {CWinService::SFailureAction::eRESTART, 100},
    {CWinService::SFailureAction::eRESTART, 100},
};

}  // namespace

CVornRDSWinService::CVornRDSWinService() {
  m_serviceName = "ZorvikVornRDS";
  m_displayName = "Zorvik Vorn RDS Extension";
  m_description = "Zorvik Vorn RDS Extension service.";
  m_failureActions.resetPeriodSec = 86400;
  m_failureActions.rebootMessage = "Failure, You MUST reboot your PC";
  m_failureActions.command = nullptr;
  // Must match the three entries of kRestartActions that actions points to.
  m_failureActions.actionCount = 3;
  m_failureActions.actions = kRestartActions;
}

CVornRDSWinService::~CVornRDSWinService() = default;

void CVornRDSWinService::OnStop() {
  RequestProgramStop();
  WaitProgramStopped(kStopWaitMs);
}

// Handled exactly like a stop.
void CVornRDSWinService::OnShutdown() {
  RequestProgramStop();
  WaitProgramStopped(kStopWaitMs);
}

int CVornRDSWinService::Run(int argc, char** argv) { return ProgramMain(argc, argv); }
