// Registration of the temporal-filter kernels (NLM and VST+bilateral).
#pragma once

#include "platform/compute.h"

void register_temporal_kernels(compute::Library &lib);
