#!/bin/bash
# A whole session of the dmtavlin tool on a new SQLite company file, written
# as a transcript: every command and its main options, in text and JSON,
# failures included, and the web page's JSON interface spoken to over HTTP.
# Each step prints its command line, its standard output and error and its
# exit status, with the temporary folder, ports and tokens replaced by fixed
# words, so that two builds of the tool can be compared byte for byte.
#
#   tests/tools/transcript.sh path/to/dmtavlin > session.txt
#   tests/tools/transcript.sh path/to/dmtavlin EXPECTED   # fails, showing the difference
#
# The transcript test (tests/CMakeLists.txt) compares it with
# tests/tools/transcript.expected; a change that means to alter what the tool
# prints rewrites that file with this script, and the commit shows the
# difference. Needs curl for the web page's requests.
set -u
export LC_ALL=C

if [ $# -ge 2 ]; then
    got=$(mktemp)
    "$0" "$1" >"$got"
    diff -u "$2" "$got"
    status=$?
    rm -f "$got"
    exit $status
fi

tool=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/dmtavlin-transcript.XXXXXX")
serverPid=
cleanup() {
    [ -n "$serverPid" ] && kill -INT "$serverPid" 2>/dev/null && wait "$serverPid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
mkdir files

unset DMTAVLIN_WAIT DMTAVLIN_TEST_PG
export DMTAVLIN_DB="$work/company.db" DMTAVLIN_USER=alice NO_COLOR=1 TERM=dumb

# Temporary paths, ports, tokens and library source lines (in -v traces)
# vary from run to run.
normalise() {
    sed -E -e "s#$work#TMP#g" \
        -e 's#127\.0\.0\.1:[0-9]+#127.0.0.1:PORT#g' \
        -e 's#token=[0-9a-f]{64}#token=TOKEN#g' \
        -e 's#"csrf":"[0-9a-f]{64}"#"csrf":"CSRF"#g' \
        -e 's#^(dmtavlin: trace: [a-z]+ [^ :]+):[0-9]+ #\1:LINE #'
}

# A file's bytes as readable text (control and high bytes as cat -v shows
# them), with a mark when it does not end in a newline.
show() {
    if [ -s "$1" ]; then
        cat -v "$1" | normalise
        [ "$(tail -c 1 "$1" | od -An -c | tr -d ' ')" = '\n' ] || printf '\n(no newline at end)\n'
    fi
}

# The command line as typed, long arguments shortened.
words() {
    local out="" a
    for a in "$@"; do
        a=$(printf '%s' "$a" | normalise)
        if [ ${#a} -gt 60 ]; then a="${a:0:20}...(${#a} bytes)"; fi
        out+=" $(printf '%q' "$a")"
    done
    printf '%s' "$out"
}

report() {
    echo "--- stdout"
    show out
    echo "--- stderr"
    show err
    echo "--- exit $1"
    echo
}

# run ARGS...: the tool with ARGS, standard input empty.
run() {
    echo "\$ dmtavlin$(words "$@")"
    "$tool" "$@" >out 2>err </dev/null
    report $?
}

# feed TEXT ARGS...: the tool with ARGS, TEXT on standard input.
feed() {
    local text=$1
    shift
    echo "\$ printf %s $(words "$text") | dmtavlin$(words "$@")"
    printf '%s' "$text" | "$tool" "$@" >out 2>err
    report $?
}

# with ENV=VALUE... -- ARGS...: the tool under other environment variables.
with() {
    local env=()
    while [ "$1" != -- ]; do
        env+=("$1")
        shift
    done
    shift
    echo "\$ $(printf '%s ' "${env[@]}" | normalise)dmtavlin$(words "$@")"
    env "${env[@]}" "$tool" "$@" >out 2>err </dev/null
    report $?
}

section() {
    printf '=== %s\n\n' "$1"
}

section "help and usage"
run --help
run --version
for command in init get set get-list set-list unset purge sticky-get sticky-set export import \
    info serve dump restore list users watch; do
    run "$command" --help
done
run
run frobnicate
run --db x.db frobnicate --json
run get
run set only-a-name
run get --company --user theme
run get-list --json -z theme
run sticky-get --default yes A B 1
run gte theme
run get --usr theme
run set theme --dark
run help
run help get
run help sett
run --wait soon get theme
run --wait 90000 get theme
with DMTAVLIN_WAIT=soon -- get theme
run sticky-get A B one
run import --format xml x.csv
run serve --listen nowhere

section "before the company file exists"
run get theme
run info
with DMTAVLIN_DB= -- info
run dump
run restore files/absent.json

section "init"
run init
run init
run --db "$work/second.db" init

section "single values"
run set invoice.footer "Thank you"
run get INVOICE.FOOTER
run get invoice.footer
run set padded "a  "
run get padded
run set --user theme dark
run get --user theme
run --as bob set --user theme light
run get --for bob theme
run get --for BOB theme
run set --for carol theme blue
run get --for carol theme
run get --user theme --as carol
run get never.stored
run get --user never.stored
run get --for nobody theme
run get --default "not set" never.stored
run get --json invoice.footer
run get -z invoice.footer
run get --raw invoice.footer
run get --type int invoice.footer
# Writes on a file of their own, so that the main file's rows stay as they were.
flags=(--db "$work/flags.db")
run "${flags[@]}" -q init
run "${flags[@]}" set --type bool flag Yes
run "${flags[@]}" get --type bool --json flag
run "${flags[@]}" set --type int count 007
run "${flags[@]}" get --type int count
run "${flags[@]}" set --type int count 12abc
run "${flags[@]}" -q set padded "a  "
feed "line one
line two
" set letter -
run get letter
feed - set dash -
run get dash
run set -- negative -5
run get negative
feed $'nul\x01' set control -
run get control
printf 'a\0b' >files/nul.bin
echo "\$ dmtavlin set withnul - < files/nul.bin"
"$tool" set withnul - <files/nul.bin >out 2>err
report $?
long=$(printf 'N%.0s' $(seq 2048))
run get "$long"
run set "$long" value
run set "   " value
run set "" value
run --as "   " set --user theme x
run --as "" get --user theme
run get --for "   " theme
user=$(printf 'u%.0s' $(seq 128))
run get --for "$user" theme
run set --for "$user" theme x
big=$(printf 'v%.0s' $(seq 32000))
run set-list biglist "$big"
run set long.value "$(printf 'w%.0s' $(seq 300))"

section "lists"
run set-list colours red green "blue  " ""
run get-list colours
run get-list -z colours
run get-list --json colours
run set-list --user colours cyan
run get-list --user colours
run set-list -- dashes -a -b
run get-list dashes
run set-list empty
run get-list empty
run get-list never.stored
run set-list latin "$(printf 'caf\xe9')"
run get-list latin
run get-list --json latin
run get-list theme
run get colours
run set colours red
run "${flags[@]}" set-list --for bob colours grey
run "${flags[@]}" get-list --for bob --json colours

section "sticky report settings"
run sticky-set INVOICE MAIN 1 landscape
run sticky-get INVOICE MAIN 1
run sticky-set --bool INVOICE MAIN 2 yes
run sticky-get --bool INVOICE MAIN 2
run sticky-get --json --bool INVOICE MAIN 2
run sticky-get --json INVOICE MAIN 1
run sticky-get INVOICE MAIN 2
run sticky-set --bool INVOICE MAIN 3 maybe
run sticky-get INVOICE MAIN 9
run sticky-get --bool INVOICE MAIN 9
run sticky-get --bool --default yes INVOICE MAIN 9
run sticky-get --as bob INVOICE MAIN 1
run --as "" sticky-get INVOICE MAIN 1
run sticky-set "$long" B 1 x

section "info, list and users"
run info
run info --json
run list
run list --json
run list --all
run list "c*"
run list "[a-d]*"
run list --company
run list --user
run list --for bob
run list --for bob --json
run list --company --user
run list --all --for bob
run users
run users --json
run -v get invoice.footer

section "export and import"
run export
run export --format json
run export -o files/export.json
show files/export.json
run export -o files/export.csv
show files/export.csv
run export --format csv -o files/forced.json
run export -o "$work/no/such/folder/export.csv"
cat >files/new.csv <<'EOF'
preference_id,preference_name,preference_value
,imported.one,first
-1,imported.two,"with ""quotes"""
EOF
run import files/new.csv
run get imported.one
run get imported.two
run import --dry-run files/new.csv
cat >files/dup.csv <<'EOF'
preference_id,preference_name,preference_value
,dup,one
,dup,two
EOF
run import files/dup.csv
run import --merge files/dup.csv
run get dup
printf '[{"preference_id": -1, "preference_name": "from.json", "preference_value": "j"}]' \
    >files/new.json
run import files/new.json
run get from.json
feed "preference_id,preference_name,preference_value
,stdin.row,s
" import -
run get stdin.row
printf 'preference_id,preference_name,preference_value\n,toolong,%s\n' \
    "$(printf 'x%.0s' $(seq 300))" >files/long.csv
run import files/long.csv
run import --truncate files/long.csv
cat >files/bad.csv <<'EOF'
preference_id,preference_name
1,a
EOF
run import files/bad.csv
printf '{"not": "an array"}' >files/bad.json
run import files/bad.json
run import files/absent.csv
run import --format json files/new.csv
feed '[{"preference_id": null, "preference_name": "stdin.json", "preference_value": "j"}]' \
    "${flags[@]}" import -
feed "preference_id,preference_name,preference_value
,lat,37°36'37.8\"N
" "${flags[@]}" import -
run "${flags[@]}" get lat
feed "preference_id,preference_name,preference_value,extra
" "${flags[@]}" import -

section "unset and purge"
run unset padded
run get padded
run unset padded
run unset --user theme
run unset --user theme
run unset --for bob theme
run get --for bob theme
run unset never.stored
run purge carol
run get --for carol theme
run purge carol
run purge "   "
run purge "$user"

section "dump and restore"
run dump
run dump --format csv
run dump -o files/backup.json
run dump -o files/backup.csv
run dump --format json -o files/forced.csv
head -c 200 files/forced.csv | cat -v
echo
echo
run --db "$work/restored.db" restore files/backup.json
run --db "$work/restored.db" get invoice.footer
run --db "$work/restored.db" restore files/backup.csv
run --db "$work/restored.db" restore --replace files/backup.csv
run --db "$work/restored.db" list
echo "\$ dmtavlin --db TMP/piped.db restore - < files/backup.json"
"$tool" --db "$work/piped.db" restore - <files/backup.json >out 2>err
report $?
printf 'this is not a dump\n' >files/garbage.txt
run --db "$work/bad.db" restore files/garbage.txt
printf '{"format": "dmtavlin-dump", "version": 99}' >files/future.json
run --db "$work/bad.db" restore files/future.json
printf '{"format": "dmtavlin-dump", "version": 1, "next_record_id": 1, "definitions": [' \
    >files/cut.json
run --db "$work/bad.db" restore files/cut.json
printf 'dmtavlin-dump,1\r\nnext_record_id,5\r\n\0' >files/nul.dump
run --db "$work/bad.db" restore files/nul.dump
cat >files/blanks.json <<'EOF'
{"format": "dmtavlin-dump", "version": 1, "next_record_id": 10,
 "definitions": [
  {"preference_id": 1, "abm_id": null, "preference_name": "A", "description": null, "company_id": 0},
  {"preference_id": 2, "abm_id": null, "preference_name": "A  ", "description": null, "company_id": 0},
  {"preference_id": 3, "abm_id": null, "preference_name": "  ", "description": null, "company_id": 0}
 ],
 "values": [
  {"preference_id": 1, "abm_id": "1", "user_name": null, "preference_value": "one", "company_id": 0},
  {"preference_id": 2, "abm_id": "2", "user_name": null, "preference_value": "two", "company_id": 0},
  {"preference_id": 3, "abm_id": "3", "user_name": null, "preference_value": "three", "company_id": 0}
 ]}
EOF
run --db "$work/blanks.db" restore files/blanks.json
run --db "$work/blanks.db" dump
cat >files/orphan.json <<'EOF'
{"format": "dmtavlin-dump", "version": 1, "next_record_id": 10, "definitions": [],
 "values": [{"preference_id": 7, "abm_id": "1", "user_name": null, "preference_value": "x", "company_id": 0}]}
EOF
run --db "$work/orphan.db" restore files/orphan.json

section "locations that are not company files"
printf 'plain text\n' >files/text.db
run --db files/text.db get theme
run --db files/text.db set theme x
: >files/empty.db
run --db files/empty.db info
run --db files init
run --db files get theme
run --db "$work/no/such/folder/company.db" init
run --wait 0 --db "postgresql://someone:secret@127.0.0.1:1/nothing" info

section "watch"
# watch VALUE ARGS...: a watcher that sees another process set "watched" to VALUE.
watch() {
    local value=$1
    shift
    echo "\$ dmtavlin watch$(words "$@") (then: dmtavlin set watched $value)"
    # The last watcher's "watching" must not be taken for this one's: the
    # redirections below happen in the background, after the wait has begun.
    : >out
    : >err
    "$tool" watch "$@" >out 2>err </dev/null &
    local pid=$! i
    for i in $(seq 600); do grep -q watching err && break; sleep 0.05; done
    "$tool" set watched "$value" >/dev/null 2>&1
    local set=$?
    # Generous: only a watcher that misses the change waits this long.
    for i in $(seq 2400); do [ -s out ] && break; sleep 0.05; done
    kill -INT $pid
    wait $pid
    local status=$?
    echo "--- the other process's set: exit $set"
    report $status
}
watch first --interval 0.05 "w*"
watch second --interval 0.05 --json
run watch --interval 0

section "serve"
"$tool" serve --listen 127.0.0.1:0 >serve.out 2>serve.err </dev/null &
serverPid=$!
for i in $(seq 600); do grep -q token= serve.out && break; sleep 0.05; done
url=$(head -n 1 serve.out)
base=${url%%\?*}
base=${base%/}
origin=$base
jar="$work/cookies"
echo "\$ dmtavlin serve --listen 127.0.0.1:0 &"
show serve.out
echo

# api METHOD PATH [QUERY|BODY-FILE-OR-JSON] [CURL ARGS...]: one request, its status and answer.
api() {
    local method=$1 path=$2
    shift 2
    local args=(-s -o body -w '%{http_code}' -b "$jar" -c "$jar")
    if [ "$method" = POST ]; then
        args+=(-X POST -H "Origin: $origin" -H "X-CSRF-Token: $csrf")
    fi
    echo "> $method$(words "$path" "$@")"
    local status
    status=$(curl "${args[@]}" "$@" "$base$path")
    echo "< $status"
    show body
    echo
}
api GET "/?token=${url##*token=}"
csrf=$(curl -s -b "$jar" "$base/api/session" | sed -E 's/.*"csrf":"([0-9a-f]+)".*/\1/')
api GET /api/session
api GET /api/info
api GET /api/value -G --data-urlencode name=invoice.footer
api GET /api/value -G --data-urlencode name=never.stored
api GET /api/value -G --data-urlencode name=theme --data-urlencode user=alice
api GET /api/value
api GET /api/value -G --data-urlencode "name=$long"
api POST /api/value -H 'Content-Type: application/json' -d '{"name": "web.one", "value": "from the page  "}'
api POST /api/value -H 'Content-Type: application/json' -d '{"name": "web.dash", "value": "-"}'
api GET /api/value -G --data-urlencode name=web.dash
api POST /api/value -H 'Content-Type: application/json' -d '{"name": "web.bytes", "value": {"base64": "/w=="}}'
api GET /api/value -G --data-urlencode name=web.bytes
api POST /api/value -H 'Content-Type: application/json' -d '{"name": "web.user", "user": "dave", "value": "d"}'
api POST /api/value -H 'Content-Type: application/json' -d '{"name": "web.one"}'
api POST /api/value -H 'Content-Type: application/json' -d '{"name": 5, "value": "x"}'
api POST /api/value -H 'Content-Type: application/json' -d '{"name": "x", "value": {"base64": "!!"}}'
api POST /api/value -H 'Content-Type: application/json' -d 'not json'
api POST /api/value -H 'Content-Type: application/json' -d '[1]'
api POST /api/value -H 'Content-Type: application/json' -d '{"name": "x", "user": "   ", "value": "v"}'
api GET /api/list -G --data-urlencode name=colours
api GET /api/list -G --data-urlencode name=colours --data-urlencode user=alice
api GET /api/list -G --data-urlencode name=latin
api POST /api/list -H 'Content-Type: application/json' -d '{"name": "web.list", "values": ["a", "b "]}'
api POST /api/list -H 'Content-Type: application/json' -d '{"name": "web.list", "user": "dave", "values": ["u"]}'
api GET /api/list -G --data-urlencode name=web.list --data-urlencode user=dave
api POST /api/list -H 'Content-Type: application/json' -d '{"name": "web.list", "values": "a"}'
api GET /api/sticky -G --data-urlencode first=INVOICE --data-urlencode second=MAIN --data-urlencode number=1 --data-urlencode user=alice
api GET /api/sticky -G --data-urlencode first=INVOICE --data-urlencode second=MAIN --data-urlencode number=x --data-urlencode user=alice
api POST /api/sticky -H 'Content-Type: application/json' -d '{"first": "WEB", "second": "PAGE", "number": 4, "user": "alice", "value": "v"}'
api POST /api/sticky -H 'Content-Type: application/json' -d '{"first": "WEB", "second": "PAGE", "number": 1e12, "user": "alice", "value": "v"}'
api GET /api/sticky-list -G --data-urlencode user=alice
api GET /api/prefs
api GET /api/pref -G --data-urlencode name=theme
api GET /api/users
api POST /api/unset -H 'Content-Type: application/json' -d '{"name": "web.one"}'
api POST /api/unset -H 'Content-Type: application/json' -d '{"name": "web.one"}'
api POST /api/unset -H 'Content-Type: application/json' -d '{"name": "web.user", "user": "dave"}'
api POST /api/purge -H 'Content-Type: application/json' -d '{"user": "dave"}'
api POST /api/purge -H 'Content-Type: application/json' -d '{"user": "dave"}'
api GET /api/export
api GET /api/export -G --data-urlencode format=json
api GET /api/export -G --data-urlencode format=xml
api POST '/api/import?name=web.csv' --data-binary @files/new.csv
api POST '/api/import?name=web.json' --data-binary @files/new.json
api POST '/api/import?name=dup.csv&merge=1&dry_run=1' --data-binary @files/dup.csv
api POST '/api/import?name=dup.csv' --data-binary @files/dup.csv
api POST '/api/import?format=xml' --data-binary @files/dup.csv
api GET /api/dump
api GET /api/dump -G --data-urlencode format=csv
api POST /api/restore --data-binary @files/backup.json
api POST '/api/restore?replace=1' --data-binary @files/backup.json
api POST '/api/restore?replace=1' --data-binary @files/garbage.txt
api GET /api/nothing
api POST /api/info -H 'Content-Type: application/json' -d '{}'
kill -INT "$serverPid"
wait "$serverPid"
status=$?
serverPid=
echo "\$ (interrupted)"
show serve.err
echo "--- exit $status"
