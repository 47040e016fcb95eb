#!/usr/bin/env bash
# whisper-server loads the tiny test model and answers POST /inference with the
# model's phrase in the text and JSON response formats.
# Paths come from MURMEL_WHISPER_SERVER, MURMEL_TEST_MODEL and MURMEL_JFK_MP3
# (`eval "$(scripts/engine env)"`); unset ones are taken from scripts/engine env.
set -uo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
if [[ -z "${MURMEL_WHISPER_SERVER:-}" || -z "${MURMEL_TEST_MODEL:-}" || -z "${MURMEL_JFK_MP3:-}" ]]; then
  eval "$("$top/scripts/engine" env)"
fi

phrase=" murmel test model"   # make-test-model.py's default --text
limit=60                       # seconds per request; only a guard against hangs

work=$(mktemp -d)
server_pid=""
finish() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT

ffmpeg -nostdin -loglevel error -y -t 2 -i "$MURMEL_JFK_MP3" -ac 1 -ar 16000 "$work/clip.wav" ||
  { echo "FAIL: could not make the test clip"; exit 1; }

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$MURMEL_WHISPER_SERVER" -m "$MURMEL_TEST_MODEL" --host 127.0.0.1 --port "$port" -t 2 >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if ! curl -s -o /dev/null "http://127.0.0.1:$port/"; then
  echo "FAIL: whisper-server did not start"; tail -n 20 "$work/server.log" | sed 's/^/    /'
  echo "0 passed, 1 failed"; exit 1
fi

# name | response_format | expected body (extended regex over the whole body, newlines removed)
cases=(
  "text|text|^${phrase}$"
  "json|json|^\{\"text\": ?\"${phrase}\\\\n\"\}$"
  "verbose_json|verbose_json|\"segments\":\[\{\"id\":0,\"text\":\"${phrase}\""
)

passed=0 failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r name format want <<<"$c"
  body=$(curl -s --max-time "$limit" -w '\n%{http_code} %{time_total}' \
    -F file=@"$work/clip.wav" -F response_format="$format" "http://127.0.0.1:$port/inference")
  rc=$?
  status=$(tail -n1 <<<"$body")
  body=$(sed '$d' <<<"$body" | tr -d '\n')
  why=""
  if ((rc != 0)); then why="curl exit code $rc (28 = no answer within ${limit} s)"
  elif [[ "${status% *}" != 200 ]]; then why="HTTP status ${status% *}"
  elif ! grep -Eq "$want" <<<"$body"; then why="unexpected body: '${body:0:200}'"
  fi
  if [[ -z "$why" ]]; then
    echo "PASS: $name (${status#* } s)"; passed=$((passed + 1))
  else
    echo "FAIL: $name: $why"; tail -n 15 "$work/server.log" | sed 's/^/    /'; failed=$((failed + 1))
  fi
done

echo "$passed passed, $failed failed"
((failed == 0))
