// The run sequence: clear both captures, probe, count and report, probe
// again, with the checks of the captures around each probe.
#include "avrprobe.hpp"
#include "messages.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <sys/wait.h>

namespace {

// What became of one command, for the sequence.
enum class went {
    on,            // it ended (whatever its status): the sequence goes on
    interrupted,   // a Ctrl-C ended it, or came before it: the run ends by it
    not_started,   // named; the run will end with status 1
    may_still_run, // its end could not be awaited: named, and nothing more runs
};

// The run's two captures and the watch on their names. Each capture that
// fails a check is named once.
struct captures {
    watch &w;
    int folder;
    capture files[2];
    bool named[2] = {};

    // Names capture i for why, once, with the message `text`.
    void name(int i, const char *text, int why) {
        if (!named[i])
            std::fprintf(stderr, text, files[i].path, why_text(why));
        named[i] = true;
    }

    // Names what the looks at both names found (why[i]), after the watch's
    // news: a change that the watch saw is all that is said of a capture,
    // and where only the other capture changed, there is nothing to say of
    // this one (a probe that the watch ended may not have opened it).
    // Returns whether both are still the run's own.
    bool judge(const int (&why)[2]) {
        const bool changed = w.read_news(); // last: it has seen every change up to the looks
        bool ok = !changed;
        for (int i = 0; i < 2; ++i) {
            const int said = w.changed(i) ? capture_replaced : changed ? 0 : why[i];
            if (said != 0)
                name(i, said == capture_unwritten ? msg::not_opened : msg::changed, said);
            ok = ok && said == 0;
        }
        return ok;
    }

    // Before a probe: each name still leads to the run's own file, which is
    // then marked as not yet written.
    bool ready_for_probe() {
        int why[2], unmarked[2] = {};
        for (int i = 0; i < 2; ++i) {
            why[i] = why_not_ours(files[i], false);
            if (why[i] == 0)
                unmarked[i] = mark_unwritten(files[i]);
        }
        if (!judge(why))
            return false;
        bool ok = true;
        for (int i = 0; i < 2; ++i)
            if (unmarked[i] != 0) {
                name(i, msg::not_prepared, unmarked[i]);
                ok = false;
            }
        return ok;
    }

    // After a probe: each name still leads to the run's own file, which the
    // probe's redirection opened, on a file system with room left.
    bool probe_wrote() {
        int why[2];
        for (int i = 0; i < 2; ++i)
            why[i] = why_not_ours(files[i], true);
        if (!judge(why))
            return false;
        bool ok = true;
        for (int i = 0; i < 2; ++i)
            if (const int cut = why_maybe_cut(files[i]); cut != 0) {
                name(i, cut == capture_no_room ? msg::maybe_cut : msg::room_unknown, cut);
                ok = false;
            }
        // Against a change of the mount table or of root's folders since
        // the walk: the commands name the captures by path.
        if (ok && !leads_to(files[0].path, folder)) {
            std::fprintf(stderr, msg::moved, capture_dir);
            ok = false;
        }
        return ok;
    }
};

// The run: its steps, and the status it ends with, which only grows.
struct sequence {
    const steps &by;
    outcome done{0, 0};

    void fail() { done.exit_status = 1; }

    // Runs command (a probe with the watch), after a look for a Ctrl-C
    // left pending, which the command's start would discard.
    went step(const char *command, watch *w) {
        if ((done.killed_by = pending_interrupt()) != 0)
            return went::interrupted;
        const ran r = by.run(command, w);
        if (r.how == ran::ended)
            return (done.killed_by = interrupt_in(r.value)) != 0 ? went::interrupted : went::on;
        std::fprintf(stderr, r.how == ran::not_started ? msg::not_started : msg::not_awaited,
                     command, std::strerror(r.value));
        fail();
        return r.how == ran::not_started ? went::not_started : went::may_still_run;
    }

    // The two probes, with the checks around each, and the line between.
    void probe_twice(captures &own, const char *out, std::FILE *report_to) {
        if (!own.ready_for_probe())
            return fail();
        const went first = step(probe_cmd, &own.w);
        if (first == went::interrupted || first == went::may_still_run)
            return;
        if (first == went::on) {
            if (!own.probe_wrote())
                return fail();
            const std::int64_t chars = count_open(own.files[0].fd);
            if (chars < 0) {
                std::fprintf(stderr, msg::not_read, out, std::strerror(errno));
                fail();
            } else if (print_report(report_to, chars) != 0) {
                std::fprintf(stderr, msg::line_lost, std::strerror(errno));
                fail();
            }
        }
        // The second probe renews what the first wrote, or after a first
        // that did not start, the captures as the run made them.
        if (!own.ready_for_probe())
            return fail();
        if (step(probe_cmd, &own.w) == went::on && !own.probe_wrote())
            fail();
    }
};

} // namespace

outcome run_probe(const steps &by, watch &w, const char *out, const char *err,
                  std::FILE *report_to) {
    sequence run{by};
    for (const char *command : {rm_out_cmd, rm_err_cmd})
        if (run.step(command, nullptr) == went::interrupted)
            return run.done;
    captures own{w, by.folder, {}, {}};
    bool made_both = true;
    for (int i = 0; i < 2; ++i)
        if (const int why = make_capture(by.folder, i == 0 ? out : err, own.files[i])) {
            std::fprintf(stderr, msg::not_made, own.files[i].path, why_text(why));
            made_both = false;
        }
    if (!made_both)
        return {1, 0};
    // From here on nothing of ours changes a name in the folder: every
    // change the watch sees is another's. One made and undone before this
    // touched nothing, as the run works through its own descriptors; one
    // that lasts, the looks find.
    w.forget();
    if (by.confine != nullptr && by.confine(by.folder, own.files[0], own.files[1]) != 0)
        return {1, 0};
    run.probe_twice(own, out, report_to);
    // A capture that no probe wrote does not keep the mark's date (1970).
    for (const capture &c : own.files)
        unmark(c);
    return run.done;
}
