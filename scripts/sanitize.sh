#!/usr/bin/env bash
# Builds the project with sanitizers and runs the tests under them.
#   ./scripts/sanitize.sh          AddressSanitizer + UndefinedBehaviorSanitizer, the whole suite
#   ./scripts/sanitize.sh thread   ThreadSanitizer, the engine and manager tests
# Extra arguments go to ctest. Builds into build-asan/ or build-tsan/ (or $TOLV_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kind=${1:-address}
[ $# -gt 0 ] && shift
case "$kind" in
  address) sanitize=address,undefined; dir=build-asan; select=(); targets=() ;;
  thread)
    sanitize=thread; dir=build-tsan; select=(-L 'engines|manager')
    # Only the programs it runs: the rest of a ThreadSanitizer build would take as long again.
    mapfile -t targets < <(sed -n 's/^tolv_add_test(\([a-z_0-9]*\).*/\1/p' \
      "$root/tests/engines/CMakeLists.txt" "$root/tests/manager/CMakeLists.txt")
    targets+=(tolv_fake_impersonate_curl) ;;
  *) echo "usage: $0 [address|thread] [ctest arguments]" >&2; exit 2 ;;
esac
build=${TOLV_BUILD_DIR:-$root/$dir}
"$root/scripts/install-deps.sh"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
generator=()
command -v ninja >/dev/null && [ ! -f "$build/Makefile" ] && generator=(-G Ninja)
# -O1 with line tables only: reports keep file and line, and the build is far quicker than -O2 -g.
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DTOLV_SANITIZE="$sanitize" -DTOLV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" ${targets[@]+--target "${targets[@]}"}
supp="$root/scripts/sanitizers"
# A finding ends the test program with a failure; leaks are reported at exit.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# die_after_fork=0: download children are forked from a fork server and start threads of their own.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:suppressions=$supp/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
if [ "$kind" = thread ]; then
  # Children start as after fork(), not vfork(): see no_vfork.c.
  cc -shared -fPIC -O2 -o "$build/no_vfork.so" "$supp/no_vfork.c" -ldl
  export LD_PRELOAD="$build/no_vfork.so${LD_PRELOAD:+:$LD_PRELOAD}"
fi
cd "$build"
ctest --output-on-failure --timeout 600 --parallel "$(nproc)" "${select[@]}" "$@"
