// Unit tests of the run sequence, against a recording runner, so that no
// shell or probe is started.
#include "avrprobe.hpp"
#include "files.hpp"
#include "said.hpp"
#include "scratch.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ---- run_probe ------------------------------------------------------------

// What the recording runner saw and does. The runner is a plain function
// pointer, as system() is, so its state lives here.
struct Recorder {
    std::vector<std::string> commands;
    std::vector<std::string> report_at_command; // the report file when each command ran
    fs::path capture;                           // where the "probe" writes its output
    fs::path err_capture;                       // and its messages
    fs::path report;
    std::vector<std::string> probe_outputs;      // written to capture by each probe, in turn
    std::vector<ran> results;                    // of each command, in turn; default: ended, 0
    std::function<void()> swap;                  // what another user does during the first probe
    std::function<void()> before_the_first_look; // what another does once the captures are made
    std::function<void()> at_the_line;           // what another does as the line goes out
    std::size_t confined_at = 0;                 // commands run when the captures were confined
    int confinements = 0;
    std::size_t pend_interrupt_at = std::size_t(-1); // the command after which a Ctrl-C is pending
};
Recorder rec;

// Records when the run confines its commands to its captures, and that it
// names the very files that stand at the captures' paths then.
int recording_confine(int, int out, int err) {
    ++rec.confinements;
    rec.confined_at = rec.commands.size();
    struct stat o, e, at_out, at_err;
    EXPECT_EQ(fstat(out, &o), 0);
    EXPECT_EQ(fstat(err, &e), 0);
    EXPECT_EQ(stat(rec.capture.c_str(), &at_out), 0);
    EXPECT_EQ(stat(rec.err_capture.c_str(), &at_err), 0);
    EXPECT_EQ(o.st_ino, at_out.st_ino);
    EXPECT_EQ(e.st_ino, at_err.st_ino);
    if (rec.before_the_first_look)
        rec.before_the_first_look();
    return 0;
}

ran recording_runner(const char *command, watch *) {
    const std::size_t i = rec.commands.size();
    rec.commands.emplace_back(command);
    rec.report_at_command.push_back(slurp(rec.report));
    const ran result = i < rec.results.size() ? rec.results[i] : ran{ran::ended, 0};
    if (std::string(command) == probe_cmd && result.how != ran::not_started) {
        const std::size_t probe = rec.commands.size() - 3; // probes are the 3rd and 4th command
        if (probe < rec.probe_outputs.size()) {
            // As the redirections: both captures made or emptied, then written.
            spit(rec.capture, rec.probe_outputs[probe]);
            spit(rec.err_capture, "messages\n");
        }
        if (probe == 0 && rec.swap)
            rec.swap();
    }
    if (i == rec.pend_interrupt_at)
        raise(SIGINT); // blocked: it stays pending
    return result;
}

class RunProbe : public Scratch {
  protected:
    void SetUp() override {
        Scratch::SetUp();
        rec = Recorder{};
        rec.capture = dir / "out.txt";
        rec.err_capture = dir / "err.txt";
        rec.report = dir / "report";
        rec.probe_outputs = {"first probe\n", "the second probe writes more\n"};
    }
    void TearDown() override {
        if (report_to != nullptr)
            std::fclose(report_to);
        Scratch::TearDown();
    }
    outcome run(const fs::path &report_path) {
        report_to = std::fopen(report_path.c_str(), "w");
        EXPECT_NE(report_to, nullptr);
        return run_to();
    }
    outcome run() { return run(rec.report); }
    // A run whose line goes to report_to.
    outcome run_to() {
        watch w; // as the run starts it, before any step
        EXPECT_EQ(w.start(dir_fd(), "out.txt", "err.txt"), 0);
        return run_probe({dir_fd(), recording_runner, recording_confine}, w, rec.capture.c_str(),
                         rec.err_capture.c_str(), report_to);
    }

    std::FILE *report_to = nullptr;
    const std::vector<std::string> all_commands{rm_out_cmd, rm_err_cmd, probe_cmd, probe_cmd};
};

