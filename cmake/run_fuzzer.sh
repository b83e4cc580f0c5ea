#!/bin/sh
# run_fuzzer.sh BINARY SECONDS [SEED_CORPUS_DIR]
# Runs a libFuzzer target for a bounded time over a scratch copy of its seed
# corpus, so that the run never writes into the repository.
set -eu
bin=$1 seconds=$2 seeds=${3:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
if [ -n "$seeds" ] && [ -d "$seeds" ]; then cp -r "$seeds"/. "$work"/; fi
exec "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$work/" "$work"
