// UTF-8 and UTF-16 conversions and command-line quoting for the tests'
// Windows-only files (processes_windows.cpp, tool_runner_windows.cpp).
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

namespace dmtest::win32 {

inline std::wstring Wide(const std::string& text) {
    if (text.empty()) return {};
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

inline std::string Utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                          nullptr, nullptr);
    return out;
}

// One argument as CommandLineToArgvW (and the C runtime) read it back.
inline std::wstring QuoteArgument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == arg.size()) {
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        out.push_back(arg[i]);
    }
    out.push_back(L'"');
    return out;
}

inline std::wstring CommandLine(const std::string& program, const std::vector<std::string>& args) {
    std::wstring line = QuoteArgument(Wide(program));
    for (const std::string& a : args) line += L" " + QuoteArgument(Wide(a));
    return line;
}

// The process's environment without `unset` and with `set`, as a block for
// CreateProcessW (CREATE_UNICODE_ENVIRONMENT). Names compare case-blind.
inline std::wstring EnvironmentBlock(const std::vector<std::string>& unset,
                                     const std::vector<std::pair<std::string, std::string>>& set) {
    auto sameName = [](const std::wstring& entry, const std::wstring& name) {
        return entry.size() > name.size() && entry[name.size()] == L'=' &&
               ::CompareStringOrdinal(entry.c_str(), static_cast<int>(name.size()), name.c_str(),
                                      static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
    };
    std::vector<std::wstring> dropped;
    for (const std::string& name : unset) dropped.push_back(Wide(name));
    for (const auto& entry : set) dropped.push_back(Wide(entry.first));
    std::wstring block;
    wchar_t* strings = ::GetEnvironmentStringsW();
    for (const wchar_t* p = strings; *p != 0; p += std::wcslen(p) + 1) {
        const std::wstring entry(p);
        bool keep = true;
        for (const std::wstring& name : dropped) keep = keep && !sameName(entry, name);
        if (keep) block += entry + L'\0';
    }
    ::FreeEnvironmentStringsW(strings);
    for (const auto& [name, value] : set) block += Wide(name) + L"=" + Wide(value) + L'\0';
    block += L'\0';
    return block;
}

// Start-up information that gives a child these standard handles.
inline STARTUPINFOW StandardHandles(HANDLE in, HANDLE out, HANDLE err) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    return startup;
}

// CreateProcessW with inherited handles and a UTF-16 environment block.
// Under Wine a start now and then fails for a moment when the machine is
// busy; the tests try again a few times before they count it a failure.
inline BOOL StartProcess(const std::wstring& program, std::wstring* commandLine,
                         const std::wstring& environment, STARTUPINFOW* startup,
                         PROCESS_INFORMATION* process, DWORD flags = 0) {
    BOOL started = FALSE;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        if (attempt > 0) ::Sleep(200);
        started =
            ::CreateProcessW(program.c_str(), commandLine->data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT | flags,
                             const_cast<wchar_t*>(environment.c_str()), nullptr, startup, process);
    }
    return started;
}

}  // namespace dmtest::win32
