#include "uecp_client_util.h"

#include "zklib/BufferBase.h"
#include "zklib/TimeUtils.h"

namespace uecptest {

CIPv4 LoopbackAddress(uint16_t port) {
  CIPv4 address;
  address.SetLoopback();
  address.SetPort(port);
  return address;
}

CUecpClient::CUecpClient(uint16_t port) : m_endpoint(LoopbackAddress(port)) {
  m_socket.SetEndpoint(&m_endpoint);
  m_socket.SetProtocol(&m_tcp);
}

CUecpClient::~CUecpClient() { m_socket.Close(); }

bool CUecpClient::Connect() { return m_socket.Create() && m_socket.Connect(); }

std::vector<unsigned char> CUecpClient::Exchange(const std::vector<unsigned char>& frame) {
  CBufferBase<unsigned char> out;
  out.CopyFrom(frame.data(), static_cast<uint32_t>(frame.size()), 0);
  if (!m_socket.Send(out)) return {};
  std::vector<unsigned char> in;
  CBufferBase<unsigned char> buffer;
  const uint64_t end = GetTickMs() + kDeadlineMs;
  // One byte at a time: 0xFF is stuffed inside a frame, so it only ever ends one, and nothing
  // of the next frame is taken.
  while ((in.empty() || in.back() != 0xFF) && GetTickMs() < end) {
    if (m_socket.WaitReadable(50) <= 0) continue;
    const int n = m_socket.Recv(buffer, 1);
    if (n <= 0) return {};
    in.push_back(buffer.GetData()[0]);
  }
  return in.empty() || in.back() != 0xFF ? std::vector<unsigned char>{} : in;
}

}  // namespace uecptest
