// qelboard: serves emulated boards as the board driver's devices or as the board simulator.
//
//   qelboard [--transport driver|simulator] [--boards FILE] [--state DIR] [--log FILE]
//            [--trace-log FILE] [--flash-gate DIR] [--end-at-command N]
//   qelboard [--transport driver|simulator] --replay FILE [--log FILE] [--flash-gate DIR]
//   qelboard --help | --version
//
// Prints "qelboard: ready" once it serves; SIGINT/SIGTERM (Ctrl-C on Windows) stop it cleanly
// with exit status 0. Any set-up failure is one line on standard error and exit status 2.
#include "area_store.h"
#include "board_file.h"
#include "board_model.h"
#include "process_memory.h"
#include "replay.h"
#include "simulator.h"
#include "stop.h"

#ifndef _WIN32
#include "driver_transport.h"

#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kSetupFailed = 2;

struct Options {
#ifdef _WIN32
    std::string transport = "simulator";
#else
    std::string transport = "driver";
#endif
    std::string boards;
    std::string state = "./qelboard-state";
    std::string log;
    std::string trace_log;
    std::string flash_gate;
    std::string replay;
    std::string end_at_command;
    uint64_t end_at = 0;
};

constexpr const char *kUsage =
    "usage: %s [--transport driver|simulator] [--boards FILE] [--state DIR] [--log FILE]\n"
    "          [--trace-log FILE] [--flash-gate DIR] [--end-at-command N]\n"
    "       %s [--transport driver|simulator] --replay FILE [--log FILE] [--flash-gate DIR]\n"
    "       %s --help | --version\n";

constexpr const char *kHelp =
    "Serves emulated MorvaX boards: as the board driver's devices (POSIX) or as the board\n"
    "simulator. Prints \"qelboard: ready\" once it serves; SIGINT or SIGTERM (Ctrl-C on\n"
    "Windows) stop it cleanly.\n"
    "\n"
    "  --transport driver|simulator  how the boards are reached (default: %s)\n"
    "  --boards FILE                 board file (JSON); default: one MorvaX with older firmware\n"
    "  --state DIR                   where written flash areas are kept (default: ./qelboard-state)\n"
    "  --log FILE                    append one line per request\n"
    "  --trace-log FILE              append the texts of trace requests\n"
    "  --flash-gate DIR              hold each flash request: announce it as\n"
    "                                DIR/<board>-<target>.arrived and serve it once\n"
    "                                DIR/<board>-<target>.release exists (for tests)\n"
    "  --replay FILE                 serve the boards of a recording (QELOEM_RECORD) with\n"
    "                                their recorded answers; a request that differs from the\n"
    "                                recording is refused and said on standard error\n"
    "  --end-at-command N            as the simulator: end abruptly, as if killed, when\n"
    "                                the Nth command arrives, before serving it (for tests)\n"
    "  --help                        this text\n"
    "  --version                     the program's version\n"
    "\n"
    "Exit status: 0 after a clean stop (and for --help, --version), 2 when it cannot start.\n";

int usage(const char *program, const std::string &problem) {
    std::fprintf(stderr, "qelboard: %s\n", problem.c_str());
    std::fprintf(stderr, kUsage, program, program, program);
    return kSetupFailed;
}

int fail(const std::string &message) {
    std::fprintf(stderr, "qelboard: %s\n", message.c_str());
    return kSetupFailed;
}

// Fills `options`; an empty result means the command line was good.
std::string parse_options(int argc, char **argv, Options *options) {
    struct Flag {
        const char *name;
        std::string Options::*field;
    };
    static const Flag flags[] = {
        {"--transport", &Options::transport}, {"--boards", &Options::boards},
        {"--state", &Options::state},         {"--log", &Options::log},
        {"--trace-log", &Options::trace_log}, {"--flash-gate", &Options::flash_gate},
        {"--replay", &Options::replay},
        {"--end-at-command", &Options::end_at_command},
    };
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool inline_value = false;
        if (size_t eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
            value = arg.substr(eq + 1);
            arg.erase(eq);
            inline_value = true;
        }
        const Flag *flag = nullptr;
        for (const auto &f : flags) {
            if (arg == f.name)
                flag = &f;
        }
        if (!flag)
            return "unknown argument '" + arg + "'";
        if (!inline_value) {
            if (i + 1 >= argc)
                return arg + " needs a value";
            value = argv[++i];
        }
        if (value.empty())
            return arg + " needs a value";
        options->*(flag->field) = value;
    }
    if (!options->replay.empty() && (!options->boards.empty() || !options->trace_log.empty()))
        return "--replay answers from the recording alone: no --boards or --trace-log";
    if (options->transport != "driver" && options->transport != "simulator")
        return "--transport must be driver or simulator";
    if (!options->end_at_command.empty()) {
        const std::string &text = options->end_at_command;
        if (text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos ||
            std::stoull(text) == 0)
            return "--end-at-command needs a positive number";
        if (options->transport != "simulator")
            return "--end-at-command needs --transport simulator";
        options->end_at = std::stoull(text);
    }
