// The qelboard program as a whole: command line, board file, state directory, logs, signals.
#include "clients.h"
#include "qeloem.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>

// Declared here so posix_spawn can hand the test's own environment to each child.
extern char **environ;

namespace qelboard::test {
namespace {

// A file that cannot be opened inserts no characters, so the result is an empty string; ready()
// treats that as not ready yet.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One qelboard process with its output in files.
class Qelboard {
public:
    // Keeps a reference to the TempDir, which must outlive this object. The tag names the .out and
    // .err files, so several processes can share one directory without writing over each other's
    // output.
    explicit Qelboard(const TempDir &dir, std::string tag = "q") : dir_(dir), tag_(std::move(tag)) {}
    // A failed ASSERT can leave a test early. Killing and reaping here keeps a stray server from
    // holding device names into the next test.
    ~Qelboard() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    void start(std::vector<std::string> args) {
        // The program path becomes argv[0] and is also the path posix_spawn runs.
        args.insert(args.begin(), QELBOARD_PROGRAM);
        // A file left by an earlier run must not look like this run's output.
        std::filesystem::remove(out_path());
        std::filesystem::remove(err_path());
        // Spawned, not forked: this process may have threads, and a forked child of such a
        // process may not even allocate before it execs.
        const std::string out = out_path(), err = err_path(), dir = dir_.path();
        // argv points into the buffers of args, which live until the call returns. The trailing
        // nullptr ends the list, as exec requires.
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child reads nothing from standard input and writes its standard output and error
        // into truncated per-tag files.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The child runs inside the temp directory, so relative arguments such as "boards.json" or
        // "file/state" resolve there.
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        pid_t pid = -1;
        // posix_spawn returns an error number instead of setting errno. On failure pid_ stays -1,
        // so finish() and the destructor do not touch any process.
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(rc, 0) << "cannot start " << argv[0];
        pid_ = pid;
    }
    // True once "qelboard: ready" is out; false when the program ended first.
    bool ready() {
        for (int i = 0; i < 3000; ++i) {
            if (slurp(out_path()) == "qelboard: ready\n")
                return true;
            int status = 0;
            // WNOHANG returns 0 while the child still runs. Once it is reaped, pid_ is cleared so
            // that finish() does not wait again and the destructor does not signal a pid that is
            // gone.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // On timeout the process is left running; finish() or the destructor ends it.
        return false;
    }
    // Exit status after `sig` (0 sends nothing and just waits); -1 when killed by a signal.
    int finish(int sig = 0) {
        if (pid_ > 0) {
            if (sig)
                kill(pid_, sig);
            waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    std::string out() const { return slurp(out_path()); }
    std::string err() const { return slurp(err_path()); }

private:
    // The output files are named from the tag, for example "run1.out" for tag "run1".
    std::string out_path() const { return dir_ / (tag_ + ".out"); }
    std::string err_path() const { return dir_ / (tag_ + ".err"); }

    const TempDir &dir_;
    std::string tag_;
    // -1 means there is no live child to signal or wait for.
    pid_t pid_ = -1;
    // The raw wait status, decoded only in finish().
    int status_ = 0;
};

class QelboardTest : public ::testing::Test {
protected:
    void SetUp() override { use_fresh_namespace("prog"); }

    // The file lands in the temp directory, which is also the child's working directory, so tests
    // can pass the bare name.
    void write(const std::string &name, const std::string &text) { std::ofstream(dir / name) << text; }

    // The command goes into byte 16. After the call, the answer is read back from byte 24 of the
    // same record, and the call's own result is returned separately.
    int32_t query(DeviceClient &c, int32_t cmd, int32_t *answer) {
        auto r = request_record(LUMSTAGE_OP_QUERY, sizeof(lumstage_query));
        put32(r, 16, uint32_t(cmd));
        int32_t result = c.call(r);
        *answer = geti(r, 24);
        return result;
    }
    // The module number goes into byte 20. The whole answered record is returned so callers can
    // read fields such as the version word at byte 32.
    std::vector<uint8_t> version(DeviceClient &c, int32_t module) {
        auto r = request_record(LUMSTAGE_OP_VERSION, sizeof(lumstage_version));
        put32(r, 20, uint32_t(module));
        EXPECT_EQ(c.call(r), 0);
        return r;
    }
    // Builds an 8388608-byte image whose first 1000 bytes are 0x42 and the rest zero, plus a
    // 256-byte zeroed description holding the text. Both buffers are locals, so they stay alive
    // for the whole call.
    int32_t flash(DeviceClient &c, int32_t target, const std::string &text) {
        std::vector<uint8_t> buffer(8388608, 0), desc(256, 0);
        std::fill(buffer.begin(), buffer.begin() + 1000, 0x42);
        std::copy(text.begin(), text.end(), desc.begin());
        auto r = request_record(LUMSTAGE_OP_FLASH, sizeof(lumstage_flash));
        // Each buffer address is split into a low word and a high word: the image at bytes 16/20
        // and the description at 24/28.
        put32(r, 16, uint32_t(reinterpret_cast<uintptr_t>(buffer.data())));
        put32(r, 20, uint32_t(uint64_t(reinterpret_cast<uintptr_t>(buffer.data())) >> 32));
        put32(r, 24, uint32_t(reinterpret_cast<uintptr_t>(desc.data())));
        put32(r, 28, uint32_t(uint64_t(reinterpret_cast<uintptr_t>(desc.data())) >> 32));
        // Bytes 32, 36 and 44 are the values the request log is expected to show as
        // length=8388608, mode=12 and fwversion=0x0f02010d.
        put32(r, 32, uint32_t(buffer.size()));
        put32(r, 36, 12);
        put32(r, 40, uint32_t(target));
        put32(r, 44, 0x0F02010D);
        return c.call(r);
    }

    TempDir dir;
};

// With no arguments the program serves a default board, exits 0 on SIGTERM, and prints only the
// ready line. It removes its device name on exit and creates qelboard-state in its working
// directory.
TEST_F(QelboardTest, DefaultBoardServesUntilSigterm) {
    Qelboard q(dir);
    q.start({});
    ASSERT_TRUE(q.ready()) << q.err();
    {
        DeviceClient c;
        ASSERT_TRUE(c.open("QELDriver0")) << GetLastError();
        ASSERT_TRUE(c.handshake());
        int32_t v = 0;
        EXPECT_EQ(query(c, SV_QUERY_DEVTYPE, &v), 0);
        EXPECT_EQ(v, 23);
        EXPECT_EQ(query(c, SV_QUERY_HW_EPLDTYPE, &v), 0);
        EXPECT_EQ(v, 0x10010);
        EXPECT_EQ(get32(version(c, 3), 32), 0x0502010Cu); // older firmware
    }
    EXPECT_EQ(q.finish(SIGTERM), 0);
    EXPECT_EQ(q.out(), "qelboard: ready\n");
    EXPECT_EQ(q.err(), "");
    // Once the server has exited, opening the name fails with ERROR_FILE_NOT_FOUND rather than
    // hanging.
    DeviceClient gone;
    EXPECT_FALSE(gone.open("QELDriver0"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "qelboard-state"));
}

// The client's open request is still outstanding when SIGINT arrives. The server must still exit
// 0, and the blocking wait on that request must then report failure instead of waiting forever.
TEST_F(QelboardTest, SigintWhileAClientIsConnectedStopsCleanly) {
    Qelboard q(dir);
    q.start({});
    ASSERT_TRUE(q.ready()) << q.err();
    DeviceClient c;
    ASSERT_TRUE(c.open("QELDriver0"));
    ASSERT_TRUE(c.handshake());
    EXPECT_EQ(q.finish(SIGINT), 0);
    DWORD transferred = 0;
    EXPECT_FALSE(GetOverlappedResult(c.handle(), &c.open_request().ov, &transferred, TRUE));
}

// Both runs share one state directory and one request log. Only run 0 flashes, so run 1 can report
// the flashed version and description only if they were loaded from the state directory.
TEST_F(QelboardTest, FlashedAreasPersistAcrossRestartsAndAreLogged) {
    for (int run = 0; run < 2; ++run) {
        Qelboard q(dir, "run" + std::to_string(run));
        q.start({"--state", dir / "state", "--log", dir / "requests.log"});
        ASSERT_TRUE(q.ready()) << q.err();
        DeviceClient c;
        ASSERT_TRUE(c.open("QELDriver0"));
        ASSERT_TRUE(c.handshake());
        if (run == 0) {
            EXPECT_EQ(flash(c, 3, "virtex   20120305 ct4"), 0);
        }
        auto v = version(c, 3);
        EXPECT_EQ(get32(v, 32), 0x0F02010Du) << run;
        EXPECT_EQ(get_text(v.data() + 80, 64), "virtex   20120305 ct4") << run;
        c.close();
        EXPECT_EQ(q.finish(SIGTERM), 0);
    }
    // The log holds both runs. Only the line prefixes are checked, because the sha256 value of the
    // image sits between the fields.
    const std::string log = slurp(dir / "requests.log");
    EXPECT_NE(log.find("board=PCI0 op=15 program=1 type=0 card=0 channel=0 result=0\n"),
              std::string::npos) << log;
    EXPECT_NE(log.find("board=PCI0 op=78 target=3 mode=12 fwversion=0x0f02010d length=8388608 sha256="),
              std::string::npos) << log;
    EXPECT_NE(log.find(" desc='virtex   20120305 ct4' result=0\n"), std::string::npos) << log;
    // The flashed area is stored per board name and per target, here target 3 of PCI0.
    EXPECT_TRUE(std::filesystem::exists(dir / "state/PCI0/area3.json"));
}

TEST_F(QelboardTest, BoardFileDescribesBoardsAndFaults) {
    // Three boards: the PCI board carries a query fault, the RAW board refuses every open, and the
    // QUA board sets trace_flags 2, which the test expects at byte 32 of the open answer.
    write("boards.json", R"({"boards": [
  {"family": "PCI", "instance": 0, "serial": 23000099, "faults": {"query": {"126": 3}}},
  {"family": "RAW", "instance": 1, "devtype": 24, "serial": 28000500,
   "faults": {"refuse_open": true}},
  {"family": "QUA", "instance": 0, "devtype": 22, "trace_flags": 2}
]})");
    Qelboard q(dir);
    q.start({"--boards", "boards.json", "--trace-log", dir / "trace.log"});
    ASSERT_TRUE(q.ready()) << q.err();
    DeviceClient pci, raw, qua;
    ASSERT_TRUE(pci.open("QELDriver0"));
    ASSERT_TRUE(pci.handshake());
    int32_t v = -1;
    // The PCI board's query fault is expected to show as SV_ERROR_NOTIMPLEMENTED, with the answer
    // word set to 0.
    EXPECT_EQ(query(pci, SV_QUERY_SERIALNUMBER, &v), SV_ERROR_NOTIMPLEMENTED);
    EXPECT_EQ(v, 0);
    EXPECT_FALSE(raw.open("MorvaRAW1"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ASSERT_TRUE(qua.open("Quarzon0"));
    ASSERT_TRUE(qua.handshake());
    EXPECT_EQ(geti(qua.open_answer(), 32), 2);
    EXPECT_EQ(query(qua, SV_QUERY_DEVTYPE, &v), 0);
    EXPECT_EQ(v, 22);

    // The trace text goes into a 512-byte field at byte 24, and the server copies it verbatim into
    // the trace log.
    auto t = request_record(LUMSTAGE_OP_TRACE, sizeof(lumstage_trace));
    put_text(t, 24, 512, "sv_close(sv)\n");
    EXPECT_EQ(qua.call(t), 0);
    // The server is stopped before the trace log is read, so the file is complete.
    EXPECT_EQ(q.finish(SIGTERM), 0);
    EXPECT_EQ(slurp(dir / "trace.log"), "sv_close(sv)\n");
}

TEST_F(QelboardTest, SimulatorTransportServesTheFirstBoard) {
    // The first board sets only its serial number. The second board exists only to show that the
    // simulator serves just the first one.
    write("boards.json", R"({"boards": [{"serial": 777}, {"instance": 1}]})");
    Qelboard q(dir);
    q.start({"--transport", "simulator", "--boards", "boards.json"});
    ASSERT_TRUE(q.ready()) << q.err();
    {
        SimClient sim;
        ASSERT_TRUE(sim.connect());
        ASSERT_TRUE(sim.open_connection());
        auto open = request_record(LUMSTAGE_OP_OPEN, sizeof(lumstage_open));
        ASSERT_TRUE(sim.request(open));
        ASSERT_EQ(geti(open, 12), 0);
        auto r = request_record(LUMSTAGE_OP_QUERY, sizeof(lumstage_query));
        // Later requests carry the client key from byte 24 of the open answer in their byte 4.
        put32(r, 4, get32(open, 24));
        put32(r, 16, SV_QUERY_SERIALNUMBER);
        ASSERT_TRUE(sim.request(r));
        EXPECT_EQ(geti(r, 12), 0);
        EXPECT_EQ(geti(r, 24), 777);
        EXPECT_TRUE(sim.close_connection());
    }
    DeviceClient none;
    EXPECT_FALSE(none.open("QELDriver1")); // the simulator stands for one board only
    EXPECT_EQ(q.finish(SIGTERM), 0);
    // After exit, the simulator's shared mapping must no longer exist.
    EXPECT_FALSE(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "QELSIMULATOR_MAP"));
}

TEST_F(QelboardTest, SetupFailuresExitWithStatus2AndOneClearLine) {
    write("bad.json", "{\n  \"boards\": [\n    {\"family\": \"PCI\", \"speed\": 2}\n  ]\n}\n");
    write("broken.json", "{\n  \"boards\": [\n    {\"family\": \"PCI\"\n  ]\n}\n");
    write("file", "x");
    // 200000 nested brackets must be stopped by the 64-level limit. The other file is padded with
    // spaces to just over 1 MiB.
    write("deep.json", "{\"boards\":\n" + std::string(200000, '[') + std::string(200000, ']') + "}");
    write("huge.json", "{\"boards\": [{}]}" + std::string(1 << 20, ' '));
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--boards", "bad.json"},
         "qelboard: bad board file: bad.json:3: boards[0].speed: unknown key 'speed'\n"},
        {{"--boards", "broken.json"}, "qelboard: bad board file: broken.json:4: syntax error"},
        {{"--boards", "missing.json"},
         "qelboard: bad board file: missing.json: cannot read the board file\n"},
        {{"--state", "file/state"}, "qelboard: cannot create state directory file/state"},
        {{"--log", "nodir/requests.log"}, "qelboard: request log: cannot open nodir/requests.log"},
        {{"--transport", "usb"}, "qelboard: --transport must be driver or simulator\nusage: "},
        {{"--verbose"}, "qelboard: unknown argument '--verbose'\nusage: "},
        {{"--state"}, "qelboard: --state needs a value\nusage: "},
        {{"--transport", "simulator", "--end-at-command", "0"},
         "qelboard: --end-at-command needs a positive number\nusage: "},
        {{"--transport", "simulator", "--end-at-command", "-3"},
         "qelboard: --end-at-command needs a positive number\nusage: "},
        {{"--transport", "simulator", "--end-at-command", "1234567890123456789"},
         "qelboard: --end-at-command needs a positive number\nusage: "},
        {{"--transport", "driver", "--end-at-command", "5"},
         "qelboard: --end-at-command needs --transport simulator\nusage: "},
        {{"--boards", "deep.json"},
         "qelboard: bad board file: deep.json:2: nested deeper than 64 levels\n"},
        {{"--boards", "huge.json"},
         "qelboard: bad board file: huge.json:1: the file is larger than 1048576 bytes"},
    };
    // Every case reuses tag "q". start() removes the previous case's files, so no output is read
    // twice.
    for (const auto &c : cases) {
        Qelboard q(dir);
        q.start(c.args);
        // The process exits before it is ready, and ready() keeps its status for finish().
        EXPECT_FALSE(q.ready());
        EXPECT_EQ(q.finish(), 2) << c.error;
        // rfind(error, 0) == 0 means the error text is a prefix of stderr. Cases that end without
        // "\n", such as those ending in "usage: ", allow more text to follow.
        EXPECT_EQ(q.err().rfind(c.error, 0), 0u) << "got: " << q.err() << "wanted: " << c.error;
        EXPECT_EQ(q.out(), "");
    }
}

// --help and --version answer even after arguments that would otherwise fail (a missing board
// file, an unknown transport). In both cases the program exits 0, writes nothing to stderr, and
// never becomes ready.
TEST_F(QelboardTest, HelpAndVersionAnswerAloneAndServeNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string starts;   // standard output begins with this
        std::string contains; // ... and holds this
    } cases[] = {
        {{"--help"}, "usage: ", "--flash-gate DIR"},
        {{"--boards", "missing.json", "--help"}, "usage: ", "Exit status: 0"},
        {{"--version"}, "qelboard ", "."},
        {{"--transport", "usb", "--version"}, "qelboard ", "."},
    };
    for (const auto &c : cases) {
        Qelboard q(dir);
        q.start(c.args);
        EXPECT_FALSE(q.ready());
        EXPECT_EQ(q.finish(), 0) << c.args.back();
        EXPECT_EQ(q.err(), "");
        EXPECT_EQ(q.out().rfind(c.starts, 0), 0u) << q.out();
        EXPECT_NE(q.out().find(c.contains), std::string::npos) << q.out();
    }
    // A separate run checks the whole version line: four dotted numbers and a newline.
    Qelboard v(dir);
    v.start({"--version"});
    v.finish();
    EXPECT_TRUE(std::regex_match(v.out(), std::regex("qelboard [0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << v.out();
}

TEST_F(QelboardTest, BusyNamespaceExitsWithStatus2) {
    // For each transport, a second instance with its own state directory must exit 2 with "cannot
    // serve" while the first holds the names. The first must still stop cleanly afterwards.
    for (const char *transport : {"driver", "simulator"}) {
        Qelboard first(dir, "first"), second(dir, "second");
        first.start({"--transport", transport});
        ASSERT_TRUE(first.ready()) << first.err();
        second.start({"--transport", transport, "--state", dir / "other"});
        EXPECT_FALSE(second.ready());
        EXPECT_EQ(second.finish(), 2);
        EXPECT_NE(second.err().find("qelboard: cannot serve"), std::string::npos) << second.err();
        EXPECT_EQ(first.finish(SIGTERM), 0);
    }
}

TEST_F(QelboardTest, DamagedStateIsNotServed) {
    // A truncated area file stops startup with status 2, and the message names the file.
    std::filesystem::create_directories(dir / "state/PCI0");
    write("state/PCI0/area5.json", "{\"version\":");
    Qelboard q(dir);
    q.start({"--state", dir / "state"});
    EXPECT_FALSE(q.ready());
    EXPECT_EQ(q.finish(), 2);
    EXPECT_NE(q.err().find("area5.json is damaged"), std::string::npos) << q.err();
}

TEST_F(QelboardTest, LeftoversOfCutStateWritesAreSweptAtStart) {
    std::filesystem::create_directories(dir / "state/PCI0");
    // The test expects these four names to survive the sweep, while the two files written below
    // are removed, whatever their content, even empty.
    const std::string kept[] = {"area5.json.tmp", "area5.json.tmpx1", "area9.json.tmp12", "notes"};
    for (const std::string &name : kept)
        write("state/PCI0/" + name, "x");
    write("state/PCI0/area5.json.tmp4242", "{\"version\":");
    write("state/PCI0/area8.json.tmp7", "");
    Qelboard q(dir);
    q.start({"--state", dir / "state"});
    ASSERT_TRUE(q.ready()) << q.err();
    EXPECT_FALSE(std::filesystem::exists(dir / "state/PCI0/area5.json.tmp4242"));
    EXPECT_FALSE(std::filesystem::exists(dir / "state/PCI0/area8.json.tmp7"));
    for (const std::string &name : kept)
        EXPECT_TRUE(std::filesystem::exists(dir / ("state/PCI0/" + name))) << name;
    EXPECT_EQ(q.finish(SIGTERM), 0);
}

TEST_F(QelboardTest, RequestLogThatCannotBeWrittenIsReportedOnceAndServingGoesOn) {
    Qelboard q(dir);
    // Every write to /dev/full fails with ENOSPC.
    q.start({"--log", "/dev/full", "--state", dir / "state"});
    ASSERT_TRUE(q.ready()) << q.err();
    DeviceClient c;
    ASSERT_TRUE(c.open("QELDriver0"));
    ASSERT_TRUE(c.handshake());
    // The same query three times: each answer must arrive even though every log write fails.
    for (int i = 0; i < 3; ++i) {
        int32_t answer = 0;
        EXPECT_EQ(query(c, 13, &answer), 0);
        EXPECT_EQ(answer, 23);
    }
    c.close();
    EXPECT_EQ(q.finish(SIGTERM), 0);
    const std::string err = q.err();
    // Exact equality shows the failure is reported once, not once per request.
    EXPECT_EQ(err, "qelboard: cannot write /dev/full: No space left on device; serving on "
                   "without it\n");
}

} // namespace
} // namespace qelboard::test
