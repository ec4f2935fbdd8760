"""An agent's side of the tool server, with whichever generation of the
official MCP client runs it (1.x in the test environment, 2.x in its own,
scripts/mcp2-venv): starts the server command over standard input and output,
lists its tools, makes the calls given and prints what came back as one JSON
document (the records as the protocol spells them).
Usage: python stdio_client.py REQUEST_JSON
  REQUEST_JSON: {"command": [...], "env": {...}, "cwd": "...", "calls": [[name, arguments], ...]}
  A call may be {"run": [...]} instead: that command runs (and must succeed)
  between the calls before and after it, with the server running."""
import asyncio
import json
import subprocess
import sys
from importlib.metadata import version

from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client


def wire(record):
    return record.model_dump(mode="json", by_alias=True, exclude_none=True)


async def run(request):
    command = request["command"]
    params = StdioServerParameters(command=command[0], args=command[1:], env=request["env"], cwd=request["cwd"])
    with open(request["errlog"], "w") as errlog:
        async with stdio_client(params, errlog=errlog) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                try:
                    tools = [wire(t) for t in (await session.list_tools()).tools]
                except Exception as exc:  # the client refusing the list is what is checked
                    tools = f"{type(exc).__name__}: {exc}"
                calls = []
                for step in request["calls"]:
                    if isinstance(step, dict):
                        subprocess.run(step["run"], env=request["env"], check=True, capture_output=True)
                    else:
                        calls.append(wire(await session.call_tool(*step)))
    return {"mcp": version("mcp"), "tools": tools, "calls": calls}


if __name__ == "__main__":
    print(json.dumps(asyncio.run(run(json.loads(sys.argv[1])))))
