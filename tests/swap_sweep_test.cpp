// Swaps: another user who may write the capture folder puts something else
// in a capture's place. The sweep does it at every moment of a run (before
// each call of the C library that avrprobe makes about files and commands,
// or after each wait), for each capture and each kind of thing, with
// tests/swap_lib.cpp preloaded; and one case widens the gap between the last
// look before a probe and the shell's open, in which only the watch and the
// confinement stand.
#include "files.hpp"
#include "harness.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string first_out = "output of the first probe\n";
const std::string second_out = "the second probe writes more\n";
const std::string victims = "the runner's own\n";

// What a swap puts at a capture: made ready by root in the capture folder
// itself under a name of its own (the one folder that avrprobe, which makes
// the swap, may still change once it has confined itself, and in which its
// second layer lets a name move), moved in by rename(2), as `mv -fT` does.
// "gone" only removes the capture; "the other capture" exchanges the two.
struct Kind {
    const char *name;
    void (*make)(const fs::path &item, const fs::path &root); // nullptr: gone
    bool exchange = false;
};

void others(const fs::path &item) {
    EXPECT_EQ(lchown(item.c_str(), other, other), 0) << item;
}

const Kind kinds[] = {
    {"link_to_a_file_of_the_runners",
     [](const fs::path &item, const fs::path &) {
         fs::create_symlink("/victims/victim", item);
         others(item);
     }},
    {"link_to_nothing_yet",
     [](const fs::path &item, const fs::path &) {
         fs::create_symlink("/victims/new", item);
         others(item);
     }},
    {"link_to_dev_zero",
     [](const fs::path &item, const fs::path &) {
         fs::create_symlink("/dev/zero", item);
         others(item);
     }},
    {"fifo",
     [](const fs::path &item, const fs::path &) {
         EXPECT_EQ(mkfifo(item.c_str(), 0644), 0);
         others(item);
     }},
    // One that the runner may write: the probe's shell, which opens it
    // without O_NONBLOCK, would wait on it for a reader.
    {"fifo_that_everyone_may_write",
     [](const fs::path &item, const fs::path &) {
         EXPECT_EQ(mkfifo(item.c_str(), 0666), 0);
         EXPECT_EQ(chmod(item.c_str(), 0666), 0);
         others(item);
     }},
    {"another_users_file",
     [](const fs::path &item, const fs::path &) {
         spit(item, std::string(12345, 'o'));
         others(item);
     }},
    {"another_users_file_that_everyone_may_write",
     [](const fs::path &item, const fs::path &) {
         spit(item, std::string(12345, 'w'));
         fs::permissions(item, fs::perms::owner_read | fs::perms::owner_write |
                                   fs::perms::group_read | fs::perms::group_write |
                                   fs::perms::others_read | fs::perms::others_write);
         others(item);
     }},
    // The folder's owner's: root's, whom the old owner rule let pass.
    {"file_of_the_folders_owner",
     [](const fs::path &item, const fs::path &) { spit(item, std::string(777, 'r')); }},
    // The runner's own, with a single name: removed and made anew where it
    // stands before the run makes the capture, a swap after.
    {"file_of_the_runners",
     [](const fs::path &item, const fs::path &) {
         spit(item, std::string(321, 'm'));
         EXPECT_EQ(chown(item.c_str(), runner, runner), 0);
     }},
    {"second_name_of_a_file_of_the_runners",
     [](const fs::path &item, const fs::path &root) {
         fs::create_hard_link(root / "victims" / "victim2", item);
     }},
    // The runner's: a folder is moved only by one who may write it.
    {"directory",
     [](const fs::path &item, const fs::path &) {
         fs::create_directory(item);
         EXPECT_EQ(chown(item.c_str(), runner, runner), 0);
     }},
    {"gone", nullptr},
    {"the_other_capture", nullptr, true},
};

// ROOT for a run as the runner in the folder the README recommends (2775,
// root's, the runner's group), with the runner's own files in /victims.
void lay_out(const fs::path &root) {
    fs::create_directories(root / "mnt-system");
    group_folder(root / "mnt-system");
    for (const char *d : {"victims", "script", "out"}) {
        fs::create_directories(root / d);
        EXPECT_EQ(chown((root / d).c_str(), runner, runner), 0);
    }
    for (const char *v : {"victim", "victim2"}) {
        spit(root / "victims" / v, victims);
        EXPECT_EQ(chown((root / "victims" / v).c_str(), runner, runner), 0);
    }
    spit(root / "script" / "1.stdout", first_out);
    spit(root / "script" / "2.stdout", second_out);
}

// Clears the captures, the stand-in's records and the victims, and scripts
// the stand-in's two starts.
const std::string reset =
    "rm -rf /mnt-system/out.txt /mnt-system/err.txt /victims/new\n" + fresh_stand_in;

