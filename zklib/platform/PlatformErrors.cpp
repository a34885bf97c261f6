// Error classes from error numbers. Both platforms report errno values through LastError()
// (the Windows side maps its system codes onto them), so one mapping serves both.
#include <cerrno>

#include "zklib/platform/Platform.h"

namespace zkplat {

ErrorClass ClassOfError(int code) {
  return code == EEXIST ? ErrorClass::kAlreadyExists : ErrorClass::kOther;
}

}  // namespace zkplat
