"""Stand-in for the platform's tool module: the helpers korvantacore's modules call."""
from datetime import date, datetime
from typing import Optional, Tuple


# ---- core definitions (base_terms): storage keys and saved dates

class ObjectMetaTextUtil:
    """Texts of object-storage keys."""

    @staticmethod
    def split_to_prefix_and_name(key: str) -> Tuple[str, str]:
        """"folder/sub/file.csv" -> ("folder/sub/", "file.csv"); a key without "/" has the prefix ""."""
        head, sep, name = key.rpartition("/")
        return head + sep, name


class KVTDateUtil:
    """Dates as saved in worksheet files."""

    _FORMATS = ("%Y-%m-%d %H:%M:%S.%f", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S.%f", "%Y-%m-%dT%H:%M:%S",
                "%Y-%m-%d", "%m/%d/%Y %H:%M:%S", "%m/%d/%Y")

    @staticmethod
    def parse(value) -> Optional[datetime]:
        """A datetime for a datetime, a date or a date text in a known form; None otherwise."""
        if isinstance(value, datetime):
            return value
        if isinstance(value, date):
            return datetime(value.year, value.month, value.day)
        if not isinstance(value, str):
            return None
        text = value.strip()
        try:
            return datetime.fromisoformat(text)
        except ValueError:
            pass
        for fmt in KVTDateUtil._FORMATS:
            try:
                return datetime.strptime(text, fmt)
            except ValueError:
                continue
        return None
