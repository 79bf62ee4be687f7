"""The type stubs shipped beside the module (_tolvanedb_native-stubs): mypy
finds them in site-packages, accepts a typed program that calls every
function, and flags calls and uses of results that the module refuses or
that do not exist. The stubs' names, parameters and result keys are also
compared with the module itself, so the two cannot drift apart."""

import ast
import inspect
import pathlib
import subprocess
import sys

import pytest

import _tolvanedb_native as m

HERE = pathlib.Path(__file__).resolve().parent
STUB_PACKAGE = "_tolvanedb_native-stubs"

pytest.importorskip("mypy", reason="needs mypy (scripts/install.sh installs it)")


def installed_stub():
    """The stub file as installed, found where type checkers look: in
    site-packages, or in a directory that a .pth file there names (an
    editable install)."""
    import site
    site_dirs = [pathlib.Path(d) for d in site.getsitepackages()]
    roots = list(site_dirs)
    for site_dir in site_dirs:
        for pth in sorted(site_dir.glob("*.pth")):
            roots += [pathlib.Path(line) for line in pth.read_text().splitlines()
                      if line and not line.startswith(("#", "import")) and pathlib.Path(line).is_dir()]
    for root in roots:
        stub = root / STUB_PACKAGE / "__init__.pyi"
        if stub.is_file():
            return stub
    pytest.fail(f"{STUB_PACKAGE} is not installed: reinstall with pip install .")


@pytest.fixture(scope="module")
def stub_tree():
    return ast.parse(installed_stub().read_text())


# pyarrow ships no type information; everything else must type-check.
MYPY_CONFIG = """\
[mypy]
strict = True
show_error_codes = True
[mypy-pyarrow.*]
ignore_missing_imports = True
"""


def run_mypy(directory, *files):
    """mypy over `files` in `directory`, with the installed packages only
    (no path to the sources), as a user's project would run it."""
    config = directory / "mypy.ini"
    config.write_text(MYPY_CONFIG)
    command = [sys.executable, "-m", "mypy", "--config-file", str(config), "--no-error-summary",
               "--cache-dir", str(directory / ".mypy_cache"), *map(str, files)]
    return subprocess.run(command, cwd=directory, capture_output=True, text=True)


def test_typed_program_using_every_function_passes_mypy(tmp_path):
    example = tmp_path / "typed_usage.py"
    example.write_text((HERE / "typed_usage.py").read_text())
    result = run_mypy(tmp_path, example)
    assert result.returncode == 0, result.stdout + result.stderr


# Each snippet holds exactly one fault, on its last line; mypy must report it
# there with the given error code.
WRONG = [
    ("path_as_int", "tvn.open_bundle(5)", "arg-type"),
    ("str_stream", "tvn.append_node_batch('b', 'i', 'n', 'not bytes')", "arg-type"),
    ("str_snapshot", "tvn.scan_node_store('b', 'i', 'n', snapshot_lsn='1')", "arg-type"),
    ("bytearray_stream", "tvn.write_column_segment_from_ipc('p', bytearray(b'x'))", "arg-type"),
    ("unknown_codec", "tvn.write_column_segment_from_ipc('p', b'', codec='gzip')", "arg-type"),
    ("str_as_sequence", "tvn.build_csr('p', 2, '01', [1, 0])", "arg-type"),
    ("float_vertex", "tvn.csr_neighbors('p', 1.5)", "arg-type"),
    ("int_as_bool", "tvn.open_node_store('b', 'i', 'n', create=1)", "arg-type"),
    ("unknown_keyword", "tvn.open_bundle(path='b', mode='r')", "call-arg"),
    ("unknown_result_key", "tvn.open_bundle('b')['version']", "typeddict-item"),
    ("optional_result_unchecked", "tvn.csr_shortest_path_row('p', 0, 1, 2)['nodes']", "index"),
    ("no_such_function", "tvn.open_graph('b')", "attr-defined"),
]


@pytest.fixture(scope="module")
def wrong_report(tmp_path_factory):
    """One mypy run over every faulty snippet, each in its own file."""
    directory = tmp_path_factory.mktemp("wrong")
    files = []
    for name, line, _ in WRONG:
        source = f"import _tolvanedb_native as tvn\n\n\n{line}\n"
        (directory / f"{name}.py").write_text(source)
        files.append(directory / f"{name}.py")
    return run_mypy(directory, *files).stdout


@pytest.mark.parametrize("name,line,error_code", WRONG, ids=[case[0] for case in WRONG])
def test_mypy_flags_a_wrong_call(wrong_report, name, line, error_code):
    errors = [e for e in wrong_report.splitlines() if e.startswith(f"{name}.py:")]
    assert errors, wrong_report
    assert all(e.startswith(f"{name}.py:4:") for e in errors), errors
    assert any(e.endswith(f"[{error_code}]") for e in errors), errors


def stub_functions(tree):
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def stub_typed_dicts(tree):
    """Each TypedDict of the stubs with its keys in declaration order."""
    return {node.name: [item.target.id for item in node.body if isinstance(item, ast.AnnAssign)]
            for node in tree.body
            if isinstance(node, ast.ClassDef) and any(getattr(b, "id", "") == "TypedDict" for b in node.bases)}


def test_stub_declares_every_module_name_in_order(stub_tree):
    declared = next(node.value for node in stub_tree.body
                    if isinstance(node, ast.Assign) and node.targets[0].id == "__all__")
    assert ast.literal_eval(declared) == m.__all__
    classes = {node.name for node in stub_tree.body if isinstance(node, ast.ClassDef)}
    functions = stub_functions(stub_tree)
    for name in m.__all__:
        assert name in (classes if isinstance(getattr(m, name), type) else functions), name


def test_stub_parameters_match_the_module(stub_tree):
    for name, node in stub_functions(stub_tree).items():
        runtime = inspect.signature(getattr(m, name))
        arguments = node.args
        assert not arguments.posonlyargs and not arguments.kwonlyargs and not arguments.vararg
        names = [a.arg for a in arguments.args]
        assert names == list(runtime.parameters), name
        defaults = [ast.literal_eval(d) for d in arguments.defaults]
        assert defaults == [p.default for p in runtime.parameters.values()
                            if p.default is not inspect.Parameter.empty], name
        assert ast.get_docstring(node), f"{name} has no description"


def returned_typed_dict(node, typed_dicts):
    """The TypedDict a function's result is (or holds): `_X`, `list[_X]`,
    `_X | None`."""
    names = [n.id for n in ast.walk(node.returns) if isinstance(n, ast.Name) and n.id in typed_dicts]
    return names[0] if names else None


def test_stub_result_keys_are_the_module_keys_in_order(stub_tree, tmp_path):
    sys.path.insert(0, str(HERE))
    try:
        from typed_usage import exercise
    finally:
        sys.path.remove(str(HERE))
    results = exercise(str(tmp_path))
    typed_dicts = stub_typed_dicts(stub_tree)
    functions = stub_functions(stub_tree)
    expected_dict_results = {name for name, node in functions.items()
                             if returned_typed_dict(node, typed_dicts)}
    assert set(results) == expected_dict_results
    for name, result in results.items():
        typed_dict = returned_typed_dict(functions[name], typed_dicts)
        assert list(result) == typed_dicts[typed_dict], name
    segment = results["decode_column_segment"]
    assert list(segment["info"]) == typed_dicts["_SegmentInfo"]
    assert list(segment["batches"][0]) == typed_dicts["_BatchShape"]

