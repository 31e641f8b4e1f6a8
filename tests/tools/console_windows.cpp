// The tool on a Windows console, which it shares with the shell that started
// it: colour codes reach the console only once it interprets them (never as
// text), the console's output code page and modes are as the tool found them
// when it ends, and an interrupt stops `watch`, which then ends as usual.
// The tests need the test program to run on a console (under Wine: started
// from a terminal, which the ctest entry console_on_a_terminal gives it);
// elsewhere they skip. They run dmtavlin.exe with its standard output and
// error on that console. Wine's console keeps escape sequences as text on its
// screen whatever its mode, so whether colour shows as colour is not seen
// here: what is seen is the mode the tool asks for and gives back.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/win32_text.h"
#include "tool_fixture.h"

namespace dmtest {
namespace {

bool RunsUnderWine() {
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

class ConsoleTest : public ToolTest {
protected:
    void SetUp() override {
        foundCodePage_ = ::GetConsoleOutputCP();
        if (foundCodePage_ == 0) GTEST_SKIP() << "no console (console_on_a_terminal runs these)";
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        output_ =
            ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(output_, INVALID_HANDLE_VALUE);
        // A console as a shell leaves it: its own code page, no escape sequences.
        ASSERT_TRUE(::SetConsoleOutputCP(437));
        DWORD mode = 0;
        ASSERT_TRUE(::GetConsoleMode(output_, &mode));
        foundMode_ = mode;
        mode_ = mode & ~static_cast<DWORD>(ENABLE_VIRTUAL_TERMINAL_PROCESSING);
        ASSERT_TRUE(::SetConsoleMode(output_, mode_));
        Init();
    }
    void TearDown() override {
        if (output_ == INVALID_HANDLE_VALUE) return;
        ::SetConsoleOutputCP(foundCodePage_);
        ::SetConsoleMode(output_, foundMode_);
        ::CloseHandle(output_);
    }

    // Starts dmtavlin.exe with standard output and error on the console.
    PROCESS_INFORMATION Start(const std::vector<std::string>& args, DWORD flags = 0) {
        STARTUPINFOW startup = win32::StandardHandles(nullptr, output_, output_);
        std::wstring line = win32::CommandLine(ToolPath(), args);
        const std::wstring environment = win32::EnvironmentBlock(
            {"NO_COLOR", "TERM"}, {{"DMTAVLIN_DB", db_}, {"DMTAVLIN_USER", "alice"}});
        PROCESS_INFORMATION process{};
        EXPECT_TRUE(win32::StartProcess(win32::Wide(ToolPath()), &line, environment, &startup,
                                        &process, flags))
            << ::GetLastError();
        return process;
    }
    // The exit code, or -1 when the child did not end in time.
    static int Finish(PROCESS_INFORMATION process, DWORD milliseconds) {
        int code = -1;
        if (::WaitForSingleObject(process.hProcess, milliseconds) == WAIT_OBJECT_0) {
            DWORD exit = 0;
            ::GetExitCodeProcess(process.hProcess, &exit);
            code = static_cast<int>(exit);
        } else {
            ::TerminateProcess(process.hProcess, 99);
            ::WaitForSingleObject(process.hProcess, 5000);
        }
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
        return code;
    }
    // What the console shows, its rows joined (a long line wraps onto the next).
    std::string Screen() const {
        CONSOLE_SCREEN_BUFFER_INFO info;
        if (!::GetConsoleScreenBufferInfo(output_, &info)) return {};
        std::string shown;
        for (SHORT row = 0; row <= info.dwCursorPosition.Y; ++row) {
            std::wstring line(static_cast<std::size_t>(info.dwSize.X), L' ');
            DWORD read = 0;
            ::ReadConsoleOutputCharacterW(output_, line.data(), info.dwSize.X, COORD{0, row},
                                          &read);
            line.resize(read);
            shown += win32::Utf8(line);
        }
        return shown;
    }
    void ExpectConsoleAsFound() const {
        EXPECT_EQ(::GetConsoleOutputCP(), 437u) << "the code page is restored";
        DWORD mode = 0;
        EXPECT_TRUE(::GetConsoleMode(output_, &mode));
        EXPECT_EQ(mode, mode_) << "the console mode is restored";
    }

    HANDLE output_ = INVALID_HANDLE_VALUE;
    DWORD mode_ = 0;  // as the tests set it
    UINT foundCodePage_ = 0;
    DWORD foundMode_ = 0;
};

TEST_F(ConsoleTest, TheConsoleIsAsTheToolFoundIt) {
    // A failure, on standard error with colour where the console takes it.
    // (Wine's C runtime writes a console byte by byte, whatever its code
    // page, so what UTF-8 looks like on it is not checked here.)
    EXPECT_EQ(Finish(Start({"get", "missing"}), 60000), 1);
    EXPECT_NE(Screen().find(" -6018: No Rows were returned from the query."), std::string::npos)
        << Screen();
    ExpectConsoleAsFound();
    EXPECT_EQ(Finish(Start({"--version"}), 60000), 0);
    ExpectConsoleAsFound();
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

TEST_F(ConsoleTest, AnInterruptStopsWatchWhichEndsAsUsual) {
    struct Case {
        const char* what;
        DWORD event;
        DWORD flags;  // a group of its own, to send Ctrl+Break to it alone
    };
    // Ctrl+C goes to every process on the console, this one too.
    ::SetConsoleCtrlHandler([](DWORD) -> BOOL { return TRUE; }, TRUE);
    // Wine sends no console event to one process group (Ctrl+Break to the
    // watcher alone): the case is here for Windows.
    std::vector<Case> cases = {{"Ctrl+C", CTRL_C_EVENT, 0}};
    if (!RunsUnderWine())
        cases.push_back({"Ctrl+Break", CTRL_BREAK_EVENT, CREATE_NEW_PROCESS_GROUP});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t notes = Count(Screen(), "for changes");
        const PROCESS_INFORMATION process = Start({"watch", "--interval", "0.1"}, c.flags);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (Count(Screen(), "for changes") == notes &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_GT(Count(Screen(), "for changes"), notes) << Screen();
        const DWORD group = c.flags != 0 ? process.dwProcessId : 0;
        ASSERT_TRUE(::GenerateConsoleCtrlEvent(c.event, group)) << ::GetLastError();
        EXPECT_EQ(Finish(process, 30000), 0) << Screen();
        ExpectConsoleAsFound();
    }
}

}  // namespace
}  // namespace dmtest
