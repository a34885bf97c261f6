// What the control-server bridge adds to a board, and the factory that makes a board's parts.
//
// A board reaches its control-server link and the image of its encoder model only through
// CRDS_BoardBridge, and gets its model, decoder and bridge from a CRDS_BoardFactory, so that the
// bridge can supply its own kinds of each. The bridge knows the board only as a
// CRDS_BoardOwner: the board lives in a higher layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "rds/RDSEncoderConfig.h"
#include "rds/RDSGroupGenerator.h"
#include "uecp/UECP_Decoder.h"

class CSharedMemoryBuffer;

// What the bridge needs of the board that owns it.
class CRDS_BoardOwner {
 public:
  // "Board %08X" of the serial number; heads the bridge's trace lines.
  virtual const std::string& GetName() const = 0;
  // The serial number as "%08X": the leading field of the control-server login.
  virtual std::string GetSerialHex() const = 0;
  // A "!" line of the control-server link, on the link's reader thread.
  virtual void OnServerMessage(const std::string& line) = 0;

 protected:
  ~CRDS_BoardOwner() = default;
};

// The board calls each member at the point of its cycle where the link or the image is served;
// this base does nothing, so a board without a bridge keeps no link and mirrors nothing but its
// own fields of the block.
class CRDS_BoardBridge {
 public:
  // Default control-server port of a configuration that names none.
  static constexpr uint32_t kDefaultControlServerPort = 3003;

  CRDS_BoardBridge() = default;
  virtual ~CRDS_BoardBridge() = default;
  CRDS_BoardBridge(const CRDS_BoardBridge&) = delete;
  CRDS_BoardBridge& operator=(const CRDS_BoardBridge&) = delete;

  // ---- Link to the control server ----
  // Asks the link's reader to stop; any thread (the board's RequestStop).
  virtual void RequestStopLink() {}
  // Joins the link's reader. Board thread, no lock held.
  virtual void WaitLink() {}
  // Once per cycle of an opened board: connect, log in, register, as the link's state needs.
  // loadFailed: the configuration could not be loaded, so it must not be pushed to the server.
  virtual void MaintainLink(bool /*loadFailed*/) {}
  // Drops the connection; the next MaintainLink connects again. Any thread.
  virtual void DisconnectLink() {}
  // A "!" line from the control server: true when it was a property line the bridge took.
  virtual bool OnPropertyReceived(const std::string& /*line*/) { return false; }

  // ---- Image of the encoder model in the board's block ----
  // The block exists: image (0x40000 bytes) and the board's local copy of its used part, both
  // valid until DetachImage. block serialises the writers with the control server. Board thread.
  virtual void AttachImage(CSharedMemoryBuffer* /*block*/, uint8_t* /*image*/,
                           uint8_t* /*copy*/) {}
  // Before the block goes away.
  virtual void DetachImage() {}
  // After the configuration file was loaded: the whole model into the image.
  virtual void UpdateMemory() {}
  // Every cycle of an opened board: the index tables and status bytes of the header page.
  virtual void WriteMemoryIndex(uint8_t* /*header*/) {}
  // Every cycle of an opened board, with no lock held, within the board's pass over the block
  // (or it makes its own): takes over what the control server changed in the model's part of
  // the image; true when the model changed. The properties that changed are sent by
  // SendChangedProperties, once the board is out of its pass.
  virtual bool ReadServerChanges() { return false; }
  // Sends the control server the properties ReadServerChanges changed. No lock held, out of any
  // pass over the block: the control server may be waiting for the block while it answers.
  virtual void SendChangedProperties() {}
  // Writes what the model's change notifications left pending while the block was busy, when
  // it can be had now. Any thread, no lock held; never waits.
  virtual void FlushImage() {}

  // The control-server port the configuration carries.
  virtual uint32_t GetControlServerPort() const { return m_controlServerPort.load(); }
  virtual void SetControlServerPort(uint32_t port) { m_controlServerPort.store(port); }

 private:
  std::atomic<uint32_t> m_controlServerPort{kDefaultControlServerPort};
};

// Makes the parts of a board that the control-server bridge specialises. The base makes the
// plain encoder model and decoder and a bridge that does nothing.
class CRDS_BoardFactory {
 public:
  CRDS_BoardFactory() = default;
  virtual ~CRDS_BoardFactory() = default;
  CRDS_BoardFactory(const CRDS_BoardFactory&) = delete;
  CRDS_BoardFactory& operator=(const CRDS_BoardFactory&) = delete;

  // The model; the board sets its generator and decoder pointers afterwards. The owner's name
  // is not known yet: read it later, never here.
  virtual std::unique_ptr<CRDSEncoderConfig> CreateConfig(CRDS_BoardOwner* owner);
  virtual std::unique_ptr<CUECP_Decoder> CreateDecoder(CRDS_BoardOwner* owner,
                                                       CRDSEncoderConfig* config,
                                                       CRDSGroupGenerator* generator);
  // Made last, once the board knows its serial number; never null.
  virtual std::unique_ptr<CRDS_BoardBridge> CreateBridge(CRDS_BoardOwner* owner,
                                                         CRDSEncoderConfig* config,
                                                         CUECP_Decoder* decoder);

  // The factory of boards made without one; never null: the bridge's own factory unless another
  // was installed. Install another before the server starts; null brings back the bridge's.
  // The installed factory must outlive the boards.
  static CRDS_BoardFactory* GetDefault();
  static void SetDefault(CRDS_BoardFactory* factory);
  // Boards without a bridge: the plain model and decoder, no link, no image.
  static CRDS_BoardFactory& Plain();
};
