#!/usr/bin/env bash
# whisper-cli loads the generated test models and transcribes a 2 s clip:
# the decoder must say the model's phrase and stop, not run to its token limit.
# Paths come from MURMEL_WHISPER_CLI, MURMEL_TEST_MODEL and MURMEL_JFK_MP3
# (`eval "$(scripts/engine env)"`); unset ones are taken from scripts/engine env.
set -uo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
if [[ -z "${MURMEL_WHISPER_CLI:-}" || -z "${MURMEL_TEST_MODEL:-}" || -z "${MURMEL_JFK_MP3:-}" ]]; then
  eval "$("$top/scripts/engine" env)"
fi

phrase=" murmel test model"   # make-test-model.py's default --text
limit=60                       # seconds; only a guard against hangs (a run takes ~0.3 s idle, ~7 s on a loaded machine)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ffmpeg -nostdin -loglevel error -y -t 2 -i "$MURMEL_JFK_MP3" -ac 1 -ar 16000 "$work/clip.wav" ||
  { echo "FAIL: could not make the test clip"; exit 1; }
python3 "$top/scripts/make-test-model.py" --english "$work/tiny-en.bin" ||
  { echo "FAIL: could not generate the English-only model"; exit 1; }

# name | model | extra whisper-cli arguments | expected stdout (extended regex, whole output)
cases=(
  "multilingual, no timestamps|$MURMEL_TEST_MODEL|-nt|^${phrase}$"
  "multilingual, timestamps|$MURMEL_TEST_MODEL||^\[00:00:00\.000 --> [0-9:.]+\]  ${phrase}$"
  "multilingual, greedy, timestamps|$MURMEL_TEST_MODEL|-bs 1 -bo 1|^\[00:00:00\.000 --> [0-9:.]+\]  ${phrase}$"
  "multilingual, language detection|$MURMEL_TEST_MODEL|-l auto -nt|^${phrase}$"
  "English-only, no timestamps|$work/tiny-en.bin|-nt|^${phrase}$"
)

passed=0 failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r name model args want <<<"$c"
  start=$EPOCHREALTIME
  # shellcheck disable=SC2086 # args is a word list
  out=$(timeout "$limit" "$MURMEL_WHISPER_CLI" -m "$model" -f "$work/clip.wav" -t 2 $args 2>"$work/stderr")
  rc=$?
  secs=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
  out=$(sed '/^$/d' <<<"$out")
  why=""
  if ((rc == 124)); then why="still running after ${limit} s"
  elif ((rc != 0)); then why="exit code $rc"
  elif ! grep -Eq "$want" <<<"$out" || (($(wc -l <<<"$out") != 1)); then why="unexpected output: '${out:0:200}'"
  fi
  if [[ -z "$why" ]]; then
    echo "PASS: $name (${secs} s)"; passed=$((passed + 1))
  else
    echo "FAIL: $name: $why"; tail -n 15 "$work/stderr" | sed 's/^/    /'; failed=$((failed + 1))
  fi
done

echo "$passed passed, $failed failed"
((failed == 0))
