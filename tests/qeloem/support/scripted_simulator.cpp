/*
 * Plays the board simulator's side of a set of named Windows objects. The constructor creates the
 * command file mapping, the status mapping and six named events and mutexes, skipping any the
 * options list as missing. When the host-to-device trigger and ready events and the command view
 * all exist, a thread serves commands. On each trigger it reads a 16-word command from the view,
 * answers it in place by its letter, logs it and signals ready. The destructor stops that thread
 * through stop_ and the trigger before unmapping and closing every handle.
 */
#include "scripted_simulator.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qtest {

namespace {

// Layout of the command mapping: 64 KiB in all, with the command words at 0x4000 and an Ioctl
// request record 128 bytes past them. request_limit keeps the record below 0x8000: 0x4000 + 128 +
// 16256 = 0x8000.
constexpr uint32_t view_size = 0x10000;
constexpr uint32_t command_offset = 0x4000;
constexpr uint32_t request_offset = 128;
constexpr uint32_t request_limit = 0x4000 - request_offset;

struct sim_object {
    const char *name;
    // event_auto and event_manual choose the reset mode passed to CreateEventA; mutex creates a
    // mutex that starts unowned.
    enum { event_auto, event_manual, mutex } kind;
};

// All events start unsignalled.
constexpr sim_object sync_objects[] = {
    {"QELSIMULATOR_DEVICE2HOST_TRIGGER", sim_object::event_auto},
    {"QELSIMULATOR_DEVICE2HOST_READY", sim_object::event_manual},
    {"QELSIMULATOR_DEVICE2HOST_MUTEX", sim_object::mutex},
    {"QELSIMULATOR_HOST2DEVICE_TRIGGER", sim_object::event_auto},
    {"QELSIMULATOR_HOST2DEVICE_READY", sim_object::event_manual},
    {"QELSIMULATOR_HOST2DEVICE_MUTEX", sim_object::mutex},
};

// An object is created unless options.missing lists its name.
bool wanted(const ScriptedSimulator::Options &options, const char *name) {
    return std::find(options.missing.begin(), options.missing.end(), name) == options.missing.end();
}

// Prints the failing step with the thread's last error code and aborts the test program.
[[noreturn]] void give_up(const char *what) {
    std::fprintf(stderr, "ScriptedSimulator: %s failed, gle=%u\n", what,
                 static_cast<unsigned>(GetLastError()));
    std::abort();
}

uint32_t word(const uint8_t *area, int index) {
    return lumstage_get32(area, 4 * static_cast<size_t>(index));
}

} // namespace

// Records shorter than lumstage_header are left untouched; otherwise bytes 12 to 15 become 0. Only
// an open request long enough for a whole lumstage_open also gets the answer's fields, and that
// length check is what lets the final copy fit in the record.
void default_simulator_answer(std::vector<uint8_t> &record, const OpenAnswer &answer) {
    int32_t ok = 0;
    if (record.size() < sizeof(lumstage_header)) return;
    std::memcpy(record.data() + 12, &ok, sizeof ok);
    if (record.size() < sizeof(lumstage_open) || word(record.data(), 2) != LUMSTAGE_OP_OPEN) return;
    auto open = record_of<lumstage_open>(record);
    open.client_key = answer.client_key;
    open.trace_flags = answer.trace_flags;
    open.driver_version = answer.driver_version;
    open.driver_info1 = answer.info[0];
    open.driver_info2 = answer.info[1];
    open.driver_info3 = answer.info[2];
    std::memcpy(record.data(), &open, sizeof open);
}

ScriptedSimulator::ScriptedSimulator(Script script) : ScriptedSimulator(std::move(script), Options()) {}

// A null script falls back to default_simulator_answer with the default OpenAnswer.
ScriptedSimulator::ScriptedSimulator(Script script, Options options)
    : script_(script ? std::move(script)
                     : Script([](std::vector<uint8_t> &record) { default_simulator_answer(record); })),
      options_(std::move(options)), board_(options_.board_size) {
    if (wanted(options_, "QELSIMULATOR_MAP")) {
        HANDLE map = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, view_size,
                                        "QELSIMULATOR_MAP");
        if (map == nullptr) give_up("QELSIMULATOR_MAP");
        objects_.push_back(map);
        view_ = static_cast<uint8_t *>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, view_size));
        if (view_ == nullptr) give_up("map view");
        // With a nonzero process option, an 8-byte marker goes at 0xC000, and the first four bytes
        // of process follow at 0xC008.
        if (options_.process != 0) {
            std::memcpy(view_ + 0xC000, "QELSIMPR", 8);
            std::memcpy(view_ + 0xC008, &options_.process, 4);
        }
    }
    if (wanted(options_, "QELSIMULATOR_STATUSMAP")) {
        HANDLE map = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        options_.status_size, "QELSIMULATOR_STATUSMAP");
        if (map == nullptr) give_up("QELSIMULATOR_STATUSMAP");
        objects_.push_back(map);
        // A length of 0 maps the whole status mapping, whose size comes from status_size.
        status_view_ = static_cast<uint8_t *>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        if (status_view_ == nullptr) give_up("map status view");
    }
    for (const sim_object &entry : sync_objects) {
        if (!wanted(options_, entry.name)) continue;
        HANDLE object = entry.kind == sim_object::mutex
                            ? CreateMutexA(nullptr, FALSE, entry.name)
                            : CreateEventA(nullptr, entry.kind == sim_object::event_manual, FALSE,
                                           entry.name);
        if (object == nullptr) give_up(entry.name);
        objects_.push_back(object);
        // Only these two handles are kept for the serving thread; the rest stay open until
        // destruction.
        if (std::strcmp(entry.name, "QELSIMULATOR_HOST2DEVICE_TRIGGER") == 0) trigger_ = object;
        if (std::strcmp(entry.name, "QELSIMULATOR_HOST2DEVICE_READY") == 0) ready_ = object;
    }
    // Without the trigger, the ready event or the command view there is no thread, and the
    // destructor then skips the stop and join.
    if (trigger_ != nullptr && ready_ != nullptr && view_ != nullptr)
        thread_ = std::thread([this] { run(); });
}

