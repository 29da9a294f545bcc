#include "stop.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <thread>
#include <unistd.h>

namespace qelboard {
namespace {

std::atomic<bool> g_stop{false};
// Never destroyed: the signal thread may still be inside notify_all() while main returns.
std::mutex &g_mutex = *new std::mutex;
std::condition_variable &g_cv = *new std::condition_variable;

} // namespace

void install_stop_handler() {
    // A client that goes away mid-answer must not take the server with it.
    std::signal(SIGPIPE, SIG_IGN);
    // Every thread inherits the blocked signals; one thread takes them with sigwait, so no
    // handler ever runs inside the serving code.
    static sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([] {
        int sig = 0;
        sigwait(&set, &sig);
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_stop = true;
        }
        g_cv.notify_all();
    }).detach();
}

void wait_for_stop() {
    std::unique_lock<std::mutex> lock(g_mutex);
    g_cv.wait(lock, [] { return g_stop.load(); });
}

void end_abruptly() {
    kill(getpid(), SIGKILL);
    _exit(137); // not reached
}

} // namespace qelboard
