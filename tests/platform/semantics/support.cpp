// Child processes, unique names and the Wine check of the Windows-semantics tests.
#include "semantics.h"

#include <atomic>
#include <chrono>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// Declared for posix_spawn below, so the child gets this process's environment unchanged.
extern char **environ;
#endif

namespace semantics {

// The process id separates programs running in parallel and the counter separates calls within
// one; for example, process 4321 asking for "event" on its third call gets "sem-4321-2-event".
std::string unique_name(const char *what) {
    // Atomic, so threads calling at once still get distinct numbers.
    static std::atomic<int> counter{0};
    return std::string("sem-") + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(counter++) + "-" + what;
}

bool running_under_wine() {
#ifdef _WIN32
    // Wine's ntdll exports wine_get_version and Windows's does not; a missing module also counts
    // as not Wine.
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

namespace {
struct KindName {
    Kind kind;
    const char *name;
};
constexpr KindName kKindNames[] = {
    {Kind::Mapping, "mapping"}, {Kind::Event, "event"}, {Kind::Mutex, "mutex"}};
} // namespace

// Looks the kind up in kKindNames; a value missing from the table gives "?".
const char *kind_name(Kind kind) {
    for (const KindName &k : kKindNames)
        if (k.kind == kind) return k.name;
    return "?";
}

// Exact, case-sensitive match; on failure *kind is left as it was and false is returned.
bool kind_from_name(const std::string &text, Kind *kind) {
    for (const KindName &k : kKindNames) {
        if (text == k.name) {
            *kind = k.kind;
            return true;
        }
    }
    return false;
}

#ifdef _WIN32

Child::Child(const std::vector<std::string> &args) {
    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
    // A result equal to the buffer size means the path was cut short; started_ then stays false.
    if (n == 0 || n >= sizeof self) return;
    // Names and words here hold no spaces or quotes.
    std::string command = std::string("\"") + self + "\" --child";
    for (const std::string &a : args) command += " " + a;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Handles are not inherited; the command buffer is passed writable because CreateProcessA may
    // change it.
    if (!CreateProcessA(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi))
        return;
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    started_ = true;
}

Child::~Child() {
    // wait(0) kills a child that is still running, so none outlives its Child.
    if (started_ && !ended_) wait(0);
    if (process_ != nullptr) CloseHandle(process_);
}

int Child::wait(DWORD bound_ms) {
    if (!started_ || ended_) return -1;
    // Set before waiting, so a later wait or the destructor returns -1 at once instead of waiting
    // again.
    ended_ = true;
    if (WaitForSingleObject(process_, bound_ms) != WAIT_OBJECT_0) {
        TerminateProcess(process_, 255);
        // Waits for the killed process to end before returning -1.
        WaitForSingleObject(process_, INFINITE);
        return -1;
    }
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return static_cast<int>(code);
}

#else

Child::Child(const std::vector<std::string> &args) {
    std::vector<std::string> words = {"/proc/self/exe", "--child"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // argv points into words, which must outlive the posix_spawn call.
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return;
    pid_ = pid;
    started_ = true;
}

Child::~Child() {
    if (started_ && !ended_) wait(0);
}

int Child::wait(DWORD bound_ms) {
    if (!started_ || ended_) return -1;
    ended_ = true;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    int status = 0;
    for (;;) {
        // waitpid has no timeout, so it is polled with WNOHANG every 2 ms; 0 means still running.
        pid_t r = waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
        if (r == pid_) break;
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() > end) {
            kill(static_cast<pid_t>(pid_), SIGKILL);
            // Reaps the killed child so it leaves no zombie.
            waitpid(static_cast<pid_t>(pid_), &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A death by signal gives -1, the same as a timeout.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif

} // namespace semantics
