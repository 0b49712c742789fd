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
    "Fragt mit avrdude zweimal den ATmega32 ab, der ueber ein Programmiergeraet\n"
    "vom Typ ponyser an /dev/ttyS0 angeschlossen ist, und gibt aus, wie viele\n"
    "Zeichen /mnt-system/out.txt nach der ersten Abfrage enthaelt.\n"
    "\n"
    "  --help     diese Hilfe anzeigen und beenden\n"
    "  --version  Versionsinformation anzeigen und beenden\n"
    "\n"
    "Ausfuehrliche Beschreibung: man avrprobe\n";
inline constexpr char version[] = "avrprobe %s\n";
inline constexpr char line_lost[] =
    "avrprobe: Die Ergebniszeile kann nicht ausgegeben werden: %s\n";
inline constexpr char output_lost[] = "avrprobe: Der Text kann nicht ausgegeben werden: %s\n";

// Before any step: what the run needs of the system.
inline constexpr char too_few_descriptors[] =
    "avrprobe: Zu wenige freie Dateideskriptoren: avrprobe braucht %d, die Shell 2 weitere "
    "ab Nummer 10; die Grenze fuer offene Dateien liegt bei %ld (ulimit -n), davon sind %d "
    "belegt\n";
inline constexpr char proc_unusable[] = "avrprobe: /proc kann nicht verwendet werden: %s\n";
inline constexpr char not_procfs[] = "es ist kein proc-Dateisystem";
inline constexpr char not_our_proc[] = "/proc/self verweist nicht auf diesen Prozess";

// Before any step: the set-up. The folder, then its group, the user, the
// group and the user.
inline constexpr char missing[] =
    "avrprobe: %s fehlt. Abhilfe (als root): install -d -m 2770 -o root -g dialout %s\n";
inline constexpr char outsider[] =
    "avrprobe: In %s darf nur die Gruppe %s schreiben. Abhilfe: Ein Administrator fuehrt "
    "\"adduser %s %s\" aus; danach meldet %s sich ab und wieder an.\n";

// One run at a time.
inline constexpr char waiting[] = "avrprobe: Ein anderer Aufruf von avrprobe laeuft noch; dieser "
                                  "wartet auf dessen Ende.\n";
inline constexpr char no_lock[] = "avrprobe: %s kann nicht gesperrt werden: %s; dieser Aufruf ist "
                                  "daher nicht vor gleichzeitigen Aufrufen geschuetzt\n";

// Whom the folder trusts: the folder, why, and for the way, the capture
// folder and the remedy, which names the folder where it is the folder's.
inline constexpr char roots_rule[] =
    "avrprobe: %s %s; als root arbeitet avrprobe nur in einem Verzeichnis, in das sonst "
    "niemand schreiben darf. Abhilfe: avrprobe als Mitglied der Gruppe dialout aufrufen\n";
inline constexpr char unsafe_way[] =
    "avrprobe: %s %s; nur root und der aufrufende Benutzer duerfen Verzeichnisse auf dem Pfad "
    "zu %s aendern. Abhilfe: %s\n";
inline constexpr char fix_mode[] = "%s nur fuer root schreibbar machen";
inline constexpr char fix_owner[] = "%s root uebereignen und nur fuer root schreibbar machen";
inline constexpr char fix_namespace[] = "avrprobe ausserhalb dieses Benutzernamensraums aufrufen";
inline constexpr char fix_unmount[] = "%s aushaengen";
// The capture folder, where the walk was, why.
inline constexpr char way_not_judged[] = "avrprobe: Der Pfad zu %s kann nicht geprueft werden: "
                                         "%s: %s\n";
inline constexpr char replaced_while_waiting[] =
    "avrprobe: %s wurde waehrend des Wartens ersetzt. Abhilfe: avrprobe erneut aufrufen\n";
// Why a folder lets another change it.
inline constexpr char owned_by[] = "gehoert dem Benutzer %s";
inline constexpr char owner_unknown[] =
    "gehoert einem Benutzer, der im Benutzernamensraum des Aufrufs nicht abgebildet ist";
inline constexpr char group_writable[] = "ist fuer die Gruppe %s schreibbar";
inline constexpr char all_writable[] = "ist fuer alle schreibbar";
inline constexpr char acl_writable[] = "ist laut ACL fuer andere schreibbar";
inline constexpr char acl_unreadable[] = "hat eine ACL, die sich nicht lesen laesst (%s)";
inline constexpr char acl_too_big[] = "hat eine ACL, die zu gross ist, um vollstaendig gelesen "
                                      "zu werden";
