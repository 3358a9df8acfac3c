#!/usr/bin/env bash
# The agent against the reference backend on loopback, with a visible Chromium.
#
# The backend serves the demo pages, pushes the demo suite request once the
# agent has subscribed, prints one line per record it receives, and closes the
# link when the agent has been quiet for a few seconds; the agent then cleans
# up and ends with status 0. At the end the demo prints the address of the
# backend's run report (/runs); with --keep the backend stays up, serving it,
# until Ctrl+C. Without a DISPLAY an Xvfb server is started for the browser.
# The API key is only ever shown masked. Every process started here is
# stopped and waited for, on every way out.
#
#   ./scripts/demo.sh [--keep] [REQUEST_FILE]
#
# Environment: BUILD_DIR (default build), DEMO_KEY, KORVANE_SLEEP_SCALE
# (default 0.05), DEMO_IDLE_SECONDS (default 4), RABBITMQ_HOST/RABBITMQ_PORT
# (default: a local broker on 5672 when one answers, else a closed port, so
# broker messages fail fast instead of hanging the run).
set -euo pipefail
cd "$(dirname "$0")/.."

KEEP=false
if [ "${1:-}" = "--keep" ]; then
  KEEP=true
  shift
fi
BUILD_DIR=${BUILD_DIR:-build}
REQUEST=${1:-examples/demo/suite_request.json}
# Where the agent keeps its step screenshots when it does not upload them.
SCREENSHOTS=/opt/velmora/python/screenshots
PAGES=examples/demo/pages
DEMO_KEY=${DEMO_KEY:-demo-agent-key-5f1c2a9e7b}
IDLE=${DEMO_IDLE_SECONDS:-4}

./scripts/install-deps.sh
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=/usr/bin/python3 >/dev/null
fi
cmake --build "$BUILD_DIR" --target korvane-desktop korvane-devbackend -j"$(nproc)"

agent_bin=$(realpath "$BUILD_DIR/bin/korvane-desktop")
backend_bin=$(realpath "$BUILD_DIR/bin/korvane-devbackend")
pages_dir=$(realpath "$PAGES")
work=$(mktemp -d)
backend_pid=""
printer_pid=""
xvfb_pid=""
agent_pid=""
broker_dir=""

stop() {  # stop PID: TERM, a short grace, then KILL; always reaped
  local pid=$1
  [ -n "$pid" ] || return 0
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop "$agent_pid"
  stop "$backend_pid"
  stop "$printer_pid"
  stop "$xvfb_pid"
  if [ -n "$broker_dir" ]; then tests/fixtures/rabbitmq/stop.sh "$broker_dir" >/dev/null 2>&1 || true; fi
  exec 3<&- 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A free loopback port, so that the pushed request can name the page
# addresses before the backend starts.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}
port_answers() {
  python3 - "$1" "$2" <<'PY' 2>/dev/null
import socket, sys
s = socket.socket(); s.settimeout(0.5)
sys.exit(0 if s.connect_ex((sys.argv[1], int(sys.argv[2]))) == 0 else 1)
PY
}

port=$(free_port)
base_url="http://127.0.0.1:$port"
sed "s#{{BASE_URL}}#$base_url#g" "$REQUEST" >"$work/request.json"

# A visible browser needs an X server.
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 140); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    if kill -0 "$xvfb_pid" 2>/dev/null && [ -e "/tmp/.X11-unix/X$n" ]; then
      export DISPLAY=":$n"
      break
    fi
    stop "$xvfb_pid"; xvfb_pid=""
  done
  [ -n "${DISPLAY:-}" ] || { echo "demo: could not start Xvfb" >&2; exit 1; }
  echo "== Xvfb on $DISPLAY"
fi

