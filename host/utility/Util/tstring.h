// Util::TString: the reference-counted string that crosses every module
// boundary of the application by value and by reference.
//
// Every module builds its blocks in one form, because a block is released by
// whichever module drops the last reference:
//
//   offset  0  uint16  reference count
//           2  uint8   flags: 0x08 the shared empty string (never counted or
//                      released), 0x01 set on every new block
//           3  uint8   overhead: 36 (this header plus the trailing guard)
//           4  4 reserved bytes
//           8  uint64  length in characters, counting the terminator
//          16  uint64  block size in bytes
//          24  uint32  guard 0xFDFDFDFD
//          28  4 reserved bytes
//          32  the characters, NUL-terminated
//     size-4   uint32  guard 0xFDFDFDFD
//
// Each module holds its own shared empty string, built once when the module
// is loaded (UTIL_DEFINE_MODULE_EMPTY_STRING in one source of the module).
//
// Thread-safety: reference counts are not atomic; a string and its copies
// belong to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "Util/export.h"
#include "Util/memory.h"

namespace Util {

struct TStringBlockHeader {
    std::uint16_t count;
    std::uint8_t flags;
    std::uint8_t overhead;
    std::uint32_t reserved1;
    std::uint64_t length;
    std::uint64_t blockSize;
    std::uint32_t guard;
    std::uint32_t reserved2;
};
static_assert(sizeof(TStringBlockHeader) == 32, "the block header is 32 bytes");

namespace tstring_detail {
inline constexpr std::uint8_t kFlagNew = 0x01;
inline constexpr std::uint8_t kFlagSharedEmpty = 0x08;
inline constexpr std::uint8_t kOverhead = 36;
inline constexpr std::uint32_t kGuard = 0xFDFDFDFDu;
inline constexpr std::size_t kHeaderSize = sizeof(TStringBlockHeader);

// The characters of this module's shared empty string. Hidden: every module
// answers its own, defined by UTIL_DEFINE_MODULE_EMPTY_STRING. The name is
// what the linker prints when a module lacks the macro, so it says the cure.
HOST_HIDDEN char* this_module_needs_UTIL_DEFINE_MODULE_EMPTY_STRING();

// Builds a shared empty block in `storage` (at least 38 bytes, 8-aligned).
UTIL_API char* InitSharedEmpty(void* storage, std::size_t size);

inline std::size_t RoundUpEven(std::size_t n) {
    return (n + 1) & ~std::size_t{1};
}
inline std::size_t RoundUp16(std::size_t n) {
    return (n + 15) & ~std::size_t{15};
}

// Capacity for k bytes (k counts the terminator): 32 doubled until it reaches
// k up to 4096; beyond, k rounded down to a multiple of 4096, plus 4096.
inline std::size_t GrowthCapacity(std::size_t k) {
    if (k <= 4096) {
        std::size_t c = 32;
        while (c < k) c *= 2;
        return c;
    }
    return (k / 4096) * 4096 + 4096;
}
}  // namespace tstring_detail

template <class C>
class TStringAllocator {
public:
    static void* Allocate(std::size_t& size) { return TStringAllocatorMemAllocate(size); }
    static void Release(void* block, std::size_t size) { TStringAllocatorMemRelease(block, size); }
};

// The template is the type the modules agree on: every exported signature
// names Util::TString<char, Util::TStringAllocator<char>>. Our code spells it
// Util::TString<>.
template <class C = char, class A = TStringAllocator<C>>
class TString {
    static_assert(sizeof(C) == 1, "the block form counts one byte per character");

public:
    TString() noexcept : text_(EmptyText()) {}
    TString(const C* text) : text_(EmptyText()) {  // NOLINT: implicit by design
        if (text != nullptr) Assign(text, std::strlen(text));
    }
    TString(const C* text, std::size_t n) : text_(EmptyText()) {
        if (text != nullptr) Assign(text, n);
    }
    TString(const TString& other) : text_(other.text_) { AddRef(); }
    TString(TString&& other) noexcept : text_(other.text_) { other.text_ = EmptyText(); }
    ~TString() { Release(); }

