// File helpers of the tool's tests.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tool_fixture.h"

namespace dmtest {

// Moves whole files in binary mode, so line endings and odd bytes reach the tests untranslated,
// and checks strings for the UTF-8 byte pattern. A failed open or write is reported here as a test
// failure, but the calling test runs on.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    ASSERT_TRUE(file.good()) << "cannot write " << path;
}

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file.good()) << "cannot read " << path;
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool IsUtf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte give the sequence length: 0xC3 >> 5 is 6, so two bytes;
        // 0xFF fits no row and gives 0.
        const std::size_t length = byte < 0x80           ? 1
                                   : (byte >> 5) == 0x06 ? 2
                                   : (byte >> 4) == 0x0E ? 3
                                   : (byte >> 3) == 0x1E ? 4
                                                         : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            // Each following byte must start with the bits 10: in C3 28, 0x28 >> 6 is 0, so the
            // text is refused.
            if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x02) return false;
        }
        i += length;
    }
    return true;
}

}  // namespace dmtest
