// The independent RDS decoder of the group tests: libv4l2rds fed with the generator's groups,
// block by block as a receiver would hand them over.
#pragma once

#include <libv4l2rds.h>

#include <cstdint>

#include "rds/RDSGroupGenerator.h"

// Hands the four blocks of a group to libv4l2rds as a receiver reads them.
inline void FeedRdsDecoder(v4l2_rds* handle, const CRDSGroup& group) {
  // A version B group carries block C' (IEC 62106, offset word C').
  const bool versionB = (group.m_block[CRDSGroup::kB] & 0x0800) != 0;
  const uint8_t ids[4] = {
      V4L2_RDS_BLOCK_A, V4L2_RDS_BLOCK_B,
      static_cast<uint8_t>(versionB ? V4L2_RDS_BLOCK_C_ALT : V4L2_RDS_BLOCK_C), V4L2_RDS_BLOCK_D};
  for (int i = 0; i < 4; ++i) {
    v4l2_rds_data data;
    data.lsb = static_cast<uint8_t>(group.m_block[i] & 0xFF);
    data.msb = static_cast<uint8_t>(group.m_block[i] >> 8);
    data.block = ids[i];
    v4l2_rds_add(handle, &data);
  }
}

class CV4l2RdsDecoder {
 public:
  CV4l2RdsDecoder() : m_handle(v4l2_rds_create(false)) {}
  ~CV4l2RdsDecoder() { v4l2_rds_destroy(m_handle); }
  CV4l2RdsDecoder(const CV4l2RdsDecoder&) = delete;
  CV4l2RdsDecoder& operator=(const CV4l2RdsDecoder&) = delete;

  void Feed(const CRDSGroup& group) { FeedRdsDecoder(m_handle, group); }
  const v4l2_rds& Get() const { return *m_handle; }

 private:
  v4l2_rds* m_handle;
};
