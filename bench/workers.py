"""Long-lived benchmark processes driven one request at a time, so that libraries can take turns
on the machine without paying their start-up (importing PyTorch takes seconds) on every turn.

A request is one JSON line on the worker's stdin, {"run": name, "args": {...}}; the answer is one
JSON line on its stdout. Only the standard library is used: workers run in other virtualenvs.
"""

import json
import os
import subprocess
import sys


def serve(handlers):
    """Answers requests until stdin closes. Anything the libraries print goes to stderr, so that
    stdout carries answers only."""
    answers = os.fdopen(os.dup(1), "w", buffering=1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    for line in sys.stdin:
        request = json.loads(line)
        answer = handlers[request["run"]](**request.get("args", {}))
        answers.write(json.dumps(answer) + "\n")


class Worker:
    """The parent's end of one worker process."""

    def __init__(self, name, command, env=None):
        self.name = name
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, env=env)

    def run(self, handler, **args):
        self.process.stdin.write(json.dumps({"run": handler, "args": args}) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            code = self.process.wait()
            raise RuntimeError(f"{self.name} worker stopped (exit code {code}) during {handler}")
        return json.loads(line)

    def close(self):
        self.process.stdin.close()
        self.process.wait()
