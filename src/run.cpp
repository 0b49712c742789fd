// The run sequence: clear both captures, probe, count and report, probe
// again, with the checks of the captures around each probe.
#include "avrprobe.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <sys/wait.h>

namespace {

// system() ignores SIGINT and SIGQUIT in the caller while the command runs,
// so a Ctrl-C shows up only in the command's status. Returns that signal,
// or 0 for every other status.
int interrupt_in(int status) {
    if (!WIFSIGNALED(status))
        return 0;
    const int sig = WTERMSIG(status);
    return sig == SIGINT || sig == SIGQUIT ? sig : 0;
}

void say(const char *what, const char *path, int why) {
    std::fprintf(stderr, "avrprobe: Die Datei %s %s: %s\n", path, what, why_text(why));
}

// The run's two captures and the watch on their names. Each capture that
// fails a check is named once.
struct captures {
    watch &w;
    capture files[2];
    bool named[2] = {};

    // Names capture i as not this run's, for why (0: nothing to say), once;
    // returns whether it is still the run's.
    bool judge(int i, int why) {
        if (why != 0 && !named[i]) {
            named[i] = true;
            say("gehoert nicht zu diesem Lauf", files[i].path, why);
        }
        return why == 0;
    }

    // Why capture i is not the run's by now, from the look `why` at its
    // name and what the watch has told: a change that the watch saw is all
    // that is said of it, and where only the other capture changed, there
    // is nothing more to say of this one (a probe that the watch ended may
    // not have opened it).
    int verdict(int i, int why, bool any_changed) const {
        if (w.changed(i))
            return capture_replaced;
        return any_changed ? 0 : why;
    }

    // Before a probe: each name still leads to the run's own file, which is
    // then marked as not yet written.
    bool ready_for_probe() {
        int why[2], unmarked[2] = {};
        for (int i = 0; i < 2; ++i) {
            why[i] = not_ours(files[i], false);
            if (why[i] == 0)
                unmarked[i] = mark_unwritten(files[i]);
        }
        const bool changed = w.read_news(); // last: it sees every change up to the looks' end
        bool ok = !changed;
        for (int i = 0; i < 2; ++i) {
            const int said = verdict(i, why[i], changed);
            ok = judge(i, said) && ok;
            if (said == 0 && !changed && unmarked[i] != 0) {
                say("kann nicht vorbereitet werden", files[i].path, unmarked[i]);
                ok = false;
            }
        }
        return ok;
    }

    // After a probe: each name still leads to the run's own file, which the
    // probe's redirection opened, on a file system with room left.
    bool probe_wrote() {
        int why[2];
        for (int i = 0; i < 2; ++i)
            why[i] = not_ours(files[i], true);
        const bool changed = w.read_news();
        bool ok = !changed;
        for (int i = 0; i < 2; ++i)
            ok = judge(i, verdict(i, why[i], changed)) && ok;
        for (int i = 0; i < 2 && !changed; ++i)
            if (const int full = out_of_room(files[i]); full != 0) {
                say(full == capture_no_room ? "ist womoeglich unvollstaendig"
                                            : "kann nicht auf freien Platz geprueft werden",
                    files[i].path, full);
                ok = false;
            }
        return ok;
    }
};

// The two probes, each with the checks around it, in the captures that the
// run has made.
template <typename Step>
outcome probe_twice(captures &own, const Step &step, const char *out, std::FILE *report_to,
                    int &exit_status) {
    if (!own.ready_for_probe())
        return {1, 0};

    const int first = step(probe_cmd, &own.w);
    if (first > 0)
        return {0, first};
    if (first == -2) // the first probe may still run: no second beside it
        return {1, 0};
    if (first == 0) {
        if (!own.probe_wrote())
            return {1, 0};
        const std::int64_t chars = count_capture(own.files[0]);
        if (chars < 0) {
            std::fprintf(stderr, "avrprobe: Die Datei %s kann nicht gelesen werden: %s\n", out,
                         std::strerror(errno));
            exit_status = 1;
        } else if (print_report(report_to, chars) != 0) {
            std::fprintf(stderr, "avrprobe: Die Meldung kann nicht ausgegeben werden: %s\n",
                         std::strerror(errno));
            exit_status = 1;
        }
    }

    // The second probe renews what the first wrote, or after a first that
    // did not start, the captures as the run made them.
    if (!own.ready_for_probe())
        return {1, 0};
    const int second = step(probe_cmd, &own.w);
    if (second > 0)
        return {0, second};
    if (second == 0 && !own.probe_wrote())
        exit_status = 1;
    return {exit_status, 0};
}

} // namespace

outcome run_probe(const steps &by, watch &w, const char *dir, const char *out, const char *err,
                  std::FILE *report_to) {
    int exit_status = 0;
    // Runs command, a probe with the watch: 0 when it ended, the signal when
    // an interrupt ended it, -1 when it did not start, -2 when its end could
    // not be awaited (each named here).
    const auto step = [&](const char *command, watch *probe_watch) {
        const ran r = by.run(command, probe_watch);
        if (r.how == ran::ended)
            return interrupt_in(r.value);
        std::fprintf(
            stderr,
            r.how == ran::not_started
                ? "avrprobe: Der Befehl \"%s\" kann nicht gestartet werden: %s\n"
                : "avrprobe: Das Ende des Befehls \"%s\" kann nicht abgewartet werden: %s\n",
            command, std::strerror(r.value));
        exit_status = 1;
        return r.how == ran::not_started ? -1 : -2;
    };

    for (const char *command : {rm_out_cmd, rm_err_cmd})
        if (const int sig = step(command, nullptr); sig > 0)
            return {0, sig};
    if (const int why = w.start(dir, out, err)) {
        std::fprintf(stderr, "avrprobe: %s kann nicht ueberwacht werden: %s\n", dir,
                     std::strerror(why));
        return {1, 0};
    }
    captures own{w, {}, {}};
    bool made_both = true;
    for (int i = 0; i < 2; ++i) {
        const char *path = i == 0 ? out : err;
        bool removed = false;
        const int why = make_capture(path, own.files[i], &removed);
        if (removed)
            w.expect_own_removal(i);
        if (why == 0) {
            w.expect_own_create(i);
        } else {
            say("kann nicht angelegt werden", path, why);
            made_both = false;
        }
    }
    if (!made_both)
        return {1, 0};
    w.read_news(true); // our own removals and creates are seen by now
    if (by.confine != nullptr)
        by.confine(by.dir_fd, own.files[0], own.files[1]);
    const outcome done = probe_twice(own, step, out, report_to, exit_status);
    // A capture that no probe wrote does not keep the mark's date (1970).
    for (const capture &c : own.files)
        unmark(c);
    return done;
}
