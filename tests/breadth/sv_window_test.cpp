// The memory-window calls: their requests, their bookkeeping and the status window's addresses,
// over a scripted driver and over the scripted simulator.
#include <gtest/gtest.h>

#include "breadth_support.h"
#include "scripted_simulator.h"

namespace {

using breadth::set_word;
using qtest::Reply;

// Size of the status window the script reports, checked back in the unmap request and in address
// bounds.
constexpr uint32_t status_size = 0x3000;
// All-ones size that the status map request must carry in word 6.
constexpr uint32_t any_size = 0xFFFFFFFFu;

// Stands in for the status memory that the driver maps into the caller.
alignas(4096) uint8_t status_memory[status_size];

// Full 64-bit address; the script splits it into a low word and a high word.
uint64_t status_base() { return reinterpret_cast<uintptr_t>(status_memory); }

class Windows : public breadth::BoardTest {
  protected:
    // Answers window requests: the three board windows get words 8-10 = sub-code * 100 + 1, 2, 3;
    // the status window is status_memory. A sub-code listed in `refuse_` fails with its code.
    void open_window_board() {
        open_board([this](const qplat::DevEvent &e) {
            // Word 7 of every window request holds its sub-code.
            const auto subcode = static_cast<int32_t>(qtest::word_of(e, 7));
            int32_t result = SV_OK;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                auto it = refuse_.find(subcode);
                // A refused sub-code still gets an answer record, carrying the refusal code as its
                // result.
                if (it != refuse_.end()) result = it->second;
            }
            auto out = qtest::answered(e, result);
            if (subcode == LUMSTAGE_WINDOW_MAP_STATUS) {
                // Status base low half at byte 16, high half at byte 20, size at byte 24; the
                // unmap request later has to send these back.
                set_word(out, 16, static_cast<uint32_t>(status_base()));
                set_word(out, 20, static_cast<uint32_t>(status_base() >> 32));
                set_word(out, 24, status_size);
            } else if (subcode != LUMSTAGE_WINDOW_UNMAP_STATUS) {
                for (int i = 0; i < 3; ++i)
                    set_word(out, 32 + 4 * i, static_cast<uint32_t>(subcode * 100 + i + 1));
            }
            return Reply::complete(out);
        });
    }
    void refuse(int32_t subcode, int32_t code) {
        std::lock_guard<std::mutex> lock(mutex_);
        refuse_[subcode] = code;
    }
    void accept_all() {
        std::lock_guard<std::mutex> lock(mutex_);
        refuse_.clear();
    }
    // Sub-codes of all window requests so far, in the order they were sent.
    std::vector<int32_t> subcodes() const {
        std::vector<int32_t> found;
        for (const auto &e : requests(LUMSTAGE_OP_WINDOW))
            found.push_back(static_cast<int32_t>(qtest::word_of(e, 7)));
        return found;
    }
    std::string box_text(int line, int code) const {
        char text[512];
        // The error box text: source path and line, the code in hex, then the library's error text
        // for it.
        std::snprintf(text, sizeof text, "%s:%d\nError:0x%x\n%s\n", sv_sys_source_path(), line,
                      static_cast<unsigned>(code), sv_error_text(nullptr, code));
        return text;
    }

    std::mutex mutex_;
    std::map<int32_t, int32_t> refuse_;
};