TEST_F(RunProbe, CommandLinesAreExactAndInOrder) {
    EXPECT_STREQ(rm_out_cmd, "rm -f /mnt-system/out.txt");
    EXPECT_STREQ(rm_err_cmd, "rm -f /mnt-system/err.txt");
    EXPECT_STREQ(probe_cmd, "avrdude -c ponyser -p m32 -P /dev/ttyS0 -v > /mnt-system/out.txt "
                            "2> /mnt-system/err.txt");
    EXPECT_STREQ(out_path, "/mnt-system/out.txt");
    EXPECT_STREQ(err_path, "/mnt-system/err.txt");

    testing::internal::CaptureStderr();
    const outcome done = run();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(rec.commands, all_commands);
    // The count is the first probe's, and the line is out before the second.
    const std::vector<std::string> seen{"", "", "", "Die Datei out.txt enthaelt 12 Zeichen.\n"};
    EXPECT_EQ(rec.report_at_command, seen);
    EXPECT_EQ(done.exit_status, 0);
    EXPECT_EQ(done.killed_by, 0);
    // Confined to its own captures once, after the deletions, before a probe.
    EXPECT_EQ(rec.confinements, 1);
    EXPECT_EQ(rec.confined_at, 2u);
}

// How a command that ran ended is its own affair: a failure, a shell that
// found no tool (127), a signal other than an interrupt.
TEST_F(RunProbe, StatusesOfCommandsThatRanAreIgnored) {
    const int statuses[] = {1 << 8, 127 << 8, SIGTERM, SIGKILL, SIGSEGV | 0x80};
    for (const int status : statuses) {
        rec.commands.clear();
        rec.report_at_command.clear();
        rec.results.assign(4, ran{ran::ended, status});
        const outcome done = run(dir / ("report" + std::to_string(status)));
        EXPECT_EQ(rec.commands, all_commands) << status;
        EXPECT_EQ(done.exit_status, 0) << status;
        EXPECT_EQ(done.killed_by, 0) << status;
        std::fclose(report_to);
        report_to = nullptr;
    }
}

// A command that did not start, or whose end could not be awaited, is
// named and the run ends with status 1. One that did not start changes
// nothing else: every later step is still taken, though after such a first
// probe out.txt is not this run's, so no line. One that could not be
// awaited may still run: nothing more runs after it, and after such an rm,
// which could yet remove them, no capture is made.
TEST_F(RunProbe, CommandThatDidNotRunIsNamed) {
    const std::string names[] = {rm_out_cmd, rm_err_cmd, probe_cmd, probe_cmd};
    for (const auto how : {ran::not_started, ran::not_awaited}) {
        for (std::size_t at = 0; at < all_commands.size(); ++at) {
            rec.commands.clear();
            rec.confinements = 0;
            rec.results.assign(4, ran{ran::ended, 0});
            rec.results[at] = ran{how, how == ran::not_started ? EAGAIN : ECHILD};
            fs::remove(rec.capture);
            fs::remove(rec.err_capture);
            const fs::path report = dir / ("report-" + std::to_string(how) + std::to_string(at));
            testing::internal::CaptureStderr();
            const outcome done = run(report);
            EXPECT_EQ(testing::internal::GetCapturedStderr(),
                      how == ran::not_started
                          ? said(msg::not_started, {names[at], "Resource temporarily unavailable"})
                          : said(msg::not_awaited, {names[at], "No child processes"}))
                << how << " at " << at;
            const std::size_t ran_up_to = how == ran::not_started ? 4 : at + 1;
            EXPECT_EQ(rec.commands, std::vector<std::string>(all_commands.begin(),
                                                             all_commands.begin() + ran_up_to))
                << how << " at " << at;
            const bool line = how == ran::not_started ? at != 2 : at == 3;
            EXPECT_EQ(slurp(report), line ? "Die Datei out.txt enthaelt 12 Zeichen.\n" : "")
                << how << " at " << at;
            const bool made = how == ran::not_started || at >= 2;
            EXPECT_EQ(fs::exists(rec.capture), made) << how << " at " << at;
            EXPECT_EQ(fs::exists(rec.err_capture), made) << how << " at " << at;
            EXPECT_EQ(rec.confinements, made ? 1 : 0) << how << " at " << at;
            EXPECT_EQ(done.exit_status, 1) << how << " at " << at;
            EXPECT_EQ(done.killed_by, 0) << how << " at " << at;
            std::fclose(report_to);
            report_to = nullptr;
        }
    }
}

