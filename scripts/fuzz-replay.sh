#!/usr/bin/env bash
# Replays the fuzz seed corpus under AddressSanitizer + UndefinedBehaviorSanitizer: builds only
# the fuzz drivers and the readers they link (no Python module) in their own build directory,
# then runs every file of tests/fixtures/fuzz/<reader>/ (crashers/ and other sub-folders too)
# and a fixed number of seeded mutants of each. Any sanitizer report, crash, abort or per-input
# time-out fails the run; the failing input is kept under <build dir>/artifacts/.
#
#   scripts/fuzz-replay.sh                 build-fuzz/, 50 mutants per seed
#   FUZZ_MUTATIONS=5000 scripts/fuzz-replay.sh fits picture    a longer pass over two readers
#   FUZZ_BUILD_DIR=... FUZZ_JOBS=... FUZZ_TIMEOUT=seconds per input
#
# The seeds are (re)written by `python tools/write_fuzz_seeds.py` (independent writers) and by
# scripts/write_fuzz_system_seeds.py (files quorb writes itself: contexts of versions 3 and 4,
# their frame records, master frames; needs a build). A minimised crasher that a reader fix
# turns into a regression input goes into tests/fixtures/fuzz/<reader>/crashers/.
#
# Longer campaigns with libFuzzer proper need clang (the replay does not). Debian 12's clang 14
# cannot build the project (no std::expected); clang 16 can (Debian packages "clang-16" and
# "libclang-rt-16-dev") once told that its concepts are complete enough for g++ 12's <expected>:
#   f="-O1 -g -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined"
#   CC=clang-16 CXX=clang++-16 cmake -S . -B build-libfuzzer -G Ninja -DCMAKE_BUILD_TYPE=None \
#     -DQUORB_BUILD_FUZZ=ON -DQUORB_FUZZ_ENGINE=libfuzzer -DQUORB_BUILD_TESTS=OFF \
#     -DQUORB_BUILD_PYTHON=OFF -DCMAKE_C_FLAGS="$f" \
#     -DCMAKE_CXX_FLAGS="$f -D__cpp_concepts=202002L -Wno-macro-redefined"
#   cmake --build build-libfuzzer --target quorb_fuzz_drivers
#   mkdir -p corpus/fits && cp tests/fixtures/fuzz/fits/*.fits corpus/fits/
#   build-libfuzzer/fuzz/fuzz_fits -max_total_time=3600 -timeout=10 -rss_limit_mb=4096 corpus/fits
# libFuzzer grows corpus/fits and writes crash-*/timeout-*/oom-* files to the current
# directory; shrink one with `fuzz_fits -minimize_crash=1 -runs=100000 crash-...`.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${FUZZ_JOBS:-4}
mutations=${FUZZ_MUTATIONS:-50}
timeout_s=${FUZZ_TIMEOUT:-10}
corpus=$root/tests/fixtures/fuzz
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}

flags="-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None \
    -DQUORB_BUILD_FUZZ=ON -DQUORB_BUILD_TESTS=OFF -DQUORB_BUILD_PYTHON=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
fi
cmake --build "$build" -j "$jobs" --target quorb_fuzz_drivers

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1:handle_abort=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:abort_on_error=1}
readers=("$@")
if [ ${#readers[@]} -eq 0 ]; then
  for dir in "$corpus"/*/; do readers+=("$(basename "$dir")"); done
fi
# Each seed runs in its own process, so a failure stops only the mutants of that seed.
failed=()
mkdir -p "$build/logs"
for reader in "${readers[@]}"; do
  driver=$build/fuzz/fuzz_$reader
  if [ ! -x "$driver" ]; then
    echo "fuzz-replay: no driver for the corpus folder $reader" >&2
    failed+=("$reader")
    continue
  fi
  seeds=0
  while IFS= read -r -d '' seed; do
    seeds=$((seeds + 1))
    log=$build/logs/$reader-$(basename "$seed").txt
    # In a subshell that does not exec, so the shell's own "Aborted" notice goes to the log.
    if ("$driver" --mutations "$mutations" --timeout "$timeout_s" \
        --artifacts "$build/artifacts" "$seed" || exit $?) >"$log" 2>&1; then
      continue
    fi
    cat "$log" >&2
    failed+=("$reader:$seed")
  done < <(find "$corpus/$reader" -type f -print0 | sort -z)
  echo "fuzz-replay: $reader: $seeds seeds, $mutations mutants each"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz-replay: FAILED for: ${failed[*]} (inputs kept in $build/artifacts)" >&2
  exit 1
fi
echo "fuzz-replay: all readers passed"
