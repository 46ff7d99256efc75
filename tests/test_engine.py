"""The engine: definitions and their errors, reports, early cut-off, equality, failures,
interrupts, re-entrant calls, edits and removal, explanations and the DOT rendering."""

from __future__ import annotations

import copy
import json
import os
import pickle
import re
import shutil
import subprocess
from collections import Counter
from collections.abc import Callable, Iterator
from typing import Any

import pytest

from naive_core import NaiveEngine
from tavik import CycleError, Engine, Explanation, NodeError, Update


class Calls:
    """Wraps node functions and counts how often each one is called."""

    def __init__(self) -> None:
        self.count: Counter[str] = Counter()

    def __call__(self, name: str, fn: Callable[..., Any]) -> Callable[..., Any]:
        def counted(*args: Any) -> Any:
            self.count[name] += 1
            return fn(*args)

        return counted

    def take(self) -> dict[str, int]:
        """The counts since the last take."""
        taken = dict(self.count)
        self.count.clear()
        return taken


@pytest.fixture(params=[Engine, NaiveEngine], ids=["Engine", "NaiveEngine"])
def make(request: pytest.FixtureRequest) -> type[Engine]:
    """The engine under test: on the native core, and on the naive one."""
    engine: type[Engine] = request.param
    return engine


@pytest.fixture
def calls() -> Calls:
    return Calls()


@pytest.fixture
def sheet(make: type[Engine], calls: Calls) -> Engine:
    """price, qty -> total -> big (a bool) -> label; evaluated once."""
    e = make()
    e.input("price", 10)
    e.input("qty", 2)
    e.reactive("total", ["price", "qty"], calls("total", lambda p, q: p * q))
    e.reactive("big", ["total"], calls("big", lambda t: t >= 100))
    e.view("label", ["big"], calls("label", lambda b: "big" if b else "small"))
    e.stabilize()
    calls.take()
    return e


def lists(update: Update) -> dict[str, list[str]]:
    return {
        name: getattr(update, name)
        for name in ("schedule", "computed", "changed", "cut_off", "reused", "failed")
    }


