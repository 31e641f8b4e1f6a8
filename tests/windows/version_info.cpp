// Reads the version resource of each file named on the command line, the way
// Explorer and installers do (GetFileVersionInfoW), and checks it against the
// expected version:  version_info VERSION FILE...
// Prints one line per file; exits non-zero if any file has no resource or
// another version, in its fixed part or in its FileVersion/ProductVersion.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::wstring Widen(const char* text) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring wide(length > 0 ? length - 1 : 0, L'\0');
    if (length > 1) MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), length);
    return wide;
}

std::string Narrow(const wchar_t* text) {
    std::string narrow;
    for (; *text; ++text) narrow += *text < 0x80 ? static_cast<char>(*text) : '?';
    return narrow;
}

// The value of one string of the US English, Unicode block, or "".
std::string StringValue(std::vector<unsigned char>& block, const wchar_t* name) {
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    wchar_t* value = nullptr;
    UINT size = 0;
    if (!VerQueryValueW(block.data(), path.c_str(), reinterpret_cast<void**>(&value), &size) ||
        size == 0)
        return "";
    return Narrow(value);
}

// Checks one file; prints what it found and answers whether it matches.
bool CheckFile(const std::string& expected, const char* file) {
    const std::wstring path = Widen(file);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) {
        std::printf("%s: no version resource (error %lu)\n", file, GetLastError());
        return false;
    }
    std::vector<unsigned char> block(size);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixed_size = 0;
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data()) ||
        !VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size) ||
        fixed_size < sizeof *fixed || fixed->dwSignature != 0xFEEF04BD) {
        std::printf("%s: unreadable version resource\n", file);
        return false;
    }
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "%u.%u.%u", unsigned{HIWORD(fixed->dwFileVersionMS)},
                  unsigned{LOWORD(fixed->dwFileVersionMS)},
                  unsigned{HIWORD(fixed->dwFileVersionLS)});
    const std::string file_version = StringValue(block, L"FileVersion");
    const std::string product_version = StringValue(block, L"ProductVersion");
    const std::string description = StringValue(block, L"FileDescription");
    std::printf("%s: %s (FileVersion %s, ProductVersion %s) %s\n", file, numbers,
                file_version.c_str(), product_version.c_str(), description.c_str());
    return numbers == expected && file_version == expected && product_version == expected &&
           fixed->dwFileVersionMS == fixed->dwProductVersionMS && !description.empty();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: version_info VERSION FILE...\n");
        return 2;
    }
    bool all = true;
    for (int i = 2; i < argc; ++i) all = CheckFile(argv[1], argv[i]) && all;
    return all ? 0 : 1;
}
