#include "sinks.h"

#include <cerrno>
#include <cstring>

namespace qelboard {

FileLineSink::~FileLineSink() {
    if (file_)
        std::fclose(file_);
}

bool FileLineSink::open(const std::string &path, std::string *error) {
    std::FILE *f = std::fopen(path.c_str(), "a");
    if (!f) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_)
        std::fclose(file_);
    file_ = f;
    return true;
}

void FileLineSink::line(const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_)
        return;
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fputc('\n', file_);
    std::fflush(file_);
}

} // namespace qelboard