inline constexpr char on_fuse[] =
    "liegt auf einem FUSE-Dateisystem, dessen Eigentuemer und Rechte nicht der Kernel verwaltet";
// Why a way cannot be judged, beside the C library's texts.
inline constexpr char too_many_links[] = "mehr als 40 symbolische Links";
// The capture folder on a file system that keeps no owners and times of
// its own: the folder, the file system's type.
inline constexpr char foreign_fs[] =
    "avrprobe: %s liegt auf einem Dateisystem vom Typ %s, das Eigentuemer, Rechte und "
    "Zeitstempel nicht selbst verwaltet. Abhilfe: /mnt-system auf ein lokales Dateisystem wie "
    "ext4 legen\n";
// An entry of PATH that the commands will not search: the entry, why.
inline constexpr char path_skipped[] = "avrprobe: Der Eintrag %s in PATH wird nicht durchsucht: "
                                       "%s\n";
inline constexpr char path_to_folder[] = "er fuehrt zu %s";

// What the commands may write: where the kernel has no Landlock, the run
// goes on; where a layer fails for any other reason, it ends.
inline constexpr char unconfined[] =
    "avrprobe: Schreibzugriffe der gestarteten Befehle lassen sich nicht auf %s beschraenken: "
    "%s; avrprobe laeuft ohne Beschraenkung weiter\n";
inline constexpr char no_landlock[] = "der Kernel unterstuetzt Landlock nicht";
inline constexpr char landlock_off[] = "Landlock ist nicht aktiviert (Kernel-Parameter lsm=)";
inline constexpr char not_confined[] =
    "avrprobe: Die Landlock-Beschraenkung der gestarteten Befehle kann nicht eingerichtet "
    "werden: %s\n";

// The commands.
inline constexpr char not_started[] = "avrprobe: Der Befehl \"%s\" kann nicht gestartet werden: "
                                      "%s\n";
inline constexpr char not_awaited[] =
    "avrprobe: Auf das Ende des Befehls \"%s\" kann nicht gewartet werden: %s\n";

// The captures: the path, then why.
inline constexpr char not_watched[] = "avrprobe: %s kann nicht ueberwacht werden: %s\n";
inline constexpr char not_made[] = "avrprobe: Die Datei %s kann nicht angelegt werden: %s\n";
inline constexpr char changed[] =
    "avrprobe: Die Datei %s wurde waehrend der Ausfuehrung veraendert: %s\n";
inline constexpr char not_opened[] = "avrprobe: Die Datei %s enthaelt keine Ausgabe der Abfrage: "
                                     "%s\n";
inline constexpr char not_prepared[] =
    "avrprobe: Der Zeitstempel von %s kann nicht zurueckgesetzt werden: %s\n";
inline constexpr char maybe_cut[] = "avrprobe: Die Datei %s ist moeglicherweise unvollstaendig: "
                                    "%s\n";
inline constexpr char room_unknown[] =
    "avrprobe: Der freie Speicherplatz im Dateisystem von %s kann nicht ermittelt werden: %s\n";
inline constexpr char not_read[] = "avrprobe: Die Datei %s kann nicht gelesen werden: %s\n";
// A file system mounted or unmounted since the walk, anywhere.
inline constexpr char remounted[] =
    "avrprobe: Waehrend der Abfrage wurde ein Dateisystem ein- oder ausgehaengt; die Ausgabe der "
    "Abfrage wurde moeglicherweise anderswo geschrieben\n";
// A capture's path no longer leads to the run's own file.
inline constexpr char moved[] =
    "avrprobe: %s verweist nicht mehr auf die Datei dieses Aufrufs; die Ausgabe der Abfrage "
    "wurde moeglicherweise anderswo geschrieben\n";
// Why a capture is not the run's own.
inline constexpr char gone[] = "sie fehlt";
inline constexpr char others[] = "sie gehoert einem anderen Benutzer";
inline constexpr char replaced[] = "sie wurde ersetzt";
inline constexpr char unwritten[] = "die Umleitung der Abfrage hat sie nicht geoeffnet";
// What the file system made of a new capture.
inline constexpr char not_runners[] = "das Dateisystem gibt sie einem anderen Benutzer";
inline constexpr char others_may_write[] = "das Dateisystem laesst andere in sie schreiben";
inline constexpr char mark_not_kept[] = "das Dateisystem behaelt ihn nicht";
inline constexpr char no_room[] = "kein Speicherplatz mehr im Dateisystem";

} // namespace msg
