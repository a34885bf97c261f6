/*
 * Builds transport protocol objects from a type code or a case-insensitive name, keeps a
 * per-address pool of sockets for shared-mode protocols, and frames datagrams for UDP-Lite and
 * Raw. Create maps a code to a new subclass, and TypeFromName and TypeName read both ways through
 * one table. GetSocketFor checks GetSocketMode: private mode always builds a new socket for the
 * caller, while shared mode first searches m_sockets under m_lock. FormatFrame adds the protocol's
 * header or trailer before sending, and ExtractFrame checks it, strips it and writes the carried
 * ports into the endpoints. The base versions leave frames unchanged.
 */
#include "zklib/IPProto.h"

#include <cstring>

#include "zklib/Log.h"
#include "zklib/ReedSolomon.h"
#include "zklib/Socket.h"

namespace {

struct TypeEntry {
  uint8_t type;
  const char* name;
};
// Serves lookups both ways; the names here, e.g. "UDPLite", are not the GetName strings
// ("UDP-Lite"), and eUNKNOWN has no entry, so TypeName(eUNKNOWN) gives an empty string.
const TypeEntry kTypes[] = {{CIPProto::eUDP, "UDP"},
                            {CIPProto::eTCP, "TCP"},
                            {CIPProto::eUDPLITE, "UDPLite"},
                            {CIPProto::eRAW, "RAW"},
                            {CIPProto::eRAW2, "RAW2"}};

// Lowers ASCII letters only; both strings must be NUL-terminated, and it returns true only when
// both end at the same point.
bool EqualNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char ca = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a - 'A' + 'a') : *a;
    char cb = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b - 'A' + 'a') : *b;
    if (ca != cb) return false;
    if (ca == 0) return true;
  }
}

}  // namespace

// ---- CIPProto

CIPProto::~CIPProto() {
  // Holding the lock keeps a concurrent GetSocketFor from touching the pools while they are
  // emptied; retired sockets are released here too.
  CCritSecLock guard(m_lock);
  m_sockets.DeleteAll();
  m_retired.DeleteAll();
}

bool CIPProto::SetSocketOptions(const CIPbase& endpoint, zkplat::SocketFd fd) {
  (void)endpoint;
  return zkplat::SocketSetOption(fd, zkplat::SockOpt::kReuseAddr, 1);
}

bool CIPProto::SetChecksumOption(const CIPbase& endpoint, zkplat::SocketFd fd) {
  (void)endpoint;
  (void)fd;
  // Base protocols have no checksum option to set, so they report false.
  return false;
}

bool CIPProto::FormatFrame(CBufferBase<unsigned char>& frame, const CIPbase* source,
                           const CIPbase* destination) {
  (void)frame;
  (void)source;
  (void)destination;
  return true;
}

bool CIPProto::ExtractFrame(CBufferBase<unsigned char>& frame, CIPbase* source,
                            CIPbase* destination) {
  (void)frame;
  (void)source;
  (void)destination;
  return true;
}

CIPProto* CIPProto::Create(uint8_t type) {
  switch (type) {
    case eUDP:
      return new CIPProto_UDP();
    case eTCP:
      return new CIPProto_TCP();
    case eUDPLITE:
      return new CIPProto_UDPLite();
    case eRAW:
      return new CIPProto_Raw(253);
    case eRAW2:
      return new CIPProto_Raw(254);
    default:
      return nullptr;
  }
}

CIPProto* CIPProto::Create(const char* name) { return Create(TypeFromName(name)); }

uint8_t CIPProto::TypeFromName(const char* name) {
  if (!name) return eUNKNOWN;
  for (const TypeEntry& e : kTypes) {
    if (EqualNoCase(name, e.name)) return e.type;
  }
  return eUNKNOWN;
}

std::string CIPProto::TypeName(uint8_t type) {
  for (const TypeEntry& e : kTypes) {
    if (e.type == type) return e.name;
  }
  return std::string();
}