// A probe whose redirections opened nothing (the shell could not write the
// files): no line about what the probe never wrote, and no second probe.
TEST_F(RunProbe, CapturesThatTheProbeDidNotOpenAreNamed) {
    testing::internal::CaptureStderr();
    rec.probe_outputs = {}; // no probe opens a file
    const outcome done = run();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              said(msg::not_opened, {rec.capture, msg::unwritten}) +
                  said(msg::not_opened, {rec.err_capture, msg::unwritten}));
    EXPECT_EQ(slurp(rec.report), "");
    EXPECT_EQ(rec.commands.size(), 3u);
    EXPECT_EQ(done.exit_status, 1);
    // Left dated now, not by the mark (1970).
    for (const fs::path &p : {rec.capture, rec.err_capture}) {
        struct stat st {};
        EXPECT_EQ(stat(p.c_str(), &st), 0);
        EXPECT_GT(st.st_mtime, 1000000000) << p;
    }
}

// What another user may swap in at a capture while the first probe runs.
// Whatever it is, the watch has seen the name change: the run names the
// capture, prints no line, starts no second probe (which would write
// through it) and ends with status 1; nothing that it points to is read or
// written.
TEST_F(RunProbe, CaptureSwappedDuringTheFirstProbeIsNamed) {
    struct {
        const char *name;
        std::function<void(const fs::path &capture, const fs::path &victim)> swap;
    } const cases[] = {
        {"link_to_a_file_of_ours",
         [](const fs::path &c, const fs::path &v) {
             fs::remove(c);
             fs::create_symlink(v, c);
         }},
        {"link_to_dev_zero",
         [](const fs::path &c, const fs::path &) {
             fs::remove(c);
             fs::create_symlink("/dev/zero", c);
         }},
        {"fifo",
         [](const fs::path &c, const fs::path &) {
             fs::remove(c);
             EXPECT_EQ(mkfifo(c.c_str(), 0666), 0);
         }},
        {"second_name_of_a_file_of_ours",
         [](const fs::path &c, const fs::path &v) {
             fs::remove(c);
             fs::create_hard_link(v, c);
         }},
        {"gone", [](const fs::path &c, const fs::path &) { fs::remove(c); }},
        // Both names exchanged and exchanged back: each is where it belongs.
        {"double_exchange",
         [](const fs::path &c, const fs::path &) {
             const fs::path other = c.filename() == "out.txt" ? c.parent_path() / "err.txt"
                                                              : c.parent_path() / "out.txt";
             for (int n = 0; n < 2; ++n)
                 EXPECT_EQ(renameat2(AT_FDCWD, c.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE),
                           0);
         }},
    };
    const fs::path victim = dir / "victim";
    for (const auto &c : cases) {
        for (const fs::path &capture : {rec.capture, rec.err_capture}) {
            fs::remove(capture);
            spit(victim, "ours, not a capture\n");
            rec.commands.clear();
            rec.swap = [&] { c.swap(capture, victim); };
            const fs::path report = dir / (std::string("report-") + c.name);
            testing::internal::CaptureStderr();
            const outcome done = run(report);
            const std::string said = testing::internal::GetCapturedStderr();
            const auto replaced = [](const fs::path &p) {
                return ::said(msg::changed, {p, msg::replaced});
            };
            EXPECT_EQ(said, std::string(c.name) == "double_exchange"
                                ? replaced(rec.capture) + replaced(rec.err_capture)
                                : replaced(capture))
                << c.name << " at " << capture;
            EXPECT_EQ(slurp(report), "") << c.name << " at " << capture;
            EXPECT_EQ(rec.commands.size(), 3u) << c.name << " at " << capture;
            EXPECT_EQ(slurp(victim), "ours, not a capture\n") << c.name << " at " << capture;
            EXPECT_EQ(done.exit_status, 1) << c.name;
            std::fclose(report_to);
            report_to = nullptr;
            fs::remove(capture);
        }
    }
}

