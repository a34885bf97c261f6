/*
 * Forwards group output to the platform board calls and refuses the invalid handle before any
 * call: RdsWrite returns -1 and RdsClose does nothing.
 */
#include "server/BaseDriver.h"

#include "zklib/platform/PlatformBoard.h"

CBaseDriver::CBaseDriver(uint32_t family) : m_family(family) {}

CBaseDriver::~CBaseDriver() = default;

long CBaseDriver::RdsWrite(int handle, const void* data, uint32_t size) {
  if (handle == kInvalidHandle) return -1;
  return zkplat::BoardRdsWrite(handle, data, size);
}

void CBaseDriver::RdsClose(int handle) {
  if (handle != kInvalidHandle) zkplat::BoardRdsClose(handle);
}