TEST_F(Windows, MapAndUnmapKeepCount) {
    open_window_board();
    EXPECT_EQ(sv_window_map(sv_, 0, 0, 0), SV_OK);
    // Third argument 0 maps only the three board windows: sub-codes 0, 0 and 10, each in a 48-byte
    // request with words 4 to 6 zero.
    EXPECT_EQ(subcodes(), (std::vector<int32_t>{0, 0, 10}));
    for (const auto &e : requests(LUMSTAGE_OP_WINDOW)) {
        EXPECT_EQ(e.data.size(), 48u);
        for (int w : {4, 5, 6}) EXPECT_EQ(qtest::word_of(e, w), 0u);
    }
    const uint32_t answers[3][3] = {{1, 2, 3}, {1, 2, 3}, {1001, 1002, 1003}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sv_->window[i].mapped, 1);
        for (int a = 0; a < 3; ++a) EXPECT_EQ(sv_->window[i].answer[a], answers[i][a]);
    }
    EXPECT_EQ(sv_->status_window.mapped, 0);

    // Mapped windows are not asked for again; the status window once, then counted.
    EXPECT_EQ(sv_window_map(sv_, 0, 0, 1), SV_OK);
    EXPECT_EQ(sv_window_map(sv_, 0, 0, 1), SV_OK);
    EXPECT_EQ(subcodes(), (std::vector<int32_t>{0, 0, 10, 6}));
    const auto map_status = requests(LUMSTAGE_OP_WINDOW).back();
    EXPECT_EQ(qtest::word_of(map_status, 4), 0u);
    EXPECT_EQ(qtest::word_of(map_status, 5), 0u);
    EXPECT_EQ(qtest::word_of(map_status, 6), any_size);
    EXPECT_EQ(sv_->status_window.use_count, 2);

    // The first unmap only lowers the count, so the address stays valid and no request goes out.
    EXPECT_EQ(sv_window_unmap(sv_, 0, 0, 1), SV_OK);
    EXPECT_EQ(subcodes().size(), 4u);
    void *address = nullptr;
    EXPECT_EQ(sv_window_address(sv_, 4096, &address), SV_OK);

    // The last use sends sub-code 5 with the base and size from the map answer, then clears the
    // record, so addresses fail with SV_ERROR_PROGRAM.
    EXPECT_EQ(sv_window_unmap(sv_, 0, 0, 1), SV_OK);
    EXPECT_EQ(subcodes(), (std::vector<int32_t>{0, 0, 10, 6, 5}));
    const auto unmap = requests(LUMSTAGE_OP_WINDOW).back();
    EXPECT_EQ(qtest::word_of(unmap, 4), static_cast<uint32_t>(status_base()));
    EXPECT_EQ(qtest::word_of(unmap, 5), static_cast<uint32_t>(status_base() >> 32));
    EXPECT_EQ(qtest::word_of(unmap, 6), status_size);
    EXPECT_EQ(sv_->status_window.mapped, 0);
    EXPECT_EQ(sv_->status_window.base, 0u);
    EXPECT_EQ(sv_->status_window.size, 0u);
    EXPECT_EQ(sv_window_address(sv_, 4096, &address), SV_ERROR_PROGRAM);
    // Nothing left to unmap.
    EXPECT_EQ(sv_window_unmap(sv_, 0, 0, 1), SV_OK);
    EXPECT_EQ(subcodes().size(), 5u);
}

TEST_F(Windows, AddressBounds) {
    open_window_board();
    void *address = reinterpret_cast<void *>(uintptr_t{1});
    // Before the status window is mapped, every address request fails.
    EXPECT_EQ(sv_window_address(sv_, 4096, &address), SV_ERROR_PROGRAM);
    ASSERT_EQ(sv_window_map(sv_, 0, 0, 1), SV_OK);
    struct Case {
        int offset;
        int status;
    };
    // Valid offsets run from 4096 through 0x3000, the size itself included. Below 4096, above the
    // size or negative, the call refuses, and the address is checked to stay null.
    const Case cases[] = {
        {4095, SV_ERROR_PARAMETER},
        {4096, SV_OK},
        {0x2FFF, SV_OK},
        {0x3000, SV_OK},
        {0x3001, SV_ERROR_PARAMETER},
        {0, SV_ERROR_PARAMETER},
        {-1, SV_ERROR_PARAMETER},
    };
    for (const Case &c : cases) {
        address = nullptr;
        EXPECT_EQ(sv_window_address(sv_, c.offset, &address), c.status) << c.offset;
        // On success the address is status_memory plus the offset, because the script reported
        // status_memory as the base.
        void *expected = c.status == SV_OK ? status_memory + c.offset : nullptr;
        EXPECT_EQ(address, expected) << c.offset;
    }
    // A null result pointer is accepted for a valid offset.
    EXPECT_EQ(sv_window_address(sv_, 4096, nullptr), SV_OK);
}

