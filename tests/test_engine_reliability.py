"""The engine's native core under garbage collection, reference counting and running out of
memory.

- Reference cycles through the core (a node's function or value that refers back to the
  engine) are found and freed by the collector.
- Reference leaks: every entry point, through every outcome (a function that raises, one that
  interrupts, refused calls), many times over, must leave `sys.gettotalrefcount()` where it was
  (debug interpreters only; `tools/refleak.sh`).
- Running out of memory: with `_testcapi.set_nomemory`, every allocation from the Nth on fails,
  for every N until the call gets through. The call gives its normal outcome or raises
  `MemoryError` (or, for a call that runs users' functions, records their `MemoryError` as a
  failure); afterwards the engine holds the nodes it held before or after the call, and
  recomputing everything gives the values of a from-scratch evaluation.
- Running out of memory in C++: with the engine module built with its test allocator
  (`tools/engine_alloc.sh`), its Nth C++ allocation throws `std::bad_alloc`, for every N inside
  every core entry point. An edit that raises `MemoryError` has changed nothing; a walk has
  committed what it visited before; either way the engine stays usable and exact.
"""

from __future__ import annotations

import gc
import importlib
import sys
import weakref
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import pytest

from test_reliability import DEBUG_BUILD, growth
from tavik import CycleError, Engine, NodeError
from tavik import _engine as engine_module

_testcapi: Any
try:
    _testcapi = importlib.import_module("_testcapi")
except ImportError:  # not every interpreter ships its test module
    _testcapi = None


class Interrupt(KeyboardInterrupt):
    pass


# ---- garbage collection ------------------------------------------------------------------------


@pytest.mark.parametrize("through", ["function", "equality", "value", "input", "failure"])
def test_cycle_through_the_core_is_collected(through: str) -> None:
    engine = Engine()
    engine.input("a", 1)
    if through == "input":
        engine.input("loop", engine)
    elif through == "function":
        engine.reactive("loop", ["a"], lambda a: (a, engine))
    elif through == "equality":
        engine.reactive("loop", ["a"], lambda a: a, equal=lambda old, new: engine is not None)
    elif through == "value":
        box: list[object] = []
        engine.reactive("loop", ["a"], lambda a, box=box: box)
        box.append(engine)
    else:

        def fail(a: int) -> int:
            raise ValueError(engine)

        engine.reactive("loop", ["a"], fail)
    engine.stabilize()
    ref = weakref.ref(engine)
    del engine
    if through == "value":
        del box
    gc.collect()
    assert ref() is None


def test_collection_while_computing_keeps_the_engine() -> None:
    engine = Engine()
    engine.input("a", 1)
    engine.reactive("b", ["a"], lambda a: (gc.collect(), a + 1)[1])
    ref = weakref.ref(engine)
    assert engine.stabilize().changed == ["a", "b"]
    assert engine["b"] == 2 and ref() is engine


# ---- every entry point through every outcome ---------------------------------------------------


