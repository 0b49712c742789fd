// End-to-end tests of the limits that a caller may set on avrprobe (file
// size, stack, descriptors) and of a capture folder that runs out of room:
// whatever a limit stops, the run says so, and where it ends with status 0,
// both probes ran and the line is right.
#include "files.hpp"
#include "harness.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

const std::string first_out = "output of the first probe\n"; // 26 bytes
const std::string script_the_probes = "printf %s '" + first_out +
                                      "' >/tool/1.stdout\n"
                                      "echo 'the second probe' >/tool/2.stdout\n";
const std::string lost_line = said(msg::line_lost, {"File too large"});
// Starts what follows with descriptor 9 free, as outside the sandbox: the
// stand-in's records move to 8 (see sandbox/avrdude).
const std::string nine_free = "exec 8>&9 9>&-; ";

// A file size limit that the line would pass: SIGXFSZ does not kill
// avrprobe, the write fails with EFBIG and is named, and the second probe
// still runs. The line is written whole or, where only part of it fits, as
// much of it as the limit lets in (a write stops there). Its standard
// error goes to a pipe, which the limit does not reach. The tool is one
// that notes each start in 2 bytes in the sandbox's records, as the
// stand-in's records would not fit under the limit.
TEST(Limits, FileSizeLimitFailsTheLineAndTheRunGoesOn) {
    NEED_USER_NAMESPACES();
    const Scratch root;
    const fs::path tool = root.path / "tiny-tool";
    spit(tool, "#!/bin/sh\necho x >&9\n");
    fs::permissions(tool, fs::perms::owner_all);
    in_sandbox(root.path, {"--tool", tool.string()},
               "head -c 100 /dev/zero >/full\n"
               "{ prlimit --fsize=100 /prog/avrprobe >>/full; echo $? >/full.status; } 2>&1 |"
               " cat >/full.err\n"
               "cp /tool/records /full.started; : >/tool/records\n"
               "{ prlimit --fsize=10 /prog/avrprobe >/fresh; echo $? >/fresh.status; } 2>&1 |"
               " cat >/fresh.err\n"
               "cp /tool/records /fresh.started\n");
    EXPECT_EQ(slurp(root.path / "full.status"), "1\n");
    EXPECT_EQ(slurp(root.path / "full.err"), lost_line);
    EXPECT_EQ(slurp(root.path / "full"), std::string(100, '\0'));
    EXPECT_EQ(slurp(root.path / "full.started"), "x\nx\n");
    EXPECT_EQ(slurp(root.path / "fresh.status"), "1\n");
    EXPECT_EQ(slurp(root.path / "fresh.err"), lost_line);
    EXPECT_EQ(slurp(root.path / "fresh"), "Die Datei ");
    EXPECT_EQ(slurp(root.path / "fresh.started"), "x\nx\n");
}

// Limits at which the run is whole: a stack of 64 KiB, at which the shell,
// rm and the programming tool run; a soft descriptor limit too low below a
// hard one that is not, which the run raises first, whatever else would
// need a descriptor; and 12, which leaves the run just its eight (3 to 11
// but the stand-in's records at 8) and, in a command, the shell the two it
// needs (10 and 11).
TEST(Limits, RunsWholeAtTheseLimits) {
    NEED_USER_NAMESPACES();
    for (const char *limit :
         {"--stack=65536", "--nofile=8:64", "--nofile=4:20000", "--nofile=12"}) {
        const Scratch root;
        in_sandbox(root.path, {},
                   script_the_probes + nine_free + "prlimit " + limit +
                       " /prog/avrprobe >/out 2>/err; echo $? >/status\n");
        EXPECT_EQ(slurp(root.path / "status"), "0\n") << limit << ": " << slurp(root.path / "err");
        EXPECT_EQ(slurp(root.path / "out"), report(first_out.size())) << limit;
        EXPECT_EQ(slurp(root.path / "err"), "") << limit;
        split_records(root.path / "tool");
        EXPECT_EQ(slurp(root.path / "tool" / "count"), "2\n") << limit;
    }
}