# The broker: a private rabbitmq-server on free ports (the tests' recipe),
# whose queues are shown after the run; when it cannot start, a port where
# nobody listens, and the run goes on without a broker.
if [ -z "${RABBITMQ_HOST:-}" ]; then
  if tests/fixtures/rabbitmq/start.sh "$work/broker" >"$work/broker.log" 2>&1; then
    broker_dir="$work/broker"
    export RABBITMQ_HOST=127.0.0.1 RABBITMQ_PORT=$(cat "$broker_dir/rabbitmq/port")
    export RABBITMQ_USERNAME=guest RABBITMQ_PASSWORD=guest
    echo "== broker: private rabbitmq-server on 127.0.0.1:$RABBITMQ_PORT"
  else
    export RABBITMQ_HOST=127.0.0.1 RABBITMQ_PORT=$(free_port)
    export RABBITMQ_USERNAME=demo RABBITMQ_PASSWORD=demo
    echo "== broker: rabbitmq-server could not start (see below); status messages are dropped"
    tail -n 5 "$work/broker.log" | sed 's/^/   /'
  fi
fi

mkfifo "$work/backend.out"
keep_flag=()
if $KEEP; then keep_flag=(--keep); fi
"$backend_bin" --port "$port" --api-key "$DEMO_KEY" --push "$work/request.json" --pages "$pages_dir" \
  --close-after-idle "$IDLE" --print-records --record "$work/record.json" --screenshot-dir "$SCREENSHOTS" \
  "${keep_flag[@]}" >"$work/backend.out" 2>&1 &
backend_pid=$!

# The first line names the port; everything after it is the backend's own report.
exec 3<"$work/backend.out"
if ! read -r first_line <&3; then
  echo "demo: the reference backend did not start" >&2
  exit 1
fi
echo "== reference backend: $first_line (pages under $base_url/pages/)"
sed -u 's/^/[backend] /' <&3 &
printer_pid=$!

echo "== agent (key ${DEMO_KEY:0:8}...), agent mode, visible Chromium"
mkdir -p "$work/agent"
status=0
(
  cd "$work/agent"
  exec env API_KEY="$DEMO_KEY" API_BASE_URL="$base_url" CDN_BASE_URL="$base_url/cdn/file" \
    KORVANE_AGENT_MODE=true KORVANE_SLEEP_SCALE="${KORVANE_SLEEP_SCALE:-0.05}" \
    "$agent_bin" </dev/null
) &
agent_pid=$!
wait "$agent_pid" || status=$?
agent_pid=""
echo
if ! $KEEP; then
  wait "$backend_pid" 2>/dev/null || true
  backend_pid=""
  wait "$printer_pid" 2>/dev/null || true
  printer_pid=""
fi
# What the broker received: every step status message (the user's queue on
# the "test_status" exchange) and every forwarded log record ("log_queue").
if [ -n "$broker_dir" ]; then
  user=$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get("requestedBy") or "")' "$work/request.json")
  /usr/bin/python3 - "$RABBITMQ_PORT" "$user" <<'PY' || echo "demo: could not read the broker's queues" >&2
import json, sys
import pika

port, user = int(sys.argv[1]), sys.argv[2]
params = pika.ConnectionParameters("127.0.0.1", port, credentials=pika.PlainCredentials("guest", "guest"))
connection = pika.BlockingConnection(params)

def drain(queue):
    # A queue nobody declared closes the channel that asked for it.
    channel = connection.channel()
    try:
        channel.queue_declare(queue=queue, passive=True)
    except pika.exceptions.ChannelClosedByBroker:
        return []
    bodies = []
    while True:
        method, _, body = channel.basic_get(queue=queue, auto_ack=True)
        if method is None:
            return bodies
        bodies.append(body.decode("utf-8", "replace"))

statuses = drain(user) if user else []
for body in statuses:
    print("[broker] status " + body)
logs = drain("log_queue")
for body in logs:
    try:
        # The record's message is the formatted log line; its first line is enough here.
        message = str(json.loads(body).get("message") or "")
        print("[broker] log " + (message.splitlines() or [""])[0])
    except ValueError:
        print("[broker] log " + body)
print("== broker received %d status message(s) and %d log record(s)" % (len(statuses), len(logs)))
PY
fi
echo "== agent exit status: $status"
echo "== run report: $base_url/runs"
if $KEEP; then
  echo "== the reference backend stays up for the run report; press Ctrl+C to stop"
  trap 'echo; exit "$status"' INT TERM
  wait "$backend_pid" 2>/dev/null || true
  backend_pid=""
else
  echo "   (the backend has ended; run ./scripts/demo.sh --keep to open the report in a browser)"
fi
exit "$status"
