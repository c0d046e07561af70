#include "vexa_core/common/bgr8_frame.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vexa
{

void retainFrameBuffers()
{
#if defined(__GLIBC__)
  // Buffers up to 32 MB (glibc's largest mmap threshold) come from the heap, and the heap's top
  // is returned to the kernel only beyond 256 MB free.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
#endif
}

}  // namespace vexa
