// A ponyser programmer with an AVR behind it, on a simulated serial port:
// preloaded into the programming tool in the sandbox (see sandbox/run), it
// answers the tool's ioctl calls for the port's modem lines and break, and
// passes every other call on to the C library.
//
// The port is /dev/ttyS0, a link to pts/0, a terminal of the sandbox's own
// devpts: opening it and setting it up is real. Its far side is held open
// for the sandbox's life by a holder, the library preloaded into a sleep
// with AVRSIM_HOLD set. As on the bench, the lines and the chip belong to
// the port, not to a tool: they live in a file (AVRSIM_STATE_FD) that every
// tool maps, and each request is answered under a record lock on that file,
// so two tools at once drive the same lines. The file and the log are
// descriptors that the sandbox opened and every tool inherits, as a tool
// may write nothing outside the capture folder; an flock on such a shared
// open file would keep no one out, a record lock (a process's own) does. The wiring is ponyser's:
//   RESET = inverted TXD (break on: RESET low), SCK = RTS, MOSI = DTR,
//   MISO = CTS.
// While RESET is low the chip listens in serial programming mode, SPI mode 0:
// it samples MOSI on the rising edge of SCK and shifts MISO out on the
// falling edge, most significant bit first. During each byte of a 4-byte
// instruction it sends back the byte it received before; during the fourth
// byte of a read instruction, what was read. RESET going low starts over at
// the first byte of an instruction.
//
// Set by the environment of the tool:
//   AVRSIM_CHIP      m32 (the default), m328p, or none: MISO is never driven
//   AVRSIM_DELAY_MS  milliseconds that each read of the lines takes (0)
//   AVRSIM_STATE_FD  the descriptor of the file that holds the lines and
//                    the chip's state, open for reading and writing
//   AVRSIM_LOG_FD    the descriptor of a file, open for appending, to which
//                    "PID start CHIP" is written when the tool starts, then
//                    each instruction, as
//                    "PID ac 53 00 00 -> 00 ac 53 00": received, then sent;
//                    PID is the tool's process
// and of the holder: AVRSIM_HOLD, the process id of its parent-to-be (set:
// hold the port's far side until that process has ended).
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

struct chip_kind {
    const char *name;
    std::uint8_t signature[3];
};
const chip_kind chips[] = {{"m32", {0x1e, 0x95, 0x02}}, {"m328p", {0x1e, 0x95, 0x0f}}};

// The port's: the lines as the tools set them, and the chip's serial
// programming interface. All zero at first, as the file is made.
struct port_state {
    int modem; // TIOCM_DTR and TIOCM_RTS
    bool brk;
    int bits; // of the current byte, sampled so far
    int byte; // of the current instruction, 0 to 3
    std::uint8_t in, out, next;
    std::uint8_t received[4], sent[4];
};

// This tool's.
struct {
    const chip_kind *chip = &chips[0]; // nullptr: no chip
    long delay_ms = 0;
    int log = -1;
    int state_fd = -1; // AVRSIM_STATE_FD, locked while a request is answered
    dev_t port = 0;    // the simulated port's device; 0 when there is none
} sim;

// The port's state, mapped from AVRSIM_STATE_FD.
port_state *shared = nullptr;

using ioctl_fn = int (*)(int, unsigned long, ...);
ioctl_fn real_ioctl = nullptr;

bool reset_low() {
    return shared->brk;
}
bool sck() {
    return (shared->modem & TIOCM_RTS) != 0;
}
bool mosi() {
    return (shared->modem & TIOCM_DTR) != 0;
}
bool miso() {
    return sim.chip != nullptr && reset_low() && (shared->out & 0x80) != 0;
}

