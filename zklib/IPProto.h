// Transport protocols for CSocket: the socket type and IP protocol number, the port range,
// the socket options, and for the two framing protocols (UDP-Lite, Raw) a header or trailer
// the program adds to every datagram and strips again. A protocol also keeps the sockets it
// has created per local endpoint.
#pragma once

#include <cstdint>
#include <string>

#include "zklib/BufferBase.h"
#include "zklib/CriticalSection.h"
#include "zklib/IPAddress.h"
#include "zklib/platform/PlatformSocket.h"

class CSocket;

class CIPProto {
 public:
  // Type codes the factories take.
  enum EType : uint8_t {
    eUNKNOWN = 0,
    eUDP = 1,
    eTCP = 2,
    eUDPLITE = 3,
    eRAW = 4,   // IP protocol 253
    eRAW2 = 5,  // IP protocol 254
  };
  // Who owns a socket from GetSocketFor.
  enum ESocketMode { ePRIVATE = 1, eSHARED = 2 };

  CIPProto() = default;
  virtual ~CIPProto();
  CIPProto(const CIPProto&) = delete;
  CIPProto& operator=(const CIPProto&) = delete;

  virtual const char* GetName() const = 0;
  virtual int GetSocketType() const = 0;  // zkplat::kSockStream / kSockDgram / kSockRaw
  virtual bool IsStream() const { return false; }
  virtual uint32_t GetProtocolNumber() const = 0;
  virtual bool IsRaw() const { return false; }
  virtual bool HasSystemPorts() const { return true; }
  virtual uint32_t GetMinPort() const { return 1; }
  virtual uint32_t GetMaxPort() const { return 65535; }
  virtual bool SetSocketOptions(const CIPbase& endpoint, zkplat::SocketFd fd);
  virtual bool SetChecksumOption(const CIPbase& endpoint, zkplat::SocketFd fd);
  virtual bool UsesFraming() const { return false; }
  // Adds the protocol's frame to `frame` (the payload). The endpoints give the ports.
  virtual bool FormatFrame(CBufferBase<unsigned char>& frame, const CIPbase* source,
                           const CIPbase* destination);
  // Checks and strips the frame; the endpoints (may be null) take the ports it carries.
  virtual bool ExtractFrame(CBufferBase<unsigned char>& frame, CIPbase* source,
                            CIPbase* destination);
  virtual int GetSocketMode() const { return ePRIVATE; }
  virtual uint32_t GetFrameOverhead() const { return 0; }
  virtual uint32_t GetHeaderSize() const = 0;

  // Factories: a new protocol (caller owns it) or null for an unknown type or name. Names
  // are "UDP", "TCP", "UDPLite", "RAW", "RAW2", in any case.
  static CIPProto* Create(uint8_t type);
  static CIPProto* Create(const char* name);
  static uint8_t TypeFromName(const char* name);
  static std::string TypeName(uint8_t type);

  // A created and bound socket for `local`, which holds a copy of `local` of its own (the
  // caller's object may go at once). Shared-mode protocols hand out one socket per local
  // address and keep it; private-mode ones give the caller a new socket to own. A shared
  // socket that has been closed is retired and replaced by a fresh one.
  bool GetSocketFor(CIPbase* local, CSocket** out);
  // Private mode: deletes the socket. Shared mode: the protocol keeps it. Always true.
  bool ReleaseSocket(CSocket* socket);

 private:
  CBufferBase<CSocket*> m_sockets;  // shared-mode sockets, owned
  CBufferBase<CSocket*> m_retired;  // closed shared sockets; users may still hold them
  CCriticalSection m_lock;
};

class CIPProto_TCP : public CIPProto {
 public:
  const char* GetName() const override { return "TCP"; }
  int GetSocketType() const override { return zkplat::kSockStream; }
  bool IsStream() const override { return true; }
  uint32_t GetProtocolNumber() const override { return 6; }
  uint32_t GetHeaderSize() const override { return 20; }
};

class CIPProto_UDP : public CIPProto {
 public:
  const char* GetName() const override { return "UDP"; }
  int GetSocketType() const override { return zkplat::kSockDgram; }
  uint32_t GetProtocolNumber() const override { return 17; }
  bool SetChecksumOption(const CIPbase& endpoint, zkplat::SocketFd fd) override;
  uint32_t GetHeaderSize() const override { return 8; }
};

// UDP-Lite framing done by the program: an 8-byte header (source port, destination port,
// checksum coverage, checksum; all big-endian) whose checksum covers the header alone.
class CIPProto_UDPLite : public CIPProto {
 public:
  static constexpr uint32_t kHeaderBytes = 8;

  const char* GetName() const override { return "UDP-Lite"; }
  int GetSocketType() const override { return zkplat::kSockDgram; }
  uint32_t GetProtocolNumber() const override { return 136; }
  bool SetChecksumOption(const CIPbase& endpoint, zkplat::SocketFd fd) override;
  bool UsesFraming() const override { return true; }
  bool FormatFrame(CBufferBase<unsigned char>& frame, const CIPbase* source,
                   const CIPbase* destination) override;
  bool ExtractFrame(CBufferBase<unsigned char>& frame, CIPbase* source,
                    CIPbase* destination) override;
  int GetSocketMode() const override { return eSHARED; }
  uint32_t GetFrameOverhead() const override { return kHeaderBytes; }
  uint32_t GetHeaderSize() const override { return kHeaderBytes; }
};

// Raw IP (protocol 253 or 254) with a 2-byte trailer: byte 0 = destination port x 16 + source
// port (4-bit ports), byte 1 its Reed-Solomon parity, so one damaged nibble is corrected.
class CIPProto_Raw : public CIPProto {
 public:
  static constexpr uint32_t kTrailerBytes = 2;

  explicit CIPProto_Raw(uint32_t protocolNumber = 253) : m_protocolNumber(protocolNumber) {}

  const char* GetName() const override { return "Raw"; }
  int GetSocketType() const override { return zkplat::kSockRaw; }
  uint32_t GetProtocolNumber() const override { return m_protocolNumber; }
  bool IsRaw() const override { return true; }
  bool HasSystemPorts() const override { return false; }
  uint32_t GetMaxPort() const override { return 15; }
  bool SetSocketOptions(const CIPbase& endpoint, zkplat::SocketFd fd) override;
  bool SetChecksumOption(const CIPbase& endpoint, zkplat::SocketFd fd) override;
  bool UsesFraming() const override { return true; }
  bool FormatFrame(CBufferBase<unsigned char>& frame, const CIPbase* source,
                   const CIPbase* destination) override;
  bool ExtractFrame(CBufferBase<unsigned char>& frame, CIPbase* source,
                    CIPbase* destination) override;
  int GetSocketMode() const override { return eSHARED; }
  uint32_t GetFrameOverhead() const override { return kTrailerBytes; }
  uint32_t GetHeaderSize() const override { return kTrailerBytes; }

 private:
  uint32_t m_protocolNumber;
};