bool CIPProto::GetSocketFor(CIPbase* local, CSocket** out) {
  if (!local || !out) return false;
  CCritSecLock guard(m_lock);
  // Private mode skips both the search and the pool, so each call returns a new socket.
  const bool shared = GetSocketMode() == eSHARED;
  if (shared) {
    for (uint32_t i = 0; i < m_sockets.GetCount(); ++i) {
      CSocket* s = m_sockets[i];
      // The first socket with the same address decides: a valid one is reused, a closed one is
      // moved to m_retired. The loop then breaks, since RemoveAt shifts the later entries, and a
      // replacement is built below.
      if (!s->GetEndpoint() || !s->GetEndpoint()->IsSameAddress(*local)) continue;
      if (s->IsValid()) {
        *out = s;
        return true;
      }
      // Closed (its last receiver went away): a line may still hold the pointer, so the
      // socket is kept until the protocol goes, but it is never handed out again.
      m_sockets.RemoveAt(i);
      m_retired.Add(s);
      break;
    }
  }
  auto* s = new CSocket();
  // The socket keeps its own copy: a shared one outlives the user it was first made for.
  s->AdoptEndpoint(local->Clone());
  s->SetProtocol(this);
  // On any failure the socket is deleted and *out is left untouched.
  if (!s->Create()) {
    delete s;
    return LogErrorRetFalse("CIPProto::GetSocketFor failed to create !");
  }
  if (!s->Bind()) {
    delete s;
    return LogErrorRetFalse("CIPProto::GetSocketFor failed to bind !");
  }
  if (!s->IsValid()) {
    delete s;
    return LogErrorRetFalse("CIPProto::GetSocketFor socket creation failed !");
  }
  // Only shared sockets enter the pool; a private one belongs to the caller until ReleaseSocket.
  if (shared && !m_sockets.Add(s)) {
    delete s;
    return false;
  }
  *out = s;
  return true;
}

bool CIPProto::ReleaseSocket(CSocket* socket) {
  // In shared mode the socket stays in m_sockets for the next GetSocketFor with the same address.
  if (GetSocketMode() == ePRIVATE) delete socket;
  return true;
}

// ---- UDP

bool CIPProto_UDP::SetChecksumOption(const CIPbase& endpoint, zkplat::SocketFd fd) {
  if (endpoint.IsIPv6()) return false;  // IPv6 requires the UDP checksum
  return zkplat::SocketSetOption(fd, zkplat::SockOpt::kUdpNoChecksum, 1);
}

// ---- UDP-Lite

bool CIPProto_UDPLite::SetChecksumOption(const CIPbase& endpoint, zkplat::SocketFd fd) {
  (void)endpoint;
  // Limits the checksum coverage to the 8-byte header, the same coverage FormatFrame writes.
  return zkplat::SocketSetOption(fd, zkplat::SockOpt::kUdpLiteCoverage,
                                 static_cast<int>(kHeaderBytes));
}

bool CIPProto_UDPLite::FormatFrame(CBufferBase<unsigned char>& frame, const CIPbase* source,
                                   const CIPbase* destination) {
  const uint32_t payload = frame.GetCount();
  // Keeps payload + kHeaderBytes from wrapping in 32 bits.
  if (payload > UINT32_MAX - kHeaderBytes) return false;
  CBufferBase<unsigned char> out(payload + kHeaderBytes);
  if (!out.SetCount(kHeaderBytes)) return false;
  unsigned char* h = out.GetData();
  const uint16_t sp = source ? source->GetPort() : 0;
  const uint16_t dp = destination ? destination->GetPort() : 0;
  // Example: source port 1000 and destination port 53 give header bytes 03 E8 00 35 00 08, and the
  // checksum is taken over these six bytes.
  h[0] = static_cast<unsigned char>(sp >> 8);
  h[1] = static_cast<unsigned char>(sp);
  h[2] = static_cast<unsigned char>(dp >> 8);
  h[3] = static_cast<unsigned char>(dp);
  h[4] = 0;
  h[5] = kHeaderBytes;  // coverage: the header alone
  uint16_t sum = CIPbase::InternetChecksum(h, 6, 0);
  if (sum == 0) sum = 0xFFFF;  // 0 would read as "no checksum"
  h[6] = static_cast<unsigned char>(sum >> 8);
  h[7] = static_cast<unsigned char>(sum);
  if (payload != 0 && !out.Append(frame.GetData(), static_cast<int>(payload))) return false;
  frame.Clear();
  // The frame is replaced by header plus payload; a failed step before this leaves it as it was.
  return frame.CopyFrom(out.GetData(), out.GetCount(), 0);
}