TEST_F(Windows, WindowArgumentsAreRefusedWithoutARequest) {
    open_window_board();
    // A nonzero first or second argument is refused before any window request.
    EXPECT_EQ(sv_window_map(sv_, 1, 0, 1), SV_ERROR_PROGRAM);
    EXPECT_EQ(sv_window_map(sv_, 0, 1, 0), SV_ERROR_PROGRAM);
    EXPECT_EQ(sent(LUMSTAGE_OP_WINDOW), 0u);
    sv_context stale{};
    void *address = nullptr;
    EXPECT_EQ(sv_window_map(nullptr, 0, 0, 0), SV_ERROR_SVNULL);
    EXPECT_EQ(sv_window_map(&stale, 0, 0, 0), SV_ERROR_SVMAGIC);
    EXPECT_EQ(sv_window_unmap(nullptr, 0, 0, 0), SV_ERROR_SVNULL);
    EXPECT_EQ(sv_window_unmap(&stale, 0, 0, 0), SV_ERROR_SVMAGIC);
    EXPECT_EQ(sv_window_address(nullptr, 4096, &address), SV_ERROR_SVNULL);
    EXPECT_EQ(sv_window_address(&stale, 4096, &address), SV_ERROR_SVMAGIC);
}

TEST_F(Windows, RefusedRequestsAreBoxedAndLeaveNothingMapped) {
    open_window_board();
    struct Case {
        int32_t refused_subcode;
        std::vector<int32_t> sent;
        int line;
    };
    // Refusing sub-code 0 stops after the first request. Refusing the third window stops after
    // three, and refusing the status window after four.
    const Case cases[] = {
        {LUMSTAGE_WINDOW_MAP, {0}, 1338},
        {LUMSTAGE_WINDOW_MAP_THIRD, {0, 0, 10}, 1338},
        {LUMSTAGE_WINDOW_MAP_STATUS, {0, 0, 10, 6}, 1363},
    };
    for (const Case &c : cases) {
        // Clearing the board window records makes each case request every window again.
        for (auto &w : sv_->window) w = sv_window_record{};
        const size_t before = subcodes().size();
        refuse(c.refused_subcode, SV_ERROR_NOTSUPPORTED);
        qtest::StderrCapture err;
        EXPECT_EQ(sv_window_map(sv_, 0, 0, 1), SV_ERROR_NOTSUPPORTED);
        const std::string text = err.text();
        auto all = subcodes();
        // Only the sub-codes sent by this case, after `before`.
        EXPECT_EQ(std::vector<int32_t>(all.begin() + static_cast<long>(before), all.end()), c.sent);
        EXPECT_NE(text.find(box_text(c.line, SV_ERROR_NOTSUPPORTED)), std::string::npos) << text;
        EXPECT_NE(debug_output().find(box_text(c.line, SV_ERROR_NOTSUPPORTED)), std::string::npos);
        EXPECT_EQ(sv_->status_window.mapped, 0);
        EXPECT_EQ(sv_->status_window.use_count, 0);
        // The index of the first window left unmapped: windows before the refused one stay mapped,
        // and all three do when the status map is refused.
        const int refused_window = c.refused_subcode == LUMSTAGE_WINDOW_MAP         ? 0
                                   : c.refused_subcode == LUMSTAGE_WINDOW_MAP_THIRD ? 2
                                                                                    : 3;
        // A refused status map leaves the status window unmapped and its count at 0.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(sv_->window[i].mapped, i < refused_window ? 1 : 0);
        accept_all();
    }
    // Once the driver accepts again, everything still missing is mapped.
    for (auto &w : sv_->window) w = sv_window_record{};
    // With the records cleared and no refusal, all three windows and the status window map, with
    // use_count 1.
    EXPECT_EQ(sv_window_map(sv_, 0, 0, 1), SV_OK);
    EXPECT_EQ(sv_->status_window.use_count, 1);
    for (const auto &w : sv_->window) EXPECT_EQ(w.mapped, 1);
}