// What the fourth byte of the instruction in received[0..2] carries.
std::uint8_t answer() {
    const std::uint8_t *r = shared->received;
    switch (r[0]) {
    case 0x30: // read signature byte
        return (r[2] & 3) < 3 ? sim.chip->signature[r[2] & 3] : 0xff;
    case 0x50: // read fuse low (or extended: 50 08)
        return r[1] == 0x00 ? 0xe1 : 0xff;
    case 0x58: // read lock bits (58 00) or fuse high (58 08)
        return r[1] == 0x08 ? 0x99 : 0xff;
    case 0x38: // read calibration byte
        return 0xa5;
    case 0x20: // read program memory, low and high byte
    case 0x28:
    case 0xa0: // read EEPROM: all erased
        return 0xff;
    case 0xf0: // poll RDY/BSY: never busy
        return 0x00;
    default:
        return r[2];
    }
}

// Appends one line to the log, if there is one, with the tool's process in
// front; a line too long for the buffer is cut, never read past its end.
__attribute__((format(printf, 1, 2))) void note(const char *format, ...) {
    if (sim.log < 0)
        return;
    char line[128];
    int n = std::snprintf(line, sizeof line, "%ld ", static_cast<long>(getpid()));
    va_list ap;
    va_start(ap, format);
    const int rest =
        std::vsnprintf(line + n, sizeof line - static_cast<std::size_t>(n), format, ap);
    va_end(ap);
    if (rest < 0)
        return;
    n += rest;
    const std::size_t size = std::min(static_cast<std::size_t>(n), sizeof line - 1);
    if (write(sim.log, line, size) != static_cast<ssize_t>(size))
        std::perror("avrsim: log");
}

void rising_edge() {
    if (shared->bits == 0)
        shared->sent[shared->byte] = shared->out;
    shared->in = static_cast<std::uint8_t>(shared->in << 1 | (mosi() ? 1 : 0));
    if (++shared->bits < 8)
        return;
    shared->received[shared->byte] = shared->in;
    shared->next = shared->byte == 2 ? answer() : shared->in;
    if (shared->byte == 3) {
        const std::uint8_t *r = shared->received, *s = shared->sent;
        note("%02x %02x %02x %02x -> %02x %02x %02x %02x\n", r[0], r[1], r[2], r[3], s[0], s[1],
             s[2], s[3]);
    }
    shared->byte = (shared->byte + 1) % 4;
}

void falling_edge() {
    if (shared->bits == 8) {
        shared->bits = 0;
        shared->out = shared->next;
    } else {
        shared->out = static_cast<std::uint8_t>(shared->out << 1);
    }
}

// The tool has set the lines to modem and brk.
void drive(int modem, bool brk) {
    if (brk && !shared->brk) { // RESET goes low: start over
        shared->bits = shared->byte = 0;
        shared->in = shared->out = shared->next = 0;
    }
    shared->brk = brk;
    const bool was_high = sck();
    // Only DTR and RTS are outputs; MOSI is in place when SCK rises with it.
    shared->modem = modem & (TIOCM_DTR | TIOCM_RTS);
    if (sim.chip == nullptr || !reset_low() || was_high == sck())
        return;
    if (sck())
        rising_edge();
    else
        falling_edge();
}

bool is_port(int fd) {
    struct stat st;
    return sim.port != 0 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == sim.port;
}

// The holder: opens the far side of the sandbox's first terminal, pts/0,
// and keeps it open until its parent-to-be, the sandbox's program, has
// ended: it waits on a pidfd of that process, which needs no right to
// signal it (the program may run as another user than the holder, whom
// its parent-death signal could then not reach). A process that has ended
// before the holder could look is seen too: it is then no longer the
// holder's parent.
void hold_port(pid_t parent) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    const char *name = master < 0 ? nullptr : ptsname(master);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || name == nullptr ||
        std::strcmp(name, "/dev/pts/0") != 0) {
        std::fprintf(stderr, "avrsim: cannot hold the far side of /dev/pts/0\n");
        std::_Exit(1);
    }
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, parent, 0));
    if (ended < 0 || getppid() != parent)
        std::_Exit(0);
    pollfd p{ended, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    std::_Exit(0);
}

