// Whom the capture folder trusts: root works only in a folder that no one
// else may write. Another user who may write it could swap a link in where
// the probe's redirections then write, and root's redirections reach any
// file on the machine.
#include "avrprobe.hpp"

#include <sys/stat.h>
#include <unistd.h>

int refuse_for_root(const char *path) {
    char dir[4096];
    folder_of(path, dir);
    struct stat st;
    if (geteuid() != 0 || stat(dir, &st) != 0) // a missing folder is the captures' to report
        return 0;
    char why[64];
    if (st.st_uid != 0)
        std::snprintf(why, sizeof why, "gehoert dem Benutzer %u", static_cast<unsigned>(st.st_uid));
    else if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0)
        std::snprintf(why, sizeof why, "ist fuer die Gruppe %u beschreibbar",
                      static_cast<unsigned>(st.st_gid));
    else if ((st.st_mode & S_IWOTH) != 0)
        std::snprintf(why, sizeof why, "ist fuer alle beschreibbar");
    else
        return 0;
    std::fprintf(stderr,
                 "avrprobe: %s %s; als root arbeitet avrprobe nur in einem Ordner, den sonst "
                 "niemand beschreiben darf: avrprobe als Benutzer der Laborgruppe aufrufen oder "
                 "den Ordner allein root geben\n",
                 dir, why);
    return -1;
}
