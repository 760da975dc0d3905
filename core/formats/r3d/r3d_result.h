// What the recognising-only R3D and N-RAW reader returns.
#pragma once

#include <cstdint>

using R3dResult = std::int32_t;
enum : R3dResult {
    R3D_OK = 0,
    R3D_ERR = -1,              // a null argument, or a probe of a clip that cannot be decoded
    R3D_ERR_FORMAT = -2,       // not a .r3d or .nraw path
    R3D_ERR_UNSUPPORTED = -3,  // recognised, but not decoded here
};
