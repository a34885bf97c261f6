/*
 * Connects one board to the control server and mirrors the board's encoder model there.
 * MaintainLink is called cycle by cycle: it connects, logs in with the owner's serial, then
 * AfterLogin starts the reader thread, pushes the model and registers every key. Lines the server
 * sends come back on the reader thread through OnLinkMessage, to the owner or to the decoder. The
 * image methods pass straight to the model. SendChangedProperties turns the model's pending
 * notification bits into the decoder's notifiers. The factory builds the model, the decoder and
 * this bridge, and falls back to a plain bridge when the kinds do not match.
 */
#include "bridge/RDS_BoardBridgeZK.h"

#include "zklib/Log.h"

CRDS_BoardBridgeZK::CRDS_BoardBridgeZK(CRDS_BoardOwner* owner, CRDSEncoderConfigZK* config,
                                       CUECP_DecoderZK* decoder)
    : m_owner(owner),
      m_config(config),
      m_decoder(decoder),
      m_link(this, static_cast<CCoravelNotify::ListenerFn>(&CRDS_BoardBridgeZK::OnLinkMessage)) {
  // The link exists once the initializer list has run, so it is handed to the decoder here in the
  // body; its listener is already bound to this object.
  m_decoder->SetLink(&m_link);
}

CRDS_BoardBridgeZK::~CRDS_BoardBridgeZK() {
  // Unhooked first, so a handler running during teardown finds no link to send over; only then is
  // the reader stopped and joined and the socket closed.
  m_decoder->SetLink(nullptr);
  m_link.StopAndWait();
  m_link.Disconnect();
}

void CRDS_BoardBridgeZK::RequestStopLink() { m_link.RequestStop(); }

void CRDS_BoardBridgeZK::WaitLink() {
  // A reader that was not asked to stop runs until it is: joining it would never return. Only a
  // stopped reader is joined.
  if (m_link.IsStopRequested()) m_link.Wait();
}

void CRDS_BoardBridgeZK::DisconnectLink() { m_link.Disconnect(); }

bool CRDS_BoardBridgeZK::OnPropertyReceived(const std::string& line) {
  return m_decoder->OnPropertyReceived(line);
}

// Runs on the link's reader thread. With an owner, every line is the owner's to route; only an
// ownerless bridge decodes lines itself and logs those no property takes.
void CRDS_BoardBridgeZK::OnLinkMessage(const std::string& line) {
  if (m_owner != nullptr) {
    m_owner->OnServerMessage(line);
    return;
  }
  if (!OnPropertyReceived(line)) LogError("Unhandled received CRV: %s", line.c_str());
}

void CRDS_BoardBridgeZK::AfterLogin(bool loadFailed) {
  // Started only once: a reader that is running or was asked to stop is left as it is, so a
  // relogin after a reconnect does not start a second one.
  if (!m_link.IsRunning() && !m_link.IsStopRequested()) m_link.Start(CThread::ePRIO_NORMAL);
  // A configuration that could not be loaded is the board's default: the control server's
  // values must not be overwritten with it.
  if (!loadFailed) m_decoder->NotifyAllProperties();
  // A failed registration drops the connection, so the next MaintainLink reconnects, logs in and
  // registers everything again.
  if (!m_decoder->RegisterCommands()) {
    LogError("Failed to register some CRV commands");
    m_link.Disconnect();
  }
}

void CRDS_BoardBridgeZK::MaintainLink(bool loadFailed) {
  // Once a stop was requested, no reconnect or login is tried, so the reader can wind down.
  if (m_link.IsStopRequested()) return;
  CCoravelClient& client = m_link.Client();
  // Without an owner, a fixed serial and name stand in for the login and the log.
  const std::string hex = m_owner != nullptr ? m_owner->GetSerialHex() : std::string("00000000");
  const std::string name = m_owner != nullptr ? m_owner->GetName() : std::string("Dummy");
  if (!client.IsConnected()) {
    const uint32_t port = m_config->GetCoravelPort();
    // A failed connect returns without logging in; the next cycle tries again.
    if (client.Connect(kControlServerHost, static_cast<int>(port)) != 0) return;
    const int result = m_link.Login(hex.c_str(), nullptr, nullptr, false);
    if (result == 0) {
      LogDebug("%s CRV Connected", name.c_str());
      AfterLogin(loadFailed);
    } else if (result == CCoravelClient::kLoginNotSent) {
      m_link.Disconnect();
    }
    return;
  }
  if (!client.IsLoggedIn()) {
    const int result = m_link.Login(hex.c_str(), nullptr, nullptr, false);
    if (result == 0) {
      LogInfo("CRV logged");
      AfterLogin(loadFailed);
    } else if (result == CCoravelClient::kLoginNotSent) {
      m_link.Disconnect();
    }
  }
}

