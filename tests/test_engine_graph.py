"""The engine's graph: reading it (nodes, kinds, deps, dependents, is_current, peek), removing
with what depends on it, an input redefined into a reactive node, an input invalidated after a
change in place, the engine-wide equality; and the facade's refusals of the newer calls."""

from __future__ import annotations

import threading
from collections.abc import AsyncIterator, Callable
from typing import Any

import pytest

from tavik import CycleError, Engine, NodeError, Update, Watch


class Calls:
    """Wraps node functions and records their calls, in order."""

    def __init__(self) -> None:
        self.names: list[str] = []

    def __call__(self, name: str, fn: Callable[..., Any]) -> Callable[..., Any]:
        def counted(*args: Any) -> Any:
            self.names.append(name)
            return fn(*args)

        return counted

    def take(self) -> list[str]:
        taken, self.names = self.names, []
        return taken


def lists(update: Update) -> tuple[list[str], list[str]]:
    return update.changed, update.cut_off


@pytest.fixture
def calls() -> Calls:
    return Calls()


@pytest.fixture
def e(make: type[Engine], calls: Calls) -> Engine:
    """a, k inputs; b = a + k; x = a * 2; v = b + x (a view); then an input z defined last and b
    redefined onto it, which moves b and v after z. Not evaluated."""
    e = make()
    e.input("a", 1)
    e.input("k", 10)
    e.reactive("b", ["a", "k"], calls("b", lambda a, k: a + k))
    e.reactive("x", ["a", "a"], calls("x", lambda a, again: a + again))
    e.view("v", ["b", "x"], calls("v", lambda b, x: b + x))
    e.input("z", 100)
    e.redefine("b", deps=["a", "z"], fn=calls("b", lambda a, z: a + z))
    return e


class TestQueries:
    def test_nodes_kinds_deps_and_dependents(self, e: Engine) -> None:
        assert e.nodes() == ["a", "k", "x", "z", "b", "v"]
        assert [e.kind_of(n) for n in e.nodes()] == [
            "input", "input", "reactive", "input", "reactive", "view"
        ]
        assert e.deps_of("x") == ["a", "a"]
        assert e.deps_of("b") == ["a", "z"] and e.deps_of("a") == []
        assert e.dependents_of("a") == ["x", "b"]  # topological, not the order of definition
        assert (e.dependents_of("k"), e.dependents_of("z"), e.dependents_of("v")) == ([], ["b"], [])
        got = e.deps_of("b")
        got.append("k")  # a copy
        assert e.deps_of("b") == ["a", "z"]

    @pytest.mark.parametrize(
        ("edit", "current"),
        [
            (lambda e: None, set("akxzbv")),
            (lambda e: e.set("z", 200), set("akx")),
            (lambda e: e.set("z", 100), set("akx")),  # the same value: still pending
            (lambda e: e.set("k", 0), set("axzbv")),
            (lambda e: e.invalidate("x"), set("akzb")),
            (lambda e: e.invalidate("a"), {"k", "z"}),
            (lambda e: (e.set("a", 2), e["x"]), {"a", "k", "x", "z"}),
            (lambda e: e.redefine("x", fn=lambda a, again: a), set("akzb")),
        ],
        ids=["none", "set", "set to its value", "unused input", "invalidate", "invalidate input",
             "after a read", "redefine"],
    )
    def test_is_current(
        self, e: Engine, edit: Callable[[Engine], object], current: set[str]
    ) -> None:
        e.stabilize()
        edit(e)
        assert {n for n in e.nodes() if e.is_current(n)} == current

    def test_is_current_before_any_evaluation(self, e: Engine) -> None:
        assert [e.is_current(n) for n in e.nodes()] == [False] * 6
        e["x"]
        assert [n for n in e.nodes() if e.is_current(n)] == ["a", "x"]

    def test_peek_computes_nothing(self, e: Engine, calls: Calls) -> None:
        with pytest.raises(ValueError, match='^node "b" has not been computed yet$'):
            e.peek("b")
        assert e.peek("a") == 1  # an input's value as set
        e.stabilize()
        calls.take()
        e.set("a", 5)
        assert (e.peek("a"), e.peek("b"), e.peek("v")) == (5, 101, 103)  # b and v as they stand
        assert calls.take() == []
        assert e["v"] == 115 and e.peek("v") == 115

    def test_peek_of_a_failed_node(self, make: type[Engine]) -> None:
        e = make()
        e.input("d", 0)
        e.reactive("r", ["d"], lambda d: 1 / d)
        e.view("v", ["r"], lambda r: r)
        e.stabilize()
        e.set("d", 1)  # not evaluated yet: peek still sees the failure
        for node, origin in [("r", "r"), ("v", "r")]:
            with pytest.raises(NodeError) as info:
                e.peek(node)
            assert (info.value.node, info.value.origin) == (node, origin)
            assert isinstance(info.value.__cause__, ZeroDivisionError)
        assert e.peek("d") == 1


