"""The MCP example of the README: an MCP client starts the console script on
the configuration it writes and calls an app endpoint the fake console serves."""
import json
import os
import sys
from pathlib import Path

import docs_examples as docs
from fakes.console import add_app_api


def test_the_readme_client_lists_and_calls_a_tool(console, run_py):
    api = add_app_api(console)
    code = docs.example("mcp-client", API=api, TOKEN="app-token-1234")
    path = f"{Path(sys.executable).parent}{os.pathsep}{os.environ.get('PATH', '')}"
    ran = run_py(code, env={"PATH": path}, timeout=120)
    assert ran.rc == 0, ran.out + ran.err
    listed, reply = ran.out.split("\n", 1)
    assert listed == "['echo_back']"
    assert json.loads(reply) == {"received": {"text": "hi"}, "auth": "Bearer app-token-1234"}
    assert console.count("POST", "/apps/demo/api/echo/") == 1