class TestEvaluation:
    def test_first_stabilize_computes_everything_once(
        self, make: type[Engine], calls: Calls
    ) -> None:
        e = make()
        e.input("a", 1)
        e.source("s", calls("s", lambda: 10))
        e.reactive("b", ["a", "s"], calls("b", lambda a, s: a + s))
        e.view("v", ["b", "a"], calls("v", lambda b, a: b * a))
        update = e.stabilize()
        assert lists(update) == {
            "schedule": ["a", "s", "b", "v"],
            "computed": ["s", "b", "v"],
            "changed": ["a", "s", "b", "v"],
            "cut_off": [],
            "reused": [],
            "failed": [],
        }
        assert update.seconds >= 0
        assert calls.take() == {"s": 1, "b": 1, "v": 1}
        assert (e["b"], e["v"]) == (11, 11)
        assert lists(e.stabilize()) == {name: [] for name in lists(update)}
        assert calls.take() == {}

    def test_nothing_is_computed_before_a_read_or_stabilize(
        self, make: type[Engine], calls: Calls
    ) -> None:
        e = make()
        e.input("a", 1)
        e.reactive("b", ["a"], calls("b", lambda a: a + 1))
        e.set("a", 5)
        assert calls.take() == {}
        assert e["b"] == 6

    def test_early_cut_off(self, sheet: Engine, calls: Calls) -> None:
        sheet.set("qty", 3)  # total 30: big stays False
        assert lists(sheet.stabilize()) == {
            "schedule": ["qty", "total", "big"],
            "computed": ["total", "big"],
            "changed": ["qty", "total"],
            "cut_off": ["big"],
            "reused": [],
            "failed": [],
        }
        assert calls.take() == {"total": 1, "big": 1}

    @pytest.mark.parametrize(
        "values", [[10], [11, 10], [12, 13, 10]], ids=["same", "set back", "set thrice"]
    )
    def test_an_input_ending_where_it_started_is_no_change(
        self, sheet: Engine, calls: Calls, values: list[int]
    ) -> None:
        for value in values:
            sheet.set("price", value)
        update = sheet.stabilize()
        assert (update.schedule, update.changed, update.computed) == (["price"], [], [])
        assert calls.take() == {}

    def test_set_many_and_diamond_computes_each_node_once(
        self, make: type[Engine], calls: Calls
    ) -> None:
        e = make()
        e.input("a", 1)
        e.input("b", 1)
        e.reactive("l", ["a"], calls("l", lambda a: a + 1))
        e.reactive("r", ["a", "b"], calls("r", lambda a, b: a + b))
        e.view("v", ["l", "r"], calls("v", lambda left, right: left * right))
        e.stabilize()
        calls.take()
        e.set_many({"a": 2, "b": 5})
        assert e.stabilize().computed == ["l", "r", "v"]
        assert calls.take() == {"l": 1, "r": 1, "v": 1}
        assert e["v"] == 21

    def test_read_computes_only_its_cone_and_the_next_update_reports_it(
        self, make: type[Engine], calls: Calls
    ) -> None:
        e = make()
        e.input("a", 1)
        e.reactive("x", ["a"], calls("x", lambda a: a + 1))
        e.reactive("y", ["a"], calls("y", lambda a: a + 2))
        e.stabilize()
        calls.take()
        e.set("a", 10)
        assert e["x"] == 11
        assert calls.take() == {"x": 1}
        update = e.stabilize()
        assert (update.schedule, update.computed) == (["a", "x", "y"], ["x", "y"])
        assert calls.take() == {"y": 1}
        assert e["y"] == 12
        assert e.stabilize().schedule == []

    def test_repeated_dependency_is_passed_once_per_mention(self, make: type[Engine]) -> None:
        e = make()
        e.input("a", 3)
        e.reactive("sq", ["a", "a"], lambda x, y: x * y)
        assert e["sq"] == 9

    def test_source_is_read_once_until_invalidated(self, make: type[Engine], calls: Calls) -> None:
        outside = {"temp": 20}
        e = make()
        e.source("temp", calls("temp", lambda: outside["temp"]))
        e.view("shown", ["temp"], calls("shown", lambda t: f"{t} C"))
        assert e["shown"] == "20 C"
        outside["temp"] = 25
        assert e["shown"] == "20 C"
        e.invalidate("temp")
        assert lists(e.stabilize())["changed"] == ["temp", "shown"]
        assert e["shown"] == "25 C"
        e.invalidate("temp")
        assert lists(e.stabilize())["cut_off"] == ["temp"]
        assert calls.take() == {"temp": 3, "shown": 2}


class TestEquality:
    @pytest.mark.parametrize(
        ("equal", "recomputed"),
        [
            (None, False),
            (lambda old, new: abs(old - new) < 1, False),
            (lambda old, new: 1 / 0, True),  # raises: a change
            (lambda old, new: "yes", True),  # not a bool: a change
            (lambda old, new: 1, True),  # truthy, but not a bool
        ],
        ids=["default", "custom", "raises", "str", "int"],
    )
    def test_equality_decides_cut_off(
        self,
        make: type[Engine],
        calls: Calls,
        equal: Callable[[Any, Any], object] | None,
        recomputed: bool,
    ) -> None:
        e = make()
        e.input("a", 1.0)
        e.reactive("r", ["a"], lambda a: round(a), equal=equal)
        e.view("v", ["r"], calls("v", lambda r: r))
        e.stabilize()
        calls.take()
        e.set("a", 1.2)
        update = e.stabilize()
        assert ("v" in update.computed) is recomputed
        assert update.cut_off == (["v"] if recomputed else ["r"])

    def test_cut_off_keeps_the_value_the_dependents_saw(self, make: type[Engine]) -> None:
        e = make()
        e.input("a", 1.0, equal=lambda old, new: abs(old - new) < 0.5)
        e.reactive("b", ["a"], lambda a: a)
        assert e["b"] == 1.0
        for value in (1.3, 1.6):  # each within 0.5 of 1.0 would drift without the rule
            e.set("a", value)
            e.stabilize()
        assert (e["a"], e["b"]) == (1.6, 1.6)

    def test_numpy_like_equality_counts_as_change(self, make: type[Engine]) -> None:
        class Vector(list[int]):
            def __eq__(self, other: object) -> Any:  # elementwise, like an array
                return [x == y for x, y in zip(self, other)]  # type: ignore[call-overload]

            __hash__ = None

        e = make()
        e.input("a", Vector([1, 2]))
        e.reactive("b", ["a"], lambda a: len(a))
        e.stabilize()
        e.set("a", Vector([1, 2]))
        assert e.stabilize().changed == ["a"]


