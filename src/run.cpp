// The run sequence: clear both captures, probe, count and report, probe
// again, with the checks of the captures around each probe.
#include "avrprobe.hpp"
#include "messages.hpp"

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace {

// What became of one command, for the sequence.
enum class went {
    on,            // it ended (whatever its status): the sequence goes on
    interrupted,   // a Ctrl-C ended it, or came before it: the run ends by it
    not_started,   // named; the run will end with status 1
    may_still_run, // its end could not be awaited: named, and nothing more runs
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
    void probe_twice(captures &own, watch &w, const char *out, std::FILE *report_to) {
        if (!own.ready(true))
            return fail();
        const went first = step(probe_cmd, &w);
        if (first == went::interrupted || first == went::may_still_run)
            return;
        if (first == went::on) {
            if (!own.written())
                return fail();
            const std::int64_t chars = count_open(own.fd(0));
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
        if (!own.ready(false))
            return fail();
        if (step(probe_cmd, &w) == went::on && !own.written())
            fail();
    }
};

} // namespace

outcome run_probe(const steps &by, watch &w, const char *out, const char *err,
                  std::FILE *report_to) {
    sequence run{by};
    // A rm that may still run could remove what we make next.
    for (const char *command : {rm_out_cmd, rm_err_cmd})
        if (const went w = run.step(command, nullptr);
            w == went::interrupted || w == went::may_still_run)
            return run.done;
    captures own(by.folder, w);
    if (!own.make(out, err) ||
        (by.confine != nullptr && by.confine(by.folder, own.fd(0), own.fd(1)) != 0))
        return {1, 0};
    run.probe_twice(own, w, out, report_to);
    // A capture that no probe wrote does not keep the mark's date (1970).
    own.unmark();
    return run.done;
}