    TString& operator=(const TString& other) {
        if (text_ != other.text_) {
            TString keep(other);
            Swap(keep);
        }
        return *this;
    }
    TString& operator=(TString&& other) noexcept {
        if (this != &other) {
            Release();
            text_ = other.text_;
            other.text_ = EmptyText();
        }
        return *this;
    }
    TString& operator=(const C* text) {
        if (text == nullptr) {
            Release();
        } else {
            Assign(text, std::strlen(text));
        }
        return *this;
    }

    const C* c_str() const noexcept { return text_; }
    std::size_t length() const noexcept { return Header()->length - 1; }
    bool empty() const noexcept { return Header()->length <= 1; }

    // Drops this reference and leaves the string pointing at the shared empty string.
    void Release() noexcept {
        TStringBlockHeader* h = Header();
        if ((h->flags & tstring_detail::kFlagSharedEmpty) == 0) {
            if (h->count < 2) {
                A::Release(h, static_cast<std::size_t>(h->blockSize));
            } else {
                --h->count;
            }
        }
        text_ = EmptyText();
    }

    // Replaces the text with n characters of `text` (which may point into this string).
    void Assign(const C* text, std::size_t n) {
        if (n == 0) {
            Release();
            return;
        }
        if (IsShared()) {
            TString fresh;
            fresh.text_ = NewBlock(tstring_detail::RoundUpEven(n + 37));
            std::memcpy(fresh.text_, text, n);
            fresh.SetLength(n);
            Swap(fresh);
            return;
        }
        Reserve(n + 1, /*keep=*/true);
        std::memmove(text_, text, n);
        SetLength(n);
    }

    void Append(const C* text, std::size_t n) {
        if (n == 0) return;
        const std::size_t old = length();
        if (old == 0) {
            Assign(text, n);
            return;
        }
        // `text` may live in this block, which Reserve can move or free: a
        // second reference keeps the old block (and so `text`) alive meanwhile.
        TString keep;
        if (text >= text_ && text < text_ + old) keep = *this;
        Reserve(old + n + 1, true);
        std::memcpy(text_ + old, text, n);
        SetLength(old + n);
    }
    TString& operator+=(const C* text) {
        if (text != nullptr) Append(text, std::strlen(text));
        return *this;
    }

    // Makes room for k bytes (k counts the terminator). With `keep` the text
    // stays; without it a shared block is replaced by a fresh one and the
    // content is unspecified until SetLength.
    void Reserve(std::size_t k, bool keep = true) {
        using namespace tstring_detail;
        TStringBlockHeader* h = Header();
        if (!IsShared()) {
            if (h->blockSize - kOverhead >= k) return;
            const std::size_t size = RoundUp16(GrowthCapacity(k)) + kOverhead;
            void* block = h;
            if (!GetMemoryManager().Realloc(block, size)) throw std::bad_alloc();
            h = static_cast<TStringBlockHeader*>(block);
            h->blockSize = size;
            WriteTrailingGuard(h);
            text_ = reinterpret_cast<C*>(h) + kHeaderSize;
            return;
        }
        if (!keep) {
            // Even for k = 0 the block holds a terminator, which must not
            // land on the trailing guard.
            TString fresh;
            fresh.text_ = NewBlock(RoundUpEven((k == 0 ? 1 : k) + kOverhead));
            Swap(fresh);
            return;
        }
        std::size_t size = RoundUp16(GrowthCapacity(k)) + kOverhead;
        if (size < h->blockSize) size = static_cast<std::size_t>(h->blockSize);
        TString fresh;
        fresh.text_ = NewBlock(size);
        const std::size_t n = length();
        std::memcpy(fresh.text_, text_, n);
        fresh.SetLength(n);
        Swap(fresh);
    }

    // Copy-on-write: makes the block private to this string (copying it when
    // it is shared with another string or is the shared empty string) and
    // returns its writable characters.
    C* MakeWritable() {
        if (IsShared()) {
            const std::size_t n = length();
            TString fresh;
            fresh.text_ = NewBlock(tstring_detail::RoundUpEven(n + 37));
            std::memcpy(fresh.text_, text_, n);
            fresh.SetLength(n);
            Swap(fresh);
        }
        return text_;
    }

