// A sign of life while the board writes a flash area, which can take minutes: the elapsed seconds
// on the current line, once a second, erased again before the dialogue goes on. Only on a terminal;
// when standard output is a file or a pipe nothing at all is written, so logs stay as they were.
#ifndef MORVAXUP_PROGRESS_H
#define MORVAXUP_PROGRESS_H

#include <condition_variable>
#include <mutex>
#include <thread>

class flash_progress {
public:
    // Starts showing the time for `target` (only when standard output is a terminal).
    explicit flash_progress(int target);
    // Stops the display and erases what it showed; nothing is printed by it afterwards.
    ~flash_progress();

    flash_progress(const flash_progress &) = delete;
    flash_progress &operator=(const flash_progress &) = delete;

private:
    void run();

    int target_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    int shown_ = 0; // length of the text on the line, 0 when none
    std::thread thread_;
};

#endif
