"""Loopback stand-ins shared by the run tests: an HTTP server on a port below
32768 answering from a handler function, and plans and tool scripts."""
import http.server
import json
import subprocess
import sys
import threading

import loopback


class Loopback:
    """An HTTP server on 127.0.0.1 whose every request goes to
    `answer(method, path, headers, body)`, which returns (status, headers,
    body bytes). Requests are kept in `seen` as (method, path, headers, body)."""

    def __init__(self, answer):
        self.seen = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def handle_any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                headers = {k.lower(): v for k, v in self.headers.items()}
                outer.seen.append((self.command, self.path, headers, body))
                status, extra, data = answer(self.command, self.path, headers, body)
                self.send_response(status)
                for name, value in extra.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = do_PATCH = handle_any

            def log_message(self, *args):
                pass

        self.server = loopback.http_server(Handler)
        self.port = self.server.server_address[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def json_answer(status, value, headers=None):
    extra = {"Content-Type": "application/json"}
    extra.update(headers or {})
    return status, extra, json.dumps(value).encode()


def tool_script(tmp_path, body, name="tool.py"):
    """A host tool: its input parsed into `args`, then `body`."""
    path = tmp_path / name
    path.write_text("import json, os, sys\nargs = json.loads(sys.stdin.read())\n" + body)
    return f"{sys.executable} {path}"


# A tool prelude with `broker(doc, path="/")`: one request to the run's egress
# broker, answered as (status, parsed body); never through a proxy.
BROKER_CLIENT = """
import urllib.error, urllib.request
_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
def broker(doc, path="/"):
    req = urllib.request.Request(os.environ["KELNO_EGRESS_URL"] + path, data=json.dumps(doc).encode(),
                                 headers={"X-Kelno-Egress-Token": os.environ["KELNO_EGRESS_TOKEN"]}, method="POST")
    try:
        with _opener.open(req, timeout=30) as r:
            data = r.read()
            status = r.status
    except urllib.error.HTTPError as e:
        data = e.read()
        status = e.code
    try:
        return status, json.loads(data)
    except ValueError:
        return status, data.decode("latin-1")
"""


def driver_process(path, call):
    """A child process that opens the memory at `path` as the tests' actor
    and makes `m.<call>`: a driver a test can kill."""
    return subprocess.Popen([sys.executable, "-c", (
        "import kelno\n"
        f"m = kelno.Kelno({path!r}, ns='team', actor='agent:me')\n"
        f"m.{call}\n")])


def plan(mem, nodes, edges=(), defs=None, **extra):
    """Tool definitions for every node (with `defs[node]` merged in) and the
    workflow over them; returns the workflow's address."""
    for node in nodes:
        fields = {"tool_name": node, "kind": "definition"}
        fields.update((defs or {}).get(node, {}))
        mem.add("tool", json.dumps(fields))
    fields = {"nodes": list(nodes), "edges": [{"src": a, "dst": b} for a, b in edges]}
    fields.update(extra)
    return mem.add("workflow", json.dumps(fields))


def grains(mem, run_id, ns=None):
    """Every grain of a run's page in `ns` (the run namespace by default)."""
    page = json.loads(mem.run_grains(run_id, ns=ns) if ns else mem.run_grains(run_id))
    return [e["grain"] for e in page["entries"]]


def observations(mem, run_id, kind):
    return [g["fields"] for g in grains(mem, run_id, ns="agent:harness")
            if g["fields"].get("observation_kind") == kind]


def results(mem, run_id):
    """The settled tool records of a run, in journal order."""
    return [g["fields"] for g in grains(mem, run_id)
            if g["type"] == "tool" and g["fields"].get("status") in ("completed", "failed")]


def ollama_reply(content="", tool_calls=None):
    message = {"role": "assistant", "content": content}
    if tool_calls:
        message["tool_calls"] = tool_calls
    return {"model": "fake", "message": message, "done": True, "done_reason": "stop",
            "prompt_eval_count": 7, "eval_count": 3}


def ollama_call(call_id, name, arguments):
    return {"id": call_id, "function": {"name": name, "arguments": arguments}}


class ScriptedOllama(Loopback):
    """A blocking Ollama chat endpoint answering from a list of replies; the
    parsed request bodies are kept in `requests`."""

    def __init__(self, replies):
        self.replies = list(replies)
        self.requests = []

        def answer(method, path, headers, body):
            self.requests.append(json.loads(body))
            return json_answer(200, self.replies.pop(0))

        super().__init__(answer)


class ScriptedOpenAi(Loopback):
    """An OpenAI-compatible chat completions endpoint answering from a list of
    (content, tool_calls) replies, blocking or as an event stream, as each
    request asks; tool_calls are (id, name, arguments). Parsed request bodies
    and their headers are kept in `requests`."""

    def __init__(self, replies):
        self.replies = list(replies)
        self.requests = []

        def answer(method, path, headers, body):
            request = json.loads(body)
            self.requests.append((path, headers, request))
            content, calls = self.replies.pop(0)
            wire_calls = [{"id": i, "type": "function", "function": {"name": n, "arguments": json.dumps(a)}}
                          for i, n, a in calls]
            finish = "tool_calls" if calls else "stop"
            usage = {"prompt_tokens": 7, "completion_tokens": 3}
            if not request.get("stream"):
                message = {"role": "assistant", "content": content or None}
                if wire_calls:
                    message["tool_calls"] = wire_calls
                return json_answer(200, {"id": "x", "model": "fake", "usage": usage,
                                         "choices": [{"index": 0, "message": message, "finish_reason": finish}]})
            chunks = [{"choices": [{"index": 0, "delta": {"content": piece}}]} for piece in (content or "")]
            for n, call in enumerate(wire_calls):
                chunks.append({"choices": [{"index": 0, "delta": {"tool_calls": [dict(call, index=n)]}}]})
            chunks.append({"choices": [{"index": 0, "delta": {}, "finish_reason": finish}]})
            chunks.append({"choices": [], "usage": usage})
            data = "".join("data: %s\n\n" % json.dumps(c) for c in chunks) + "data: [DONE]\n\n"
            return 200, {"Content-Type": "text/event-stream"}, data.encode()

        super().__init__(answer)
