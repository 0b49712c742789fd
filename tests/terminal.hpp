// A pseudo-terminal for the end-to-end tests, as a person has one.
#pragma once

#include "files.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

// A pseudo-terminal as a person has one: ISIG and canonical input with the
// usual Ctrl-C and Ctrl-\ keys, output with CR LF line ends. Echo is off, so the
// screen holds only what the program writes. The test reads the screen from
// the master and types into it.
class Terminal {
  public:
    Terminal() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        char name[64];
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
            ptsname_r(master, name, sizeof name) != 0)
            return;
        // Held open to the end, so that the screen can be read to its last byte.
        slave = open(name, O_RDWR | O_NOCTTY);
        termios tio;
        if (slave < 0 || tcgetattr(slave, &tio) != 0)
            return;
        tio.c_lflag = (tio.c_lflag | ISIG | ICANON) & ~tcflag_t{ECHO};
        tio.c_oflag |= OPOST | ONLCR;
        tio.c_cc[VINTR] = 0x03;
        tio.c_cc[VQUIT] = 0x1c;
        if (tcsetattr(slave, TCSANOW, &tio) != 0)
            return;
        path = name;
        reader = std::thread([this] {
            char buf[4096];
            for (;;) {
                const ssize_t n = read(master, buf, sizeof buf);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) // EIO: no slave is open any more
                    break;
                const std::lock_guard<std::mutex> hold(lock);
                screen.append(buf, static_cast<std::size_t>(n));
            }
        });
    }
    ~Terminal() {
        finish();
        if (master >= 0)
            close(master);
    }

    // What the screen holds once it has `size` bytes, or after 30 s.
    std::string screen_of(std::size_t size) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            {
                const std::lock_guard<std::mutex> hold(lock);
                if (screen.size() >= size || std::chrono::steady_clock::now() > give_up)
                    return screen;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Once the program has ended: the whole screen.
    std::string finish() {
        if (slave >= 0)
            close(slave);
        slave = -1;
        if (reader.joinable())
            reader.join();
        return screen;
    }
    bool type(char c) const { return write(master, &c, 1) == 1; }

    std::string path; // the slave's; empty if the terminal could not be set up
    int master = -1;

  private:
    int slave = -1;
    std::thread reader;
    std::mutex lock;
    std::string screen;
};
