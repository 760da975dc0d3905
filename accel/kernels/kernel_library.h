// The compute-kernel library: every kernel of the accelerators, registered by
// name, looked up when an accelerator is made.
#pragma once

#include "platform/compute.h"

const compute::Library &accel_kernel_library();
