// Interrupts held while a board is written: noted once, said once, and given back afterwards.
// Signals are raised in this thread, so each is handled before raise() returns.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "interrupt.h"

namespace {

const std::string held_line =
    "Interrupt: the flash areas of this card are being written; the program will stop after this "
    "card.\n";

int custom_calls = 0;
extern "C" void count_call(int) { ++custom_calls; }

class HeldInterrupts : public testing::Test {
protected:
    void SetUp() override { forget_interrupt(); }
    void TearDown() override {
        release_interrupts();
        forget_interrupt();
        for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(signo, SIG_DFL);
    }
};

} // namespace

TEST_F(HeldInterrupts, TheFirstIsNotedAndSaidOnceTheOthersAreSilent) {
    testing::internal::CaptureStderr();
    hold_interrupts();
    std::raise(SIGTERM);
    std::raise(SIGINT);
    std::raise(SIGQUIT);
    std::raise(SIGHUP);
    release_interrupts();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), held_line);
    EXPECT_EQ(held_interrupt(), SIGTERM);
    EXPECT_EQ(interrupted_exit_status(), 128 + SIGTERM);
}

TEST_F(HeldInterrupts, NothingNotedWithoutAnInterrupt) {
    hold_interrupts();
    hold_interrupts(); // holding twice is holding once
    release_interrupts();
    release_interrupts();
    EXPECT_EQ(held_interrupt(), 0);
}

TEST_F(HeldInterrupts, EarlierHandlingComesBackAndIgnoredSignalsStayIgnored) {
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGTERM, count_call);
    custom_calls = 0;
    testing::internal::CaptureStderr();
    hold_interrupts();
    std::raise(SIGHUP); // ignored before the hold: still ignored, not noted
    EXPECT_EQ(held_interrupt(), 0);
    release_interrupts();
    std::raise(SIGTERM); // the program's own handler again
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(custom_calls, 1);
    EXPECT_EQ(held_interrupt(), 0);
}
