#pragma once

// Checks at the write sites of the fixed arrays that sit side by side in one
// record (the strips in MonitorState, the histories in SpectrumState): a write
// past one of them lands in its neighbour, where no address checker sees it.
// Only the fuzz and sanitizer builds define KALVEX_CHECK_WRITES; elsewhere a
// check costs nothing and changes nothing.
#ifdef KALVEX_CHECK_WRITES

#include <cstdio>
#include <cstdlib>

namespace kalvex {

[[noreturn]] inline void writeCheckFailed(const char* condition, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: write outside its array: %s\n", file, line, condition);
    std::abort();
}

}  // namespace kalvex

#define KALVEX_CHECK_WRITE(condition)   \
    ((condition) ? static_cast<void>(0) \
                 : ::kalvex::writeCheckFailed(#condition, __FILE__, __LINE__))

#else

#define KALVEX_CHECK_WRITE(condition) static_cast<void>(0)

#endif