// Both names exchanged and exchanged back once the run has made them and
// before its first look: every look then finds each where it belongs, but
// the watch has seen it, and no probe starts.
TEST_F(RunProbe, ChangeUndoneBeforeTheFirstLookStartsNoProbe) {
    rec.before_the_first_look = [] {
        for (int n = 0; n < 2; ++n)
            EXPECT_EQ(renameat2(AT_FDCWD, rec.capture.c_str(), AT_FDCWD, rec.err_capture.c_str(),
                                RENAME_EXCHANGE),
                      0);
    };
    testing::internal::CaptureStderr();
    const outcome done = run();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              said(msg::changed, {rec.capture, msg::replaced}) +
                  said(msg::changed, {rec.err_capture, msg::replaced}));
    const std::vector<std::string> deletions{rm_out_cmd, rm_err_cmd};
    EXPECT_EQ(rec.commands, deletions);
    EXPECT_EQ(done.exit_status, 1);
}

// Another user's change made after the first probe was judged, the moment
// its line goes out: the watch's news are read before the second probe,
// which then never starts (it would write through whatever stands there).
TEST_F(RunProbe, ChangeAfterTheLineStartsNoSecondProbe) {
    cookie_io_functions_t line{};
    line.write = [](void *, const char *bytes, std::size_t size) -> ssize_t {
        if (rec.at_the_line) {
            rec.at_the_line();
            rec.at_the_line = nullptr;
        }
        std::ofstream(rec.report, std::ios::binary | std::ios::app)
            .write(bytes, static_cast<std::streamsize>(size));
        return static_cast<ssize_t>(size);
    };
    rec.at_the_line = [] {
        fs::rename(rec.capture, rec.capture.string() + ".moved");
        spit(rec.capture, "another's\n");
    };
    report_to = fopencookie(nullptr, "w", line);
    ASSERT_NE(report_to, nullptr);
    testing::internal::CaptureStderr();
    const outcome done = run_to();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              said(msg::changed, {rec.capture, msg::replaced}));
    EXPECT_EQ(slurp(rec.report), "Die Datei out.txt enthaelt 12 Zeichen.\n");
    EXPECT_EQ(rec.commands.size(), 3u) << "the second probe started";
    EXPECT_EQ(done.exit_status, 1);
}

// What stands at a capture's path after the deletions (the rm on PATH may
// delete nothing, or another may put it there).
enum class Left { nothing, file, directory, link, fifo, socket };

void leave(const fs::path &path, Left what, const fs::path &target) {
    fs::remove_all(path);
    switch (what) {
    case Left::nothing:
        break;
    case Left::file:
        spit(path, "yesterday's\n");
        break;
    case Left::directory:
        fs::create_directory(path);
        break;
    case Left::link:
        fs::create_symlink(target, path);
        break;
    case Left::fifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
        break;
    case Left::socket:
        ASSERT_EQ(mknod(path.c_str(), S_IFSOCK | 0666, 0), 0);
        break;
    }
}

// Whatever stands at a capture's path is removed, never opened, and the
// capture made anew; where it cannot be removed, the capture is named and
// no probe starts. Nothing that a link leads to is touched.
TEST_F(RunProbe, WhatStandsAtACaptureIsRemovedOrNoProbeStarts) {
    struct {
        const char *name;
        Left out, err;
        const char *out_why, *err_why; // nullptr: removed and made anew
    } const cases[] = {
        {"out_directory", Left::directory, Left::nothing, "Is a directory", nullptr},
        {"err_directory", Left::file, Left::directory, nullptr, "Is a directory"},
        {"out_link", Left::link, Left::nothing, nullptr, nullptr},
        {"out_fifo_err_socket", Left::fifo, Left::socket, nullptr, nullptr},
        {"both_files", Left::file, Left::file, nullptr, nullptr},
    };
    const fs::path target = dir / "target";
    for (const auto &c : cases) {
        spit(target, "not a capture\n");
        rec.commands.clear();
        rec.report_at_command.clear();
        leave(rec.capture, c.out, target);
        leave(rec.err_capture, c.err, target);
        std::string said;
        for (const auto &[path, why] :
             {std::pair{rec.capture, c.out_why}, {rec.err_capture, c.err_why}})
            if (why != nullptr)
                said += ::said(msg::not_made, {path, why});
        testing::internal::CaptureStderr();
        const fs::path report = dir / (std::string("report-") + c.name);
        const outcome done = run(report);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), said) << c.name;
        EXPECT_EQ(slurp(target), "not a capture\n") << c.name;
        if (said.empty()) {
            EXPECT_EQ(rec.commands, all_commands) << c.name;
            EXPECT_EQ(slurp(report), "Die Datei out.txt enthaelt 12 Zeichen.\n") << c.name;
            EXPECT_EQ(done.exit_status, 0) << c.name;
        } else {
            const std::vector<std::string> deletions{rm_out_cmd, rm_err_cmd};
            EXPECT_EQ(rec.commands, deletions) << c.name;
            EXPECT_EQ(slurp(report), "") << c.name;
            EXPECT_EQ(done.exit_status, 1) << c.name;
        }
        EXPECT_EQ(done.killed_by, 0) << c.name;
        std::fclose(report_to);
        report_to = nullptr;
    }
}

