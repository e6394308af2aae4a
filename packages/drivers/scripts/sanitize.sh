#!/usr/bin/env bash
# Sanitizer runs of calorix: each mode builds a copy of the package (the
# add-on, the simulated library and its control add-on) with gcc's
# sanitizers into build-<mode>/ and runs checks against that build. The
# normal build in build/ is never touched.
#
#   scripts/sanitize.sh asan          ASan + UBSan + LSan build; the whole
#                                     node:test suite runs against it, then
#                                     the storms whose closes do not wait
#   scripts/sanitize.sh tsan          TSan build; the storm scenarios of
#                                     test/stress/storm.js, test/exit.test.js,
#                                     test/misbehave.test.js and the loading
#                                     cases of test/module.test.js run against it
#   scripts/sanitize.sh tsan-planted  TSan build of sources with one lock
#                                     removed; passes only if TSan reports
#                                     the race (shows the checker works)
#   scripts/sanitize.sh asan-planted  ASan build of sources that delete a
#                                     sensor without waiting for its running
#                                     handlers; passes only if ASan reports
#                                     the use after free in the storms whose
#                                     closes do not wait (shows they can)
#
# Every mode fails when the run fails or when any sanitizer report file
# appears under build-<mode>/logs/. Reports are printed on failure.
#
# Environment: JOBS (compiler jobs, default 2), CALORIX_EXIT_RUNS (asan:
# runs of test/exit.test.js, default 200), CALORIX_TSAN_EXIT_RUNS (tsan: the
# same, default 40), CALORIX_SANITIZE_REUSE=1 (skip the build when
# build-<mode>/pkg is already built).
set -euo pipefail

packageDir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mode=${1:-}
case "$mode" in
  asan | tsan | tsan-planted | asan-planted) ;;
  *)
    echo "usage: $0 asan|tsan|tsan-planted|asan-planted" >&2
    exit 2
    ;;
esac

work="$packageDir/build-$mode"
pkg="$work/pkg"
logs="$work/logs"
buildDir="$pkg/build/Release"

log() { printf '[sanitize %s] %s\n' "$mode" "$*" >&2; }

