"""Helpers of the platform (stand-in for the platform module)."""
import os


# ---- operating system


class OSHelper:
    @staticmethod
    def is_windows() -> bool:
        return os.name == "nt"
