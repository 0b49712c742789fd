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

void cannot_renew(const char *path, int why) {
    std::fprintf(stderr, "avrprobe: Die Datei %s kann nicht erneuert werden: %s\n", path,
                 why_text(why));
}

void not_this_runs(const char *path, int why) {
    std::fprintf(stderr, "avrprobe: Die Datei %s ist nicht die dieses Laufs: %s\n", path,
                 why_text(why));
}

} // namespace

outcome run_probe(ran (*run)(const char *command, watch *w), const char *out, const char *err,
                  std::FILE *report_to) {
    int exit_status = 0;
    watch names;
    // Runs command, a probe with the watch: 0 when it ended, the signal when
    // an interrupt ended it, -1 when it did not start, -2 when its end could
    // not be awaited (each named here).
    const auto step = [&](const char *command, watch *w) {
        const ran r = run(command, w);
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
    capture files[2];
    // Whether each capture is still the run's own: its name unchanged since
    // the watch started and leading to the run's file, a regular file with a
    // single name, and, `probed`, opened by the probe's redirection. Before
    // a probe, both are marked as not yet written. A change that the watch
    // saw is all that is said: a probe that it ended may not have opened the
    // other capture. Each capture that fails is named once.
    bool named[2] = {};
    const auto ours = [&](bool probed, bool before_a_probe) {
        int why[2], unmarked[2] = {};
        for (int i = 0; i < 2; ++i) {
            why[i] = not_ours(files[i], probed);
            if (why[i] == 0 && before_a_probe)
                unmarked[i] = mark_unwritten(files[i]);
        }
        // Last, so that it sees every change up to the looks' end.
        const bool changed = watch_changed(names);
        bool ok = !changed;
        for (int i = 0; i < 2; ++i) {
            const int said = names.changed[i] ? capture_replaced : changed ? 0 : why[i];
            if (said != 0 && !named[i]) {
                named[i] = true;
                not_this_runs(files[i].path, said);
            } else if (said == 0 && !changed && unmarked[i] != 0) {
                cannot_renew(files[i].path, unmarked[i]);
            }
            ok = ok && said == 0 && unmarked[i] == 0;
        }
        return ok;
    };

    for (const char *command : {rm_out_cmd, rm_err_cmd})
        if (const int sig = step(command, nullptr); sig > 0)
            return {0, sig};
    char dir[4096];
    folder_of(out, dir);
    if (const int why = start_watch(names, dir, out, err)) {
        std::fprintf(stderr, "avrprobe: %s kann nicht ueberwacht werden: %s\n", dir,
                     std::strerror(why));
        return {1, 0};
    }
    bool made_both = true;
    for (int i = 0; i < 2; ++i) {
        bool made = false;
        if (const int why = make_capture(i == 0 ? out : err, files[i], &made)) {
            cannot_renew(i == 0 ? out : err, why);
            made_both = false;
        }
        names.own[i] += made ? 1 : 0;
    }
    if (!made_both)
        return {1, 0};
    watch_changed(names, true); // our own creates are seen by now
    if (!ours(false, true))
        return {1, 0};

    const int first = step(probe_cmd, &names);
    if (first > 0)
        return {0, first};
    if (first == -2) // the first probe may still run: no second beside it
        return {1, 0};
    if (first == 0) {
        if (!ours(true, false))
            return {1, 0};
        const std::int64_t chars = count_capture(files[0]);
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

    // The second probe renews what the first made, or after a first that
    // did not start, the captures as the run made them.
    if (!ours(false, true))
        return {1, 0};
    const int second = step(probe_cmd, &names);
    if (second > 0)
        return {0, second};
    if (second == 0 && !ours(true, false))
        exit_status = 1;
    return {exit_status, 0};
}
