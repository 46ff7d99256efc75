"""Watches: what an evaluation delivers, to which watchers and in which order; cancellation and
removal; callbacks that call the engine; exceptions from callbacks; interrupted evaluations."""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import pytest

from tavik import Engine, NodeError, Update, Watch


class Interrupt(KeyboardInterrupt):
    pass


@dataclass(frozen=True)
class Failed:
    """What an on_error callback saw."""

    node: str
    origin: str
    cause: type[BaseException]


class Log:
    """What the callbacks saw, in call order: (name, value) or (name, Failed(...))."""

    def __init__(self) -> None:
        self.events: list[tuple[str, object]] = []

    def value(self, name: str) -> Callable[[Any], None]:
        def callback(value: Any) -> None:
            self.events.append((name, value))

        return callback

    def error(self, name: str) -> Callable[[NodeError], None]:
        def on_error(error: NodeError) -> None:
            assert isinstance(error, NodeError) and error.__cause__ is not None
            self.events.append((name, Failed(error.node, error.origin, type(error.__cause__))))

        return on_error

    def watch(self, e: Engine, node: str, name: str | None = None) -> Watch:
        name = name or node
        return e.watch(node, self.value(name), on_error=self.error(name))

    def take(self) -> list[tuple[str, object]]:
        taken, self.events = self.events, []
        return taken


class Stop:
    """Raises `Interrupt` from the node function it wraps while armed (once)."""

    def __init__(self) -> None:
        self.armed = False

    def __call__(self, fn: Callable[..., Any]) -> Callable[..., Any]:
        def stopping(*args: Any) -> Any:
            if self.armed:
                self.armed = False
                raise Interrupt
            return fn(*args)

        return stopping


@pytest.fixture
def log() -> Log:
    return Log()


@pytest.fixture
def stop() -> Stop:
    return Stop()