    // Sets the length after writing through MakeWritable or Reserve; n must
    // fit the block. Writes the terminator.
    void SetLength(std::size_t n) {
        if (n == 0 && (Header()->flags & tstring_detail::kFlagSharedEmpty) != 0) return;
        text_[n] = C(0);
        Header()->length = n + 1;
    }

    void Swap(TString& other) noexcept {
        C* t = text_;
        text_ = other.text_;
        other.text_ = t;
    }

    bool operator==(const TString& other) const {
        return length() == other.length() && std::memcmp(text_, other.text_, length()) == 0;
    }

    // For tests: the block behind the characters.
    const TStringBlockHeader* TEST_Header() const noexcept { return Header(); }

private:
    static C* EmptyText() noexcept {
        return tstring_detail::this_module_needs_UTIL_DEFINE_MODULE_EMPTY_STRING();
    }

    TStringBlockHeader* Header() const noexcept {
        return reinterpret_cast<TStringBlockHeader*>(text_ - tstring_detail::kHeaderSize);
    }
    bool IsShared() const noexcept {
        const TStringBlockHeader* h = Header();
        return (h->flags & tstring_detail::kFlagSharedEmpty) != 0 || h->count > 1;
    }
    void AddRef() {
        TStringBlockHeader* h = Header();
        if ((h->flags & tstring_detail::kFlagSharedEmpty) != 0) return;
        if (h->count == 0xFFFF) {
            // The 16-bit count is full: this copy gets a block of its own.
            const std::size_t n = length();
            text_ = NewBlock(tstring_detail::RoundUpEven(n + 37));
            std::memcpy(text_, reinterpret_cast<C*>(h) + tstring_detail::kHeaderSize, n);
            SetLength(n);
            return;
        }
        ++h->count;
    }
    static void WriteTrailingGuard(TStringBlockHeader* h) {
        const std::uint32_t g = tstring_detail::kGuard;
        std::memcpy(reinterpret_cast<char*>(h) + h->blockSize - 4, &g, 4);
    }
    // A fresh block of `size` bytes holding the empty text, count 1.
    static C* NewBlock(std::size_t size) {
        std::size_t got = size;
        void* block = A::Allocate(got);
        if (block == nullptr) throw std::bad_alloc();
        auto* h = static_cast<TStringBlockHeader*>(block);
        h->count = 1;
        h->flags = tstring_detail::kFlagNew;
        h->overhead = tstring_detail::kOverhead;
        h->reserved1 = 0;
        h->length = 1;
        h->blockSize = got;
        h->guard = tstring_detail::kGuard;
        h->reserved2 = 0;
        WriteTrailingGuard(h);
        C* text = static_cast<C*>(block) + tstring_detail::kHeaderSize;
        text[0] = C(0);
        return text;
    }

    C* text_;
};

}  // namespace Util

// Defines this module's shared empty string, built when the module is loaded.
// Exactly one source file of every module that uses Util::TString expands it.
#define UTIL_DEFINE_MODULE_EMPTY_STRING()                                              \
    namespace Util::tstring_detail {                                                   \
    namespace {                                                                        \
    alignas(8) unsigned char g_moduleEmptyStorage[48];                                 \
    char* const g_moduleEmptyText =                                                    \
        InitSharedEmpty(g_moduleEmptyStorage, sizeof(g_moduleEmptyStorage));           \
    }                                                                                  \
    HOST_HIDDEN char* this_module_needs_UTIL_DEFINE_MODULE_EMPTY_STRING() {            \
        static char* text =                                                            \
            g_moduleEmptyText != nullptr                                               \
                ? g_moduleEmptyText                                                    \
                : InitSharedEmpty(g_moduleEmptyStorage, sizeof(g_moduleEmptyStorage)); \
        return text;                                                                   \
    }                                                                                  \
    }