// A folder gone since it was opened: no capture can be made, and no probe
// starts.
TEST_F(RunProbe, FolderGoneStartsNoProbe) {
    const fs::path gone = dir / "gone";
    fs::create_directory(gone);
    const int folder = open(gone.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    fs::remove(gone);
    testing::internal::CaptureStderr();
    report_to = std::fopen(rec.report.c_str(), "w");
    ASSERT_NE(report_to, nullptr);
    watch w;
    const outcome done =
        run_probe({folder, recording_runner, recording_confine}, w, (gone / "out.txt").c_str(),
                  (gone / "err.txt").c_str(), report_to);
    close(folder);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              said(msg::not_made, {gone / "out.txt", "No such file or directory"}) +
                  said(msg::not_made, {gone / "err.txt", "No such file or directory"}));
    EXPECT_EQ(rec.commands.size(), 2u);
    EXPECT_EQ(done.exit_status, 1);
    EXPECT_EQ(rec.confinements, 0);
}

TEST_F(RunProbe, LostReportGivesErrorAndExitOne) {
    testing::internal::CaptureStderr();
    const outcome done = run("/dev/full");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              said(msg::line_lost, {"No space left on device"}));
    EXPECT_EQ(rec.commands, all_commands);
    EXPECT_EQ(done.exit_status, 1);
    EXPECT_EQ(done.killed_by, 0);
}

TEST_F(RunProbe, InterruptStopsTheRunAtOnce) {
    for (const int sig : {SIGINT, SIGQUIT}) {
        for (std::size_t at = 0; at < all_commands.size(); ++at) {
            rec.commands.clear();
            rec.report_at_command.clear();
            rec.results.assign(4, ran{ran::ended, 0});
            rec.results[at] = ran{ran::ended, sig}; // the wait status of a command killed by sig
            const fs::path report =
                dir / ("report-" + std::to_string(sig) + "-" + std::to_string(at));
            const outcome done = run(report);
            const std::vector<std::string> expected(all_commands.begin(),
                                                    all_commands.begin() + at + 1);
            EXPECT_EQ(rec.commands, expected) << sig << " at " << at;
            EXPECT_EQ(done.killed_by, sig) << sig << " at " << at;
            // Only an interrupt of the second probe comes after the report line.
            EXPECT_EQ(slurp(report).empty(), at < 3) << sig << " at " << at;
            std::fclose(report_to);
            report_to = nullptr;
        }
    }
}

// A Ctrl-C that comes while the caller blocks SIGINT stays pending, and the
// next command's start, which ignores SIGINT, would discard it: it ends the
// run before that command, wherever it comes. After the last command
// nothing is left to discard it.
TEST_F(RunProbe, InterruptLeftPendingEndsTheRunBeforeTheNextCommand) {
    sigset_t interrupt, was;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &interrupt, &was), 0);
    take_signals(); // the caller's stance: SIGINT blocked, not ignored
    for (std::size_t at = 0; at < all_commands.size(); ++at) {
        rec.commands.clear();
        rec.report_at_command.clear();
        rec.pend_interrupt_at = at;
        const fs::path report = dir / ("report-" + std::to_string(at));
        const outcome done = run(report);
        const std::vector<std::string> expected(all_commands.begin(),
                                                all_commands.begin() + at + 1);
        EXPECT_EQ(rec.commands, expected) << at;
        EXPECT_EQ(done.killed_by, at + 1 < all_commands.size() ? SIGINT : 0) << at;
        std::fclose(report_to);
        report_to = nullptr;
        // The signal taken, so that the next row starts without it.
        const timespec now{0, 0};
        sigtimedwait(&interrupt, nullptr, &now);
    }
    rec.pend_interrupt_at = std::size_t(-1);
    sigprocmask(SIG_SETMASK, &was, nullptr);
}

} // namespace
