#!/usr/bin/env bash
# Builds the index file reader's libFuzzer target with AddressSanitizer and
# UndefinedBehaviorSanitizer (clang) and runs it:
#   fuzz/run.sh [SECONDS]     (default 600; corpus kept in build/fuzz/corpus)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
out=build/fuzz
mkdir -p "$out/corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
        -ffp-contract=off -Isrc \
        fuzz/index_reader_fuzz.cpp src/support/*.cpp src/vector_index/*.cpp \
        -o "$out/index_reader_fuzz"
# Seeds: a written file and a few shapes of the reader's input.
printf '\x00[{"id":7,"vector":[0.6,0.8],"description":"","importance":1.0,"tags":""}]' > "$out/corpus/seed-object"
printf '\x03[[5,[1.0,-0.0,1e-7,null],"d\\u00e9\\ud83d\\ude00",0.5,"t"]]' > "$out/corpus/seed-array"
printf '\x01[{"x":[{"a":[1,2.5e3,true,false,null,"s"]}],"id":-9223372036854775808,"vector":[],"description":"\\n","importance":3.4028235e+38,"tags":"/"}]' > "$out/corpus/seed-skip"
exec "$out/index_reader_fuzz" -max_total_time="$seconds" -artifact_prefix="$out/" -max_len=4096 -timeout=10 -print_final_stats=1 "$out/corpus"