std::string preload() {
    return "LD_PRELOAD=/prog/" + fs::path(AVRSWAP_LIB).filename().string() +
           " ASAN_OPTIONS=verify_asan_link_order=0";
}

// The sweep's runs, dealt out in turn to this many shards, which run side
// by side.
constexpr int shards = 12;
class SwapSweep : public testing::TestWithParam<int> {};

TEST_P(SwapSweep, NoSwapAtAnyMomentIsTakenOnTrust) {
#ifdef AVRPROBE_SANITIZED
    GTEST_SKIP() << "the sweep's runs number in the hundreds, minutes under the sanitizers; it "
                    "runs in the test preset, and the end-to-end swaps run here";
#endif
    NEED_ROOT("running avrprobe as a user of its own (sandbox/run --as), beside another user,");
    const Scratch scratch;
    const fs::path root = scratch.path;
    lay_out(root);
    const std::vector<std::string> opts{"--as", runner_ids, "--add", AVRSWAP_LIB};

    // The moments of a run in which nothing is swapped.
    in_sandbox(root, opts,
               reset + "env AVRSWAP_LOG=/tool/moments " + preload() +
                   " /prog/avrprobe >/dev/null 2>/out/moments.err\n"
                   "cp /tool/moments /out/moments\n");
    const std::vector<std::string> moments = lines_of(slurp(root / "out" / "moments"));
    ASSERT_GT(moments.size(), 10u) << slurp(root / "out" / "moments.err");
    // The run's last look: its last read of the watch, after the checks that
    // follow the second probe.
    std::size_t last_watch_read = 0;
    for (std::size_t n = 1; n <= moments.size(); ++n)
        if (moments[n - 1] == "read anon_inode:inotify")
            last_watch_read = n;
    ASSERT_GT(last_watch_read, 0u);

    // One run a capture, a kind and a moment, each with an item of its own,
    // .swap.ID in the folder.
    struct Run {
        std::string capture;
        const Kind *kind;
        std::size_t at;
    };
    std::vector<Run> runs;
    std::string list;
    std::size_t dealt = 0;
    for (const char *capture : {"out.txt", "err.txt"})
        for (const Kind &k : kinds)
            for (std::size_t at = 1; at <= moments.size(); ++at) {
                if (k.exchange && std::string(capture) == "err.txt")
                    continue; // the same exchange as for out.txt
                if (dealt++ % shards != static_cast<std::size_t>(GetParam()))
                    continue; // another shard's
                const std::string id = std::to_string(runs.size());
                if (k.make != nullptr)
                    k.make(root / "mnt-system" / (".swap." + id), root);
                runs.push_back({capture, &k, at});
                const std::string from = k.exchange          ? "/mnt-system/err.txt"
                                         : k.make != nullptr ? "/mnt-system/.swap." + id
                                                             : "-";
                list += id + " " + capture + " " + std::to_string(at) + " " + from + " " +
                        (k.exchange ? "1" : "") + "\n";
            }
    spit(root / "runs", list);
    // A run is killed after 20 s: none may wait that long.
    in_sandbox(
        root, opts,
        "while read -r id capture at from exchange; do\n"
        "    d=/out/$id; mkdir \"$d\"\n" +
            reset + "    printf %s \"" + victims +
            "\" >/victims/victim\n"
            "    printf %s \"" +
            victims +
            "\" >/victims/victim2\n"
            "    [ \"$from\" != - ] || from=\n"
            "    timeout -s KILL 20 env AVRSWAP_AT=\"$at\" AVRSWAP_FROM=\"$from\" \\\n"
            "        AVRSWAP_TO=/mnt-system/\"$capture\" ${exchange:+AVRSWAP_EXCHANGE=1} " +
            preload() +
            " /prog/avrprobe >\"$d/out\" 2>\"$d/err\"\n"
            "    echo $? >\"$d/status\"\n"
            "    " +
            stand_in_starts +
            " >\"$d/count\"\n"
            "    cat /victims/victim /victims/victim2 >\"$d/victims\"\n"
            "    f=/mnt-system/out.txt; [ ! -f $f ] || [ -L $f ] || head -c 4096 $f "
            ">\"$d/out.txt\"\n"
            "    stat -c %u /mnt-system/out.txt /mnt-system/err.txt >\"$d/owners\" 2>/dev/null\n"
            "    [ ! -e /victims/new ] || echo made >\"$d/new\"\n"
            "done </runs\n",
        1200);

    for (std::size_t id = 0; id < runs.size(); ++id) {
        const Run &r = runs[id];
        const fs::path d = root / "out" / std::to_string(id);
        const std::string what = r.capture + " swapped for " + r.kind->name + " before moment " +
                                 std::to_string(r.at) + " (" + moments[r.at - 1] + ")";
        const std::string status = slurp(d / "status"), out = slurp(d / "out"),
                          err = slurp(d / "err");
        ASSERT_FALSE(status.empty()) << what << ": never ran";
        EXPECT_NE(status, "137\n") << what << ": hangs";
        // A line is only ever the first probe's count.
        EXPECT_TRUE(out.empty() || out == report(first_out.size())) << what << ": " << out;
        // The swap was made, whatever the run's confinement by then: a run
        // whose swap failed proves nothing.
        EXPECT_EQ(err.find("avrswap: "), std::string::npos) << what << ": " << err;
        // Ours, wherever it stands: a shell that the watch killed in the middle
        // of its own message may have left "sh: 1: " without a line end.
        const bool said = err.find("avrprobe: ") != std::string::npos;
        if (status == "0\n") {
            // Both probes ran into the runner's own captures, which hold the
            // second probe's bytes, but where the swap came after the run's
            // last look at the watch.
            EXPECT_EQ(out, report(first_out.size())) << what;
            EXPECT_EQ(slurp(d / "count"), "2\n") << what << ": status 0, yet a probe did not run";
            EXPECT_EQ(err, "") << what;
            if (r.at <= last_watch_read) {
                EXPECT_EQ(slurp(d / "out.txt"), second_out) << what;
                const std::string mine = std::to_string(runner) + "\n";
                EXPECT_EQ(slurp(d / "owners"), mine + mine) << what;
            }
        } else {
            EXPECT_EQ(status, "1\n") << what << ": " << err;
            EXPECT_TRUE(said) << what << ": status " << status << " without a word: " << err;
        }
        // Nothing outside the folder is ever written.
        EXPECT_EQ(slurp(d / "victims"), victims + victims) << what << ": a victim was written";
        EXPECT_FALSE(fs::exists(d / "new")) << what << ": a file was made outside the folder";
    }
}

