// The record file (MORVAXUP_RECORD): one JSON object per line for every board handed to
// upgrade_card, so that scripts and fleet tools learn what happened to each board. Each line is
// written whole and forced to disk before the card loop goes on.
#ifndef MORVAXUP_RECORD_H
#define MORVAXUP_RECORD_H

#include <ctime>
#include <string>

#include "card_report.h"

// The environment variable that names the record file.
constexpr const char *record_variable = "MORVAXUP_RECORD";

// The board as the card loop saw it.
struct board_seen {
    std::string cardstring; // the open string
    int cardnumber = 0;
    int devtype = 0; // as the board reported it
    int serial = 0;
};

// One line of the record (without its line end).
std::string record_line(const board_seen &board, const card_report &report, std::time_t when);

// A file opened for appending; closed with the object.
class record_file {
public:
    record_file() = default;
    ~record_file();
    record_file(const record_file &) = delete;
    record_file &operator=(const record_file &) = delete;

    // False with the reason in `error` when `path` cannot be opened for appending.
    bool open(const char *path, std::string *error);
    // Writes `line` and a line end in one piece and waits until it is on the disk. False with
    // the reason when that failed.
    bool append(const std::string &line, std::string *error);

private:
#ifdef _WIN32
    void *file_ = nullptr;
#else
    int fd_ = -1;
#endif
};

#endif
