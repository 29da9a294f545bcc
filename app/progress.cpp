/*
 * Shows the seconds spent writing one flash area: the constructor starts a thread only when
 * standard output is a terminal, the thread prints once a second while holding the mutex, and the
 * destructor sets done_, wakes and joins the thread, then blanks the widest text printed.
 */
#include "progress.h"

#include <chrono>
#include <cstdio>

#ifdef _WIN32
#include <io.h>
#define stdout_is_terminal() (_isatty(_fileno(stdout)) != 0)
#else
#include <unistd.h>
#define stdout_is_terminal() (isatty(fileno(stdout)) != 0)
#endif

flash_progress::flash_progress(int target) : target_(target) {
    if (stdout_is_terminal()) thread_ = std::thread(&flash_progress::run, this);
}

flash_progress::~flash_progress() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    wake_.notify_one();
    thread_.join();
    if (shown_ > 0) {
        std::printf("\r%*s\r", shown_, "");
        std::fflush(stdout);
    }
}

void flash_progress::run() {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    for (long seconds = 1;; ++seconds) {
        // Deadlines count from start, so a late wake-up does not shift later ticks; true means
        // done_ was set.
        if (wake_.wait_until(lock, start + std::chrono::seconds(seconds), [this] { return done_; }))
            return;
        const int length = std::printf("\rWriting flash area %d: %ld s", target_, seconds);
        std::fflush(stdout);
        if (length > shown_) shown_ = length;
    }
}
