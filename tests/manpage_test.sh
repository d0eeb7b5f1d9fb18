#!/usr/bin/env bash
# The manual pages are written by hand; this holds them to the programs'
# --help: every option listed there is described in the page, every option the
# page describes exists, and so do the simulator's Master presets and faults
# (its --help lists its table of faults) and torvane-flash's records commands.
# Usage: tests/manpage_test.sh MAN_DIR TORVANE_FLASH TORVANE_DEVSIM
set -euo pipefail
man_dir=$1 flash=$2 devsim=$3
failed=0

# A page as plain text: roff's escaped dashes, font changes and hyphenation
# marks taken out.
page_text() { sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\%//g' "$1"; }
# The part of a page between .SH OPTIONS and the next section.
options_section() { page_text "$1" | sed -n '/^\.SH OPTIONS/,/^\.SH /p'; }
long_options() { grep -oE -- '--[a-z][a-z-]*' | sort -u; }
# A whole word: --log must not pass for --log-level.
has_word() { grep -qE -- "(^|[^a-z-])$2([^a-z-]|\$)" <<<"$1"; }
complain() { echo "$1"; failed=1; }
# Every long option of HELP is described in DOCUMENTED, and every one
# described is in HELP. NAME, HELP_NAME, DOC_NAME and the options' PREFIX
# word the complaints.
same_options() {
    local name=$1 help=$2 help_name=$3 documented=$4 doc_name=$5 prefix=$6 opt
    for opt in $(long_options <<<"$help"); do
        has_word "$documented" "$opt" || complain "$name: $prefix$opt is in $help_name but not in $doc_name"
    done
    for opt in $(long_options <<<"$documented"); do
        has_word "$help" "$opt" || complain "$name: $doc_name describes $prefix$opt, which $help_name does not list"
    done
}

check_program() {
    local name=$1 binary=$2 page=$man_dir/$1.1 help documented
    [ -f "$page" ] || { complain "no manual page for $name"; return; }
    help=$("$binary" --help)
    documented=$(options_section "$page")
    same_options "$name" "$help" --help "$documented" "$page" ""
}

check_program torvane-flash "$flash"
check_program torvane-devsim "$devsim"

# torvane-flash records: its commands and their options, as `records --help`
# lists them, are those of the page's RECORDS COMMANDS section.
help=$("$flash" records --help)
documented=$(page_text "$man_dir/torvane-flash.1" | sed -n '/^\.SH RECORDS COMMANDS/,/^\.SH EXIT/p')
[ -n "$documented" ] || complain "torvane-flash.1 has no RECORDS COMMANDS section"
listed=$(sed -n 's/^  \([a-z][a-z-]*\) DB.*/\1/p' <<<"$help")
described=$(sed -nE 's/^\.BI? "?records ([a-z][a-z-]*) .*/\1/p' <<<"$documented")
[ -n "$listed" ] || complain "torvane-flash records --help lists no commands: $help"
for word in $listed; do
    grep -qx -- "$word" <<<"$described" || complain "torvane-flash: records $word is in records --help but not in RECORDS COMMANDS"
done
for word in $described; do
    grep -qx -- "$word" <<<"$listed" || complain "torvane-flash: RECORDS COMMANDS describes records $word, which records --help does not list"
done
same_options torvane-flash "$help" "records --help" "$documented" "RECORDS COMMANDS" "records "
[ -f "$man_dir/Torvane_Download_AP.1" ] || complain "no manual page for Torvane_Download_AP"

# The simulator's presets, as its --help lists them, are named in its page.
help=$("$devsim" --help)
documented=$(options_section "$man_dir/torvane-devsim.1")
presets=$(sed -n 's/.*--master-preset NAME.*: //p' <<<"$help")
[ -n "$presets" ] || complain "torvane-devsim --help: no presets found in: $help"
for word in $presets; do
    has_word "$documented" "$word" || complain "torvane-devsim: preset $word is in --help but not in its manual page"
done

# Its faults: --help lists its table of faults, one NAME[=VALUE] a line after
# the --fault option; the page's list after --fault is the same, value names
# included.
listed=$(sed -n '/^  --fault /,$p' <<<"$help" | sed -nE 's/^  ([a-z][a-z0-9-]*(=[A-Z]+)?) .*/\1/p' | sort)
tags=$(page_text "$man_dir/torvane-devsim.1" | sed -n '/^\.SH OPTIONS/,/^\.SH /p' | sed -n '/fault " NAME/,$p' |
    sed -n '/^\.TP/{n;p}' | grep -v -- '--')
described=$(sed -E -e 's/^\.[A-Z]+ //' -e 's/"//g' -e 's/= +/=/g' -e 's/,/ /g' <<<"$tags" |
    grep -oE '[a-z][a-z0-9-]*(=[A-Z]+)?' | sort)
[ -n "$listed" ] || complain "torvane-devsim --help lists no faults: $help"
[ -n "$described" ] || complain "torvane-devsim.1 describes no faults after --fault"
for word in $listed; do
    grep -qx -- "$word" <<<"$described" || complain "torvane-devsim: fault $word is in --help but not in its manual page"
done
for word in $described; do
    grep -qx -- "$word" <<<"$listed" || complain "torvane-devsim: its manual page describes fault $word, which --help does not list"
done

[ $failed = 0 ] && echo "manual pages match --help"
exit $failed
