// The trailing-metadata key in which the service sends a warning beside an OK answer (the
// reply of a drive-key edit has no field for it, and a client drops the message of an OK
// status); zolvactl prints each value of it. ServiceStatus sends in it why the GPU check
// refused the controller. Lower case, as metadata keys are; values are printable text.
#pragma once

namespace zolva {

inline constexpr char kWarningMetadataKey[] = "zolva-warning";

}  // namespace zolva
