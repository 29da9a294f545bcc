// A scripted board simulator for library tests: creates the simulator's named objects
// (QELSIMULATOR_*) in the test's namespace with the platform services and answers the command
// area on a thread of its own. 'O' gets a connection id, 'I' requests are answered in place by the
// test's script, 'R' and 'W' move data between the caller's buffer and a board memory held here.
// Every command is logged for the test to inspect.
//
//   qtest::ScriptedSimulator sim;                                   // answers like a plain board
//   qtest::ScriptedSimulator sim([](std::vector<uint8_t> &record) { ... });
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scripted_driver.h"
#include "win32.h"

namespace qtest {

class ScriptedSimulator {
public:
    // One command as the simulator saw it.
    struct Command {
        uint32_t letter = 0;
        uint32_t words[16] = {}; // the command record's first sixteen words
        std::vector<uint8_t> request; // 'I': the request record as it arrived
        uint32_t unit() const { return words[4]; }
        uint32_t connection() const { return words[3]; }
    };
    // Answers one driver request ('I') in place; the vector holds the record's `size` bytes.
    using Script = std::function<void(std::vector<uint8_t> &record)>;

    struct Options {
        std::vector<std::string> missing; // names of objects not to create
        uint32_t connection_id = 41;
        uint32_t status_size = 0x3000;
        size_t board_size = 1u << 20;
        uint32_t silent_opcode = 0; // 'I' requests of this opcode are never answered (0: none)
        uint32_t process = 0;       // the process named as the simulator's (0: none named)
    };

    explicit ScriptedSimulator(Script script = nullptr);
    ScriptedSimulator(Script script, Options options);
    ~ScriptedSimulator();
    ScriptedSimulator(const ScriptedSimulator &) = delete;
    ScriptedSimulator &operator=(const ScriptedSimulator &) = delete;

    std::vector<Command> commands() const;
    // The letters of all commands so far, in order (for example "OCOI").
    std::string letters() const;
    // Board memory that 'R' reads from and 'W' writes to (touch it only while no command runs).
    std::vector<uint8_t> &board() { return board_; }
    // This process's own view of the status memory.
    uint8_t *status_view() const { return status_view_; }

private:
    void run();
    void answer(uint8_t *area, Command *command);

    Script script_;
    Options options_;
    std::vector<HANDLE> objects_;
    HANDLE trigger_ = nullptr;
    HANDLE ready_ = nullptr;
    uint8_t *view_ = nullptr;
    uint8_t *status_view_ = nullptr;
    std::vector<uint8_t> board_;
    mutable std::mutex mutex_;
    std::vector<Command> log_;
    bool stop_ = false;
    std::thread thread_;
};

// Answers an open request (opcode 15) with `answer`'s words and result 0, every other request
// with result 0.
void default_simulator_answer(std::vector<uint8_t> &record, const OpenAnswer &answer = OpenAnswer());

} // namespace qtest
