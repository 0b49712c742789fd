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

outcome run_probe(ran (*run)(const char *command), const char *out, const char *err,
                  std::FILE *report_to) {
    int exit_status = 0;
    // Runs command: 0 when it ended, the signal when an interrupt ended it,
    // -1 when it did not start, -2 when its end could not be awaited (each
    // named here).
    const auto step = [&](const char *command) {
        const ran r = run(command);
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
    const char *const paths[] = {out, err};
    capture seen[2]; // each capture as the last check saw it
    // Before a probe: whether its redirections can renew both captures (else
    // they would fail, follow a link or block) and, with `same`, whether each
    // is still what the last check saw; each that is not is named.
    const auto renewable = [&](bool same) {
        bool ok = true;
        for (int i = 0; i < 2; ++i) {
            capture now;
            if (const int why = unrenewable(paths[i], &now)) {
                cannot_renew(paths[i], why);
                ok = false;
            } else if (same && now != seen[i]) {
                not_this_runs(paths[i], now.there ? capture_replaced : capture_gone);
                ok = false;
            } else {
                seen[i] = now;
            }
        }
        return ok;
    };
    // After a probe: whether both captures are what its redirections made.
    const auto made = [&] {
        bool ok = true;
        for (int i = 0; i < 2; ++i)
            if (const int why = not_made(paths[i], seen[i], &seen[i])) {
                not_this_runs(paths[i], why);
                ok = false;
            }
        return ok;
    };

    if (refuse_for_root(out) != 0)
        return {1, 0};
    for (const char *command : {rm_out_cmd, rm_err_cmd})
        if (const int sig = step(command); sig > 0)
            return {0, sig};
    if (!renewable(false))
        return {1, 0};

    const int first = step(probe_cmd);
    if (first > 0)
        return {0, first};
    if (first == -2) // the first probe may still run: no second beside it
        return {1, 0};
    if (first == 0) {
        if (!made())
            return {1, 0};
        int why = 0;
        const std::int64_t chars = count_capture(out, seen[0], &why);
        if (chars < 0 && why < 0) { // swapped since the check: no probe writes into it
            not_this_runs(out, why);
            return {1, 0};
        }
        if (chars < 0) {
            std::fprintf(stderr, "avrprobe: Die Datei %s kann nicht gelesen werden: %s\n", out,
                         why_text(why));
            exit_status = 1;
        } else if (print_report(report_to, chars) != 0) {
            std::fprintf(stderr, "avrprobe: Die Meldung kann nicht ausgegeben werden: %s\n",
                         std::strerror(errno));
            exit_status = 1;
        }
    }

    // The second probe renews what the first made, or after a first that
    // did not start, what stood there before it.
    if (!renewable(true))
        return {1, 0};
    const int second = step(probe_cmd);
    if (second > 0)
        return {0, second};
    if (second == 0 && !made())
        exit_status = 1;
    return {exit_status, 0};
}
