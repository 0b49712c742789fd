#include "avrprobe.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/wait.h>

namespace {

// system() ignores SIGINT and SIGQUIT in the caller while the command runs,
// so a Ctrl-C shows up only in the command's status. Returns that signal,
// or 0 for every other status.
int interrupt_in(int status) {
    if (status == -1 || !WIFSIGNALED(status))
        return 0;
    const int sig = WTERMSIG(status);
    return sig == SIGINT || sig == SIGQUIT ? sig : 0;
}

} // namespace

outcome run_probe(int (*run)(const char *command), const char *capture, std::FILE *report_to) {
    const char *const first[] = {rm_out_cmd, rm_err_cmd, probe_cmd};
    for (const char *command : first)
        if (const int sig = interrupt_in(run(command)))
            return {0, sig};

    int exit_status = 0;
    const std::int64_t chars = count_chars(capture);
    if (chars < 0) {
        std::fprintf(stderr, "avrprobe: Die Datei %s kann nicht gelesen werden: %s\n", capture,
                     std::strerror(errno));
        exit_status = 1;
    } else if (print_report(report_to, chars) != 0) {
        std::fprintf(stderr, "avrprobe: Die Meldung kann nicht ausgegeben werden: %s\n",
                     std::strerror(errno));
        exit_status = 1;
    }

    if (const int sig = interrupt_in(run(probe_cmd)))
        return {0, sig};
    return {exit_status, 0};
}
