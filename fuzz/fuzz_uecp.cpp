// Bytes as they arrive on one UECP TCP connection. The first byte chooses the port's answer
// options and mode and how the rest is cut into the chunks a socket hands over; every frame the
// encoder writes back must be well formed, and 200 groups are generated after each input.
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zfuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  zfuzz::CUecpRig rig;
  rig.Configure(data[0]);
  const uint8_t cut = data[1];
  data += 2;
  size -= 2;
  // Chunks of 1..cut bytes, varying with the position, or the whole input at once.
  size_t position = 0;
  while (position < size) {
    size_t chunk = cut == 0 ? size : 1 + (position * 7 + cut) % cut;
    if (chunk > size - position) chunk = size - position;
    rig.m_conn->ReceiveBuffer(data + position, static_cast<uint32_t>(chunk));
    position += chunk;
  }
  zfuzz::CheckWrittenFrames(rig.m_conn->m_written);
  rig.RunGenerator(200);
  return 0;
}
