#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang into build-fuzz/ (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for SECONDS (default 15), starting from the seed
# corpus in fuzz/corpus/<target>/. Inputs found on the way are kept in build-fuzz/corpus/; a
# crash, a sanitizer report, a hang or a leak is saved to build-fuzz/artifacts/ and fails the run.
# The build and the runs take as many jobs as the cores and the free memory allow (about 2.5 GB
# per compiler, 2 GB per target); KILN_JOBS sets both.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/lib.sh
. "$repo/scripts/lib.sh"

seconds=${1:-15}
[[ $seconds =~ ^[1-9][0-9]*$ ]] || die "usage: ${0##*/} [SECONDS]"
build=$repo/build-fuzz

HL_PACKAGES+=("${HL_FUZZ_PACKAGES[@]}")
ensure_packages
CXX=clang++ configure_tree "$build" "$repo" "$HL_SANITIZER_FLAGS" -DKILN_FUZZ=ON -DKILN_SANITIZE=address,undefined >/dev/null
cmake --build "$build" -j"$(fitting_jobs 2560)" --target fuzz_targets
jobs=$(fitting_jobs 2048)  # each target may grow to its -rss_limit_mb

mapfile -t targets < <(cd "$repo/fuzz" && ls -- *_fuzz.cc | sed 's/\.cc$//')
mkdir -p "$build/artifacts" "$build/logs"

# Runs one target for `seconds`; its output goes to build-fuzz/logs/<target>.log.
fuzz_one() {
  local target=$1
  mkdir -p "$build/corpus/$target"
  # The outer timeout only guards against a fuzzer that does not stop by itself.
  ASAN_OPTIONS=detect_leaks=1 timeout --kill-after=10 $((seconds + 60)) \
    "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/artifacts/$target-" -print_final_stats=1 \
    "$build/corpus/$target" "$repo/fuzz/corpus/$target" >"$build/logs/$target.log" 2>&1
}

declare -A running=()  # pid -> target
failed=()
# Waits for one running target and reports it.
reap() {
  local pid status=0 target
  wait -n -p pid "${!running[@]}" || status=$?
  target=${running[$pid]}
  unset "running[$pid]"
  if [ "$status" -eq 0 ]; then
    # The log holds the inputs' bytes too: -a reads it as text.
    note "$target: $(grep -a -m1 -oE 'number_of_executed_units: *[0-9]+' "$build/logs/$target.log" |
      grep -oE '[0-9]+$' || echo '?') runs, no finding"
  else
    tail -n 40 "$build/logs/$target.log" >&2
    note "$target FAILED (status $status); log in $build/logs/$target.log"
    failed+=("$target")
  fi
}

for target in "${targets[@]}"; do
  [ ${#running[@]} -lt "$jobs" ] || reap
  fuzz_one "$target" &
  running[$!]=$target
done
while [ ${#running[@]} -gt 0 ]; do reap; done

[ ${#failed[@]} -eq 0 ] || die "fuzz targets with findings: ${failed[*]}"
note "all ${#targets[@]} fuzz targets ran ${seconds}s without a finding"