// The soft descriptor limit that the commands start with: raised towards
// the hard one where it is too low for the run, but no higher than 1024,
// which a program that uses select() needs; left as it is where it is
// enough. The tool notes its soft and hard limit in the records, at 8.
TEST(Limits, SoftDescriptorLimitIsRaisedNoHigherThan1024) {
    NEED_USER_NAMESPACES();
    const Scratch root;
    const fs::path tool = root.path / "limits-tool";
    spit(tool, "#!/bin/sh\necho \"$(ulimit -Sn) $(ulimit -Hn)\" >&8\n");
    fs::permissions(tool, fs::perms::owner_all);
    struct {
        const char *limit, *seen;
    } const cases[] = {
        {"8:4096", "1024 4096"},
        {"4:20000", "1024 20000"},
        {"8:64", "64 64"},
        {"2000:4096", "2000 4096"},
    };
    std::string script = nine_free + "\n";
    for (const auto &c : cases)
        script += std::string("prlimit --nofile=") + c.limit +
                  " /prog/avrprobe >/dev/null 2>>/err; cat /tool/records >>/seen; "
                  ": >/tool/records\n";
    in_sandbox(root.path, {"--tool", tool.string()}, script);
    std::string seen;
    for (const auto &c : cases)
        seen += std::string(c.seen) + "\n" + c.seen + "\n";
    EXPECT_EQ(slurp(root.path / "seen"), seen);
    EXPECT_EQ(slurp(root.path / "err"), "");
}

// A capture that cannot be made for want of room is named, and no probe
// starts; a redirection that fails all the same leaves the run's own empty
// file, which must not pass as written: the tool never starts, no line
// counts what the probe did not write, and the run names the capture.
TEST(Limits, RedirectionThatFailsIsNamed) {
    NEED_USER_NAMESPACES();
    // The limit, and how many below it were taken: 0, 1, 2, the stand-in's
    // records at 8 where 8 is below the limit, and what the row holds.
    const auto too_few = [](long most, int taken) {
        char text[256];
        std::snprintf(text, sizeof text, msg::too_few_descriptors, 8, most, taken);
        return std::string(text);
    };
    struct {
        const char *name, *run;
        std::string errors;
    } const cases[] = {
        // A folder with room for one more file: out.txt takes it.
        {"out_of_inodes",
         "mount -t tmpfs -o nr_inodes=2,mode=755 tmpfs /mnt-system && /prog/avrprobe",
         said(msg::not_made, {"/mnt-system/err.txt", "No space left on device"})},
        // Too few descriptors for the shell to put both streams aside (at
        // 10 and 11), where the hard limit lets no more be had: the shell
        // would open both captures and then not start the tool. With 10
        // taken by the caller, 12 are not enough either, and 9 free does
        // not make up for it. Too few for the run's own (the caller holds
        // 3 to 6, or 3 and 4 at 13): a Landlock layer, the watch or a
        // capture would fail in the middle of the run. The line counts what
        // is taken below the limit: at 11, none of the caller's, or three
        // of them and one (20) above it; with standard input closed, not
        // the /dev/null that avrprobe puts in its place.
        {"descriptor_limit_8", "prlimit --nofile=8 /prog/avrprobe", too_few(8, 3)},
        {"descriptor_limit_11", "prlimit --nofile=11 /prog/avrprobe", too_few(11, 4)},
        {"three_taken_and_one_above_at_limit_11",
         "bash -c 'exec 3</dev/null 4</dev/null 5</dev/null 20</dev/null; "
         "exec prlimit --nofile=11 /prog/avrprobe'",
         too_few(11, 7)},
        {"descriptor_10_taken_at_limit_12",
         "bash -c 'exec 10</dev/null; exec prlimit --nofile=12 /prog/avrprobe'", too_few(12, 5)},
        {"four_taken_at_limit_12",
         "bash -c 'exec 3</dev/null 4</dev/null 5</dev/null 6</dev/null; "
         "exec prlimit --nofile=12 /prog/avrprobe'",
         too_few(12, 8)},
        {"three_and_four_taken_at_limit_13",
         "bash -c 'exec 3</dev/null 4</dev/null; exec prlimit --nofile=13 /prog/avrprobe'",
         too_few(13, 6)},
        {"standard_input_closed_at_limit_8", "prlimit --nofile=8 /prog/avrprobe <&-",
         too_few(8, 2)},
    };
    for (const auto &c : cases) {
        const Scratch root;
        in_sandbox(root.path, {},
                   script_the_probes + nine_free + c.run + " >/out 2>/err; echo $? >/status\n");
        EXPECT_EQ(slurp(root.path / "status"), "1\n") << c.name;
        EXPECT_EQ(slurp(root.path / "out"), "") << c.name;
        EXPECT_EQ(slurp(root.path / "err"), c.errors) << c.name;
        EXPECT_EQ(slurp(root.path / "tool" / "records"), "") << c.name << ": the tool started";
    }
}

