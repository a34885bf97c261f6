// Message fields wrapped into valid frames, so that the elements get past the CRC and reach the
// decoder's handlers. Input: one byte of port options, then records of [length][SQC][field];
// each record becomes one frame to address 0. Every answer must be well formed, and the
// generator runs over what the elements left in the model.
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zfuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  zfuzz::CUecpRig rig;
  rig.Configure(data[0]);
  size_t position = 1;
  int frames = 0;
  while (position + 2 <= size && frames < 64) {
    size_t length = data[position];
    const uint8_t sqc = data[position + 1];
    position += 2;
    if (length > size - position) length = size - position;
    const zfuzz::Bytes frame = zfuzz::BuildFrame(0, sqc, data + position, length);
    rig.m_conn->ReceiveBuffer(frame.data(), static_cast<uint32_t>(frame.size()));
    position += length;
    ++frames;
    if (frames % 8 == 0) rig.RunGenerator(20);
  }
  zfuzz::CheckWrittenFrames(rig.m_conn->m_written);
  rig.RunGenerator(200);
  return 0;
}
