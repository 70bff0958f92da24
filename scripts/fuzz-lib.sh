# Shared by fuzz-smoke.sh and fuzz-long.sh (sourced, not run): builds the linux-fuzz preset into $build, fills the
# array programs with its fuzz programs (every executable named *Fuzz, or only those named in the arguments), and
# finds each one's committed seeds.
build_fuzzers() {
  echo "== linux-fuzz: configure and build"
  local log
  log=$(mktemp /tmp/vell-fuzz-build.XXXXXX)
  if ! { cmake --preset linux-fuzz -B "$build" && cmake --build "$build" --target fuzzers -j "$(nproc)"; } >"$log" 2>&1; then
    tail -50 "$log"
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
}

# The committed seeds of a target: the folder fuzz/corpus/<Target> beside its harness, below tests/.
seeds_of() {
  find tests -type d -name "$1" -path '*/fuzz/corpus/*' | sort
}

find_fuzzers() {
  mapfile -t programs < <(find "$build" -type f -perm -u+x -name '*Fuzz' -not -path '*/CMakeFiles/*' | sort)
  if [ $# -gt 0 ]; then
    local wanted=" $* " p
    local selected=()
    for p in "${programs[@]}"; do
      case "$wanted" in *" $(basename "$p") "*) selected+=("$p") ;; esac
    done
    programs=("${selected[@]}")
  fi
  if [ ${#programs[@]} -eq 0 ]; then
    echo "no fuzz programs found in $build" >&2
    exit 1
  fi
}
