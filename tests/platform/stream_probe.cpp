// A program of its own, started by streams_test.cpp with standard input, output and error closed.
// It makes one of every kind of descriptor the layer has (device sockets on both sides, eventfds,
// named and unnamed sections, a process handle, the debug output file), then checks that none of
// them took number 0, 1 or 2 and that every open descriptor is close-on-exec. After that it puts a
// pipe without reader on standard error and shows a message box and a device call to a server that
// is gone: SIGPIPE must not end it. Its findings go to the file named by its first argument; the
// exit status is 0 when all held.
//
//   stream_probe REPORT-FILE DEBUG-OUTPUT-FILE
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "device_server.h"
#include "win32.h"

namespace {

std::string report;
std::set<int> inherited; // open before the layer made anything: not ours to judge

std::set<int> open_descriptors() {
    std::set<int> found;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return found;
    const int own = dirfd(dir);
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own) found.insert(fd);
    }
    closedir(dir);
    return found;
}

void problem(const std::string &text) { report += text + "\n"; }

void check(bool condition, const std::string &text) {
    if (!condition) problem(text);
}

void check_descriptors(const char *when) {
    for (int fd = 0; fd <= 2; ++fd)
        check(fcntl(fd, F_GETFD) == -1,
              std::string(when) + ": descriptor " + std::to_string(fd) + " was taken");
    for (int fd : open_descriptors()) {
        if (inherited.count(fd) != 0) continue;
        const int flags = fcntl(fd, F_GETFD);
        char target[256] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        (void)n;
        check(flags != -1 && (flags & FD_CLOEXEC) != 0,
              std::string(when) + ": descriptor " + std::to_string(fd) + " (" + target +
                  ") is not close-on-exec");
    }
}

void write_report(const char *path) {
    // Standard error is not ours to write to here; the report goes to the file.
    FILE *out = std::fopen(path, "w");
    if (out == nullptr) return;
    std::fputs(report.empty() ? "ok\n" : report.c_str(), out);
    std::fclose(out);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    inherited = open_descriptors();
    setenv("QELOEM_DEBUG_OUTPUT", argv[2], 1);

    std::string error;
    std::atomic<qplat::DeviceServer *> serving{nullptr};
    auto server = qplat::DeviceServer::create(
        "QELDriver0", &error, [&serving](qplat::DevEvent &event) {
            if (event.kind == qplat::DevEventKind::Ioctl && serving.load() != nullptr)
                serving.load()->complete(event.conn, event.req, event.data.data(),
                                         static_cast<uint32_t>(event.data.size()));
        });
    serving = server.get();
    check(server != nullptr, "no device server: " + error);
    HANDLE device = CreateFileA("\\\\.\\QELDriver0", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    check(device != INVALID_HANDLE_VALUE, "device did not open");
    uint32_t in = 7, out = 0;
    DWORD returned = 0;
    check(DeviceIoControl(device, 259, &in, sizeof in, &out, sizeof out, &returned, nullptr) &&
              out == 7,
          "device round trip failed");
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "ProbeEvent");
    HANDLE opened_event = OpenEventA(EVENT_ALL_ACCESS, FALSE, "ProbeEvent");
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "ProbeMutex");
    HANDLE named = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192,
                                      "ProbeMap");
    HANDLE opened_map = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "ProbeMap");
    HANDLE unnamed =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, nullptr);
    void *view = MapViewOfFile(opened_map, FILE_MAP_WRITE, 0, 0, 0);
    HANDLE self = OpenProcess(SYNCHRONIZE | PROCESS_VM_READ, FALSE, GetCurrentProcessId());
    check(event && opened_event && mutex && named && opened_map && unnamed && view && self,
          "a named or unnamed object could not be made");
    check(WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0, "mutex not taken");
    OutputDebugStringA("probe\n");
    check_descriptors("objects open");

    // Closing a named object while others of the process still hold it goes through the
    // layer's own duplicate of the segment descriptor.
    CloseHandle(opened_event);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    check_descriptors("after closing some");

    // Standard error becomes a pipe nobody reads: a message box must not end the process.
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) == 0) {
        close(pipe_fds[0]);
        dup2(pipe_fds[1], STDERR_FILENO);
        close(pipe_fds[1]);
        MessageBoxA(nullptr, "text", "Probe", 0);
        close(STDERR_FILENO);
    } else {
        problem("no pipe");
    }
    // The server goes away; requests on the open handle fail and do not raise SIGPIPE.
    serving = nullptr;
    server.reset();
    for (int i = 0; i < 3; ++i)
        check(!DeviceIoControl(device, 259, &in, sizeof in, &out, sizeof out, &returned, nullptr),
              "a request to a server that is gone succeeded");
    CloseHandle(device);
    UnmapViewOfFile(view);
    for (HANDLE h : {event, named, opened_map, unnamed, self}) CloseHandle(h);
    write_report(argv[1]);
    return report.empty() ? 0 : 1;
}