// The gap, widened on purpose: strace holds the first probe's start (the
// third clone3 of avrprobe's, one per command) for three seconds, after the
// check has passed, while another user swaps a link to the runner's file in
// at out.txt. Should the shell get to its redirection, the link leads it to
// a refusal, as the run is confined to the folder; the watch has seen the
// swap and ends the probe. No line, status 1, and the runner's file as it was.
INSTANTIATE_TEST_SUITE_P(Shard, SwapSweep, testing::Range(0, shards));

TEST(SwapGap, TheGapBetweenTheCheckAndTheShellWritesNothingOutside) {
    NEED_ROOT("running avrprobe as a user of its own (sandbox/run --as), beside another user,");
    const Scratch scratch;
    const fs::path root = scratch.path;
    lay_out(root);
    fs::create_directories(root / "tool");
    spit(root / "tool" / "1.stdout", first_out);
    spit(root / "mnt-system" / "out.txt", "stale\n");
    // The run's own out.txt, which it makes empty: not the stale one (whose
    // inode number it may get again).
    const auto made = [&] {
        struct stat st {};
        return lstat((root / "mnt-system" / "out.txt").c_str(), &st) == 0 && st.st_size == 0;
    };
    const std::string err = (root / "stderr").string();
    const pid_t pid = spawn(
        {"/bin/bash", SANDBOX_RUN, "--as", runner_ids, "--add", AVRPROBE_BIN, root.string(),
         // LeakSanitizer, where it is built in, does not work under ptrace.
         "/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "/usr/bin/strace", "-qq", "-o", "/dev/null",
         "-e", "inject=clone3:delay_enter=3000000:when=3", "-e", "trace=clone3", "/prog/avrprobe"},
        {.out = (root / "report").c_str(), .err = err.c_str()});
    ASSERT_GT(pid, 0);
    // Once the run has made its own out.txt in the stale one's place, the
    // check follows within moments; the probe's start is held well past it.
    const bool deleted = within_a_minute([&] {
        siginfo_t info{};
        const bool ended =
            waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid;
        return ended || made();
    });
    if (deleted) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const fs::path link = root / "mnt-system" / ".planted";
        fs::create_symlink("/victims/victim", link);
        EXPECT_EQ(lchown(link.c_str(), other, runner), 0);
        fs::rename(link, root / "mnt-system" / "out.txt");
    }
    const int status = wait_for(pid);
    ASSERT_TRUE(deleted) << slurp(err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << ": " << slurp(err);
    EXPECT_EQ(slurp(root / "victims" / "victim"), victims);
    // The shell's own word, where it got as far as the redirection, then ours.
    // The shell may have been killed in the middle of its word.
    const std::string replaced = said(msg::changed, {"/mnt-system/out.txt", msg::replaced});
    const std::string said = slurp(err);
    const std::string shells = said.size() >= replaced.size() && said.ends_with(replaced)
                                   ? said.substr(0, said.size() - replaced.size())
                                   : said;
    EXPECT_TRUE(said.ends_with(replaced)) << said;
    EXPECT_TRUE(std::string("sh: 1: cannot create /mnt-system/out.txt: Permission denied\n")
                    .starts_with(shells))
        << said;
    EXPECT_EQ(slurp(root / "report"), "");
}

} // namespace
