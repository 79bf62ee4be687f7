"""Module initialisation, function records, argument extraction and
conversions, as a Python caller sees them."""

import importlib
import re
import subprocess
import sys
import types

import numpy as np
import pytest

import _tolvanedb_native as m

BUNDLE_FAMILY = [
    "TolvaneDbError",
    "EngineHandle",
    "open_database",
    "create_bundle",
    "open_bundle",
    "native_engine_version",
]


# ---- module -------------------------------------------------------------

def test_all_lists_every_name_once_in_registration_order():
    assert m.__all__[: len(BUNDLE_FAMILY)] == BUNDLE_FAMILY
    assert len(set(m.__all__)) == len(m.__all__)
    for name in m.__all__:
        assert hasattr(m, name)
    assert m.__doc__ == ""
    assert m.__name__ == "_tolvanedb_native"


def test_repeated_import_returns_the_same_module():
    first = sys.modules.pop("_tolvanedb_native")
    try:
        again = importlib.import_module("_tolvanedb_native")
        assert again is first
        assert again.__all__[: len(BUNDLE_FAMILY)] == BUNDLE_FAMILY
    finally:
        sys.modules["_tolvanedb_native"] = first


def test_import_in_a_fresh_interpreter_needs_no_pyarrow_and_survives_warnings_as_errors():
    code = "import sys, _tolvanedb_native; assert 'pyarrow' not in sys.modules"
    subprocess.run([sys.executable, "-W", "error", "-c", code], check=True, cwd="/")


def test_sub_interpreter_import_is_refused():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    interp = interpreters.create()
    try:
        with pytest.raises(Exception) as info:
            interpreters.run_string(interp, "import _tolvanedb_native")
        assert "ImportError" in str(info.value) or "sub-interpreters" in str(info.value)
    finally:
        interpreters.destroy(interp)
    # The first interpreter's module keeps working.
    assert m.native_engine_version() == "1.0.3"


@pytest.mark.parametrize(
    "name, signature",
    [
        ("open_database", "(path, mode=None)"),
        ("create_bundle", "(path, exist_ok=None)"),
        ("open_bundle", "(path)"),
        ("native_engine_version", "()"),
    ],
)
def test_function_records(name, signature):
    function = getattr(m, name)
    assert function.__text_signature__ == signature
    assert function.__doc__ is None
    assert function.__module__ == "_tolvanedb_native"
    assert function.__self__ is m
    assert function.__name__ == name


def test_tolvanedb_error_class():
    error = m.TolvaneDbError
    assert error.__module__ == "tolvanedb_native"
    assert error.__name__ == "TolvaneDbError"
    assert error.__doc__ is None
    assert error.__bases__ == (Exception,)


def test_engine_error_text_with_and_without_hint(tmp):
    m.create_bundle(tmp + "/g")
    with pytest.raises(m.TolvaneDbError) as info:
        m.create_bundle(tmp + "/g")
    first, second = str(info.value).split("\n")
    assert first == f"TVN-9001: bundle already exists: {tmp}/g.tlvn"
    assert second == "Hint: pass exist_ok=True to open or reuse an existing bundle"
    assert info.value.args == (str(info.value),)

    with pytest.raises(m.TolvaneDbError) as info:
        m.open_bundle(tmp + "/none")
    assert info.value.args == (f"TVN-9003: bundle directory not found: {tmp}/none.tlvn",)


# ---- argument extraction --------------------------------------------------