@pytest.fixture
def chain(make: type[Engine], stop: Stop) -> Engine:
    """a -> b = 100 // (a // 10) -> c = b + 1, not evaluated yet: a = 15 is cut off at b, a < 10
    fails b (and c through it); ``stop`` interrupts c's function."""
    e = make()
    e.input("a", 10)
    e.reactive("b", ["a"], lambda a: 100 // (a // 10))
    e.view("c", ["b"], stop(lambda b: b + 1))
    return e


def watch_all(e: Engine, log: Log) -> None:
    for node in e.nodes():
        log.watch(e, node)


ZERO = ZeroDivisionError


class TestDelivery:
    @pytest.mark.parametrize(
        "evaluate",
        [lambda e: e.stabilize(), lambda e: e["c"]],
        ids=["stabilize", "read"],
    )
    def test_the_first_computation_is_delivered(
        self, chain: Engine, log: Log, evaluate: Callable[[Engine], object]
    ) -> None:
        watch_all(chain, log)
        assert log.take() == []  # watching calls nothing
        evaluate(chain)
        assert log.take() == [("a", 10), ("b", 100), ("c", 101)]
        chain.stabilize()
        assert log.take() == []

    @pytest.mark.parametrize(
        ("values", "events"),
        [
            ([10], []),
            ([20, 10], []),
            ([15], [("a", 15)]),
            ([20], [("a", 20), ("b", 50), ("c", 51)]),
            ([5], [("a", 5), ("b", Failed("b", "b", ZERO)), ("c", Failed("c", "b", ZERO))]),
        ],
        ids=["same value", "set back", "cut off", "change", "failure"],
    )
    def test_only_changes_are_delivered(
        self, chain: Engine, log: Log, values: list[int], events: list[tuple[str, object]]
    ) -> None:
        chain.stabilize()
        watch_all(chain, log)
        for value in values:
            chain.set("a", value)
        chain.stabilize()
        assert log.take() == events
        chain.stabilize()
        assert log.take() == []

    def test_failures_recovery_and_a_failure_again(self, chain: Engine, log: Log) -> None:
        chain.stabilize()
        watch_all(chain, log)
        silent = chain.watch("b", log.value("b without on_error"))
        chain.set("a", 5)
        chain.stabilize()
        failures = [("b", Failed("b", "b", ZERO)), ("c", Failed("c", "b", ZERO))]
        assert log.take() == [("a", 5), *failures]
        chain.set("a", 6)  # fails again: a new failure
        chain.stabilize()
        assert log.take() == [("a", 6), *failures]
        chain.set("a", 30)
        chain.stabilize()
        assert log.take() == [("a", 30), ("b", 33), ("b without on_error", 33), ("c", 34)]
        assert silent.active

    def test_the_error_given_to_on_error(self, chain: Engine) -> None:
        seen: list[NodeError] = []
        chain.watch("c", lambda value: None, on_error=seen.append)
        chain.set("a", 0)
        chain.stabilize()
        (error,) = seen
        assert (error.node, error.origin) == ("c", "b")
        assert isinstance(error.__cause__, ZeroDivisionError)
        assert str(error) == (
            'node "c" depends on "b", whose function raised ZeroDivisionError: '
            "integer division or modulo by zero"
        )
        with pytest.raises(NodeError) as info:
            chain["c"]
        assert info.value.__cause__ is error.__cause__

    def test_nodes_in_topological_order_watchers_in_registration_order(
        self, make: type[Engine], log: Log
    ) -> None:
        e = make()
        e.input("a", 1)
        e.reactive("b", ["a"], lambda a: a)
        e.reactive("x", ["a"], lambda a: -a)
        e.input("d", 1)
        e.stabilize()
        e.redefine("b", deps=["d"], fn=lambda d: d * 10)  # b now comes after x and d
        assert e.nodes() == ["a", "x", "d", "b"]
        for name in ["b:1", "x", "d", "a", "b:2"]:
            log.watch(e, name.split(":")[0], name)
        e.set_many({"a": 2, "d": 2})
        e.stabilize()
        assert log.take() == [("a", 2), ("x", -2), ("d", 2), ("b:1", 20), ("b:2", 20)]

    def test_several_changes_before_a_delivery_are_delivered_once(
        self, chain: Engine, log: Log, stop: Stop
    ) -> None:
        chain.stabilize()
        log.watch(chain, "b")
        for value in (20, 40, 30):  # each walk is interrupted at c
            chain.set("a", value)
            stop.armed = True
            with pytest.raises(Interrupt):
                chain.stabilize()
        assert log.take() == []
        chain.stabilize()
        assert log.take() == [("b", 33)]

    @pytest.mark.parametrize(
        ("last", "event"),
        [(40, ("b", 25)), (25, ("b", 50)), (5, ("b", Failed("b", "b", ZERO)))],
        ids=["changed again", "cut off after", "failed after"],
    )
    def test_the_latest_state_is_delivered(
        self, chain: Engine, log: Log, stop: Stop, last: int, event: tuple[str, object]
    ) -> None:
        chain.stabilize()
        log.watch(chain, "b")
        chain.set("a", 20)
        stop.armed = True
        with pytest.raises(Interrupt):
            chain.stabilize()
        chain.set("a", last)
        chain.stabilize()
        assert log.take() == [event]

    def test_a_watch_gets_the_changes_made_once_it_is_registered(
        self, chain: Engine, log: Log, stop: Stop
    ) -> None:
        chain.stabilize()
        log.watch(chain, "b", "early")
        chain.set("a", 20)
        stop.armed = True
        with pytest.raises(Interrupt):
            chain.stabilize()  # b changed: owed to "early" only
        log.watch(chain, "b", "late")
        chain.stabilize()
        assert log.take() == [("early", 50)]
        chain.set("a", 30)
        chain.stabilize()
        assert log.take() == [("early", 33), ("late", 33)]

    def test_inputs_and_sources(self, make: type[Engine], log: Log) -> None:
        outside = [1]
        e = make()
        e.input("a", [1])
        e.source("s", lambda: outside[0])
        e.stabilize()
        log.watch(e, "a")
        log.watch(e, "s")
        outside[0] = 2
        e.invalidate("s")
        e.set("a", [1])  # an equal value
        e.stabilize()
        assert log.take() == [("s", 2)]
        e.set("a", [2])
        e.stabilize()
        assert log.take() == [("a", [2])]


class TestReads:
    def test_a_read_delivers_at_its_end(self, chain: Engine, log: Log) -> None:
        chain.stabilize()
        watch_all(chain, log)
        chain.set("a", 20)
        assert chain["b"] == 50
        assert log.take() == [("a", 20), ("b", 50)]  # c was not visited
        chain.stabilize()
        assert log.take() == [("c", 51)]

    def test_a_read_returns_the_value_its_walk_gave(self, chain: Engine, log: Log) -> None:
        chain.stabilize()

        def on_b(value: int) -> None:
            log.events.append(("b", value))
            if value == 50:
                chain.set("a", 40)
                log.events.append(("inner c", chain["c"]))

        chain.watch("b", on_b)
        log.watch(chain, "c")
        chain.set("a", 20)
        assert chain["c"] == 51
        assert log.take() == [("b", 50), ("inner c", 26), ("b", 25), ("c", 26)]
        assert chain.peek("c") == 26

    def test_a_read_of_a_failed_node_delivers_then_raises(self, chain: Engine, log: Log) -> None:
        chain.stabilize()
        log.watch(chain, "c")
        chain.set("a", 0)
        with pytest.raises(NodeError):
            chain["c"]
        assert log.take() == [("c", Failed("c", "b", ZERO))]


class TestCancel:
    def test_cancel_is_idempotent(self, chain: Engine, log: Log) -> None:
        watch = log.watch(chain, "b")
        assert (watch.node, watch.active, repr(watch)) == ("b", True, '<tavik.Watch node="b">')
        watch.cancel()
        watch.cancel()
        assert not watch.active
        chain.stabilize()
        assert log.take() == []

    @pytest.mark.parametrize(
        "edit",
        [
            lambda e: e.remove("b", cascade=True),
            lambda e: (e.remove("c"), e.remove("b"), e.input("b", 0)),
        ],
        ids=["node removed", "node defined again"],
    )
    def test_cancel_after_the_node_is_gone(
        self, chain: Engine, log: Log, edit: Callable[[Engine], object]
    ) -> None:
        watch = log.watch(chain, "b")
        edit(chain)
        assert not watch.active
        watch.cancel()
        if "b" in chain:
            later = log.watch(chain, "b", "later")
            watch.cancel()
            assert later.active
            chain.stabilize()
            assert log.take() == [("later", 0)]

    @pytest.mark.parametrize(
        ("target", "now", "later"),
        [
            ("c", ["a", "b:2"], ["a", "b:2"]),
            ("b:2", ["a", "c"], ["a", "c"]),
            ("a", ["a", "b:2", "c"], ["b:2", "c"]),
        ],
        ids=["later node", "later watcher of the node", "watcher already called"],
    )
    def test_cancel_during_a_delivery(
        self, chain: Engine, log: Log, target: str, now: list[str], later: list[str]
    ) -> None:
        chain.stabilize()
        watches: dict[str, Watch] = {}
        chain.watch("b", lambda value: watches[target].cancel())
        for name in ["a", "b:2", "c"]:
            watches[name] = log.watch(chain, name.split(":")[0], name)
        chain.set("a", 20)
        chain.stabilize()
        assert [name for name, _ in log.take()] == now
        chain.set("a", 30)
        chain.stabilize()
        assert [name for name, _ in log.take()] == later

    def test_a_callback_cancelling_itself(self, chain: Engine, log: Log) -> None:
        chain.stabilize()
        watches: list[Watch] = []

        def once(value: object) -> None:
            log.events.append(("once", value))
            watches[0].cancel()

        watches.append(chain.watch("b", once))
        log.watch(chain, "b", "after")
        chain.set("a", 20)
        chain.stabilize()
        chain.set("a", 30)
        chain.stabilize()
        assert log.take() == [("once", 50), ("after", 50), ("after", 33)]


class TestRemoval:
    def test_removal_ends_the_watches_and_drops_what_they_were_owed(
        self, chain: Engine, log: Log, stop: Stop
    ) -> None:
        chain.stabilize()
        watches = {node: log.watch(chain, node) for node in ["a", "b", "c"]}
        chain.set("a", 20)
        stop.armed = True
        with pytest.raises(Interrupt):
            chain.stabilize()  # a and b changed, nothing delivered
        assert chain.remove("b", cascade=True) == ["b", "c"]
        assert [w.active for w in watches.values()] == [True, False, False]
        chain.stabilize()
        assert log.take() == [("a", 20)]
        chain.reactive("b", ["a"], lambda a: a)
        chain.stabilize()
        assert log.take() == [] and not watches["b"].active

    def test_a_node_removed_during_a_delivery_is_not_delivered(
        self, chain: Engine, log: Log
    ) -> None:
        chain.stabilize()
        chain.watch("a", lambda value: chain.remove("c"))
        watch_all(chain, log)
        chain.set("a", 20)
        chain.stabilize()
        assert log.take() == [("a", 20), ("b", 50)]
        assert chain.nodes() == ["a", "b"]


class TestCallbacksCallTheEngine:
    def test_set_read_and_stabilize_from_a_callback(self, make: type[Engine], log: Log) -> None:
        e = make()
        e.input("a", 1)
        e.input("k", 0)
        e.reactive("b", ["a", "k"], lambda a, k: a + k)
        e.view("c", ["b"], lambda b: b * 10)
        e.stabilize()
        inner: list[Update] = []

        def on_a(value: int) -> None:
            e.set("k", 100)
            log.events.append(("read b", e["b"]))  # delivered by the loop running, not here
            inner.append(e.stabilize())  # reports everything so far, delivers nothing
            e.set("k", 200)
            log.events.append(("read b", e["b"]))

        e.watch("a", on_a)
        log.watch(e, "b")
        log.watch(e, "c")
        e.set("a", 2)
        outer = e.stabilize()
        assert log.take() == [("read b", 102), ("read b", 202), ("b", 202), ("c", 1020)]
        (first,) = inner
        assert (first.schedule, first.changed, first.computed) == (
            ["a", "k", "b", "c"],
            ["a", "k", "b", "c"],
            ["b", "c"],
        )
        assert (outer.schedule, outer.changed, outer.computed) == (["k", "b"], ["k", "b"], ["b"])
        assert not e.is_current("c")  # the callback's change came after the walk
        assert e["c"] == 2020
        assert log.take() == [("c", 2020)]

    def test_the_loop_delivers_the_first_node_in_order_next(
        self, make: type[Engine], log: Log
    ) -> None:
        e = make()
        e.input("a", 1)
        e.reactive("b", ["a"], lambda a: a + 1)
        e.input("x", 1)
        e.reactive("y", ["x"], lambda x: x + 1)
        e.stabilize()

        def on_a(value: int) -> None:
            log.events.append(("a", value))
            if value == 2:
                e.set("x", 10)
                log.events.append(("read y", e["y"]))

        def on_y(value: int) -> None:
            log.events.append(("y", value))
            e.set("a", 5)
            log.events.append(("read b", e["b"]))

        e.watch("a", on_a)
        log.watch(e, "b")
        e.watch("y", on_y)
        e.set("a", 2)
        e.stabilize()
        assert log.take() == [
            ("a", 2),
            ("read y", 11),
            ("b", 3),
            ("y", 11),
            ("read b", 6),
            ("a", 5),
            ("b", 6),
        ]

    def test_watch_and_define_from_a_callback(self, chain: Engine, log: Log) -> None:
        chain.stabilize()

        def on_a(value: int) -> None:
            if "d" not in chain:
                chain.view("d", ["c"], lambda c: -c)
                log.watch(chain, "d")
                log.watch(chain, "b", "new watcher of b")  # the change is not owed to it

        chain.watch("a", on_a)
        log.watch(chain, "b")
        chain.set("a", 20)
        chain.stabilize()
        assert log.take() == [("b", 50)]
        assert not chain.is_current("d")
        chain.stabilize()
        assert log.take() == [("d", -51)]


def raiser(log: Log, name: str, error: BaseException) -> Callable[[object], None]:
    def callback(value: object) -> None:
        log.events.append((name, value))
        raise error

    return callback


EVALUATIONS: list[tuple[str, Callable[[Engine], object]]] = [
    ("stabilize", lambda e: e.stabilize()),
    ("read", lambda e: e["c"]),
]


class TestCallbackExceptions:
    @pytest.mark.parametrize(
        ("name", "evaluate"), EVALUATIONS, ids=[name for name, _ in EVALUATIONS]
    )
    @pytest.mark.parametrize("raising", [1, 2])
    def test_exceptions_are_raised_after_every_callback_ran(
        self,
        chain: Engine,
        log: Log,
        name: str,
        evaluate: Callable[[Engine], object],
        raising: int,
    ) -> None:
        chain.stabilize()
        first, second = ValueError("a"), KeyError("c")
        chain.watch("a", raiser(log, "a", first))
        log.watch(chain, "a", "a:2")
        log.watch(chain, "b")
        if raising == 2:
            chain.watch("c", raiser(log, "c", second))
        else:
            log.watch(chain, "c")
        chain.set("a", 20)
        with pytest.raises(Exception) as info:
            evaluate(chain)
        assert log.take() == [("a", 20), ("a:2", 20), ("b", 50), ("c", 51)]
        if raising == 1:
            assert info.value is first
        else:
            assert type(info.value) is ExceptionGroup
            assert info.value.message == "watch callbacks raised"
            assert list(info.value.exceptions) == [first, second]
        if name == "stabilize":  # its report is kept for the next one
            assert chain.stabilize().changed == ["a", "b", "c"]
        assert chain["c"] == 51
        assert log.take() == []

    @pytest.mark.parametrize("error", [KeyError("c"), KeyError("gone"), LookupError("c")])
    def test_a_read_raises_what_a_callback_raised(
        self, chain: Engine, log: Log, error: Exception
    ) -> None:
        chain.stabilize()
        chain.watch("c", raiser(log, "c", error))
        chain.set("a", 20)
        with pytest.raises(LookupError) as info:
            chain["c"]  # not taken for an unknown id
        assert info.value is error

    @pytest.mark.parametrize(
        ("next_call", "events"),
        [
            # The callback that was stopped is told again: it may not have done its work.
            ("stabilize", [("b:2", 50), ("b:3", 50), ("c", 51)]),
            ("read", [("b:2", 50), ("b:3", 50), ("c", 51)]),
            ("change first", [("a", 30), ("b:1", 33), ("b:2", 33), ("b:3", 33), ("c", 34)]),
        ],
    )
    def test_a_base_exception_stops_the_delivery(
        self, chain: Engine, log: Log, next_call: str, events: list[tuple[str, object]]
    ) -> None:
        chain.stabilize()
        raised = [False]

        def b2(value: object) -> None:
            log.events.append(("b:2", value))
            if not raised[0]:
                raised[0] = True
                raise Interrupt

        log.watch(chain, "a")
        log.watch(chain, "b", "b:1")
        chain.watch("b", b2)
        log.watch(chain, "b", "b:3")
        log.watch(chain, "c")
        chain.set("a", 20)
        with pytest.raises(Interrupt):
            chain.stabilize()
        assert log.take() == [("a", 20), ("b:1", 50), ("b:2", 50)]
        if next_call == "change first":
            chain.set("a", 30)
            chain.stabilize()
        elif next_call == "read":
            chain["a"]  # visits nothing, delivers what is owed
        else:
            assert chain.stabilize().changed == ["a", "b", "c"]
        assert log.take() == events


class TestInterruptedWalks:
    @pytest.mark.parametrize(
        ("next_call", "events"),
        [
            ("stabilize", [("a", 20), ("b", 50), ("c", 51)]),
            ("read", [("a", 20), ("b", 50)]),
        ],
    )
    def test_the_changes_of_an_interrupted_walk_are_delivered_by_the_next_evaluation(
        self, chain: Engine, log: Log, stop: Stop, next_call: str, events: list[tuple[str, object]]
    ) -> None:
        chain.stabilize()
        watch_all(chain, log)
        chain.set("a", 20)
        stop.armed = True
        with pytest.raises(Interrupt):
            chain.stabilize()
        assert log.take() == []
        if next_call == "read":
            assert chain["a"] == 20  # nothing to visit: delivers all the same
        else:
            chain.stabilize()
        assert log.take() == events

    def test_an_interrupted_read_delivers_nothing(
        self, chain: Engine, log: Log, stop: Stop
    ) -> None:
        chain.stabilize()
        watch_all(chain, log)
        chain.set("a", 20)
        stop.armed = True
        with pytest.raises(Interrupt):
            chain["c"]
        assert log.take() == []
        assert chain["c"] == 51
        assert log.take() == [("a", 20), ("b", 50), ("c", 51)]
