// What the EXR writer returns.
#pragma once

#include <cstdint>

using ExrWriteResult = std::int32_t;
enum : ExrWriteResult {
    EXR_WRITE_OK = 0,
    EXR_WRITE_ERR = -1,  // refused arguments, or a file that cannot be created or written
};
