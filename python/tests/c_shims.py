"""Small C libraries that the tests preload into a child process to make
one system call fail where the engine cannot be led to fail otherwise."""

import os
import shutil
import subprocess

import pytest


def compile_shim(tmp_path_factory, name, source):
    """The path of a shared library `name`.so built from the C `source`;
    the test is skipped where no C compiler is found."""
    compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip(f"no C compiler to build the {name} shim")
    out = tmp_path_factory.mktemp(name)
    (out / "shim.c").write_text(source)
    library = str(out / f"{name}.so")
    subprocess.run([compiler, "-shared", "-fPIC", "-o", library, str(out / "shim.c"), "-ldl"],
                   check=True)
    return library
