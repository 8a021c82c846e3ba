#!/usr/bin/env bash
# Builds the index file reader's libFuzzer target with AddressSanitizer and
# UndefinedBehaviorSanitizer (clang) and runs it:
#   fuzz/run.sh [SECONDS]     (default 600)
# It starts from the committed seeds in fuzz/corpus (which the test build
# replays) and keeps what it finds in build/fuzz/corpus; crash files go to
# build/fuzz/. A crash worth keeping as a regression belongs in fuzz/corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
out=build/fuzz
mkdir -p "$out/corpus"
shopt -s nullglob
# The reader, the writer and what they use (the writer formats large stores on
# the worker pool); no Python.
sources=(src/support/*.cpp src/vector_index/*.cpp src/index_file/*.cpp src/graph/worker_pool.cpp)
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
        -ffp-contract=off -Isrc \
        fuzz/index_reader_fuzz.cpp "${sources[@]}" \
        -o "$out/index_reader_fuzz"
# New inputs are written to the first directory only.
exec "$out/index_reader_fuzz" -max_total_time="$seconds" -artifact_prefix="$out/" -max_len=4096 -timeout=10 \
     -print_final_stats=1 "$out/corpus" fuzz/corpus
