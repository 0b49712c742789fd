// A ponyser programmer with an AVR behind it, on a simulated serial port:
// preloaded into the programming tool in the sandbox (see sandbox/run), it
// answers the tool's ioctl calls for the port's modem lines and break, and
// passes every other call on to the C library.
//
// The port is /dev/ttyS0, a link to a terminal of the sandbox's own devpts:
// opening it and setting it up is real. The wiring is ponyser's:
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
//   AVRSIM_LOG       a file to which "start CHIP" is appended when the tool
//                    starts, then each instruction, as
//                    "ac 53 00 00 -> 00 ac 53 00": received, then sent
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

struct chip_kind {
    const char *name;
    std::uint8_t signature[3];
};
const chip_kind chips[] = {{"m32", {0x1e, 0x95, 0x02}}, {"m328p", {0x1e, 0x95, 0x0f}}};

struct state {
    const chip_kind *chip = &chips[0]; // nullptr: no chip
    long delay_ms = 0;
    int log = -1;
    dev_t port = 0; // the simulated port's device; 0 when there is none

    // The lines as the tool set them.
    int modem = 0; // TIOCM_DTR and TIOCM_RTS
    bool brk = false;

    // The chip's serial programming interface.
    int bits = 0; // of the current byte, sampled so far
    int byte = 0; // of the current instruction, 0 to 3
    std::uint8_t in = 0, out = 0, next = 0;
    std::uint8_t received[4] = {}, sent[4] = {};
} sim;

using ioctl_fn = int (*)(int, unsigned long, ...);
ioctl_fn real_ioctl = nullptr;

bool reset_low() {
    return sim.brk;
}
bool sck() {
    return (sim.modem & TIOCM_RTS) != 0;
}
bool mosi() {
    return (sim.modem & TIOCM_DTR) != 0;
}
bool miso() {
    return sim.chip != nullptr && reset_low() && (sim.out & 0x80) != 0;
}

// What the fourth byte of the instruction in received[0..2] carries.
std::uint8_t answer() {
    const std::uint8_t *r = sim.received;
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

// Appends one line to the log, if there is one.
__attribute__((format(printf, 1, 2))) void note(const char *format, ...) {
    if (sim.log < 0)
        return;
    char line[64];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (write(sim.log, line, static_cast<std::size_t>(n)) != n)
        std::perror("avrsim: log");
}

void rising_edge() {
    if (sim.bits == 0)
        sim.sent[sim.byte] = sim.out;
    sim.in = static_cast<std::uint8_t>(sim.in << 1 | (mosi() ? 1 : 0));
    if (++sim.bits < 8)
        return;
    sim.received[sim.byte] = sim.in;
    sim.next = sim.byte == 2 ? answer() : sim.in;
    if (sim.byte == 3) {
        const std::uint8_t *r = sim.received, *s = sim.sent;
        note("%02x %02x %02x %02x -> %02x %02x %02x %02x\n", r[0], r[1], r[2], r[3], s[0], s[1],
             s[2], s[3]);
    }
    sim.byte = (sim.byte + 1) % 4;
}

void falling_edge() {
    if (sim.bits == 8) {
        sim.bits = 0;
        sim.out = sim.next;
    } else {
        sim.out = static_cast<std::uint8_t>(sim.out << 1);
    }
}

// The tool has set the lines to modem and brk.
void drive(int modem, bool brk) {
    if (brk && !sim.brk) { // RESET goes low: start over
        sim.bits = sim.byte = 0;
        sim.in = sim.out = sim.next = 0;
    }
    sim.brk = brk;
    const bool was_high = sck();
    // Only DTR and RTS are outputs; MOSI is in place when SCK rises with it.
    sim.modem = modem & (TIOCM_DTR | TIOCM_RTS);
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

// Opens the far side of /dev/ttyS0, where sandbox/run put a link to a
// terminal of the sandbox's devpts, and keeps it open while the tool runs.
void open_port() {
    char target[64];
    const ssize_t n = readlink("/dev/ttyS0", target, sizeof target - 1);
    if (n < 0)
        return; // no port in this scenario
    target[n] = '\0';
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        std::strcmp(ptsname(master), "/dev/pts/0") != 0 || stat("/dev/ttyS0", &st) != 0) {
        std::fprintf(stderr, "avrsim: cannot open the far side of /dev/ttyS0 (-> %s)\n", target);
        return;
    }
    sim.port = st.st_rdev;
}

__attribute__((constructor)) void start() {
    real_ioctl = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
    if (const char *chip = std::getenv("AVRSIM_CHIP")) {
        sim.chip = nullptr;
        for (const chip_kind &c : chips)
            if (std::strcmp(chip, c.name) == 0)
                sim.chip = &c;
    }
    if (const char *ms = std::getenv("AVRSIM_DELAY_MS"))
        sim.delay_ms = std::strtol(ms, nullptr, 10);
    if (const char *log = std::getenv("AVRSIM_LOG"))
        sim.log = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    note("start %s\n", sim.chip != nullptr ? sim.chip->name : "none");
    open_port();
}

// Answers a request for the port's lines; lines is the request's argument.
int on_port(unsigned long request, int *lines) {
    switch (request) {
    case TIOCMGET:
        if (sim.delay_ms > 0) {
            const timespec pause{sim.delay_ms / 1000, sim.delay_ms % 1000 * 1000000};
            nanosleep(&pause, nullptr);
        }
        *lines = sim.modem | (miso() ? TIOCM_CTS : 0);
        break;
    case TIOCMSET:
        drive(*lines, sim.brk);
        break;
    case TIOCMBIS:
        drive(sim.modem | *lines, sim.brk);
        break;
    case TIOCMBIC:
        drive(sim.modem & ~*lines, sim.brk);
        break;
    case TIOCSBRK:
        drive(sim.modem, true);
        break;
    case TIOCCBRK:
        drive(sim.modem, false);
        break;
    }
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