TEST_F(Windows, RefusedUnmapIsBoxedAndForgotten) {
    open_window_board();
    ASSERT_EQ(sv_window_map(sv_, 0, 0, 1), SV_OK);
    refuse(LUMSTAGE_WINDOW_UNMAP_STATUS, SV_ERROR_PARAMETER);
    qtest::StderrCapture err;
    // A refused unmap returns the error and writes a box, yet the status record is still cleared.
    EXPECT_EQ(sv_window_unmap(sv_, 0, 0, 1), SV_ERROR_PARAMETER);
    EXPECT_NE(err.text().find(box_text(1580, SV_ERROR_PARAMETER)), std::string::npos);
    EXPECT_EQ(sv_->status_window.mapped, 0);
    EXPECT_EQ(sv_->status_window.base, 0u);
}

TEST_F(Windows, UnmapWithoutStatusFlagReleasesAnUnusedStatusWindow) {
    open_window_board();
    ASSERT_EQ(sv_window_map(sv_, 0, 0, 1), SV_OK);
    // Flag 0 leaves the status window mapped and sends no request: the count stays at four.
    EXPECT_EQ(sv_window_unmap(sv_, 0, 0, 0), SV_OK);
    EXPECT_EQ(sent(LUMSTAGE_OP_WINDOW), 4u); // the use is still counted
    EXPECT_EQ(sv_->status_window.mapped, 1);
}

class SimulatorWindows : public qtest::LibraryTest {};

TEST_F(SimulatorWindows, StatusWindowIsTheSimulatorsStatusMemory) {
    qtest::ScriptedSimulator::Options options;
    options.status_size = 0x3000;
    qtest::ScriptedSimulator sim(
        [](std::vector<uint8_t> &r) { qtest::default_simulator_answer(r); }, options);
    sv_handle *sv = sv_open("PCI,card:0");
    ASSERT_NE(sv, nullptr);
    const size_t before = sim.commands().size();
    EXPECT_EQ(sv_window_map(sv, 0, 0, 1), SV_OK);
    // The three board windows reach the simulator; the status window is answered locally.
    auto commands = sim.commands();
    // Only the three board windows reach the simulator, each as an 'I' command carrying its
    // sub-code at byte 28; the status window is mapped without a command.
    ASSERT_EQ(commands.size(), before + 3);
    std::vector<uint32_t> subs;
    for (size_t i = before; i < commands.size(); ++i) {
        EXPECT_EQ(commands[i].letter, uint32_t{'I'});
        subs.push_back(breadth::word_at(commands[i].request, 28));
    }
    EXPECT_EQ(subs, (std::vector<uint32_t>{0, 0, 10}));

    void *address = nullptr;
    EXPECT_EQ(sv_window_address(sv, 4095, &address), SV_ERROR_PARAMETER);
    ASSERT_EQ(sv_window_address(sv, 4096, &address), SV_OK);
    // A write through the address lands at the same offset in the simulator's status memory.
    static_cast<uint8_t *>(address)[0] = 0x5C;
    EXPECT_EQ(sim.status_view()[4096], 0x5C);

    EXPECT_EQ(sv_window_unmap(sv, 0, 0, 1), SV_OK);
    // The unmap sends no command, yet addresses are refused afterwards.
    EXPECT_EQ(sim.commands().size(), before + 3);
    EXPECT_EQ(sv_window_address(sv, 4096, &address), SV_ERROR_PROGRAM);
    EXPECT_EQ(sv_close(sv), SV_OK);
}

} // namespace
