// Descriptor helpers of the embedded SQL interface: allocation with and
// without indicators, data areas sized from each variable's type, release.
//
// A descriptor and the indicators it was allocated with are one block, so
// every free function releases exactly what alloc_sqlda* made, never an
// indicator array that the caller hung on a variable itself.
#include <cstdlib>
#include <cstring>

#include "SQLClient/sqlclient.h"

namespace {

// The slot after a descriptor's variables (alloc_sqlda* make room for it)
// that holds the one block behind every data area of fill_sqlda.
void** DataBlockSlot(SQLDA* d) {
    std::size_t vars = SQLDASIZE(static_cast<std::size_t>(d->sqln));
    if (vars < sizeof(SQLDA)) vars = sizeof(SQLDA);
    return reinterpret_cast<void**>(reinterpret_cast<char*>(d) + vars);
}

// A list read fills and frees a descriptor of 100 wide text areas on every
// call: all areas live in one block, and each thread keeps the last block it
// freed for the next fill, so the read neither maps 3 MiB afresh each time
// nor makes the allocator merge what the caller just released. At most one
// spare block per thread; it goes when the thread ends.
struct BlockHeader {
    std::size_t size;  // bytes after this header
    std::size_t reserved;
};
static_assert(sizeof(BlockHeader) == 16, "keeps the areas 16-aligned");

struct SpareBlock {
    BlockHeader* block = nullptr;
    ~SpareBlock() { std::free(block); }
};
thread_local SpareBlock t_spare;

BlockHeader* TakeBlock(std::size_t size) {
    if (t_spare.block != nullptr && t_spare.block->size >= size) {
        BlockHeader* b = t_spare.block;
        t_spare.block = nullptr;
        return b;
    }
    auto* b = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
    if (b != nullptr) b->size = size;
    return b;
}

void GiveBackBlock(BlockHeader* b) {
    if (t_spare.block == nullptr) {
        t_spare.block = b;
    } else if (b->size > t_spare.block->size) {
        std::free(t_spare.block);
        t_spare.block = b;
    } else {
        std::free(b);
    }
}

// The same holds for the descriptor itself: its few kilobytes, taken fresh,
// would make the allocator merge the blocks the caller freed just before.
// A descriptor block carries its size in front of the descriptor.
struct SpareDescriptor {
    BlockHeader* block = nullptr;
    ~SpareDescriptor() { std::free(block); }
};
thread_local SpareDescriptor t_spareDescriptor;

void* TakeDescriptor(std::size_t size) {
    BlockHeader* b = t_spareDescriptor.block;
    if (b != nullptr && b->size >= size) {
        t_spareDescriptor.block = nullptr;
    } else {
        b = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
        if (b == nullptr) return nullptr;
        b->size = size;
    }
    return b + 1;
}

void GiveBackDescriptor(SQLDA* d) {
    if (d == nullptr) return;
    BlockHeader* b = reinterpret_cast<BlockHeader*>(d) - 1;
    if (t_spareDescriptor.block == nullptr) {
        t_spareDescriptor.block = b;
    } else if (b->size > t_spareDescriptor.block->size) {
        std::free(t_spareDescriptor.block);
        t_spareDescriptor.block = b;
    } else {
        std::free(b);
    }
}

std::size_t AlignUp(std::size_t n) {
    return (n + 15) & ~std::size_t{15};
}

SQLDA* Allocate(unsigned int n, bool indicators) {
    if (n > 32767) return nullptr;
    std::size_t vars = SQLDASIZE(n);
    if (vars < sizeof(SQLDA)) vars = sizeof(SQLDA);
    // After the variables: the slot of the data block fill_sqlda makes.
    std::size_t bytes = vars + sizeof(void*) + (indicators ? n * sizeof(std::int16_t) : 0);
    auto* d = static_cast<SQLDA*>(TakeDescriptor(bytes));
    if (d == nullptr) return nullptr;
    std::memcpy(d->sqldaid, "SQLDA   ", 8);
    d->sqldabc = static_cast<std::int32_t>(SQLDASIZE(n));
    d->sqln = static_cast<std::int16_t>(n);
    d->sqld = 0;
    *DataBlockSlot(d) = nullptr;
    auto* ind = reinterpret_cast<std::int16_t*>(reinterpret_cast<char*>(d) + vars + sizeof(void*));
    for (unsigned int i = 0; i < n; ++i) {
        SQLVAR& v = d->sqlvar[i];
        v.sqltype = 0;
        v.sqllen = 0;
        v.sqldata = nullptr;
        v.sqlname.length = 0;
        if (indicators) {
            ind[i] = 0;
            v.sqlind = &ind[i];
        } else {
            v.sqlind = nullptr;
        }
    }
    return d;
}

std::size_t DataSize(const SQLVAR& v) {
    std::size_t len = v.sqllen > 0 ? static_cast<std::size_t>(v.sqllen) : 0;
    switch (v.sqltype & ~1) {
        case DT_STRING:
            return len + 1;
        case DT_VARCHAR:
            return len + 2;
        case DT_LONGVARCHAR:
            return len + 2;
        case DT_INT:
            return 4;
        case DT_SMALLINT:
            return 2;
        case DT_BIGINT:
            return 8;
        default:
            return len > 0 ? len : 8;
    }
}

}  // namespace

extern "C" {

SQLDA* alloc_sqlda(unsigned int n) {
    return Allocate(n, true);
}

SQLDA* alloc_sqlda_noind(unsigned int n) {
    return Allocate(n, false);
}

SQLDA* fill_sqlda(SQLDA* d) {
    if (d == nullptr) return nullptr;
    std::size_t total = 0;
    for (int i = 0; i < d->sqld; ++i) total += AlignUp(DataSize(d->sqlvar[i]));
    BlockHeader* block = TakeBlock(total);
    if (block == nullptr) return nullptr;
    char* area = reinterpret_cast<char*>(block + 1);
    for (int i = 0; i < d->sqld; ++i) {
        // An empty string until something is fetched into it.
        area[0] = 0;
        d->sqlvar[i].sqldata = area;
        area += AlignUp(DataSize(d->sqlvar[i]));
    }
    *DataBlockSlot(d) = block;
    return d;
}

void free_filled_sqlda(SQLDA* d) {
    if (d == nullptr) return;
    if (void* block = *DataBlockSlot(d); block != nullptr) {
        GiveBackBlock(static_cast<BlockHeader*>(block));
    }
    GiveBackDescriptor(d);
}

void free_sqlda_noind(SQLDA* d) {
    GiveBackDescriptor(d);
}

void free_sqlda(SQLDA* d) {
    GiveBackDescriptor(d);
}

}  // extern "C"
