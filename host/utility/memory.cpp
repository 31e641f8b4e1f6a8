// The host's memory manager and the block allocator of Util::TString.
//
// Both sit on the C heap, so a string block made by TStringAllocatorMemAllocate
// can be grown by the manager's Realloc and released by its Free, in whichever
// module drops the last reference. The shared empty string is the exception:
// it lives in its module's static storage and is never released.

#include "Util/memory.h"

#include <cstdlib>
#include <cstring>

#include "Util/tstring.h"

namespace Util {

namespace {

// malloc(0) may answer null; a request for nothing still gets a block.
std::size_t AtLeastOne(std::size_t size) {
    return size != 0 ? size : 1;
}

class HeapMemoryManager final : public IMemoryManager {
  public:
    void* Allocate(std::size_t size) override { return std::malloc(AtLeastOne(size)); }
    void* AllocateZeroed(std::size_t size) override { return std::calloc(AtLeastOne(size), 1); }
    void Free(void* block) override { std::free(block); }
    bool Realloc(void*& block, std::size_t newSize) override {
        void* grown = std::realloc(block, AtLeastOne(newSize));
        if (grown == nullptr) return false;
        block = grown;
        return true;
    }
};

// Constant-initialised and trivially destroyed, so it serves other modules'
// static constructors and destructors whatever the order of loading.
constinit HeapMemoryManager g_manager;

}  // namespace

IMemoryManager& GetMemoryManager() {
    return g_manager;
}

void* TStringAllocatorMemAllocate(std::size_t& size) {
    return GetMemoryManager().Allocate(size);
}

void TStringAllocatorMemRelease(void* block, std::size_t /*size*/) {
    GetMemoryManager().Free(block);
}

namespace tstring_detail {

char* InitSharedEmpty(void* storage, std::size_t size) {
    // Header, one terminator and the trailing guard, rounded up to even.
    constexpr std::size_t kMinimum = 38;
    if (storage == nullptr || size < kMinimum) return nullptr;
    auto* bytes = static_cast<unsigned char*>(storage);
    std::memset(bytes, 0, size);
    auto* h = static_cast<TStringBlockHeader*>(storage);
    h->count = 1;
    h->flags = kFlagSharedEmpty;
    h->overhead = kOverhead;
    h->length = 1;
    h->blockSize = size;
    h->guard = kGuard;
    const std::uint32_t guard = kGuard;
    std::memcpy(bytes + size - 4, &guard, 4);
    return reinterpret_cast<char*>(bytes + kHeaderSize);
}

}  // namespace tstring_detail

}  // namespace Util