// No refusal needs more stack than a whole run: at 24 KiB, where a run is
// whole, the walk's refusal (the folder a dangling link) is said, not a
// SIGSEGV.
TEST(Limits, RefusalAtASmallStackIsSaid) {
#ifdef AVRPROBE_SANITIZED
    GTEST_SKIP() << "the sanitizers' own frames need more stack than this";
#endif
    NEED_USER_NAMESPACES();
    const Scratch root;
    in_sandbox(root.path, {},
               script_the_probes +
                   "prlimit --stack=24576 /prog/avrprobe >/whole 2>/whole.err; echo $? "
                   ">/whole.status\n"
                   "rm -r /mnt-system && ln -s /nowhere /mnt-system &&\n"
                   "prlimit --stack=24576 /prog/avrprobe >/out 2>/err; echo $? >/status\n");
    EXPECT_EQ(slurp(root.path / "whole.status"), "0\n") << slurp(root.path / "whole.err");
    EXPECT_EQ(slurp(root.path / "status"), "1\n");
    EXPECT_EQ(slurp(root.path / "out"), "");
    EXPECT_EQ(slurp(root.path / "err"),
              said(msg::way_not_judged, {"/mnt-system", "/nowhere", "No such file or directory"}));
}

// Every caller's descriptors and limit either leave the run room for all
// it opens, and it is whole, or are refused before any step: never a
// failure in the middle of a run (where a Landlock layer that could not be
// set would leave the commands unconfined). The caller holds 3 and up.
TEST(Limits, DescriptorsSufficeOrAreRefusedFirst) {
    NEED_USER_NAMESPACES();
    const Scratch root;
    std::string script = script_the_probes + nine_free;
    for (int taken = 0; taken <= 5; ++taken)
        for (int limit = 10; limit <= 15; ++limit) {
            std::string opens;
            for (int fd = 3; fd < 3 + taken; ++fd)
                opens += " " + std::to_string(fd) + "</dev/null";
            const std::string name = "/runs/" + std::to_string(taken) + "-" + std::to_string(limit);
            script += fresh_stand_in + "bash -c 'exec" + opens +
                      "; exec prlimit --nofile=" + std::to_string(limit) + " /prog/avrprobe' >" +
                      name + ".out 2>" + name + ".err; echo $? >" + name + ".status; " +
                      stand_in_starts + " >" + name + ".starts\n";
        }
    fs::create_directories(root.path / "script");
    spit(root.path / "script" / "1.stdout", first_out);
    fs::create_directories(root.path / "runs");
    in_sandbox(root.path, {}, "mkdir -p /runs\n" + script + "true\n", 120);
    int whole = 0, refused = 0;
    for (int taken = 0; taken <= 5; ++taken)
        for (int limit = 10; limit <= 15; ++limit) {
            const fs::path run =
                root.path / "runs" / (std::to_string(taken) + "-" + std::to_string(limit));
            const std::string status = slurp(run.string() + ".status"),
                              err = slurp(run.string() + ".err");
            char text[256];
            std::snprintf(text, sizeof text, msg::too_few_descriptors, 8, long{limit}, 4 + taken);
            if (status == "0\n" && err.empty() && slurp(run.string() + ".starts") == "2\n" &&
                slurp(run.string() + ".out") == report(first_out.size()))
                ++whole;
            else if (status == "1\n" && err == text && slurp(run.string() + ".starts") == "0\n")
                ++refused;
            else
                ADD_FAILURE() << taken << " taken, limit " << limit << ": status " << status << err;
        }
    // Both kinds of answer are met: 12 alone is enough, 10 is not.
    EXPECT_GT(whole, 0);
    EXPECT_GT(refused, 0);
}

// A file system that a probe fills: its writes fail, and the captures may
// be cut short. Both are named and the status is 1. Filled by the first
// probe, no line counts what was cut off and no second probe starts; filled
// by the second, the line already printed stands.
TEST(Limits, FullFileSystemIsNamed) {
    NEED_USER_NAMESPACES();
    const std::string both = said(msg::maybe_cut, {"/mnt-system/out.txt", msg::no_room}) +
                             said(msg::maybe_cut, {"/mnt-system/err.txt", msg::no_room});
    struct {
        const char *name, *fill;
        std::string line;
        const char *starts;
    } const cases[] = {
        {"by_the_first_probe", "head -c 100000 /dev/zero >/tool/1.stdout\n", "", "1\n"},
        {"by_the_second_probe",
         "echo short >/tool/1.stdout; head -c 100000 /dev/zero >/tool/2.stdout\n", report(6),
         "2\n"},
    };
    for (const auto &c : cases) {
        const Scratch root;
        in_sandbox(root.path, {},
                   std::string(c.fill) +
                       "mount -t tmpfs -o size=16k,mode=755 tmpfs /mnt-system && /prog/avrprobe "
                       ">/out 2>/err; echo $? >/status\n");
        EXPECT_EQ(slurp(root.path / "status"), "1\n") << c.name;
        EXPECT_EQ(slurp(root.path / "out"), c.line) << c.name;
        EXPECT_EQ(slurp(root.path / "err"), both) << c.name;
        split_records(root.path / "tool");
        EXPECT_EQ(slurp(root.path / "tool" / "count"), c.starts) << c.name;
    }
}

} // namespace
