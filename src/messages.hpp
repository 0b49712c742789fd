// Every text that avrprobe prints, in one place: German in plain ASCII,
// the umlauts written out. Each message is a printf format; where it says
// "%s: %s" last, the reason goes there. The tests build what they expect
// from these, and tests/messages_test.sh checks that the README and both
// man pages carry each of them.
#pragma once

#include <cinttypes>

namespace msg {

// The line, and what --help and --version print.
inline constexpr char report[] = "Die Datei out.txt enthaelt %" PRId64 " Zeichen.\n";
inline constexpr char usage[] =
    "Aufruf: avrprobe [OPTION]\n"
    "Fragt den ATmega32 am Programmiergeraet ponyser an /dev/ttyS0 zweimal mit\n"
    "avrdude ab und gibt die Anzahl der Zeichen in /mnt-system/out.txt nach der\n"
    "ersten Abfrage aus.\n"
    "\n"
    "  --help     diese Hilfe ausgeben\n"
    "  --version  die Version ausgeben\n"
    "\n"
    "Mehr: man avrprobe\n";
inline constexpr char version[] = "avrprobe %s\n";
inline constexpr char line_lost[] =
    "avrprobe: Die Ergebniszeile kann nicht ausgegeben werden: %s\n";

// Before any step: the set-up.
inline constexpr char missing[] =
    "avrprobe: %s fehlt; als root anlegen mit: install -d -m 2770 -o root -g dialout %s\n";
// The folder, its group, the user, the group.
inline constexpr char outsider[] =
    "avrprobe: %s darf nur die Gruppe %s beschreiben; Abhilfe: sudo adduser %s %s, "
    "danach neu anmelden\n";
inline constexpr char too_few_descriptors[] =
    "avrprobe: Zu wenige Dateideskriptoren: die Shell braucht zwei freie ab Nummer 10, erlaubt "
    "sind %ld (ulimit -n)\n";

// One run at a time.
inline constexpr char waiting[] = "avrprobe: Ein anderer Aufruf laeuft noch; dieser wartet auf "
                                  "sein Ende.\n";
inline constexpr char no_lock[] = "avrprobe: %s kann nicht gesperrt werden: %s; dieser Aufruf ist "
                                  "daher nicht vor gleichzeitigen Aufrufen geschuetzt\n";

// Whom the folder trusts: the folder, why, and for the way, the folder
// again (and the capture folder).
inline constexpr char roots_rule[] =
    "avrprobe: %s %s; als root arbeitet avrprobe nur in einem Verzeichnis, das sonst niemand "
    "beschreiben darf. Abhilfe: avrprobe als Mitglied der Gruppe dialout aufrufen oder %s nur "
    "fuer root beschreibbar machen\n";
inline constexpr char unsafe_way[] =
    "avrprobe: %s %s; Verzeichnisse im Pfad zu %s duerfen nur root und der Aufrufer aendern. "
    "Abhilfe: %s nur fuer root beschreibbar machen\n";
// The capture folder, where the walk was, why.
inline constexpr char way_not_judged[] = "avrprobe: Der Pfad zu %s kann nicht geprueft werden: "
                                         "%s: %s\n";
inline constexpr char replaced_while_waiting[] =
    "avrprobe: %s wurde waehrend des Wartens ersetzt. Abhilfe: avrprobe erneut aufrufen\n";
// Why a folder lets another change it.
inline constexpr char owned_by[] = "gehoert dem Benutzer %s";
inline constexpr char group_writable[] = "ist fuer die Gruppe %s beschreibbar";
inline constexpr char all_writable[] = "ist fuer alle beschreibbar";
inline constexpr char acl_writable[] = "ist laut ACL fuer andere beschreibbar";
inline constexpr char acl_unreadable[] = "hat eine ACL, die sich nicht lesen laesst (%s)";
inline constexpr char acl_too_big[] = "hat eine ACL, die zu gross ist, um sie ganz zu lesen";
// Why a way cannot be judged, beside the C library's texts.
inline constexpr char too_many_links[] = "mehr als 40 symbolische Links";

// What the commands may write.
inline constexpr char unconfined[] =
    "avrprobe: Schreibzugriffe der gestarteten Befehle lassen sich nicht auf %s beschraenken: %s\n";
inline constexpr char not_narrowed[] =
    "avrprobe: Schreibzugriffe der gestarteten Befehle lassen sich nicht auf die beiden "
    "Ausgabedateien beschraenken: %s\n";
inline constexpr char no_landlock[] = "der Kernel unterstuetzt Landlock nicht";
inline constexpr char landlock_off[] = "Landlock ist nicht aktiviert (Kernel-Parameter lsm=)";

// The commands.
inline constexpr char not_started[] = "avrprobe: Der Befehl \"%s\" kann nicht gestartet werden: "
                                      "%s\n";
inline constexpr char not_awaited[] =
    "avrprobe: Auf das Ende des Befehls \"%s\" kann nicht gewartet werden: %s\n";

// The captures: the path, then why.
inline constexpr char not_watched[] = "avrprobe: %s kann nicht ueberwacht werden: %s\n";
inline constexpr char not_made[] = "avrprobe: Die Datei %s kann nicht angelegt werden: %s\n";
inline constexpr char changed[] = "avrprobe: Die Datei %s wurde waehrend des Aufrufs veraendert: "
                                  "%s\n";
inline constexpr char not_opened[] = "avrprobe: Die Datei %s ist ungueltig: %s\n";
inline constexpr char not_prepared[] = "avrprobe: Die Datei %s kann nicht vorbereitet werden: %s\n";
inline constexpr char maybe_cut[] = "avrprobe: Die Datei %s ist moeglicherweise unvollstaendig: "
                                    "%s\n";
inline constexpr char room_unknown[] =
    "avrprobe: Freier Speicherplatz fuer %s kann nicht ermittelt werden: %s\n";
inline constexpr char not_read[] = "avrprobe: Die Datei %s kann nicht gelesen werden: %s\n";
// Why a capture is not the run's own.
inline constexpr char gone[] = "sie fehlt";
inline constexpr char link[] = "sie ist ein symbolischer Link";
inline constexpr char not_regular[] = "sie ist keine regulaere Datei";
inline constexpr char others[] = "sie gehoert einem anderen Benutzer";
inline constexpr char second_name[] = "sie hat einen weiteren harten Link";
inline constexpr char replaced[] = "sie wurde ersetzt";
inline constexpr char unwritten[] = "die Abfrage hat sie nicht geoeffnet";
inline constexpr char no_room[] = "kein Speicherplatz mehr im Dateisystem";

} // namespace msg