ScriptedSimulator::~ScriptedSimulator() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // stop_ is set before the trigger is signalled, so the woken thread sees it and
            // returns instead of reading a command.
            stop_ = true;
        }
        SetEvent(trigger_);
        thread_.join();
    }
    if (status_view_ != nullptr) UnmapViewOfFile(status_view_);
    if (view_ != nullptr) UnmapViewOfFile(view_);
    for (HANDLE object : objects_) CloseHandle(object);
}

void ScriptedSimulator::run() {
    for (;;) {
        // The trigger is auto-reset, so each signal wakes one pass; a failed wait aborts.
        if (WaitForSingleObject(trigger_, INFINITE) != WAIT_OBJECT_0) give_up("trigger wait");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
        }
        uint8_t *area = view_ + command_offset;
        Command command;
        // All 16 words are copied before answering, so the log keeps the command as the host wrote
        // it even though answer may overwrite part of the area.
        for (int i = 0; i < 16; ++i) command.words[i] = word(area, i);
        command.letter = command.words[0];
        answer(area, &command);
        // A silent command is still answered and logged, but ready is not signalled, so the host
        // sees no acknowledgement for that opcode. The request needs 12 bytes to hold its opcode
        // word.
        const bool silent = options_.silent_opcode != 0 && command.letter == 'I' &&
                            command.request.size() >= 12 &&
                            word(command.request.data(), 2) == options_.silent_opcode;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            log_.push_back(std::move(command));
        }
        if (!silent) SetEvent(ready_);
    }
}

void ScriptedSimulator::answer(uint8_t *area, Command *command) {
    switch (command->letter) {
    case 'O':
        // An open gets connection_id written over word 3 of the command area.
        std::memcpy(area + 12, &options_.connection_id, sizeof options_.connection_id);
        return;
    case 'I': {
        // The request's length is its own first word, capped at request_limit: a length word of
        // 40000 gives 16256.
        uint32_t size = std::min(word(area + request_offset, 0), request_limit);
        command->request.assign(area + request_offset, area + request_offset + size);
        std::vector<uint8_t> record = command->request;
        script_(record);
        // The script edits a copy, and at most the original length is written back, so a record
        // the script grew cannot spill past the request area.
        std::memcpy(area + request_offset, record.data(), std::min<size_t>(record.size(), size));
        return;
    }
    case 'R':
    case 'W': {
        // Address and offset are 64-bit values split high word first. Words 10 and 11 give the
        // caller's address, and words 13 and 14 the offset into board_. Word 12 holds the byte
        // count, and word 1 the caller's process id.
        uint64_t address = (static_cast<uint64_t>(command->words[10]) << 32) | command->words[11];
        uint32_t count = command->words[12];
        uint64_t offset = (static_cast<uint64_t>(command->words[13]) << 32) | command->words[14];
        // Checked in two steps so offset plus count cannot overflow: with a 4096-byte board,
        // offset 4000 and count 200 is refused since 200 exceeds 96. A refused range, or a process
        // that cannot be opened, copies nothing, though ready is still signalled.
        if (offset > board_.size() || count > board_.size() - offset) return;
        HANDLE process = OpenProcess(PROCESS_VM_READ | PROCESS_VM_WRITE | PROCESS_VM_OPERATION,
                                     FALSE, command->words[1]);
        if (process == nullptr) return;
        SIZE_T done = 0;
        auto *caller = reinterpret_cast<void *>(static_cast<uintptr_t>(address));
        // R copies board bytes into the caller's memory, and W copies the caller's memory into the
        // board.
        if (command->letter == 'R')
            WriteProcessMemory(process, caller, board_.data() + offset, count, &done);
        else
            ReadProcessMemory(process, caller, board_.data() + offset, count, &done);
        CloseHandle(process);
        return;
    }
    // Other letters write nothing but are still logged and acknowledged through ready.
    default:
        return;
    }
}

// Returns a copy taken under the lock.
std::vector<ScriptedSimulator::Command> ScriptedSimulator::commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

// One character per logged command in arrival order, such as "OIR" for an open, a request and a
// read.
std::string ScriptedSimulator::letters() const {
    std::string text;
    for (const Command &command : commands()) text.push_back(static_cast<char>(command.letter));
    return text;
}

} // namespace qtest
