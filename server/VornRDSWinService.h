// The ZorvikVornRDS system service: its names, description and failure actions, and the hooks
// that tie a service stop to the program's stop state.
#pragma once

#include "zklib/WinService.h"

class CVornRDSWinService : public CWinService {
 public:
  CVornRDSWinService();
  ~CVornRDSWinService() override;

  // A stop asks the running program to stop and waits (at most 3 s) until it has.
  void OnStop() override;
  void OnShutdown() override;
  // Runs the whole program with the service's stored command line.
  int Run(int argc, char** argv) override;
};