class TestFailures:
    @pytest.fixture
    def failing(self, make: type[Engine], calls: Calls) -> Engine:
        e = make()
        e.input("d", 0)
        e.input("other", 1)
        e.reactive("ratio", ["d"], calls("ratio", lambda d: 10 / d))
        e.reactive("scaled", ["ratio", "other"], calls("scaled", lambda r, o: r * o))
        e.view("free", ["other"], calls("free", lambda o: o + 1))
        return e

    def test_failure_spreads_and_the_rest_completes(
        self, failing: Engine, calls: Calls
    ) -> None:
        update = failing.stabilize()
        assert update.failed == ["ratio", "scaled"]
        assert update.computed == ["ratio", "free"]
        assert calls.take() == {"ratio": 1, "free": 1}
        assert failing["free"] == 2
        with pytest.raises(NodeError) as info:
            failing["scaled"]
        err = info.value
        assert (err.node, err.origin) == ("scaled", "ratio")
        assert isinstance(err.__cause__, ZeroDivisionError)
        assert str(err) == (
            'node "scaled" depends on "ratio", whose function raised '
            "ZeroDivisionError: division by zero"
        )
        with pytest.raises(NodeError, match='^the function of node "ratio" raised'):
            failing["ratio"]

    def test_failure_is_kept_until_a_dependency_changes(
        self, failing: Engine, calls: Calls
    ) -> None:
        failing.stabilize()
        calls.take()
        assert failing.stabilize().failed == []
        failing.set("other", 5)
        update = failing.stabilize()
        assert update.failed == ["scaled"]  # still failing, not called
        assert calls.take() == {"free": 1}
        failing.set("d", 2)
        update = failing.stabilize()
        assert (update.changed, update.failed) == (["d", "ratio", "scaled"], [])
        assert failing["scaled"] == 25.0

    @pytest.mark.parametrize("edit", ["redefine", "invalidate"])
    def test_failure_is_retried_after_an_edit(self, make: type[Engine], edit: str) -> None:
        attempts: Iterator[Exception | int] = iter([RuntimeError("flaky"), 7])

        def flaky() -> int:
            result = next(attempts)
            if isinstance(result, Exception):
                raise result
            return result

        e = make()
        e.source("s", flaky)
        e.view("v", ["s"], lambda s: s * 2)
        assert e.stabilize().failed == ["s", "v"]
        if edit == "redefine":
            e.redefine("s", fn=flaky)
        else:
            e.invalidate("s")
        assert e["v"] == 14
        assert e.explain("s").reason == ("redefined" if edit == "redefine" else "invalidated")

    def test_an_exception_that_cannot_be_shown_is_named_by_its_type(
        self, make: type[Engine]
    ) -> None:
        class Unprintable(Exception):
            def __str__(self) -> str:
                raise RuntimeError("no")

        def fail(a: int) -> int:
            raise Unprintable

        e = make()
        e.input("a", 1)
        e.reactive("b", ["a"], fail)
        e.view("v", ["b"], lambda b: b)
        for node, message in [
            ("b", 'the function of node "b" raised Unprintable'),
            ("v", 'node "v" depends on "b", whose function raised Unprintable'),
        ]:
            with pytest.raises(NodeError) as info:
                e[node]
            assert str(info.value) == message
            assert isinstance(info.value.__cause__, Unprintable)

    def test_recovery_to_the_old_value_still_reaches_dependents(
        self, make: type[Engine], calls: Calls
    ) -> None:
        e = make()
        e.input("a", 1)
        e.reactive("b", ["a"], lambda a: 1 // (a - 2))  # raises for a == 2
        e.view("v", ["b"], calls("v", lambda b: b))
        assert e["v"] == -1
        e.set("a", 2)
        assert e.stabilize().failed == ["b", "v"]
        e.set("a", 1)
        assert e.stabilize().changed == ["a", "b", "v"]
        assert e["v"] == -1
        assert calls.take() == {"v": 2}


class Interrupt(KeyboardInterrupt):
    pass


class TestInterrupts:
    def test_interrupt_propagates_and_the_next_stabilize_finishes(
        self, make: type[Engine], calls: Calls
    ) -> None:
        armed = [True]

        def maybe_interrupt(x: int) -> int:
            if armed.pop() if armed else False:
                raise Interrupt
            return x + 1

        e = make()
        e.input("a", 1)
        e.reactive("first", ["a"], calls("first", lambda a: a * 10))
        e.reactive("mid", ["first"], calls("mid", maybe_interrupt))
        e.view("last", ["mid"], calls("last", lambda m: m * 2))
        with pytest.raises(Interrupt):
            e.stabilize()
        assert calls.take() == {"first": 1, "mid": 1}
        update = e.stabilize()
        assert update.computed == ["first", "mid", "last"]  # the interrupted call's work too
        assert calls.take() == {"mid": 1, "last": 1}
        assert e["last"] == 22

    @pytest.mark.parametrize("where", ["fn", "equal"])
    def test_interrupt_leaves_the_old_value(self, make: type[Engine], where: str) -> None:
        raise_in: list[str] = []

        def fn(a: int) -> int:
            if "fn" in raise_in:
                raise Interrupt
            return a

        def equal(old: object, new: object) -> bool:
            if "equal" in raise_in:
                raise Interrupt
            return old == new

        e = make()
        e.input("a", 1)
        e.reactive("b", ["a"], fn, equal=equal)
        e.view("v", ["b"], lambda b: b)
        assert e["v"] == 1
        e.set("a", 2)
        raise_in.append(where)
        with pytest.raises(Interrupt):
            e["v"]
        with pytest.raises(Interrupt):
            e.stabilize()
        raise_in.clear()
        assert e.stabilize().computed == ["b", "v"]
        assert e["v"] == 2


def test_kernel_states_follow_the_engine(make: type[Engine]) -> None:
    """Between evaluations the kernel holds a node dirty exactly when the engine will visit it."""
    armed = [False]

    def stop(x: int) -> int:
        if armed[0]:
            armed[0] = False
            raise Interrupt
        return x

    e = make()
    e.input("a", 1)
    e.reactive("near", ["a"], lambda a: a + 1)
    e.reactive("far", ["a"], stop)
    e.view("leaf", ["far", "near"], lambda f, n: f + n)

    def kernel_dirty() -> set[str]:
        return {n for n in ("a", "near", "far", "leaf") if e._core.state(n) != "clean"}

    assert kernel_dirty() == {"a", "near", "far", "leaf"}
    e.stabilize()
    assert kernel_dirty() == set()
    e.set("a", 2)
    assert kernel_dirty() == {"a"}
    assert e["near"] == 3
    assert kernel_dirty() == {"far", "leaf"}  # left for a later evaluation
    armed[0] = True
    with pytest.raises(Interrupt):
        e.stabilize()
    assert kernel_dirty() == {"far", "leaf"}
    e.stabilize()
    assert kernel_dirty() == set() and e["leaf"] == 5


class TestReentry:
    CALLS: list[tuple[str, Callable[[Engine], object]]] = [
        ("read", lambda e: e["a"]),
        ("set", lambda e: e.set("a", 2)),
        ("stabilize", lambda e: e.stabilize()),
        ("define", lambda e: e.input("z", 1)),
        ("redefine", lambda e: e.redefine("b", fn=len)),
        ("explain", lambda e: e.explain("b")),
        ("to_dot", lambda e: e.to_dot()),
        ("len", len),
        ("contains", lambda e: "a" in e),
        ("set_many", lambda e: e.set_many({"a": 2})),
        ("invalidate", lambda e: e.invalidate("b")),
        ("remove", lambda e: e.remove("b")),
        ("init", lambda e: type(e).__init__(e)),  # would empty the engine under the walk
        ("copy", copy.copy),
        ("pickle", pickle.dumps),
    ]

    @pytest.mark.parametrize(("name", "call"), CALLS, ids=[name for name, _ in CALLS])
    def test_calls_from_a_node_function_are_refused(
        self, make: type[Engine], name: str, call: Callable[[Engine], object]
    ) -> None:
        e = make()
        seen: list[BaseException] = []

        def nosy(a: int) -> int:
            try:
                call(e)
            except RuntimeError as err:
                seen.append(err)
            return a

        e.input("a", 1)
        e.reactive("b", ["a"], nosy)
        assert e["b"] == 1
        assert len(seen) == 1
        assert 'while the engine is computing node "b"' in str(seen[0])
        assert (len(e), repr(e)) == (2, "<tavik.Engine nodes=2>")

    @pytest.mark.parametrize("where", ["function", "equality", "input equality"])
    def test_the_refusal_names_the_node_computing(self, make: type[Engine], where: str) -> None:
        e = make()
        seen: list[str] = []

        def nosy(*args: object) -> bool:
            try:
                len(e)
            except RuntimeError as err:
                seen.append(str(err))
            return True

        e.input("a", [1], equal=nosy if where == "input equality" else None)
        e.reactive("b", ["a"], nosy if where == "function" else len, equal=nosy)
        e.reactive("c", ["b"], lambda b: b)
        e.stabilize()
        e.set("a", [2])
        e.stabilize()
        node = {"function": "b", "equality": "b", "input equality": "a"}[where]
        assert seen and seen[-1] == (
            f'Engine.__len__() called while the engine is computing node "{node}": '
            "a node's function reads its dependencies through its arguments only"
        )

    def test_an_unhandled_refusal_fails_the_node(self, make: type[Engine]) -> None:
        e = make()
        e.input("a", 1)
        e.reactive("b", ["a"], lambda a: e["a"])
        assert e.stabilize().failed == ["b"]
        with pytest.raises(NodeError) as info:
            e["b"]
        assert isinstance(info.value.__cause__, RuntimeError)


class TestEdits:
    def test_redefine_function_and_deps(self, sheet: Engine, calls: Calls) -> None:
        sheet.redefine("total", fn=lambda p, q: p * q * 10)
        assert sheet.stabilize().changed == ["total", "big", "label"]
        assert sheet["label"] == "big"
        assert sheet.explain("total").reason == "redefined"
        sheet.redefine("big", deps=["qty"], fn=lambda q: q > 1)
        assert sheet.stabilize().cut_off == ["big"]
        sheet.set("price", 11)  # big no longer depends on total
        assert sheet.stabilize().computed == ["total"]

    def test_new_and_removed_nodes_recompute_nothing_else(
        self, sheet: Engine, calls: Calls
    ) -> None:
        sheet.view("double", ["total"], calls("double", lambda t: 2 * t))
        assert sheet.stabilize().computed == ["double"]
        sheet.remove("double")
        sheet.remove("label")
        assert "label" not in sheet and len(sheet) == 4
        assert lists(sheet.stabilize())["schedule"] == []
        assert calls.take() == {"double": 1}
        sheet.set("qty", 20)
        assert sheet.stabilize().changed == ["qty", "total", "big"]
        sheet.view("label", ["big"], lambda b: b)  # the id can be defined again
        assert sheet["label"] is True

    def test_removal_keeps_pending_work(self, sheet: Engine, calls: Calls) -> None:
        sheet.input("spare", 0)
        sheet.set("qty", 20)
        sheet.invalidate("label")
        sheet.remove("spare")
        update = sheet.stabilize()
        assert update.computed == ["total", "big", "label"]
        assert update.changed == ["qty", "total", "big", "label"]

    def test_removal_keeps_nodes_a_read_left_out_of_date(
        self, make: type[Engine], calls: Calls
    ) -> None:
        e = make()
        e.input("a", 1)
        e.reactive("near", ["a"], calls("near", lambda a: a + 1))
        e.reactive("far", ["a"], calls("far", lambda a: a + 2))
        e.view("leaf", ["far"], calls("leaf", lambda f: f))
        e.input("spare", 0)
        e.stabilize()
        calls.take()
        e.set("a", 10)
        assert e["near"] == 11  # far now waits for the next evaluation
        assert e.remove("spare") == ["spare"]
        assert e.stabilize().computed == ["near", "far", "leaf"]
        assert (e["far"], e["leaf"]) == (12, 12)
        assert calls.take() == {"near": 1, "far": 1, "leaf": 1}

    def test_decorator_returns_the_function(self, make: type[Engine]) -> None:
        e = make()
        e.input("a", 2)

        @e.reactive("sq", ["a"])
        def square(a: int) -> int:
            return a * a

        assert square(3) == 9
        assert e["sq"] == 4


class TestErrors:
    @pytest.fixture
    def e(self, make: type[Engine]) -> Engine:
        e = make()
        e.input("a", 1)
        e.source("s", lambda: 1)
        e.reactive("b", ["a"], lambda a: a)
        e.view("v", ["b"], lambda b: b)
        return e

    CASES: list[tuple[str, Callable[[Engine], object], type[Exception], str]] = [
        ("read unknown", lambda e: e["x"], KeyError, 'unknown node: "x"'),
        ("set unknown", lambda e: e.set("x", 1), KeyError, 'unknown node: "x"'),
        ("dep unknown", lambda e: e.reactive("c", ["a", "x"], len), KeyError,
         'unknown node: "x"'),
        ("quoted like the kernel", lambda e: e["x\n\u0301"], KeyError,
         'unknown node: "x\\n\\u{301}"'),
        ("lone surrogate", lambda e: e["\ud800"], KeyError, 'unknown node: "\\u{d800}"'),
        ("explain unknown", lambda e: e.explain("x"), KeyError, 'unknown node: "x"'),
        ("define existing", lambda e: e.input("b", 1), ValueError,
         'node already registered: "b"'),
        ("set derived", lambda e: e.set("b", 1), ValueError,
         'cannot set reactive node "b": it is not an input'),
        ("set_many partly wrong", lambda e: e.set_many({"a": 5, "s": 1}), ValueError,
         'cannot set source node "s": it is not an input'),
        ("invalidate unknown", lambda e: e.invalidate("b", "x"), KeyError,
         'unknown node: "x"'),
        ("redefine input without fn", lambda e: e.redefine("a", deps=[]), TypeError,
         'redefine() of input "a" needs fn=: it becomes a reactive node'),
        ("remove depended on", lambda e: e.remove("a"), ValueError,
         'cannot remove node "a": "b" depends on it'),
        ("remove depended on twice", lambda e: e.remove("b"), ValueError,
         'cannot remove node "b": "v" depends on it'),
        ("source with deps", lambda e: e.redefine("s", deps=["a"]), ValueError,
         'source "s" cannot have dependencies'),
        ("explain never computed", lambda e: e.explain("b"), ValueError,
         'node "b" has not been computed yet'),
        ("explain input", lambda e: e.explain("a"), ValueError,
         'input "a" is set, never computed'),
        ("id not str", lambda e: e[1], TypeError,  # type: ignore[index]
         "node ids are str, not int"),
        ("deps a str", lambda e: e.reactive("c", "a", len), TypeError,
         'deps of "c" must be a list or tuple of ids, not str'),
        ("fn not callable", lambda e: e.reactive("c", ["a"], 3), TypeError,  # type: ignore[call-overload]
         "fn must be callable, not int"),
        ("redefine nothing", lambda e: e.redefine("b"), TypeError,
         "redefine() needs deps=, fn= or both"),
    ]

    @pytest.mark.parametrize(
        ("name", "call", "error", "message"), CASES, ids=[case[0] for case in CASES]
    )
    def test_error_changes_nothing(
        self,
        e: Engine,
        name: str,
        call: Callable[[Engine], object],
        error: type[Exception],
        message: str,
    ) -> None:
        before = e.to_dot()
        with pytest.raises(error) as info:
            call(e)
        assert info.value.args[0] == message
        assert e.to_dot() == before
        assert lists(e.stabilize())["schedule"] == ["a", "s", "b", "v"]
        assert e["a"] == 1


class SlyId(str):
    """An id whose comparison, hash and str misbehave: the engine must use its string value."""

    def __eq__(self, other: object) -> bool:
        raise AssertionError("compared")

    def __hash__(self) -> int:  # not the hash of its string: a table holding it finds no str
        return str.__hash__(self) + 1

    def __str__(self) -> str:
        return "sly"


class TestIds:
    def test_a_str_subclass_is_taken_by_its_string_value(self, make: type[Engine]) -> None:
        a, b, v = SlyId("a"), SlyId("b"), SlyId("v")
        e = make()
        e.input(a, 1)
        e.source(SlyId("s"), lambda: 10)
        e.reactive(b, [a, SlyId("s")], lambda x, s: x + s)
        e.view(v, (b, a), lambda y, x: y * x)
        assert (e[v], e["v"]) == (11, 11)
        e.set(a, 2)
        e.set_many({a: 3})
        e.invalidate(SlyId("s"), b)
        e.redefine(v, deps=[b], fn=lambda y: -y)
        update = e.stabilize()
        assert update.changed == ["a", "s", "b", "v"] and e[v] == -13  # s: by the first read
        assert all(type(node) is str for node in update.schedule)
        e.set(a, 4)
        e.stabilize()
        explanation = e.explain(b)
        assert type(explanation.node) is str and explanation.changed == ["a"]
        assert a in e and SlyId("x") not in e and len(e) == 4
        with pytest.raises(ValueError, match='^cannot remove node "a": "b" depends on it$'):
            e.remove(a)
        with pytest.raises(ValueError, match='^node already registered: "b"$'):
            e.input(b, 0)
        with pytest.raises(KeyError, match='unknown node: "x"'):
            e[SlyId("x")]
        e.remove(v)
        assert "v" not in e and '"v"' not in e.to_dot()


class TestCopies:
    @pytest.mark.parametrize(
        ("how", "message"),
        [
            (copy.copy, "cannot copy an Engine: it owns its nodes' functions and values"),
            (copy.deepcopy, "cannot copy an Engine: it owns its nodes' functions and values"),
            (pickle.dumps, "cannot pickle an Engine: it owns its nodes' functions and values"),
        ],
        ids=["copy", "deepcopy", "pickle"],
    )
    def test_an_engine_is_not_copied(
        self, make: type[Engine], how: Callable[[Engine], object], message: str
    ) -> None:
        e = make()
        e.input("a", 1)
        e.reactive("b", ["a"], lambda a: a + 1)
        with pytest.raises(TypeError) as info:
            how(e)
        assert str(info.value) == message
        with pytest.raises(TypeError, match="^cannot copy an Engine"):
            copy.deepcopy({"engines": [e]})
        assert e["b"] == 2 and len(e) == 2


class TestCycles:
    @pytest.fixture
    def chain(self, make: type[Engine]) -> Engine:
        e = make()
        e.input("x", 1)
        e.reactive("c", ["x"], lambda x: x)
        e.reactive("b", ["c"], lambda c: c)
        e.reactive("a", ["b"], lambda b: b)
        e.view("top", ["a", "x"], lambda a, x: a + x)
        e.stabilize()
        return e

    @pytest.mark.parametrize(
        ("node", "deps", "cycle"),
        [
            ("c", ["a"], ["c", "a", "b", "c"]),
            ("c", ["x", "top"], ["c", "top", "a", "b", "c"]),
            ("b", ["b"], ["b", "b"]),
            ("b", ["x", "a"], ["b", "a", "b"]),
        ],
    )
    def test_cycle_is_refused_with_its_path(
        self, chain: Engine, node: str, deps: list[str], cycle: list[str]
    ) -> None:
        with pytest.raises(CycleError) as info:
            chain.redefine(node, deps=deps)
        err = info.value
        assert isinstance(err, ValueError)
        assert err.cycle == cycle == err.args[1]
        assert str(err) == f'node "{node}" would close a dependency cycle: ' + " -> ".join(
            f'"{n}"' for n in cycle
        )
        assert chain.stabilize().schedule == []

    def test_self_dependency_in_a_definition(self, make: type[Engine]) -> None:
        e = make()
        with pytest.raises(CycleError) as info:
            e.reactive("n", ["n"], len)
        assert info.value.cycle == ["n", "n"] and "n" not in e

    def test_reordering_edit_is_accepted(self, chain: Engine) -> None:
        chain.reactive("late", ["x"], lambda x: x * 100)
        chain.redefine("c", deps=["late"])  # c now comes after a node defined after it
        assert chain["top"] == 101


class TestExplain:
    def test_reasons_and_changed_dependencies(self, make: type[Engine]) -> None:
        e = make()
        e.input("a", 1)
        e.input("b", 1)
        e.input("c", 1)
        e.reactive("sum", ["a", "b", "c"], lambda *xs: sum(xs))
        e.stabilize()
        assert e.explain("sum") == Explanation("sum", "new", [])
        assert str(e.explain("sum")) == '"sum" was computed because it was new.'
        e.set_many({"c": 2, "a": 2})
        e.stabilize()
        assert e.explain("sum") == Explanation("sum", "dependencies", ["a", "c"])
        assert str(e.explain("sum")) == (
            '"sum" was computed because its dependencies changed: "a", "c".'
        )
        e.invalidate("sum")
        e.set("b", 7)
        assert e["sum"] == 11
        assert str(e.explain("sum")) == '"sum" was computed because it was invalidated.'


@pytest.mark.skipif(shutil.which("dot") is None, reason="needs Graphviz (Debian's graphviz)")
def test_to_dot_parses_with_graphviz(make: type[Engine]) -> None:
    e = make()
    odd = 'we"ird\nid\\'
    e.input(odd, 1)
    e.input("d", 0)
    e.reactive("r", [odd, "d", odd], lambda x, d, y: x / d)
    e.view("v", ["r"], lambda r: r)
    e.source("s", lambda: 1)
    e.stabilize()
    e.invalidate("s")
    # Graphviz is not ours to check: it runs without the sanitizer runtimes a test run may preload.
    env = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    result = subprocess.run(
        ["dot", "-Tjson0"], input=e.to_dot(), capture_output=True, text=True, check=True, env=env
    )
    graph = json.loads(result.stdout)

    def unescape(name: str) -> str:
        return re.sub(r"\\(.)", lambda m: {"n": "\n", "r": "\r"}.get(m[1], m[1]), name)

    nodes = {unescape(o["name"]): (o["kind"], o["outcome"]) for o in graph["objects"]}
    assert nodes == {
        odd: ("input", "changed"),
        "d": ("input", "changed"),
        "r": ("reactive", "failed"),
        "v": ("view", "failed"),
        "s": ("source", "changed"),
    }
    names = [unescape(o["name"]) for o in graph["objects"]]
    edges = {(names[edge["tail"]], names[edge["head"]]) for edge in graph["edges"]}
    assert edges == {(odd, "r"), ("d", "r"), ("r", "v")}