bool CIPProto_UDPLite::ExtractFrame(CBufferBase<unsigned char>& frame, CIPbase* source,
                                    CIPbase* destination) {
  const uint32_t length = frame.GetCount();
  if (length < kHeaderBytes) return false;
  const unsigned char* h = frame.GetData();
  uint32_t coverage = (static_cast<uint32_t>(h[4]) << 8) | h[5];
  // A coverage of 0, or one that reaches the frame's end, means the whole datagram. The value 8
  // that FormatFrame writes checks the header alone.
  if (coverage == 0 || coverage >= length) coverage = length;
  uint16_t sum = CIPbase::InternetChecksum(h, 6, 0);
  if (coverage > kHeaderBytes) sum = CIPbase::InternetChecksum(h + 8, coverage - 8, sum);
  const uint16_t stored = static_cast<uint16_t>((h[6] << 8) | h[7]);
  // A sum of 0 travels as 0xFFFF (the same value in ones' complement).
  if (stored != sum && !(sum == 0 && stored == 0xFFFF)) return false;
  if (source) source->SetPort(static_cast<uint16_t>((h[0] << 8) | h[1]));
  if (destination) destination->SetPort(static_cast<uint16_t>((h[2] << 8) | h[3]));
  const uint32_t payload = length - kHeaderBytes;
  // memmove because source and destination overlap.
  if (payload != 0) std::memmove(frame.GetData(), frame.GetData() + kHeaderBytes, payload);
  frame.SetCount(payload);
  return true;
}

// ---- Raw

bool CIPProto_Raw::SetSocketOptions(const CIPbase& endpoint, zkplat::SocketFd fd) {
  (void)endpoint;
  (void)fd;
  return true;
}

bool CIPProto_Raw::SetChecksumOption(const CIPbase& endpoint, zkplat::SocketFd fd) {
  (void)endpoint;
  (void)fd;
  return true;
}

bool CIPProto_Raw::FormatFrame(CBufferBase<unsigned char>& frame, const CIPbase* source,
                               const CIPbase* destination) {
  const uint16_t sp = source ? source->GetPort() : 0;
  const uint16_t dp = destination ? destination->GetPort() : 0;
  // Ports travel as 4-bit nibbles; e.g. source 3 and destination 5 give the byte 5*16+3 = 0x53.
  if (sp > 15 || dp > 15) return LogErrorRetFalse("RAW Protocol: ports must be between 0-15");
  CBufferBase<unsigned char> trailer;
  trailer.Add(static_cast<unsigned char>(dp * 16 + sp));
  // ComputeFEC adds the parity byte, giving the kTrailerBytes trailer appended to the payload.
  if (!CReedSolomonRaw::PortCodec().ComputeFEC(trailer)) return false;
  return frame.Append(trailer);
}

bool CIPProto_Raw::ExtractFrame(CBufferBase<unsigned char>& frame, CIPbase* source,
                                CIPbase* destination) {
  const uint32_t length = frame.GetCount();
  if (length < kTrailerBytes) return false;
  CBufferBase<unsigned char> trailer;
  trailer.CopyFrom(frame.GetData() + length - kTrailerBytes, kTrailerBytes, 0);
  // If decoding fails, the frame keeps its trailer and the endpoints keep their ports.
  if (!CReedSolomonRaw::PortCodec().ExtractData(trailer)) return false;
  const unsigned char ports = trailer[0];
  frame.SetCount(length - kTrailerBytes);
  // The low nibble is the source port and the high nibble the destination, e.g. 0x53 gives 3 and
  // 5.
  if (source) source->SetPort(ports & 0x0F);
  if (destination) destination->SetPort(ports >> 4);
  return true;
}