#ifdef _WIN32
    if (options->transport == "driver")
        return "the driver transport needs the POSIX device services; use --transport simulator";
#endif
    return "";
}

#ifndef _WIN32
// Started with standard input, output or error closed, the first file qelboard opens (a log, a
// state file) would take that number, and "qelboard: ready" or an error line would land in it.
// Closed streams are given /dev/null instead, which is what the caller meant by closing them.
void fill_closed_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        int null_fd = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
}
#endif

} // namespace

int main(int argc, char **argv) {
    using namespace qelboard;
#ifndef _WIN32
    fill_closed_standard_streams();
#endif
    install_stop_handler();

    Options options;
    // --help and --version answer alone, whatever else is on the line.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf(kUsage, argv[0], argv[0], argv[0]);
            std::printf("\n");
            std::printf(kHelp, options.transport.c_str());
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("qelboard %s\n", QELBOARD_VERSION);
            return 0;
        }
    }
    if (std::string problem = parse_options(argc, argv, &options); !problem.empty())
        return usage(argv[0], problem);

    std::vector<BoardConfig> boards;
    std::string error;
    Replay replay;
    if (!options.replay.empty()) {
        if (!replay.load(options.replay, &error))
            return fail("bad recording: " + error);
        boards = replay.boards();
    } else if (options.boards.empty()) {
        boards.push_back(default_board());
    } else if (!load_board_file(options.boards, &boards, &error)) {
        return fail("bad board file: " + error);
    }
    // The simulator stands for one board only, the first standard device.
    if (options.transport == "simulator" && !options.replay.empty()) {
        auto first = std::find_if(boards.begin(), boards.end(), [](const BoardConfig &b) {
            return b.family == Family::PCI && b.instance == 0;
        });
        if (first == boards.end())
            return fail("the recording has no QELDriver0, the one board the simulator serves");
        boards = {*first};
    }
    if (options.transport == "simulator")
        boards.resize(1);

    DirAreaStore store(options.state);
    // A replay keeps no state: every answer comes from the recording.
    if (options.replay.empty() && !store.prepare(&error))
        return fail(error);
    FileLineSink log, trace;
    if (!options.log.empty() && !log.open(options.log, &error))
        return fail("request log: " + error);
    if (!options.trace_log.empty() && !trace.open(options.trace_log, &error))
        return fail("trace log: " + error);

    std::unique_ptr<DirFlashGate> gate;
    if (!options.flash_gate.empty())
        gate = std::make_unique<DirFlashGate>(options.flash_gate);

    ProcessMemory memory;
    std::vector<std::unique_ptr<BoardModel>> models;
    for (const auto &board : boards) {
        BoardModel::Services services;
        services.memory = &memory;
        services.store = options.replay.empty() ? &store : nullptr;
        services.replay = options.replay.empty() ? nullptr : &replay;
        services.log = options.log.empty() ? nullptr : &log;
        services.trace = options.trace_log.empty() ? nullptr : &trace;
        services.flash_gate = gate.get();
        models.push_back(std::make_unique<BoardModel>(board, services));
        if (!models.back()->start(&error))
            return fail(error);
    }

    if (options.transport == "simulator") {
        auto simulator = Simulator::create(*models.front(), &error);
        if (!simulator)
            return fail("cannot serve the board simulator: " + error);
        simulator->end_at_command(options.end_at, end_abruptly);
        std::printf("qelboard: ready\n");
        std::fflush(stdout);
        // Requests are served on this thread, and one held at the flash gate waits for its
        // release or the model's stop: a client that died while its request was held would
        // otherwise keep the emulator from ever ending.
        std::thread stopper([&model = *models.front(), &simulator = *simulator] {
            wait_for_stop();
            model.stop();
            simulator.stop();
        });
        simulator->run();
        stopper.join();
        return 0;
    }

#ifndef _WIN32
    std::vector<std::unique_ptr<DriverTransport>> transports;
    for (auto &model : models) {
        auto transport = DriverTransport::create(*model, &error);
        if (!transport)
            return fail(error);
        transports.push_back(std::move(transport));
    }
    std::printf("qelboard: ready\n");
    std::fflush(stdout);
    wait_for_stop();
    for (auto &t : transports)
        t->stop();
#endif
    return 0;
}
