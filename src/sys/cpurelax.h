#pragma once

namespace tidelark {

// Tells the CPU that the thread is spinning on a word another thread will
// change: it yields the core's resources to its sibling and eases the memory
// traffic of the loop.
inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

} // namespace tidelark