class TestRemoveCascade:
    def test_removes_what_depends_on_it_in_topological_order(
        self, e: Engine, calls: Calls
    ) -> None:
        e.stabilize()
        calls.take()
        assert e.remove("a", cascade=True) == ["a", "x", "b", "v"]
        assert (e.nodes(), len(e)) == (["k", "z"], 2)
        assert e.dependents_of("z") == []
        assert e.stabilize().schedule == [] and calls.take() == []
        assert e.remove("k", cascade=True) == ["k"]

    def test_keeps_the_work_left_for_the_others(self, e: Engine, calls: Calls) -> None:
        e.stabilize()
        calls.take()
        e.set_many({"a": 2, "z": 200})
        assert e.remove("x", cascade=True) == ["x", "v"]
        update = e.stabilize()
        assert (update.schedule, update.computed) == (["a", "z", "b"], ["b"])
        assert e["b"] == 202

    def test_the_ids_can_be_defined_again(self, e: Engine) -> None:
        e.stabilize()
        e.remove("b", cascade=True)
        e.view("v", ["a"], lambda a: -a)
        e.reactive("b", ["v"], lambda v: v * 10)
        assert e.nodes() == ["a", "k", "x", "z", "v", "b"]
        assert e["b"] == -10

    @pytest.mark.parametrize(
        ("node", "message"),
        [
            ("z", 'cannot remove node "z": "b" depends on it'),
            ("a", 'cannot remove node "a": "x", "b" depend on it'),
        ],
    )
    def test_without_cascade_dependents_are_refused(
        self, e: Engine, node: str, message: str
    ) -> None:
        with pytest.raises(ValueError) as info:
            e.remove(node)
        assert str(info.value) == message
        assert len(e) == 6


class TestRedefineInput:
    def test_the_input_becomes_reactive_its_value_kept_for_the_cut_off(
        self, e: Engine, calls: Calls
    ) -> None:
        e.stabilize()
        calls.take()
        e.set("z", 555)  # pending: dropped by the redefinition
        e.redefine("z", fn=calls("z", lambda: 100))
        assert (e.kind_of("z"), e.deps_of("z")) == ("reactive", [])
        update = e.stabilize()
        assert (update.schedule, update.computed, update.cut_off) == (["z"], ["z"], ["z"])
        assert calls.take() == ["z"]
        assert e.explain("z").reason == "redefined"
        e.redefine("z", fn=calls("z", lambda: 7))
        assert e.stabilize().changed == ["z", "b", "v"]
        assert e["v"] == 10

    def test_with_deps(self, e: Engine, calls: Calls) -> None:
        e.stabilize()
        e.redefine("k", deps=["a", "x"], fn=lambda a, x: a + x)
        assert e.nodes() == ["a", "x", "k", "z", "b", "v"]  # k moved after its new deps
        assert e.stabilize().changed == ["k"]
        assert e["k"] == 3
        e.set("a", 2)
        assert e.stabilize().changed == ["a", "x", "k", "b", "v"]

    def test_before_any_evaluation(self, make: type[Engine]) -> None:
        e = make()
        e.input("a", 1)
        e.view("v", ["a"], lambda a: a)
        e.redefine("a", fn=lambda: 2)
        assert e.stabilize().changed == ["a", "v"]
        assert e["v"] == 2

    def test_a_cycle_is_refused_and_it_stays_an_input(self, e: Engine) -> None:
        e.stabilize()
        with pytest.raises(CycleError) as info:
            e.redefine("a", deps=["v"], fn=lambda v: v)
        assert info.value.cycle == ["a", "v", "b", "a"]  # b: the first of v's deps
        assert e.kind_of("a") == "input"
        e.set("a", 3)
        assert e["v"] == 109

    def test_a_redefined_input_is_set_no_more(self, e: Engine) -> None:
        e.redefine("a", fn=lambda: 1)
        with pytest.raises(ValueError, match='^cannot set reactive node "a": it is not an input$'):
            e.set("a", 2)