@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: m.open_bundle(), "open_bundle() missing 1 required positional argument: 'path'"),
        (lambda: m.open_bundle("a", "b"),
         "open_bundle() takes 1 positional arguments but 2 were given"),
        (lambda: m.open_bundle(1, 2), "open_bundle() takes 1 positional arguments but 2 were given"),
        (lambda: m.create_bundle("a", True, 3),
         "create_bundle() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: m.open_bundle(path="a", x=1),
         "open_bundle() got an unexpected keyword argument 'x'"),
        (lambda: m.open_bundle(x=1, path="a"),
         "open_bundle() got an unexpected keyword argument 'x'"),
        (lambda: m.open_bundle("a", path="a"),
         "open_bundle() got multiple values for argument 'path'"),
        (lambda: m.create_bundle(exist_ok=True),
         "create_bundle() missing 1 required positional argument: 'path'"),
        (lambda: m.open_bundle(5),
         "argument 'path': 'int' object cannot be converted to 'PyString'"),
        (lambda: m.open_bundle(b"x"),
         "argument 'path': 'bytes' object cannot be converted to 'PyString'"),
        (lambda: m.create_bundle("x", exist_ok=1),
         "argument 'exist_ok': 'int' object cannot be converted to 'PyBool'"),
        (lambda: m.open_database("x", mode=1),
         "argument 'mode': 'int' object cannot be converted to 'PyString'"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert str(info.value) == message
    assert info.value.__cause__ is None


def test_missing_names_are_listed_in_one_message(probe):
    cases = [
        ((), "three() missing 3 required positional arguments: 'a', 'b', and 'c'"),
        (("x",), "three() missing 2 required positional arguments: 'b' and 'c'"),
        (("x", "y"), "three() missing 1 required positional argument: 'c'"),
    ]
    for args, message in cases:
        with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
            probe.three(*args)
    assert probe.three("a", c="c", b="b") == "a"
    with pytest.raises(TypeError, match=r"three\(\) takes 3 positional arguments but 4 were given"):
        probe.three(1, 2, 3, 4)


def test_native_engine_version_takes_no_arguments():
    assert m.native_engine_version() == "1.0.3"
    with pytest.raises(TypeError):
        m.native_engine_version(1)
    with pytest.raises(TypeError):
        m.native_engine_version(x=1)


# ---- conversions by kind (through the probe) -------------------------------

class StrSub(str):
    pass


class BytesSub(bytes):
    pass


class IntSub(int):
    pass


class Indexable:
    def __index__(self):
        return 12


def test_text_kind(probe):
    assert probe.take_text("héllo") == "héllo"
    assert probe.take_text(StrSub("sub")) == "sub"
    with pytest.raises(UnicodeEncodeError):
        probe.take_text("\ud800")
    for refused, name in [(b"x", "bytes"), (None, "NoneType"), (1, "int")]:
        with pytest.raises(TypeError) as info:
            probe.take_text(refused)
        assert str(info.value) == f"argument 'value': '{name}' object cannot be converted to 'PyString'"


def test_bytes_kind(probe):
    assert probe.take_bytes(b"\x00ab") == b"\x00ab"
    assert probe.take_bytes(BytesSub(b"s")) == b"s"
    for refused, name in [(bytearray(b"x"), "bytearray"), (memoryview(b"x"), "memoryview"),
                          ("x", "str")]:
        with pytest.raises(TypeError) as info:
            probe.take_bytes(refused)
        assert str(info.value) == f"argument 'value': '{name}' object cannot be converted to 'PyBytes'"


def test_bool_kind(probe):
    assert probe.take_bool(True) is True
    assert probe.take_bool(False) is False
    assert probe.take_bool(np.bool_(True)) is True
    assert probe.take_bool(np.True_) is True
    assert probe.take_bool(np.False_) is False
    for refused, name in [(1, "int"), (0, "int"), (None, "NoneType"), ("True", "str"),
                          (np.int64(1), "int64")]:
        with pytest.raises(TypeError) as info:
            probe.take_bool(refused)
        assert str(info.value) == f"argument 'value': '{name}' object cannot be converted to 'PyBool'"


def test_bool_kind_numpy_lookalike_whose_bool_returns_non_bool(probe):
    # A type that says it is numpy's bool but answers __bool__ with an int:
    # the refusal names the type of what __bool__ returned.
    fake = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: 1})
    with pytest.raises(TypeError) as info:
        probe.take_bool(fake())
    assert str(info.value) == "argument 'value': 'int' object cannot be converted to 'PyBool'"


@pytest.mark.parametrize("take", ["take_u64", "take_usize"])
def test_u64_kind(probe, take):
    f = getattr(probe, take)
    assert f(0) == 0
    assert f(2**64 - 1) == 2**64 - 1
    assert f(IntSub(5)) == 5
    assert f(True) == 1
    assert f(Indexable()) == 12
    assert f(np.uint64(2**64 - 1)) == 2**64 - 1
    with pytest.raises(OverflowError) as info:
        f(-1)
    assert not str(info.value).startswith("argument")
    with pytest.raises(OverflowError):
        f(2**64)
    with pytest.raises(TypeError) as info:
        f(1.5)
    assert str(info.value) == "argument 'value': 'float' object cannot be interpreted as an integer"
    with pytest.raises(TypeError) as info:
        f(None)
    assert str(info.value).startswith("argument 'value': ")


def test_u32_kind(probe):
    assert probe.take_u32(2**32 - 1) == 2**32 - 1
    with pytest.raises(OverflowError) as info:
        probe.take_u32(2**32)
    assert str(info.value) == "out of range integral type conversion attempted"
    with pytest.raises(OverflowError):
        probe.take_u32(-1)
    with pytest.raises(OverflowError):
        probe.take_u32(2**64)


class NoLength:
    """A sequence whose length cannot be reported; it is still iterated."""

    def __getitem__(self, i):
        if i < 3:
            return i * 10
        raise IndexError

    def __len__(self):
        raise RuntimeError("no length")