void CRDS_BoardBridgeZK::AttachImage(CSharedMemoryBuffer* block, uint8_t* image, uint8_t* copy) {
  m_config->SetImage(image, copy, block);
}

void CRDS_BoardBridgeZK::DetachImage() { m_config->SetImage(nullptr, nullptr, nullptr); }

void CRDS_BoardBridgeZK::UpdateMemory() { m_config->UpdateMemory(); }

void CRDS_BoardBridgeZK::WriteMemoryIndex(uint8_t* header) { m_config->WriteMemoryIndex(header, true); }

bool CRDS_BoardBridgeZK::ReadServerChanges() { return m_config->ReadServerChanges(); }

void CRDS_BoardBridgeZK::SendChangedProperties() {
  SendImageNotifications(m_config->TakePendingNotifications());
}

void CRDS_BoardBridgeZK::FlushImage() { m_config->FlushImage(); }

void CRDS_BoardBridgeZK::SendImageNotifications(uint32_t bits) {
  using Cfg = CRDSEncoderConfigZK;
  // The bits come from TakePendingNotifications; each set bit calls its notifier once, in this
  // fixed order.
  if (bits == 0) return;
  if (bits & Cfg::kNotifyPI) m_decoder->NotifyPI();
  if (bits & Cfg::kNotifyPS) m_decoder->NotifyPS();
  if (bits & Cfg::kNotifyDI) m_decoder->NotifyDI();
  if (bits & (Cfg::kNotifyTP)) m_decoder->NotifyTA_TP();
  if (bits & Cfg::kNotifyMS) m_decoder->NotifyMS();
  if (bits & Cfg::kNotifyPTY) m_decoder->NotifyPTY();
  if (bits & Cfg::kNotifyRT) m_decoder->NotifyRT();
  if (bits & Cfg::kNotifyAF) m_decoder->NotifyAF();
}

// ---- Factory -----------------------------------------------------------------------------------

std::unique_ptr<CRDSEncoderConfig> CRDS_BoardFactoryZK::CreateConfig(CRDS_BoardOwner* owner) {
  return std::make_unique<CRDSEncoderConfigZK>(owner, nullptr, nullptr);
}

std::unique_ptr<CUECP_Decoder> CRDS_BoardFactoryZK::CreateDecoder(CRDS_BoardOwner* /*owner*/,
                                                                  CRDSEncoderConfig* config,
                                                                  CRDSGroupGenerator* generator) {
  return std::make_unique<CUECP_DecoderZK>(config, generator);
}

std::unique_ptr<CRDS_BoardBridge> CRDS_BoardFactoryZK::CreateBridge(CRDS_BoardOwner* owner,
                                                                    CRDSEncoderConfig* config,
                                                                    CUECP_Decoder* decoder) {
  auto* zkConfig = dynamic_cast<CRDSEncoderConfigZK*>(config);
  auto* zkDecoder = dynamic_cast<CUECP_DecoderZK*>(decoder);
  // Either cast failing yields the plain base bridge, which has no link at all.
  if (zkConfig == nullptr || zkDecoder == nullptr) return std::make_unique<CRDS_BoardBridge>();
  return std::make_unique<CRDS_BoardBridgeZK>(owner, zkConfig, zkDecoder);
}

CRDS_BoardFactoryZK& CRDS_BoardFactoryZK::Instance() {
  // A function-local static, built once on first use; C++11 makes that first construction
  // thread-safe.
  static CRDS_BoardFactoryZK factory;
  return factory;
}