class TestInvalidateInput:
    def test_a_value_changed_in_place(self, make: type[Engine], calls: Calls) -> None:
        items = [1, 2]
        e = make()
        e.input("items", items)
        e.reactive("total", ["items"], calls("total", sum))
        e.stabilize()
        calls.take()
        delivered: list[object] = []
        e.watch("items", lambda value: delivered.append(list(value)))
        items.append(3)
        assert e.stabilize().schedule == []  # unseen until invalidated
        e.invalidate("items")
        assert e.stabilize().changed == ["items", "total"]
        assert (e["total"], calls.take(), delivered) == (6, ["total"], [[1, 2, 3]])

    @pytest.mark.parametrize(
        "equal",
        [None, lambda old, new: True],
        ids=["default equality", "an equality that says the same"],
    )
    def test_changed_whatever_the_equality_says(
        self, make: type[Engine], equal: Callable[[Any, Any], object] | None
    ) -> None:
        e = make()
        e.input("a", 1, equal=equal)
        e.view("v", ["a"], lambda a: a)
        e.stabilize()
        e.invalidate("a")
        assert lists(e.stabilize()) == (["a"], ["v"])  # v computed again, and cut off
        e.set("a", 1)
        e.invalidate("a")  # the pending value counts as changed
        assert lists(e.stabilize()) == (["a"], ["v"])
        e.set("a", 2)  # without invalidate, the equality decides
        assert e.stabilize().changed == (["a", "v"] if equal is None else [])

    def test_the_change_counts_once(self, make: type[Engine]) -> None:
        e = make()
        e.input("a", 1)
        e.view("v", ["a"], lambda a: a)
        e.stabilize()
        e.invalidate("a")
        e["v"]  # the read takes it
        assert lists(e.stabilize()) == (["a"], ["v"])
        e.set("a", 1)
        assert lists(e.stabilize()) == ([], [])


