"""The korvanta-mcp-server command. The console script is installed with the
package, the tool server's dependencies only with its mcp extra: the options
are read (and --help answered) and a missing extra reported in one line
before the server's module loads."""
import argparse
import importlib
import importlib.util
import sys

PROGRAM = "korvanta-mcp-server"


def _parser():
    parser = argparse.ArgumentParser(
        prog=PROGRAM, add_help=False,
        description="Serves the app API endpoints listed in an MCP configuration file as MCP tools over standard "
                    "input and output.")
    parser.add_argument("-h", "--help", action="store_true", help="show this help and exit")
    parser.add_argument("config_file", nargs="?", metavar="CONFIG_FILE",
                        help="the MCP configuration file (default: the worker's, else the user's mcp/config.json)")
    return parser


def main(argv=None):
    """The command's exit status. Standard output carries only the protocol:
    the help and the messages go to standard error."""
    parser = _parser()
    args = parser.parse_args(argv)
    if args.help:
        parser.print_help(sys.stderr)
        return 0
    from korvantacore._extras import import_error, text_of

    try:
        server = importlib.import_module("korvantacore.toolserver_kit")  # its own errors name the extra
        try:
            # found, not imported: the SDK (seconds of imports) loads once the
            # configuration is read and the server built
            if importlib.util.find_spec("mcp") is None:
                raise ModuleNotFoundError("No module named 'mcp'", name="mcp")
        except ImportError as exc:
            raise import_error(exc, "mcp")
    except ImportError as exc:
        line = text_of(exc).replace(chr(10), " ").encode("utf-8", "backslashreplace").decode("utf-8")
        sys.stderr.write(f"{PROGRAM}: {line}\n")  # a lone surrogate (an undecodable path) as its escape
        return 1
    return server.main(args.config_file)