# The sanitizer runtime that gcc links against; g++ echoes the bare name
# back when it has no such library.
runtime() {
  local path
  path=$(g++ -print-file-name="$1")
  if [[ "$path" != /* || ! -f "$path" ]]; then
    log "g++ has no $1 (install gcc's sanitizer runtimes)"
    exit 1
  fi
  echo "$path"
}

# The copy holds only what node-gyp needs (with the probe of the simulator's
# tests, which it builds); the tests, loaders and simulator
# control module stay in the package and load the copy's build through
# CALORIX_BUILD_DIR.
copyPackage() {
  rm -rf "$pkg"
  mkdir -p "$pkg"
  cp -R "$packageDir/binding.gyp" "$packageDir/src" "$packageDir/scripts" "$pkg/"
  # The simulator's tests' probe is built where its source is.
  mkdir -p "$pkg/test"
  cp -R "$packageDir/test/probe" "$pkg/test/"
}

# One lock taken away in the copy: the sensor table's find runs unguarded
# while library threads store and remove sensors.
plantRace() {
  local file="$pkg/src/calorix/manager.cc"
  sed -i '/^bool TemperatureSensors_find(/,/^}/{/lock_guard<.*> guard([a-zA-Z]*[.]*temperatureSensorsLock[.a-z]*);/d}' "$file"
  if diff -q "$packageDir/src/calorix/manager.cc" "$file" >/dev/null; then
    log "could not remove the lock from TemperatureSensors_find"
    exit 1
  fi
  log "planted: the lock of TemperatureSensors_find is removed in $file"
}

# The add-on's wait taken away in the copy: a sensor is deleted whether or
# not a handler of it is still running.
plantEarlyDelete() {
  local file="$pkg/src/calorix/reclaim.cc"
  sed -i '/^static bool SensorUses_forgetIfIdle(/,/^}/s/if (SensorUse_running(state) > 0) {/if (false) {/' "$file"
  if diff -q "$packageDir/src/calorix/reclaim.cc" "$file" >/dev/null; then
    log "could not remove the wait from SensorUses_forgetIfIdle"
    exit 1
  fi
  log "planted: sensors are deleted while their handlers run, in $file"
}

build() {
  local flags=$1 linkFlags=${2:-}
  if [[ "${CALORIX_SANITIZE_REUSE:-0}" == 1 && -f "$buildDir/calorix.node" && -f "$buildDir/calorix_simulator.node" ]]; then
    log "reusing $buildDir"
    return
  fi
  copyPackage
  if [[ "$mode" == tsan-planted ]]; then
    plantRace
  elif [[ "$mode" == asan-planted ]]; then
    plantEarlyDelete
  fi
  local started=$SECONDS
  log "building in $pkg"
  # The copy has no tests, which would make it build as a user's install
  # does: its warnings stay errors all the same.
  if ! (cd "$pkg" && env -u LD_PRELOAD CALORIX_WERROR=1 JOBS="${JOBS:-2}" CFLAGS="$flags" CXXFLAGS="$flags" LDFLAGS="$flags $linkFlags" \
    node scripts/build.js >"$work/build.log" 2>&1); then
    tail -n 60 "$work/build.log" >&2
    log "build failed (whole log: $work/build.log)"
    exit 1
  fi
  log "built in $((SECONDS - started)) s"
}

freshLogs() {
  rm -rf "$logs"
  mkdir -p "$logs"
}

# Prints every report and fails when any report file exists.
checkReports() {
  local reports
  reports=$(find "$logs" -type f | sort)
  if [[ -z "$reports" ]]; then
    return 0
  fi
  local file
  for file in $reports; do
    echo "==== $file" >&2
    head -n 80 "$file" >&2
  done
  log "$(echo "$reports" | wc -l) sanitizer report(s) under $logs"
  return 1
}

# Runs `env VAR=value... node ...` in the package against the instrumented
# build, with the sanitizer runtime preloaded into that node alone (never
# into a shell: gcc's libtsan crashes shells); logs its time and status.
runSanitized() {
  local label=$1 library=$2 started=$SECONDS status=0 preload
  shift 2
  preload=$(runtime "$library")
  log "$label"
  (cd "$packageDir" && env CALORIX_BUILD_DIR="$buildDir" LD_PRELOAD="$preload" "$@") || status=$?
  log "$label ended with $status after $((SECONDS - started)) s"
  return "$status"
}

# For the storms, which end with process.exit while library threads run:
# leaks are the suite's to find.
asanOptions() {
  echo "detect_leaks=0:allow_user_segv_handler=0:log_path=$logs/asan"
}

# Storms in which a close returns while handlers of its handle are still
# starting or running (the simulator's closeWithoutWaiting): reclamation
# while the storm runs and while burst threads run handlers of the sensors
# being closed (test/stress/reclaim.js), and exits in the middle of a storm.
closeWithoutWaitingStorms() {
  local library=$1 options=$2 status=0 run
  local storm=(node test/stress/storm.js --close-without-waiting)
  runSanitized "storm, closes without waiting: reclamation" "$library" "$options" \
    "${storm[@]}" --threads 8 --boards 2 --cycles 300 --error-every 3 --serial-base 90000 --query-in-callbacks ||
    status=1
  runSanitized "reclamation under running handlers, closes without waiting" "$library" "$options" \
    node test/stress/reclaim.js || status=1
  runSanitized "storm, closes without waiting: re-plugs" "$library" "$options" \
    "${storm[@]}" --threads 6 --boards 3 --cycles 300 --error-every 4 --serial-base 91000 --replug-every 2 || status=1
  for run in 1 2 3 4 5; do
    runSanitized "storm, closes without waiting: exit $run" "$library" "$options" \
      "${storm[@]}" --threads $((2 + run)) --boards 4 --cycles 100000 --error-every 2 \
      --serial-base $((92000 + 100 * run)) --exit-after-events $((400 * run)) || status=1
  done
  return "$status"
}

runAsan() {
  # -z nodelete: a worker thread that loaded the add-on unloads it when it
  # ends, and the add-on's never-freed statics would then show as leaks of
  # an unknown module. Kept mapped, they stay reachable and named.
  build "-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1" "-Wl,-z,nodelete"
  freshLogs
  local status=0
  # The preload reaches the test files and every scenario child, which are
  # node processes started directly (the harness passes process.env on).
  runSanitized "node:test suite against $buildDir" libasan.so \
    CALORIX_EXIT_RUNS="${CALORIX_EXIT_RUNS:-200}" \
    ASAN_OPTIONS="detect_leaks=1:allow_user_segv_handler=0:log_path=$logs/asan" \
    LSAN_OPTIONS="suppressions=$packageDir/scripts/lsan.supp:print_suppressions=0" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan" \
    node --test "$packageDir"/test/*.test.js || status=$?
  closeWithoutWaitingStorms libasan.so "ASAN_OPTIONS=$(asanOptions)" || status=1
  checkReports || status=1
  return "$status"
}

# Passes only when ASan reports a use after free in the add-on's handlers.
runAsanPlanted() {
  build "-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1" "-Wl,-z,nodelete"
  freshLogs
  closeWithoutWaitingStorms libasan.so "ASAN_OPTIONS=$(asanOptions)" || true
  local reports=()
  mapfile -t reports < <(grep -l 'heap-use-after-free' "$logs"/* 2>/dev/null || true)
  if [[ ${#reports[@]} -eq 0 ]] || ! grep -q 'Calorix::TemperatureSensor_onDevice' "${reports[@]}"; then
    log "ASan reported no use after free in a sensor handler: the storms missed the planted early delete"
    find "$logs" -type f -exec head -n 40 {} + >&2 || true
    return 1
  fi
  local first=${reports[0]}
  log "caught: ${#reports[@]} report(s) of a use after free; the first, in short:"
  awk '/^==.*ERROR|Calorix::|freed by|^SUMMARY/ { print substr($0, 1, 160); if (++shown == 12) exit }' "$first"
}

tsanOptions() {
  echo "suppressions=$packageDir/scripts/tsan.supp:log_path=$logs/tsan:second_deadlock_stack=1:history_size=4"
}

runStorm() {
  runSanitized "storm $*" libtsan.so TSAN_OPTIONS="$(tsanOptions)" node test/stress/storm.js "$@"
}

# The storm scenarios: library threads attach, detach and raise errors on
# many boards while the main thread queries, the callbacks run and closed
# sensors are reclaimed; one loads the module in 50 workers meanwhile, one
# re-plugs boards before their old sensors detach; the last ones exit while
# the storm is still running.
stormScenarios() {
  closeWithoutWaitingStorms libtsan.so "TSAN_OPTIONS=$(tsanOptions)" &&
    runStorm --threads 4 --boards 6 --cycles 300 --error-every 3 --serial-base 10000 &&
    runStorm --threads 8 --boards 2 --cycles 400 --error-every 0 --serial-base 20000 --query-in-callbacks &&
    runStorm --threads 4 --boards 4 --cycles 1000 --error-every 3 --serial-base 50000 --query-in-callbacks \
      --workers 50 &&
    runStorm --threads 6 --boards 3 --cycles 600 --error-every 4 --serial-base 70000 --query-in-callbacks \
      --replug-every 2 &&
    runStorm --threads 4 --boards 4 --cycles 100000 --error-every 2 --serial-base 30000 --exit-after-events 2000 &&
    runStorm --threads 6 --boards 2 --cycles 100000 --error-every 3 --serial-base 40000 --exit-after-events 300 \
      --query-in-callbacks
}

# The exit-under-load, misbehaving-callback and loading tests: node --test
# starts node directly and the scenarios are node processes, so no shell runs.
tsanTests() {
  runSanitized "exit, misbehave and module tests" libtsan.so \
    CALORIX_EXIT_RUNS="${CALORIX_TSAN_EXIT_RUNS:-40}" \
    TSAN_OPTIONS="$(tsanOptions)" \
    node --test test/exit.test.js test/misbehave.test.js test/module.test.js
}

runTsan() {
  build "-fsanitize=thread -g -O1"
  freshLogs
  local status=0
  stormScenarios || status=$?
  tsanTests || status=1
  checkReports || status=1
  return "$status"
}

runTsanPlanted() {
  build "-fsanitize=thread -g -O1"
  freshLogs
  runStorm --threads 4 --boards 6 --cycles 40 --error-every 0 --serial-base 10000 || true
  local reports=()
  mapfile -t reports < <(grep -l 'TemperatureSensors_find' "$logs"/* 2>/dev/null || true)
  if [[ ${#reports[@]} -eq 0 ]] || ! grep -q 'ThreadSanitizer: data race' "${reports[@]}"; then
    log "TSan reported no race in TemperatureSensors_find: the checker missed the planted race"
    find "$logs" -type f -exec head -n 40 {} + >&2 || true
    return 1
  fi
  local first=${reports[0]}
  log "caught: $(grep -c '^WARNING: ThreadSanitizer: data race' "$first") race report(s) in $first; the first, in short:"
  # The warning, both accesses and the add-on's frames of each.
  awk '/^WARNING|of size|^  Previous|Calorix::|^SUMMARY/ { print substr($0, 1, 160); if (++shown == 14) exit }' "$first"
}

case "$mode" in
  asan) runAsan ;;
  tsan) runTsan ;;
  tsan-planted) runTsanPlanted ;;
  asan-planted) runAsanPlanted ;;
esac
