"""An agent's side of the tool server, with whichever generation of the
official MCP client runs it (1.x in the test environment, 2.x in its own,
scripts/mcp2-venv): starts the server command over standard input and output,
lists its tools, makes the calls given and prints what came back as one JSON
document (the records as the protocol spells them).
Usage: python stdio_client.py REQUEST_JSON
  REQUEST_JSON: {"command": [...], "env": {...}, "cwd": "...", "calls": [[name, arguments], ...]}
  A call may be {"run": [...]} instead: that command runs (and must succeed)
  between the calls before and after it, with the server running; or
  {"ping_during": [name, arguments]}: that call, with pings sent one after the
  other until its result is in, the call's result given with its seconds and
  each ping's [whether the call was still waiting when it was answered, its
  seconds]."""
import asyncio
import json
import subprocess
import sys
import time
from importlib.metadata import version

from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client


def wire(record):
    return record.model_dump(mode="json", by_alias=True, exclude_none=True)


async def ping_during(session, name, arguments):
    started = time.monotonic()
    call = asyncio.ensure_future(session.call_tool(name, arguments))
    pings = []
    while not call.done():
        sent = time.monotonic()
        await asyncio.wait_for(session.send_ping(), 120)
        pings.append([not call.done(), time.monotonic() - sent])
        await asyncio.wait([call], timeout=0.05)
    result = wire(await call)
    return {**result, "seconds": time.monotonic() - started, "pings": pings}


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
                    if isinstance(step, dict) and "ping_during" in step:
                        calls.append(await ping_during(session, *step["ping_during"]))
                    elif isinstance(step, dict):
                        subprocess.run(step["run"], env=request["env"], check=True, capture_output=True)
                    else:
                        calls.append(wire(await session.call_tool(*step)))
    return {"mcp": version("mcp"), "tools": tools, "calls": calls}


if __name__ == "__main__":
    print(json.dumps(asyncio.run(run(json.loads(sys.argv[1])))))
