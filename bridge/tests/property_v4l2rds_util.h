// The independent decoder of the property tests: libv4l2rds, a Linux library, reads what the
// generator sends, so these checks run on Linux only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rds/RDSGroupGenerator.h"
#include "rds/tests/v4l2rds_util.h"

namespace propertytest {

// What libv4l2rds reads from `count` groups of the generator.
struct CDecodedRDS {
  uint16_t pi = 0;
  std::string ps;
  uint8_t pty = 0;
  std::string rt;
  std::vector<uint32_t> af;  // Hz
};
inline CDecodedRDS DecodeGroups(CRDSGroupGenerator& generator, int count) {
  v4l2_rds* handle = v4l2_rds_create(false);
  for (int i = 0; i < count; ++i) {
    CRDSGroup group;
    if (!generator.GetNextGroup(group)) continue;
    FeedRdsDecoder(handle, group);
  }
  CDecodedRDS out;
  out.pi = handle->pi;
  out.ps = reinterpret_cast<const char*>(handle->ps);
  out.pty = handle->pty;
  out.rt = reinterpret_cast<const char*>(handle->rt);
  for (uint8_t i = 0; i < handle->rds_af.size; ++i) out.af.push_back(handle->rds_af.af[i]);
  v4l2_rds_destroy(handle);
  return out;
}

}  // namespace propertytest
