"""Data profiles: HTML reports of a data frame, optionally comparing two."""
from __future__ import annotations

from typing import Any


class Profiler:
    """HTML data-profile reports of a data frame, or of two compared."""
    PROFILE_REPORT_LOGO_B64: str
    @staticmethod
    def image_to_base64(image_path: str) -> str:
        """A PNG file as a data URL ("data:image/png;base64,..."), the form of PROFILE_REPORT_LOGO_B64."""
    @staticmethod
    def _format_report(profile_file_path: Any) -> None:
        """Removes the report generator's attribution from a written report, in place."""
    @staticmethod
    def profile(df: Any, df_to_compare: Any = None, title: str = 'Profile', file: str = 'profile', display_file_link_in_jupyter: Any = True) -> None:
        """Writes an HTML data-profile report of `df` (compared with `df_to_compare` when given) to `file` (".html" appended when missing).

        Args:
            df: the data frame to profile.
            df_to_compare: a second data frame, shown as "Original" beside `df`.
            title: the report's title (shortened to 19 characters).
            file: the report's path.
            display_file_link_in_jupyter: show a link to the report in the notebook.

        When the report fails, an HTML error page is written at the path and the error is raised.
        """
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
