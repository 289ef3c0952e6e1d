#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (AddressSanitizer and UndefinedBehaviorSanitizer on),
# seeds their corpora with weights files the library saves, and runs both side by side.
#
#   bash fuzz/run.sh [seconds per harness, default 60]
#
# The build goes to build/fuzz, or to the directory FUZZ_BUILD names. A crash, a sanitizer
# report, a leak or a failed check stops a harness, writes the input to build/fuzz/artifacts/
# and fails the run; reproduce it with
#   build/fuzz/fuzz/<harness> build/fuzz/artifacts/<file>
source "$(dirname "$0")/../scripts/setup.sh"
install_dev_packages
cd "$ROOT"
seconds="${1:-60}"
build="${FUZZ_BUILD:-build/fuzz}"

apt_install clang
major="$(clang++ -dumpversion | cut -d. -f1)"
# libFuzzer and the sanitizer runtimes; older releases ship them with clang itself.
if apt-cache show "libclang-rt-$major-dev" >/dev/null 2>&1; then
    apt_install "libclang-rt-$major-dev"
fi

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
    -DTESSALY_SANITIZE=address,undefined -DTESSALY_BUILD_FUZZ=ON \
    -DTESSALY_BUILD_PYTHON=OFF -DTESSALY_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"

corpus="$build/corpus"
artifacts="$build/artifacts"
mkdir -p "$artifacts"
"$build/fuzz/fuzz_seeds" "$corpus/weights" "$corpus/matrix"

fuzz() {
    local harness="$1" max_len="$2" dir="$3"
    "$build/fuzz/$harness" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/$harness-" \
        "$dir" >"$build/$harness.log" 2>&1
}

echo "==> fuzzing for ${seconds}s: weights_reader_fuzz and matrix_fuzz"
fuzz weights_reader_fuzz 4096 "$corpus/weights" &
weights=$!
fuzz matrix_fuzz 1024 "$corpus/matrix" &
matrix=$!

status=0
for harness in weights_reader_fuzz matrix_fuzz; do
    pid=$weights
    [ "$harness" = matrix_fuzz ] && pid=$matrix
    if wait "$pid"; then
        runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$harness.log")"
        edges="$(grep -o 'cov: [0-9]*' "$build/$harness.log" | tail -1)"
        echo "    $harness: $runs inputs, $edges, no failure"
    else
        status=1
        echo "    $harness FAILED; the end of $build/$harness.log:"
        tail -n 60 "$build/$harness.log"
    fi
done
exit "$status"
