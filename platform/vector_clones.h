// CG_VECTOR_CLONES builds the function it marks twice, for processors with
// 256-bit vectors and for the baseline, and picks one as the program loads.
// With contraction off (the build's -ffp-contract=off) the clone does the same
// float operations in the same order, so its samples are the baseline's.
#pragma once

// Clone resolvers run while the loader relocates, before a sanitizer's runtime
// exists, so instrumented builds keep the one baseline version.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define CG_VECTOR_CLONES
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define CG_VECTOR_CLONES
#endif
#endif
#ifndef CG_VECTOR_CLONES
#define CG_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