def program(engine: Engine, arm: list[str]) -> None:
    """A small program: inputs, a source, derived nodes, one that raises on demand, one that
    interrupts while ``arm`` names it."""

    def maybe_interrupt(x: int) -> int:
        if arm and arm[0] == "i":
            arm.clear()
            raise Interrupt
        return x * 2

    def maybe_raise(x: int) -> int:
        if x < 0:
            raise ValueError(f"negative {x}")
        return x

    engine.input("a", 1)
    engine.input("b", 2, equal=lambda old, new: old == new)
    engine.source("s", lambda: 10)
    engine.reactive("sum", ["a", "b", "a"], lambda a, b, a2: a + b + a2)
    engine.reactive("raises", ["sum"], maybe_raise)
    engine.reactive("i", ["b"], maybe_interrupt)
    engine.view("out", ["raises", "s", "i"], lambda r, s, i: [r, s, i])

    @engine.view("odd", ["a"], equal=lambda old, new: 1 // 0)
    def odd(a: int) -> bool:
        return a % 2 == 1


def every_outcome() -> None:
    arm: list[str] = []
    engine = Engine()
    program(engine, arm)
    repr(engine), len(engine), "a" in engine
    engine.stabilize()
    engine.explain("out"), engine.to_dot()
    engine.set("a", -5)  # "raises" fails, and "out" with it
    with pytest.raises(NodeError):
        engine["out"]
    engine.stabilize()
    engine.explain("raises")
    arm.append("i")
    engine.set("b", 3)
    with pytest.raises(Interrupt):
        engine.stabilize()
    arm.append("i")
    engine.set_many({"a": 4, "b": 5})
    with pytest.raises(Interrupt):
        engine["out"]
    engine["out"], engine.stabilize()
    engine.invalidate("s", "sum")
    engine.redefine("sum", deps=["a", "b"], fn=lambda a, b: a + b)
    engine.redefine("s", fn=lambda: 11)
    engine.stabilize()
    engine.explain("sum")
    with pytest.raises(CycleError):
        engine.redefine("sum", deps=["out"])
    with pytest.raises(ValueError):
        engine.remove("sum")
    with pytest.raises(KeyError):
        engine["nothing"]
    with pytest.raises(ValueError):
        engine.explain("a")
    engine.remove("odd")
    engine.reactive("late", ["out"], lambda out: engine["a"])  # a re-entrant read: refused
    with pytest.raises(NodeError) as info:
        engine["late"]
    assert isinstance(info.value.__cause__, RuntimeError)
    engine.remove("late")
    engine.input("c", 0)
    engine.stabilize()


@pytest.mark.skipif(not DEBUG_BUILD, reason="needs a debug interpreter (tools/refleak.sh)")
def test_no_reference_leaks() -> None:
    deltas = growth(every_outcome, getattr(sys, "gettotalrefcount"))
    assert min(deltas) < 20, deltas


def test_every_outcome_runs() -> None:
    every_outcome()  # the round the leak check repeats, checked on any interpreter


# ---- running out of memory ---------------------------------------------------------------------


@dataclass(frozen=True)
class Op:
    """A call on the native core of an engine made by `base()`, and the exception it raises
    normally (None: it succeeds)."""

    name: str
    run: Callable[[Engine], object]
    outcome: type[BaseException] | None = None


DEFS: dict[str, tuple[list[str], Callable[..., int]]] = {
    "s": ([], lambda: 3),
    "x": (["a", "b"], lambda a, b: a + b),
    "y": (["x", "a"], lambda x, a: x * a),
    "z": (["y"], lambda y: y - 1),
    "w": (["x"], lambda x: x % 2),
}
INPUTS = {"a": 2, "b": 5}
WATCH = object()  # the handle of a watcher of "z"
DELIVERED: list[object] = []


def base() -> Engine:
    engine = Engine()
    for node_id, value in INPUTS.items():
        engine.input(node_id, value)
    for node_id, (deps, fn) in DEFS.items():
        if deps:
            engine.reactive(node_id, deps, fn)
        else:
            engine.source(node_id, fn)
    # Watchers, so that evaluations deliver changes (their callbacks may fail too).
    engine._core.watch("z", WATCH, DELIVERED.append, None)
    engine._core.watch("x", object(), DELIVERED.append, None)
    engine.stabilize()
    engine.set("a", 3)  # left for the call under test to bring up to date
    DELIVERED.clear()
    return engine


def scratch(held: set[str], inputs: dict[str, int]) -> dict[str, object]:
    """Every node's value from the definitions alone (for the nodes the engine holds)."""
    values: dict[str, object] = dict(inputs)

    def value(node_id: str) -> object:
        if node_id not in values:
            deps, fn = DEFS[node_id]
            values[node_id] = fn(*(value(dep) for dep in deps))
        return values[node_id]

    return {node_id: value(node_id) for node_id in [*INPUTS, *DEFS] if node_id in held}


# The calls go to the native core directly: the facade's Python (argument checks, messages) is
# left out of the failing window, because pure Python such as a string join can make the 3.11
# interpreter loop forever creating MemoryError instances when allocations fail.
OPS = [
    Op("stabilize", lambda e: e._core.stabilize(None)),
    Op("stabilize with progress", lambda e: e._core.stabilize(lambda done, seen: None)),
    Op("read", lambda e: e._core.read("z")),
    Op("read input", lambda e: e._core.read("a")),
    Op("set", lambda e: e._core.set("b", 7)),
    Op("set_many", lambda e: e._core.set_many([("b", 7), ("a", 4)])),
    Op("invalidate", lambda e: e._core.invalidate(("x", "s"))),
    Op("invalidate input", lambda e: e._core.invalidate(("b",))),
    Op("add input", lambda e: e._core.add("new", "input", (), None, None, 1, False)),
    Op("add", lambda e: e._core.add(
        "new", "reactive", ("z", "w"), lambda z, w: z + w, None, None, False)),
    Op("add catching", lambda e: e._core.add(
        "new", "view", ("z", "z"), lambda z, y: (z, y), None, None, True)),
    Op("redefine deps", lambda e: e._core.redefine("x", ("b", "a"), lambda b, a: a + b)),
    Op("redefine reorders", lambda e: e._core.redefine("y", ("x", "a", "w"), lambda x, a, w: x * a)),
    Op("redefine refused", lambda e: e._core.redefine("x", ("z",), None)),
    Op("redefine input", lambda e: e._core.redefine("b", ("s",), lambda s: s)),
    Op("remove", lambda e: e._core.remove("z", False)),
    Op("remove cascade", lambda e: e._core.remove("x", True)),
    Op("watch", lambda e: e._core.watch("y", object(), print, None)),
    Op("unwatch", lambda e: e._core.unwatch("z", WATCH)),
    Op("watching", lambda e: e._core.watching("z", WATCH)),
    Op("dependents", lambda e: e._core.dependents("x")),
    Op("deps", lambda e: e._core.deps("y")),
    Op("order", lambda e: e._core.order()),
    Op("peek", lambda e: e._core.peek("y")),
    Op("is_current", lambda e: e._core.is_current("z")),
    Op("kind", lambda e: e._core.kind("x")),
    Op("failure", lambda e: e._core.failure("x")),
    Op("explain", lambda e: e._core.explain("y")),
    Op("nodes", lambda e: e._core.nodes()),
    Op("unknown", lambda e: e._core.read("nothing"), KeyError),
]


@pytest.mark.skipif(
    _testcapi is None or not hasattr(_testcapi, "set_nomemory"), reason="needs _testcapi"
)
@pytest.mark.skipif(DEBUG_BUILD, reason="a debug interpreter aborts on its own out of memory")
class TestOutOfMemory:
    @pytest.mark.parametrize("op", OPS, ids=[op.name for op in OPS])
    def test_every_allocation_failure(self, op: Op) -> None:
        for start in range(1, 2000):
            engine = base()
            nodes_before = len(engine._core.nodes())
            error: BaseException | None = None
            gc.collect()
            _testcapi.set_nomemory(start, 0)  # allocation `start` and every later one fails
            try:
                op.run(engine)
            except BaseException as e:  # noqa: BLE001 - checked below, outside the failing window
                error = e
            finally:
                _testcapi.remove_mem_hooks()
            if error is not None and not isinstance(error, MemoryError):
                if isinstance(error, NodeError):  # a function met the failure: kept as such
                    assert isinstance(error.__cause__, MemoryError), repr(error)
                else:
                    assert op.outcome is not None and isinstance(error, op.outcome), repr(error)
            # The engine holds the nodes of before or after the call, and recomputing
            # everything gives the from-scratch values.
            core = engine._core
            held = {row[0] for row in core.nodes()}
            assert -4 <= len(held) - nodes_before <= 1  # a cascade removes x and what is below

            for node_id in DEFS:
                if node_id in held:
                    core.invalidate((node_id,))
            core.stabilize(None)
            inputs = {node_id: core.read(node_id) for node_id in INPUTS if node_id in held}
            for node_id, expected in scratch(held, inputs).items():
                assert core.read(node_id) == expected, node_id
            if not isinstance(error, MemoryError):
                return  # the call got through without meeting a failure
        pytest.fail("the call kept failing")


# ---- running out of memory in C++ --------------------------------------------------------------

_fail_allocation: Callable[[int], None] | None = getattr(engine_module, "_fail_allocation", None)
_disarm_allocation: Callable[[], bool] | None = getattr(engine_module, "_disarm_allocation", None)


def remove_many(engine: Engine) -> None:
    """Defines 200 leaves, then removes them: enough removals for the core to renumber."""
    core = engine._core
    for k in range(200):
        core.add(f"leaf{k}", "reactive", ("x",), lambda x: x, None, None, False)
    core.stabilize(None)
    for k in range(200):
        core.remove(f"leaf{k}", False)


# Calls that change nothing when they fail; the walks (stabilize, read) may have committed part.
EDITS = {"set", "set_many", "invalidate", "invalidate input", "add input", "add", "add catching",
         "redefine deps", "redefine reorders", "redefine refused", "redefine input", "remove",
         "remove cascade", "watch", "unwatch"}
CXX_OPS = [*OPS, Op("remove many", remove_many)]


def snapshot(engine: Engine) -> object:
    core = engine._core
    rows = core.nodes()
    return rows, [core.state(row[0]) for row in rows], [core.explain(row[0]) for row in rows]


@pytest.mark.skipif(
    _fail_allocation is None, reason="needs the engine built with its test allocator"
)
class TestCxxOutOfMemory:
    @pytest.mark.parametrize("op", CXX_OPS, ids=[op.name for op in CXX_OPS])
    def test_every_cxx_allocation_failure(self, op: Op) -> None:
        assert _fail_allocation is not None and _disarm_allocation is not None
        for n in range(5000):
            engine = base()
            before = snapshot(engine)
            error: BaseException | None = None
            _fail_allocation(n)
            try:
                op.run(engine)
            except BaseException as e:  # noqa: BLE001 - checked below, outside the failing window
                error = e
            finally:
                fired = _disarm_allocation()
            if isinstance(error, MemoryError):
                if op.name in EDITS:
                    assert snapshot(engine) == before, op.name
            elif error is not None:
                assert op.outcome is not None and isinstance(error, op.outcome), repr(error)
            core = engine._core
            held = {row[0] for row in core.nodes()}
            core.invalidate(tuple(node_id for node_id in DEFS if node_id in held))
            core.stabilize(None)
            inputs = {node_id: core.read(node_id) for node_id in INPUTS if node_id in held}
            for node_id, expected in scratch(held, inputs).items():
                assert core.read(node_id) == expected, node_id
            if not fired:
                return  # the call got through without meeting the failure
        pytest.fail("the call kept failing")
