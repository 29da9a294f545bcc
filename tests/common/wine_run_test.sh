#!/bin/sh
# cmake/wine-run against a stand-in for Wine: a GoogleTest program is run once more only when Wine
# itself died of a signal, never for the program's own failure, and nothing else is ever rerun.
# Usage: wine_run_test.sh PATH-OF-WINE-RUN
set -u
wine_run=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/prefix"
touch "$work/prefix/.ready"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/wineserver"
cat >"$work/bin/wine" <<STANDIN
#!/bin/sh
[ "\$1" = cmd.exe ] && exit 0
n=\$(cat "$work/count" 2>/dev/null || echo 0)
echo \$((n + 1)) >"$work/count"
case \$1 in
    crash-once) [ "\$n" = 0 ] && kill -SEGV \$\$ ;;
    crash-always) kill -SEGV \$\$ ;;
    fail) exit 1 ;;
esac
exit 0
STANDIN
chmod +x "$work/bin/wineserver" "$work/bin/wine"

failed=0
check() { # retry-variable program expected-status expected-runs
    rm -f "$work/count"
    if [ "$1" = retry ]; then
        PATH=$work/bin:$PATH WINE_RUN_RETRY_WINE_CRASH=1 sh "$wine_run" "$work/prefix" "$2" 2>/dev/null
    else
        PATH=$work/bin:$PATH sh "$wine_run" "$work/prefix" "$2" 2>/dev/null
    fi
    status=$?
    runs=$(cat "$work/count")
    if [ "$status" != "$3" ] || [ "$runs" != "$4" ]; then
        echo "FAILED: $1 $2: status $status after $runs runs, expected $3 after $4"
        failed=1
    fi
}
check retry ok 0 1
check retry fail 1 1
check retry crash-once 0 2
check retry crash-always 139 2
check plain crash-once 139 1
[ "$failed" = 0 ] && echo "wine-run: reruns a program only after Wine itself died of a signal"
exit "$failed"
