#!/usr/bin/env bash
# Starts the cached llama-server with each tiny test model on a free loopback port and checks
# the calls the program makes: health, chat (plain, streamed, grammar, JSON schema) and
# embeddings, all behind an API key. Prints one line per check and "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cache="${KORVANE_CACHE:-$HOME/.cache/korvane}"
server="${LLAMA_SERVER:-$cache/llama-server/current/llama-server}"
py=/usr/bin/python3

[[ -x "$server" ]] || { echo "[smoke] $server is missing: run scripts/setup first" >&2; exit 1; }
work="$(mktemp -d)"
pid=""
cleanup() {
  if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
"$here/tiny_models.sh" "$work/models" || exit 1

key="$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
passed=0 failed=0
ok() { echo "[smoke] ok: $1"; passed=$((passed + 1)); }
bad() { echo "[smoke] FAILED: $1" >&2; failed=$((failed + 1)); }

free_port() {
  "$py" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start MODEL EXTRA_ARGS... : starts the server and waits until /health answers 200.
start() {
  local model="$1"; shift
  local attempt code
  for attempt in 1 2 3; do  # another process may take the port between probe and bind
    port="$(free_port)"
    "$server" -m "$model" --host 127.0.0.1 --port "$port" --api-key "$key" \
      -t 2 --no-webui "$@" >"$work/server.log" 2>&1 &
    pid=$!
    for _ in $(seq 1 300); do  # up to 30 s; the tiny models load in well under a second
      kill -0 "$pid" 2>/dev/null || break
      code="$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $key" \
              "http://127.0.0.1:$port/health")"
      [[ "$code" == 200 ]] && return 0
      sleep 0.1
    done
    stop
  done
  tail -n 20 "$work/server.log" >&2
  return 1
}

stop() {
  [[ -n "$pid" ]] || return 0
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; pid=""
}

# post PATH JSON: prints the body; fails unless the status is 200.
post() {
  local code
  code="$(curl -s -o "$work/body" -w '%{http_code}' -H "Authorization: Bearer $key" \
          -H 'Content-Type: application/json' -d "$2" "http://127.0.0.1:$port$1")"
  cat "$work/body"
  [[ "$code" == 200 ]]
}

# check PYTHON_EXPR: true when the expression holds, `r` being the JSON read from stdin.
check() {
  "$py" -c "import json, sys; r = json.load(sys.stdin); sys.exit(0 if ($1) else 1)" 2>/dev/null
}

chat='{"messages":[{"role":"system","content":"You are terse."},{"role":"user","content":"Say hello."}],"max_tokens":16,"seed":7}'

# --- chat model -----------------------------------------------------------------------
if start "$work/models/tiny-chat.gguf" -c 2048; then
  ok "tiny-chat started on 127.0.0.1:$port, /health 200 with the key"

  code="$(curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
          -d "$chat" "http://127.0.0.1:$port/v1/chat/completions")"
  [[ "$code" == 401 ]] && ok "chat without the key is refused (401)" || bad "chat without the key gave $code"

  out="$(post /v1/chat/completions "$chat")" &&
    check <<<"$out" 'r["object"] == "chat.completion" and isinstance(r["choices"][0]["message"]["content"], str) and r["usage"]["completion_tokens"] > 0' &&
    ok "chat completion" || bad "chat completion: $out"

  again="$(post /v1/chat/completions "$chat")"
  [[ "$("$py" -c 'import json,sys; print(json.load(sys.stdin)["choices"][0]["message"]["content"])' <<<"$out")" == \
     "$("$py" -c 'import json,sys; print(json.load(sys.stdin)["choices"][0]["message"]["content"])' <<<"$again")" ]] &&
    ok "same seed, same text" || bad "same seed gave different text"

  stream="$(curl -sN -H "Authorization: Bearer $key" -H 'Content-Type: application/json' \
    -d '{"messages":[{"role":"user","content":"Count."}],"max_tokens":8,"stream":true}' \
    "http://127.0.0.1:$port/v1/chat/completions")"
  if grep -q '^data: {.*chat.completion.chunk' <<<"$stream" && [[ "$(grep '^data:' <<<"$stream" | tail -n 1)" == "data: [DONE]" ]]; then
    ok "streamed chat ($(grep -c '^data: {' <<<"$stream") chunks, then [DONE])"
  else
    bad "streamed chat: $stream"
  fi

  all_yes_no=1
  for seed in 1 2 3 4 5; do
    g="$(post /v1/chat/completions '{"messages":[{"role":"user","content":"Yes or no?"}],"grammar":"root ::= \"yes\" | \"no\"","temperature":1.0,"seed":'"$seed"'}')" || all_yes_no=0
    text="$("$py" -c 'import json,sys; print(json.load(sys.stdin)["choices"][0]["message"]["content"])' <<<"$g" 2>/dev/null)"
    [[ "$text" == yes || "$text" == no ]] || { all_yes_no=0; echo "[smoke]   seed $seed gave: $g" >&2; }
  done
  ((all_yes_no)) && ok "grammar root ::= \"yes\" | \"no\" gives exactly yes or no (5 seeds)" || bad "grammar"

  schema='{"type":"object","properties":{"answer":{"type":"string","enum":["yes","no"]},"score":{"type":"integer","minimum":0,"maximum":9}},"required":["answer","score"],"additionalProperties":false}'
  j="$(post /v1/chat/completions '{"messages":[{"role":"user","content":"Answer in JSON."}],"max_tokens":64,"seed":3,"response_format":{"type":"json_schema","json_schema":{"name":"reply","schema":'"$schema"'}}}')"
  "$py" - "$j" <<'PY' && ok "json_schema response parses and matches the schema" || bad "json_schema: $j"
import json, re, sys
text = json.loads(sys.argv[1])["choices"][0]["message"]["content"].strip()
text = re.sub(r"^```(?:json)?\s*|\s*```$", "", text)  # the schema grammar also allows a fence
v = json.loads(text)
assert set(v) == {"answer", "score"} and v["answer"] in ("yes", "no")
assert isinstance(v["score"], int) and 0 <= v["score"] <= 9
PY
  stop
else
  bad "tiny-chat did not start"
fi

# --- embedding model ---------------------------------------------------------------------
if start "$work/models/tiny-embed.gguf" --embeddings --pooling mean -c 512; then
  ok "tiny-embed started on 127.0.0.1:$port"
  e="$(post /v1/embeddings '{"input":["the cat sat on the mat","the cat sat on the mat","invoice for order 42"]}')"
  "$py" - "$e" <<'PY' && ok "embeddings: 3 vectors, unit length, same text same vector" || bad "embeddings: $e"
import json, math, sys
r = json.loads(sys.argv[1])
v = [d["embedding"] for d in sorted(r["data"], key=lambda d: d["index"])]
assert len(v) == 3 and len({len(x) for x in v}) == 1
dot = lambda a, b: sum(x * y for x, y in zip(a, b))
assert all(abs(math.sqrt(dot(x, x)) - 1) < 1e-3 for x in v)
assert dot(v[0], v[1]) > 0.9999 and dot(v[0], v[2]) < 0.99
print("[smoke]   dimension %d, cos(same) %.4f, cos(different) %.4f" % (len(v[0]), dot(v[0], v[1]), dot(v[0], v[2])))
PY
  stop
else
  bad "tiny-embed did not start"
fi

echo "$passed passed, $failed failed"
((failed == 0))
