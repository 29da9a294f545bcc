// The seams between the board model and the world around it: the caller's memory, the store
// that keeps flash areas across restarts, and line logs. Tests plug in their own.
#pragma once

#include "board_config.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace qelboard {

// Another process's memory, as a kernel driver reaches a caller's buffer in place.
class CallerMemory {
public:
    virtual ~CallerMemory() = default;
    // False when the range cannot be read or written in full.
    virtual bool read(uint32_t pid, uint64_t address, void *out, size_t length) = 0;
    virtual bool write(uint32_t pid, uint64_t address, const void *data, size_t length) = 0;
};

// Where flash areas are kept.
class AreaStore {
public:
    virtual ~AreaStore() = default;
    // Fills `areas` with the areas kept for `board` (absent targets were never written). False
    // with a message when what is kept cannot be read.
    virtual bool load(const std::string &board, std::map<int, FlashArea> *areas,
                      std::string *error) = 0;
    // Keeps one area; either the old or the new content survives a crash, never a mix.
    virtual bool save(const std::string &board, int target, const FlashArea &area,
                      std::string *error) = 0;
};

class LineSink {
public:
    virtual ~LineSink() = default;
    virtual void line(const std::string &text) = 0; // `text` without its line end
};

// Appends lines to a file, flushed per line, from any thread. The first line that cannot be
// written (a full disk) is reported once on standard error; later lines are still tried.
class FileLineSink : public LineSink {
public:
    FileLineSink() = default;
    ~FileLineSink() override;
    FileLineSink(const FileLineSink &) = delete;
    FileLineSink &operator=(const FileLineSink &) = delete;

    bool open(const std::string &path, std::string *error);
    void line(const std::string &text) override;

private:
    std::mutex mutex_;
    std::FILE *file_ = nullptr;
    std::string path_;
    bool reported_ = false;
};

// Holds each flash request until a test lets it through, so that a test can act while a given
// flash area is being written without guessing at times. On arrival the request is announced;
// it is served once it is released.
class FlashGate {
public:
    virtual ~FlashGate() = default;
    virtual void arrived(const std::string &board, int target) = 0;
    virtual bool released(const std::string &board, int target) = 0;
};

// A gate in a folder: a request announces itself with the file "<board>-<target>.arrived" and
// goes on once the file "<board>-<target>.release" exists.
class DirFlashGate : public FlashGate {
public:
    explicit DirFlashGate(std::string dir) : dir_(std::move(dir)) {}
    void arrived(const std::string &board, int target) override;
    bool released(const std::string &board, int target) override;

private:
    std::string path(const std::string &board, int target, const char *suffix) const;
    std::string dir_;
};

} // namespace qelboard
