// How a message box behaves in an unattended run under Wine. The library shows transport
// failures and broken assertions in a message box; on a desktop that box waits for a click, so a
// test run must never reach one there. Under Wine without a display there is no desktop to show
// it on: MessageBoxA returns at once with -1 and nothing waits. If that ever changes, this test
// hangs until CTest's time limit instead of a whole suite hanging somewhere less obvious.
#include "win32.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

bool under_wine() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Wine hands the Unix environment to Windows programs; DISPLAY there means a desktop exists.
bool has_display() {
    const char *display = std::getenv("DISPLAY");
    const char *wayland = std::getenv("WAYLAND_DISPLAY");
    return (display != nullptr && *display != '\0') || (wayland != nullptr && *wayland != '\0');
}

TEST(MessageBoxWithoutDesktop, ReturnsAtOnceWithMinusOne) {
    if (!under_wine() || has_display())
        GTEST_SKIP() << "a desktop may show the box and wait for a click";
    SetLastError(0);
    const int answer = MessageBoxA(nullptr, "unattended run", "Error:QELOEM", MB_OK | MB_ICONERROR);
    const DWORD error = GetLastError();
    EXPECT_EQ(answer, -1) << "last error " << error;
}

} // namespace