// Takes (F_WRLCK) or lets go of (F_UNLCK) the lock on the whole of the
// port's state, waiting for it.
void lock_port(int fd, short how) {
    struct flock whole {};
    whole.l_type = how;
    whole.l_whence = SEEK_SET;
    while (fcntl(fd, F_SETLKW, &whole) != 0 && errno == EINTR) {
    }
}

// Maps the port's state at fd, made all zero by the first tool that comes.
port_state *map_port_state(int fd) {
    struct stat st;
    void *mem = MAP_FAILED;
    lock_port(fd, F_WRLCK);
    if (fstat(fd, &st) == 0 && (st.st_size >= static_cast<off_t>(sizeof(port_state)) ||
                                ftruncate(fd, sizeof(port_state)) == 0))
        mem = mmap(nullptr, sizeof(port_state), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    lock_port(fd, F_UNLCK);
    if (mem == MAP_FAILED)
        return nullptr;
    sim.state_fd = fd;
    return static_cast<port_state *>(mem);
}

// The descriptor that the variable name holds, or -1.
int descriptor(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0' ? static_cast<int>(std::strtol(value, nullptr, 10))
                                              : -1;
}

__attribute__((constructor)) void start() {
    real_ioctl = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
    if (const char *parent = std::getenv("AVRSIM_HOLD")) {
        hold_port(static_cast<pid_t>(std::strtol(parent, nullptr, 10)));
        return;
    }
    if (const char *chip = std::getenv("AVRSIM_CHIP")) {
        sim.chip = nullptr;
        for (const chip_kind &c : chips)
            if (std::strcmp(chip, c.name) == 0)
                sim.chip = &c;
    }
    if (const char *ms = std::getenv("AVRSIM_DELAY_MS"))
        sim.delay_ms = std::strtol(ms, nullptr, 10);
    sim.log = descriptor("AVRSIM_LOG_FD");
    note("start %s\n", sim.chip != nullptr ? sim.chip->name : "none");
    const int state = descriptor("AVRSIM_STATE_FD");
    shared = state >= 0 ? map_port_state(state) : nullptr;
    struct stat st;
    if (shared == nullptr)
        std::fprintf(stderr, "avrsim: no port state (AVRSIM_STATE_FD=%d)\n", state);
    else if (stat("/dev/ttyS0", &st) == 0) // no port in this scenario otherwise
        sim.port = st.st_rdev;
}

// Answers a request for the port's lines; lines is the request's argument.
// The port is shared: each request is answered whole under its lock.
int on_port(unsigned long request, int *lines) {
    if (request == TIOCMGET && sim.delay_ms > 0) {
        const timespec pause{sim.delay_ms / 1000, sim.delay_ms % 1000 * 1000000};
        nanosleep(&pause, nullptr);
    }
    lock_port(sim.state_fd, F_WRLCK);
    switch (request) {
    case TIOCMGET:
        *lines = shared->modem | (miso() ? TIOCM_CTS : 0);
        break;
    case TIOCMSET:
        drive(*lines, shared->brk);
        break;
    case TIOCMBIS:
        drive(shared->modem | *lines, shared->brk);
        break;
    case TIOCMBIC:
        drive(shared->modem & ~*lines, shared->brk);
        break;
    case TIOCSBRK:
        drive(shared->modem, true);
        break;
    case TIOCCBRK:
        drive(shared->modem, false);
        break;
    }
    lock_port(sim.state_fd, F_UNLCK);
    return 0;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request,
                                                            ...) noexcept {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    const bool lines = request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS ||
                       request == TIOCMBIC || request == TIOCSBRK || request == TIOCCBRK;
    if (lines && is_port(fd))
        return on_port(request, static_cast<int *>(arg));
    return real_ioctl(fd, request, arg);
}
