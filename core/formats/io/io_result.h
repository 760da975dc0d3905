// Results of the file-system helpers in this folder.
#pragma once

#include <cstdint>

using IoResult = std::int32_t;
enum : IoResult {
    IO_OK = 0,
    IO_ERR_PATH = -1,  // the path or folder cannot be examined or opened
};
