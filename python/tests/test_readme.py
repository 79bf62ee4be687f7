"""The README's Python examples, read from README.md at test time and run as
written with the installed module, each in a fresh interpreter in which
pandas cannot be imported: the README's install routes install pyarrow but
not pandas. Each example's output must be the block the README shows after
it under "It prints:"."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"

# The sections whose example runs on its own.
EXAMPLE_SECTIONS = ["From pyarrow and back", "Plans"]

# Runs the file named by argv[1] as __main__ after making every import of
# pandas fail as it does where pandas is not installed.
WITHOUT_PANDAS = """
import sys

class NoPandas:
    def find_spec(self, name, path=None, target=None):
        if name.partition(".")[0] == "pandas":
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None

sys.meta_path.insert(0, NoPandas())
for name in [n for n in sys.modules if n.partition(".")[0] == "pandas"]:
    del sys.modules[name]
path = sys.argv[1]
sys.argv = sys.argv[1:]
with open(path, encoding="utf-8") as source:
    code = compile(source.read(), path, "exec")
exec(code, {"__name__": "__main__"})
"""


def readme_section(title):
    """The text of the README section `## title`, up to the next heading."""
    text = README.read_text(encoding="utf-8")
    match = re.search(rf"^## {re.escape(title)}\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    assert match, f"README has no section {title!r}"
    return match.group(1)


def fenced_block(section, language, after=""):
    """The first ```language block of `section` that follows `after`."""
    start = section.index(after) if after else 0
    match = re.search(rf"^```{language}\n(.*?)^```$", section[start:], re.M | re.S)
    assert match, f"no {language} block after {after!r}"
    return match.group(1)


def run_without_pandas(tmp_path, code):
    script = tmp_path / "example.py"
    script.write_text(code, encoding="utf-8")
    # The examples make their bundles with tempfile.mkdtemp: keep them here.
    env = dict(os.environ, TMPDIR=str(tmp_path), PYTHONIOENCODING="utf-8")
    return subprocess.run([sys.executable, "-c", WITHOUT_PANDAS, str(script)], cwd=tmp_path,
                          env=env, capture_output=True, text=True, encoding="utf-8", timeout=120)


def test_pandas_cannot_be_imported_where_the_examples_run(tmp_path):
    result = run_without_pandas(tmp_path, "import pandas\n")
    assert result.returncode != 0
    assert "ModuleNotFoundError: No module named 'pandas'" in result.stderr


@pytest.mark.parametrize("title", EXAMPLE_SECTIONS)
def test_readme_example_prints_what_the_readme_shows(tmp_path, title):
    section = readme_section(title)
    code = fenced_block(section, "python")
    expected = fenced_block(section, "text", after="It prints:")
    result = run_without_pandas(tmp_path, code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == expected
