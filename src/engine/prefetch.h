#pragma once

namespace quill {

// Asks the processor to bring the cache line at `p` (which must point into an object) into its
// caches. An instruction of its own on x86: the compiler drops its prefetch builtin as code
// without effect where the address comes from memory read after a test.
inline void prefetch_line(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
    __builtin_prefetch(p);
#endif
}

} // namespace quill
