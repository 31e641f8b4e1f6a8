// The host's memory manager: the one allocator behind string blocks and
// formatted texts, so that a block made in one module can be freed in another.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <cstddef>

#include "Util/export.h"

namespace Util {

// Virtual slot order is part of the contract: Free is the third operation and
// Realloc the fourth. There is deliberately no virtual destructor: the manager
// is a process-wide singleton that no caller deletes.
class UTIL_API IMemoryManager {
public:
    // Returns a block of at least `size` bytes, or null.
    virtual void* Allocate(std::size_t size) = 0;
    // Returns a zero-filled block of at least `size` bytes, or null.
    virtual void* AllocateZeroed(std::size_t size) = 0;
    // Releases a block from Allocate, AllocateZeroed or Realloc; null is ignored.
    virtual void Free(void* block) = 0;
    // Resizes `block` to `newSize` bytes, keeping its content, and updates the
    // pointer. Returns false (leaving `block` as it was) when out of memory.
    virtual bool Realloc(void*& block, std::size_t newSize) = 0;

protected:
    ~IMemoryManager() = default;
};

UTIL_API IMemoryManager& GetMemoryManager();

// Block allocator of Util::TString. May raise `size`; the caller records the
// raised value as the block size. Returns null when out of memory.
UTIL_API void* TStringAllocatorMemAllocate(std::size_t& size);
UTIL_API void TStringAllocatorMemRelease(void* block, std::size_t size);

}  // namespace Util
