/*
 * Builds the kernel table once, on first use, and hands each caller the same read-only library.
 */
#include "accel/kernels/kernel_library.h"

#include "accel/kernels/postfilter_kernels.h"
#include "accel/kernels/temporal_kernels.h"

const compute::Library &accel_kernel_library() {
    static const compute::Library lib = [] {
        compute::Library l;
        register_temporal_kernels(l);
        register_postfilter_kernels(l);
        return l;
    }();
    return lib;
}
