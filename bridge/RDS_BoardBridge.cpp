/*
 * Makes the plain parts of a board and keeps the process-wide default factory: GetDefault returns
 * the installed factory, or the bridge's own CRDS_BoardFactoryZK instance when none is installed.
 */
#include "bridge/RDS_BoardBridge.h"

#include "bridge/RDS_BoardBridgeZK.h"

namespace {
// Null means none is installed; atomic so SetDefault and GetDefault may run on different threads.
std::atomic<CRDS_BoardFactory*> g_boardFactory{nullptr};
}  // namespace

// The owner is unused; the board sets the model's generator and decoder pointers afterwards.
std::unique_ptr<CRDSEncoderConfig> CRDS_BoardFactory::CreateConfig(CRDS_BoardOwner* /*owner*/) {
  return std::make_unique<CRDSEncoderConfig>(nullptr, nullptr);
}

std::unique_ptr<CUECP_Decoder> CRDS_BoardFactory::CreateDecoder(CRDS_BoardOwner* /*owner*/,
                                                                CRDSEncoderConfig* config,
                                                                CRDSGroupGenerator* generator) {
  return std::make_unique<CUECP_Decoder>(config, generator);
}

std::unique_ptr<CRDS_BoardBridge> CRDS_BoardFactory::CreateBridge(CRDS_BoardOwner* /*owner*/,
                                                                  CRDSEncoderConfig* /*config*/,
                                                                  CUECP_Decoder* /*decoder*/) {
  return std::make_unique<CRDS_BoardBridge>();
}

CRDS_BoardFactory* CRDS_BoardFactory::GetDefault() {
  // Loaded once, so the null check and the returned pointer see the same value.
  CRDS_BoardFactory* factory = g_boardFactory.load();
  return factory != nullptr ? factory : &CRDS_BoardFactoryZK::Instance();
}

void CRDS_BoardFactory::SetDefault(CRDS_BoardFactory* factory) { g_boardFactory.store(factory); }

// Function-local static: made on first use and shared by every caller.
CRDS_BoardFactory& CRDS_BoardFactory::Plain() {
  static CRDS_BoardFactory plain;
  return plain;
}
