/*
 * Implements the same write-then-publish pair with Win32 calls. CreateFileA with CREATE_ALWAYS
 * creates or truncates, and WriteFile is repeated until every byte is out. FlushFileBuffers forces
 * the bytes to disk. MoveFileExA with MOVEFILE_WRITE_THROUGH replaces the target and returns only
 * after the move is flushed, so no separate directory flush follows.
 */
#include "durable_file.h"

#include "win32.h"

namespace qelboard {
namespace {

// GetLastError is read here, so each failure message is built before CloseHandle can overwrite the
// error code.
std::string failure(const char *what, const std::string &path) {
    return std::string(what) + " " + path + ": error " + std::to_string(GetLastError());
}

} // namespace

bool write_and_sync(const std::string &path, const std::string &content, std::string *error) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = failure("cannot create", path);
        return false;
    }
    size_t done = 0;
    while (done < content.size()) {
        DWORD written = 0;
        // A call that reports zero bytes written counts as a failure, so the loop always advances.
        if (!WriteFile(file, content.data() + done, DWORD(content.size() - done), &written,
                       nullptr) ||
            written == 0) {
            *error = failure("cannot write", path);
            CloseHandle(file);
            return false;
        }
        done += written;
    }
    if (!FlushFileBuffers(file)) {
        *error = failure("cannot flush", path);
        CloseHandle(file);
        return false;
    }
    CloseHandle(file);
    return true;
}

bool publish_file(const std::string &temp, const std::string &target, std::string *error) {
    if (!MoveFileExA(temp.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        *error = failure("cannot rename onto", target);
        return false;
    }
    return true;
}

unsigned current_process_id() { return unsigned(GetCurrentProcessId()); }

} // namespace qelboard