def test_u64_sequence_kind(probe):
    f = probe.take_u64_list
    assert f([1, 2, 3]) == [1, 2, 3]
    assert f((4, 5)) == [4, 5]
    assert f(range(3)) == [0, 1, 2]
    assert f(b"\x01\xff") == [1, 255]
    assert f([]) == []
    assert f(NoLength()) == [0, 10, 20]
    with pytest.raises(TypeError) as info:
        f("123")
    assert str(info.value).startswith("argument 'value': ")
    assert "str" in str(info.value)
    for refused, name in [({1, 2}, "set"), ({1: 2}, "dict"), ((i for i in []), "generator"),
                          (5, "int")]:
        with pytest.raises(TypeError) as info:
            f(refused)
        assert str(info.value) == f"argument 'value': '{name}' object cannot be converted to 'Sequence'"
    with pytest.raises(TypeError) as info:
        f([1, "2"])
    assert str(info.value) == "argument 'value': 'str' object cannot be interpreted as an integer"
    with pytest.raises(OverflowError):
        f([1, -2])


def test_conversion_error_subclass_passes_unchanged(probe):
    class Weird:
        def __index__(self):
            raise ValueError("no index here")

    with pytest.raises(ValueError, match="^no index here$"):
        probe.take_u64(Weird())


def test_conversion_type_error_keeps_its_cause(probe):
    class Chained:
        def __index__(self):
            try:
                raise KeyError("inner")
            except KeyError as inner:
                raise TypeError("outer") from inner

    with pytest.raises(TypeError) as info:
        probe.take_u64(Chained())
    assert str(info.value) == "argument 'value': outer"
    assert isinstance(info.value.__cause__, KeyError)


def test_defaults_none_and_plain(probe):
    assert probe.defaults.__text_signature__ == (
        '(required, text=None, flag=None, plain_flag=False, plain_u64=7, '
        'plain_text="none", list=None)'
    )
    assert probe.defaults("r") == {
        "required": "r", "text": None, "flag": None, "plain_flag": 0, "plain_u64": 7,
        "plain_text": "none", "list": None,
    }
    assert probe.defaults("r", None, None, list=None) == probe.defaults("r")
    got = probe.defaults("r", "t", True, True, 9, "zstd", [1])
    assert got == {"required": "r", "text": "t", "flag": 1, "plain_flag": 1, "plain_u64": 9,
                   "plain_text": "zstd", "list": [1]}
    for keyword in ["plain_flag", "plain_u64", "plain_text"]:
        with pytest.raises(TypeError) as info:
            probe.defaults("r", **{keyword: None})
        assert str(info.value).startswith(f"argument '{keyword}': ")


def test_conversion_runs_after_all_count_checks(probe):
    # Extraction errors come first, then conversions in declaration order.
    with pytest.raises(TypeError, match="unexpected keyword"):
        probe.defaults(1, bogus=2)
    with pytest.raises(TypeError, match="^argument 'required'"):
        probe.defaults(1, flag=2)


# ---- results, panics, the add rule -------------------------------------------

def test_result_helpers(probe):
    got = probe.results()
    assert list(got) == ["u64s", "strs", "none", "list"]
    assert got["u64s"] == [0, 2**64 - 1]
    assert got["strs"] == ["a", "\ufffd"]
    assert got["none"] is None
    assert got["list"] == [b"ab"]


@pytest.mark.parametrize(
    "what, message",
    [("panic", "boom"), ("runtime", "runtime trouble"), ("other", "unknown C++ exception")],
)
def test_cpp_exceptions_become_the_panic_exception(probe, what, message):
    with pytest.raises(BaseException) as info:
        probe.throw_cpp(what)
    assert not isinstance(info.value, Exception)
    assert type(info.value).__name__ == "PanicException"
    assert info.value.args == (message,)


@pytest.mark.parametrize("what", ["bad_alloc", "length_error"])
def test_allocation_failures_become_memory_error(probe, what):
    with pytest.raises(MemoryError):
        probe.throw_cpp(what)


def test_add_rule(probe):
    fresh = types.ModuleType("fresh")
    probe.add_to(fresh, "a", 1)
    probe.add_to(fresh, "b", 2)
    assert fresh.__all__ == ["a", "b"] and fresh.a == 1 and fresh.b == 2

    fresh.__all__ = ("a",)
    with pytest.raises(TypeError) as info:
        probe.add_to(fresh, "c", 3)
    assert str(info.value) == "'tuple' object cannot be converted to 'PyList'"
    assert not hasattr(fresh, "c")


def test_interpreter_lock_serialises_calls(tmp):
    # Calls from several threads each run to their end; nothing is shared.
    import threading

    errors = []

    def work(i):
        try:
            for _ in range(20):
                m.create_bundle(f"{tmp}/t{i}", exist_ok=True)
                m.open_bundle(f"{tmp}/t{i}")
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
