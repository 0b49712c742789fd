#!/bin/sh
# A German text spells its umlauts as umlauts: no word in it may be a
# transliteration (ae, oe, ue for a, o, u with umlaut; "fuer" for "für"),
# that is a word that the German word list lacks but has once one of its
# ae, oe or ue is made the umlaut. Words that hold these letters as they
# are (neue, Steuerung, Quelle, aktuell) pass. The tool's own texts, which
# are plain ASCII, are taken from its binary and taken out first.
#
#   umlaut_test.sh FILE [AVRPROBE]
set -eu
export LC_ALL=C.UTF-8
words=/usr/share/dict/ngerman
[ -r "$words" ] || {
    echo "umlaut_test.sh: no German word list at $words (apt-get install wngerman)"
    exit 1
}
file=$1
# shellcheck disable=SC1091 # checked on its own
. "$(dirname "$0")/texts.sh"
text=$(unroff "$file" | tr '\n' ' ')
if [ $# -ge 2 ]; then
    # The longest first, so that none is cut up by a shorter one within it.
    texts=$(tool_texts "$2" | awk '{ print length($0) "\t" $0 }' | sort -rn | cut -f 2-)
    [ -n "$texts" ] || { echo "umlaut_test.sh: no texts found in $2"; exit 1; }
    text=$(printf '%s\n' "$texts" | awk -v text="$text" '
        { pieces[++n] = $0 }
        END {
            for (k = 1; k <= n; k++)
                while ((i = index(text, pieces[k])) > 0)
                    text = substr(text, 1, i - 1) substr(text, i + length(pieces[k]))
            print text
        }')
fi
# Each word with ae, oe or ue, and for each such place the word with the
# umlaut there, then with all of them: "word candidate" lines.
pairs=$(printf '%s\n' "$text" | tr -cs 'A-Za-zÄÖÜäöüß' '\n' | grep -i -E 'ae|oe|ue' | sort -u |
    awk '{
        w = $0
        all = w
        n = split("ae:ä oe:ö ue:ü Ae:Ä Oe:Ö Ue:Ü AE:Ä OE:Ö UE:Ü", m, " ")
        for (k = 1; k <= n; k++) {
            split(m[k], p, ":")
            for (i = 1; (j = index(substr(w, i), p[1])) > 0; i += j)
                print w, substr(w, 1, i + j - 2) p[2] substr(w, i + j + 1)
            gsub(p[1], p[2], all)
        }
        print w, all
    }' | sort -u)
fail=0
while read -r word candidate; do
    [ -n "$word" ] || continue
    if ! grep -q -x -i -F -- "$word" "$words" && grep -q -x -i -F -- "$candidate" "$words"; then
        echo "$file: \"$word\" spells out an umlaut: \"$candidate\""
        fail=1
    fi
done <<EOT
$pairs
EOT
exit $fail
