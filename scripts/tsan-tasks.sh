#!/usr/bin/env bash
# Stress run of the task and look-ahead toolkit under ThreadSanitizer: compiles the toolkit, the
# pool and their unit tests with -fsanitize=thread into their own directory (not the default
# build) and repeats the tests at several pool sizes. Any report fails the run.
#
#   scripts/tsan-tasks.sh              build-tsan/, 5 repetitions per pool size
#   TSAN_REPEAT=200 scripts/tsan-tasks.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${TSAN_BUILD_DIR:-$root/build-tsan}
repeat=${TSAN_REPEAT:-5}
mkdir -p "$out"
cxx=${CXX:-c++}
compiler=$cxx
command -v ccache >/dev/null && compiler="ccache $cxx"
$compiler -std=c++23 -O1 -g -fsanitize=thread -I"$root/src" \
  "$root/src/quorb_base/tasks.cpp" "$root/src/quorb_base/pool.cpp" \
  "$root/src/quorb_base/positional_file.cpp" "$root/src/quorb_base/io_error.cpp" \
  "$root/src/quorb_base/tasks_test.cpp" \
  -o "$out/tasks_test" -lgtest -lgtest_main -ltbb -lpthread
for threads in 1 2 4 8; do
  echo "tasks under ThreadSanitizer, $threads pool threads, $repeat repetitions"
  QUORB_NUM_THREADS=$threads GTEST_BRIEF=1 \
  TSAN_OPTIONS="halt_on_error=1 exitcode=66 suppressions=$root/scripts/tsan.supp" \
    timeout 600 "$out/tasks_test" --gtest_repeat="$repeat" --gtest_brief=1 --gtest_filter="Channel.*:Tasks.*:ReadThrough.*"
done
echo "tasks: no ThreadSanitizer report"