class TestEngineEquality:
    @pytest.mark.parametrize(
        ("value", "changed"),
        [(0, []), (0.0, ["a", "r", "v"]), (False, ["a", "r", "v"]), (1, ["a", "r", "v"])],
    )
    def test_an_engine_wide_equality(
        self, make: type[Engine], value: object, changed: list[str]
    ) -> None:
        e = make(equal=lambda old, new: type(old) is type(new) and old == new)
        e.input("a", 0)
        e.reactive("r", ["a"], lambda a: a)
        e.view("v", ["r"], lambda r: r)
        e.stabilize()
        e.set("a", value)
        assert e.stabilize().changed == changed

    def test_a_node_s_own_equality_comes_first(self, make: type[Engine]) -> None:
        e = make(equal=lambda old, new: False)  # everything is a change
        e.input("a", 1)
        e.reactive("r", ["a"], lambda a: a // 10, equal=lambda old, new: old == new)
        e.view("v", ["r"], lambda r: r)
        e.stabilize()
        e.set("a", 1)  # a change to the engine's equality
        update = e.stabilize()
        assert (update.changed, update.cut_off) == (["a"], ["r"])


async def coroutine() -> int:
    return 1


async def generator() -> AsyncIterator[int]:
    yield 1


DEFINITIONS: list[tuple[str, Callable[[Engine, Callable[..., Any]], object], str, str]] = [
    ("source", lambda e, fn: e.source("n", fn), "read", "n"),
    ("reactive", lambda e, fn: e.reactive("n", ["a"], fn), "fn", "n"),
    ("view", lambda e, fn: e.view("n", ["a"], fn), "fn", "n"),
    ("decorator", lambda e, fn: e.reactive("n", ["a"])(fn), "fn", "n"),
    ("redefine", lambda e, fn: e.redefine("b", fn=fn), "fn", "b"),
    ("redefine input", lambda e, fn: e.redefine("a", fn=fn), "fn", "a"),
    ("redefine source", lambda e, fn: e.redefine("s", fn=fn), "read", "s"),
]


@pytest.mark.parametrize("fn", [coroutine, generator], ids=["coroutine", "async generator"])
@pytest.mark.parametrize(
    ("how", "define", "name", "node"), DEFINITIONS, ids=[how for how, *_ in DEFINITIONS]
)
def test_asynchronous_functions_are_refused(
    make: type[Engine],
    fn: Callable[..., Any],
    how: str,
    define: Callable[[Engine, Callable[..., Any]], object],
    name: str,
    node: str,
) -> None:
    e = make()
    e.input("a", 1)
    e.source("s", lambda: 1)
    e.reactive("b", ["a"], lambda a: a)
    with pytest.raises(TypeError) as info:
        define(e, fn)
    assert str(info.value) == (
        f'{name} of "{node}" is asynchronous: tavik calls functions synchronously: run the '
        "asynchronous code inside a plain function (for example with asyncio.run)"
    )
    assert e.nodes() == ["a", "s", "b"] and e.kind_of("a") == "input"
    assert e["b"] == 1


#: Wrong arguments, typed as anything.
ONE: Any = 1
NOTHING: Any = None


class TestErrors:
    @pytest.fixture
    def e(self, make: type[Engine]) -> Engine:
        e = make()
        e.input("a", 1)
        e.reactive("b", ["a"], lambda a: a)
        e.view("v", ["b"], lambda b: b)
        return e

    CASES: list[tuple[str, Callable[[Engine], object], type[Exception], str]] = [
        ("kind_of unknown", lambda e: e.kind_of("x"), KeyError, 'unknown node: "x"'),
        ("deps_of unknown", lambda e: e.deps_of("x"), KeyError, 'unknown node: "x"'),
        ("dependents_of unknown", lambda e: e.dependents_of("x"), KeyError,
         'unknown node: "x"'),
        ("is_current unknown", lambda e: e.is_current("x"), KeyError, 'unknown node: "x"'),
        ("peek unknown", lambda e: e.peek("x"), KeyError, 'unknown node: "x"'),
        ("watch unknown", lambda e: e.watch("x", print), KeyError, 'unknown node: "x"'),
        ("remove unknown", lambda e: e.remove("x", cascade=True), KeyError,
         'unknown node: "x"'),
        ("invalidate unknown", lambda e: e.invalidate("a", "x"), KeyError,
         'unknown node: "x"'),
        ("peek never computed", lambda e: e.peek("v"), ValueError,
         'node "v" has not been computed yet'),
        ("watch id not str", lambda e: e.watch(ONE, print), TypeError,
         "node ids are str, not int"),
        ("callback not callable", lambda e: e.watch("a", ONE), TypeError,
         "callback must be callable, not int"),
        ("on_error not callable", lambda e: e.watch("a", print, on_error=ONE), TypeError,
         "on_error must be callable, not int"),
        ("cascade not bool", lambda e: e.remove("v", cascade=ONE), TypeError,
         "cascade must be a bool, not int"),
        ("catch not bool", lambda e: e.reactive("c", ["a"], len, catch=ONE), TypeError,
         "catch must be a bool, not int"),
        ("catch not bool, decorator", lambda e: e.view("c", ["a"], catch=NOTHING), TypeError,
         "catch must be a bool, not NoneType"),
        ("progress not callable", lambda e: e.stabilize(progress=ONE), TypeError,
         "progress must be callable, not int"),
        ("redefine input without fn", lambda e: e.redefine("a", deps=[]), TypeError,
         'redefine() of input "a" needs fn=: it becomes a reactive node'),
        ("redefine input with a dep unknown", lambda e: e.redefine("a", deps=["x"], fn=len),
         KeyError, 'unknown node: "x"'),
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
        before = (e.to_dot(), e.nodes())
        with pytest.raises(error) as info:
            call(e)
        assert info.value.args[0] == message
        assert (e.to_dot(), e.nodes()) == before
        assert e.stabilize().schedule == ["a", "b", "v"]

    @pytest.mark.parametrize("equal", [3, "=="], ids=["int", "str"])
    def test_an_engine_equality_not_callable(self, make: type[Engine], equal: object) -> None:
        with pytest.raises(TypeError) as info:
            make(equal=equal)  # type: ignore[arg-type]
        assert str(info.value) == f"equal must be callable, not {type(equal).__name__}"


class TestReentry:
    CALLS: list[tuple[str, Callable[[Engine, Watch], object]]] = [
        ("Engine.watch()", lambda e, w: e.watch("a", print)),
        ("Watch.cancel()", lambda e, w: w.cancel()),
        ("Watch.active", lambda e, w: w.active),
        ("Engine.nodes()", lambda e, w: e.nodes()),
        ("Engine.kind_of()", lambda e, w: e.kind_of("a")),
        ("Engine.deps_of()", lambda e, w: e.deps_of("a")),
        ("Engine.dependents_of()", lambda e, w: e.dependents_of("a")),
        ("Engine.is_current()", lambda e, w: e.is_current("a")),
        ("Engine.peek()", lambda e, w: e.peek("a")),
        ("Engine.remove()", lambda e, w: e.remove("a", cascade=True)),
        ("Engine.invalidate()", lambda e, w: e.invalidate("a")),
    ]

    @pytest.mark.parametrize("where", ["node function", "other thread"])
    @pytest.mark.parametrize(("name", "call"), CALLS, ids=[name for name, _ in CALLS])
    def test_calls_during_a_walk_are_refused(
        self, make: type[Engine], where: str, name: str, call: Callable[[Engine, Watch], object]
    ) -> None:
        e = make()
        seen: list[str] = []

        def attempt() -> None:
            try:
                call(e, watch)
            except RuntimeError as err:
                seen.append(str(err))

        def fn(a: int) -> int:
            if where == "node function":
                attempt()
            else:
                thread = threading.Thread(target=attempt)
                thread.start()
                thread.join()
            return a

        e.input("a", 1)
        watch = e.watch("a", print)
        e.reactive("b", ["a"], fn)
        assert e["b"] == 1
        if where == "node function":
            expected = (
                f'{name} called while the engine is computing node "b": a node\'s function '
                "reads its dependencies through its arguments only"
            )
        else:
            expected = (
                f"{name} called from another thread while the engine is evaluating: an "
                "engine runs one call at a time"
            )
        assert seen == [expected]
        assert e.nodes() == ["a", "b"] and watch.active
