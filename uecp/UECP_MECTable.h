// The UECP message elements this encoder knows (IEC 62106, UECP message element codes), the
// response codes of the Message Acknowledgment element, and the view through which element
// handlers read one element.
#pragma once

#include <cstdint>

class CUECP_Decoder;
class CUECP_PortConn;
struct UECP_MECInfo;

// One message element as cut out of a frame: the MEC, then the DSN and PSN where the element's
// row has them, then the MEL for variable-length elements, then the data. A read-only view of
// bytes owned by the caller; valid only during the handler call.
class CUECP_Element {
 public:
  CUECP_Element() = default;
  CUECP_Element(const unsigned char* data, uint32_t count)
      : m_data(data), m_count(data != nullptr ? count : 0) {}

  const unsigned char* GetData() const { return m_data; }
  uint32_t GetCount() const { return m_count; }
  bool IsEmpty() const { return m_count == 0; }
  // Unchecked: the caller has checked GetCount() (or Has()).
  unsigned char operator[](uint32_t index) const { return m_data[index]; }
  // True when the element holds at least `count` bytes.
  bool Has(uint32_t count) const { return m_count >= count; }
  // Byte at index, or `fallback` past the end.
  unsigned char At(uint32_t index, unsigned char fallback = 0) const {
    return index < m_count ? m_data[index] : fallback;
  }
  // Big-endian 16-bit number at index; 0 when it is not wholly inside the element.
  uint16_t U16(uint32_t index) const {
    if (index >= m_count || m_count - index < 2) return 0;
    return static_cast<uint16_t>((m_data[index] << 8) | m_data[index + 1]);
  }
  // The bytes from `offset` on (empty past the end).
  CUECP_Element From(uint32_t offset) const {
    return offset < m_count ? CUECP_Element(m_data + offset, m_count - offset) : CUECP_Element();
  }

 private:
  const unsigned char* m_data = nullptr;
  uint32_t m_count = 0;
};

// Response codes of the Message Acknowledgment element (IEC 62106, MEC 0x18). Unscoped so the
// codes pass as the int that CUECP_PortConn::Reply takes.
enum UECP_AckCode : int {
  kAckOk = 0,
  kAckCRCError = 1,
  kAckNotReceived = 2,
  kAckUnknownMessage = 3,
  kAckDSNError = 4,
  kAckPSNError = 5,
  kAckOutOfRange = 6,
  kAckElementLength = 7,
  kAckFieldLength = 8,
  kAckNotAcceptable = 9,
  kAckEndMissing = 10,
  kAckBufferOverflow = 11,
  kAckBadStuffing = 12,
  kAckUnexpectedEnd = 13,
  kAckNotInterpreted = 14,
};

// Text of a response code; "Undefined" for any other value.
const char* UECP_AckText(int code);

// One row of UECP_MECTable.
struct UECP_MECInfo {
  // Handler of the element itself: (connection, element) -> accepted.
  using SetHandler = bool (CUECP_Decoder::*)(CUECP_PortConn*, const CUECP_Element&);
  // Handler of a RequestMessage asking for the element: (connection, requested element as the
  // request carried it, starting with the requested MEC, row) -> answered.
  using RequestHandler = bool (CUECP_Decoder::*)(CUECP_PortConn*, const CUECP_Element&,
                                                 const UECP_MECInfo*);
  // Replaces the length rules: (connection, element start, bytes left) -> element length, or
  // -1 after a reply.
  using LengthFunction = int32_t (CUECP_Decoder::*)(CUECP_PortConn*, const unsigned char*, int32_t);

  uint8_t m_mec;
  const char* m_name;
  uint8_t m_hasDSN;
  uint8_t m_hasPSN;
  // Length of the data alone (no MEC, DSN, PSN, MEL). Equal = fixed length, no MEL byte.
  uint32_t m_minLength;
  uint32_t m_maxLength;
  SetHandler m_set;
  RequestHandler m_request;
  LengthFunction m_length;

  // MEC + DSN + PSN bytes.
  uint32_t HeaderSize() const { return 1u + m_hasDSN + m_hasPSN; }
  bool IsVariable() const { return m_minLength != m_maxLength; }
};

inline constexpr uint32_t kUECP_MECCount = 63;

// The 63 supported elements in their fixed order, then an all-zero end row (MEC 0). Constant
// data, complete before any code runs.
extern const UECP_MECInfo UECP_MECTable[kUECP_MECCount + 1];

// Readies the table for searches (its MEC index); runs before main, and a search that comes
// earlier readies it itself. Safe to call again and from any thread; true when the table is
// ready.
bool InitUECP_MECTable();

// The row of a MEC, or null (MEC 0 is never found).
const UECP_MECInfo* UECP_FindMEC(uint8_t mec);
