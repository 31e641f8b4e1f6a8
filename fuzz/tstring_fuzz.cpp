// Fuzz target: Util::TString against std::string. The input is a byte-coded
// program over four string slots (assign, append, copy, move, reserve,
// release, self-referencing assign and append, copy-on-write writes, swap);
// after every step each slot must hold its model's text and a sound block
// (guard words, terminator, length, reference count, capacity).
#include <cstring>
#include <string>

#include "Util/tstring.h"
#include "fuzz_check.h"

// Appending a string to itself doubles it: without a bound a short input
// grows a text past any memory limit, which finds nothing but the limit.
constexpr std::size_t kMaxText = std::size_t{1} << 16;

namespace {

constexpr int kSlots = 4;

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    bool more() const { return pos < size; }
    std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
    // A length up to about 8 KiB, mostly short.
    std::size_t length() {
        const std::uint8_t b = byte();
        return (b & 0x80) != 0 ? std::size_t(b & 0x7f) * 64 + byte() : b & 0x7f;
    }
    std::string text(std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>('a' + (pos + i) % 26));
        // A few bytes of the input itself, NUL excluded (a TString text ends at its length).
        for (std::size_t i = 0; i < n && pos < size; i += 7) {
            const char c = static_cast<char>(data[pos++]);
            out[i] = c == 0 ? '0' : c;
        }
        return out;
    }
};

void CheckSlot(const Util::TString<>& s, const std::string& model) {
    FUZZ_CHECK(s.length() == model.size());
    FUZZ_CHECK(std::memcmp(s.c_str(), model.data(), model.size()) == 0);
    FUZZ_CHECK(s.c_str()[model.size()] == 0);
    const Util::TStringBlockHeader* h = s.TEST_Header();
    FUZZ_CHECK(h->guard == Util::tstring_detail::kGuard);
    FUZZ_CHECK(h->length == model.size() + 1);
    if ((h->flags & Util::tstring_detail::kFlagSharedEmpty) != 0) {
        FUZZ_CHECK(model.empty());
        return;
    }
    FUZZ_CHECK(h->count >= 1);
    FUZZ_CHECK(h->overhead == Util::tstring_detail::kOverhead);
    FUZZ_CHECK(h->blockSize >= model.size() + 1 + Util::tstring_detail::kOverhead);
    std::uint32_t tail = 0;
    std::memcpy(&tail, reinterpret_cast<const unsigned char*>(h) + h->blockSize - 4, 4);
    FUZZ_CHECK(tail == Util::tstring_detail::kGuard);
}

}  // namespace

int FuzzTString(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    Util::TString<> slots[kSlots];
    std::string models[kSlots];
    int steps = 0;
    while (in.more() && steps++ < 256) {
        const std::uint8_t op = in.byte();
        const int a = (op >> 4) % kSlots;
        const int b = (op >> 6) % kSlots;
        Util::TString<>& s = slots[a];
        std::string& m = models[a];
        switch (op % 12) {
            case 0: {  // assign a fresh text
                const std::string t = in.text(in.length());
                s.Assign(t.data(), t.size());
                m = t;
                break;
            }
            case 1: {  // append a fresh text
                const std::string t = in.text(in.length());
                s.Append(t.data(), t.size());
                m += t;
                break;
            }
            case 2:  // copy
                s = slots[b];
                m = models[b];
                break;
            case 3: {  // move
                if (a == b) break;
                s = std::move(slots[b]);
                m = models[b];
                models[b].clear();
                FUZZ_CHECK(slots[b].empty());
                break;
            }
            case 4:  // reserve, keeping the text
                s.Reserve(in.length() * 8 + 1, true);
                break;
            case 5:  // release
                s.Release();
                m.clear();
                break;
            case 6: {  // assign a piece of itself
                if (m.empty()) break;
                const std::size_t off = in.byte() % m.size();
                const std::size_t n = in.byte() % (m.size() - off + 1);
                s.Assign(s.c_str() + off, n);
                m = m.substr(off, n);
                break;
            }
            case 7: {  // append a piece of itself
                if (m.empty() || m.size() > kMaxText) break;
                const std::size_t off = in.byte() % m.size();
                const std::size_t n = in.byte() % (m.size() - off + 1);
                s.Append(s.c_str() + off, n);
                m += m.substr(off, n);
                break;
            }
            case 8: {  // copy-on-write: change one character
                if (m.empty()) break;
                const std::size_t at = in.byte() % m.size();
                const char c = static_cast<char>('A' + in.byte() % 26);
                s.MakeWritable()[at] = c;
                m[at] = c;
                break;
            }
            case 9:  // swap
                s.Swap(slots[b]);
                std::swap(m, models[b]);
                break;
            case 10: {  // append another slot (possibly itself) through +=
                if (m.size() + models[b].size() > kMaxText) break;
                const std::string other = models[b];
                s += slots[b].c_str();
                m += other;
                break;
            }
            case 11: {  // reserve without keeping, then write the whole text
                const std::size_t k = in.length() + 1;
                s.Reserve(k, false);
                char* p = s.MakeWritable();
                const std::size_t n = k - 1;
                std::memset(p, 'r', n);
                s.SetLength(n);
                m.assign(n, 'r');
                if (n == 0) {
                    s.Release();
                }
                break;
            }
        }
        for (int i = 0; i < kSlots; ++i) CheckSlot(slots[i], models[i]);
    }
    return 0;
}

FUZZ_ENTRY(FuzzTString)
