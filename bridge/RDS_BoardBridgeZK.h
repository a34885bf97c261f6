// The control-server bridge of a board: the link to the control server on 127.0.0.1 at the
// configuration's "CoravelPort", kept logged in cycle by cycle, and the image of the encoder
// model in the board's block. CRDS_BoardFactoryZK makes a board's model, decoder and bridge of
// these kinds.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "bridge/CoravelNotify.h"
#include "bridge/RDSEncoderConfigZK.h"
#include "bridge/RDS_BoardBridge.h"
#include "bridge/UECP_DecoderZK.h"
#include "zklib/Thread.h"

// CObject first: the link calls its listener through a CObject member pointer.
class CRDS_BoardBridgeZK : public CObject, public CRDS_BoardBridge {
 public:
  static constexpr const char* kControlServerHost = "127.0.0.1";

  // Neither config nor decoder is owned; both outlive the bridge. The decoder sends over this
  // bridge's link from now on.
  CRDS_BoardBridgeZK(CRDS_BoardOwner* owner, CRDSEncoderConfigZK* config, CUECP_DecoderZK* decoder);
  ~CRDS_BoardBridgeZK() override;

  void RequestStopLink() override;
  void WaitLink() override;
  void MaintainLink(bool loadFailed) override;
  void DisconnectLink() override;
  bool OnPropertyReceived(const std::string& line) override;

  void AttachImage(CSharedMemoryBuffer* block, uint8_t* image, uint8_t* copy) override;
  void DetachImage() override;
  void UpdateMemory() override;
  void WriteMemoryIndex(uint8_t* header) override;
  bool ReadServerChanges() override;
  void SendChangedProperties() override;
  void FlushImage() override;

  uint32_t GetControlServerPort() const override { return m_config->GetCoravelPort(); }
  void SetControlServerPort(uint32_t port) override { m_config->SetCoravelPort(port); }

  CCoravelNotify& GetLink() { return m_link; }

 private:
  // The link's listener, on its reader thread.
  void OnLinkMessage(const std::string& line);
  // After a login: the reader runs, the model is pushed (unless it could not be loaded) and
  // every key registered.
  void AfterLogin(bool loadFailed);
  // The properties the image reader changed, sent with no lock held.
  void SendImageNotifications(uint32_t bits);

  CRDS_BoardOwner* m_owner;
  CRDSEncoderConfigZK* m_config;
  CUECP_DecoderZK* m_decoder;
  CCoravelNotify m_link;
};

class CRDS_BoardFactoryZK : public CRDS_BoardFactory {
 public:
  std::unique_ptr<CRDSEncoderConfig> CreateConfig(CRDS_BoardOwner* owner) override;
  std::unique_ptr<CUECP_Decoder> CreateDecoder(CRDS_BoardOwner* owner, CRDSEncoderConfig* config,
                                               CRDSGroupGenerator* generator) override;
  // A plain bridge when the model or the decoder is not of the bridge's kinds.
  std::unique_ptr<CRDS_BoardBridge> CreateBridge(CRDS_BoardOwner* owner, CRDSEncoderConfig* config,
                                                 CUECP_Decoder* decoder) override;
  static CRDS_BoardFactoryZK& Instance();
};
