"""Platform helpers (stand-in): only what korvantacore's modules use of them."""
import os
import sys


# Operating-system helpers (settings folder)
class OSHelper:
    @staticmethod
    def is_windows() -> bool:
        return sys.platform.startswith("win")

    @staticmethod
    def make_windows_file_hidden(path) -> None:
        import ctypes

        file_attribute_hidden = 0x02
        ctypes.windll.kernel32.SetFileAttributesW(os.fspath(path), file_attribute_hidden)
