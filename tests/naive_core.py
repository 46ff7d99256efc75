"""A naive pure-Python core for `tavik.Engine`, the oracle that the native core is compared with.

`NaiveCore` implements the interface of `tavik._engine.Core` as literally as it can: a dict of
node records in definition order, a list for the topological order, a dirty flag per node; an
evaluation scans the whole order, a read first collects its cone by a plain traversal. It is
slow on purpose: every rule is written out where it applies, once.

- A visit ends in one outcome. Inputs: "changed" or "unchanged"; other nodes: "reused" (a memo
  hit), "changed", "cut_off" (called, equal to the old value) or "failed". A changed or failed
  visit is a change: a new stamp, the dependents dirty, and every watcher of the node owes a
  delivery.
- Every visit of every evaluation goes into the window; `stabilize` builds its report from the
  window and empties it, and only when it returns.
- An evaluation that completes its walk delivers what the watchers owe, unless a delivery is
  already running (the evaluation was made from a callback): that delivery picks it up.

`NaiveEngine` is `tavik.Engine` on this core: the facade (checks, messages, reports) is the
real one, so that comparing `Engine` with `NaiveEngine` compares the cores.
"""

from __future__ import annotations

import threading
from collections.abc import Callable
from collections.abc import Set as AbstractSet
from dataclasses import dataclass, field
from time import perf_counter
from typing import Any, Final, NoReturn

from tavik import Engine, Failure, NodeError, Update

__all__ = ["NaiveCore", "NaiveEngine"]


class _NoValue:
    __slots__ = ()

    def __repr__(self) -> str:
        return "<none>"


#: The value (or pending value) of a node that has none.
NONE: Final = _NoValue()
KINDS: Final = ("input", "source", "reactive", "view")
#: The outcomes of a visit that are a change.
CHANGES: Final = ("changed", "failed")
#: How long a stabilize walks between two calls of its progress callback, in seconds.
PROGRESS_EVERY: Final = 0.1

Fn = Callable[..., object]
Equality = Callable[[Any, Any], object]
Progress = Callable[[int, int], object]


@dataclass(eq=False)
class Watcher:
    handle: object  # the facade's Watch: compared by identity
    callback: Callable[[Any], object]
    on_error: Callable[[NodeError], object] | None
    owed: bool = False  # the node changed (or failed) since this watcher's last delivery


@dataclass(eq=False)
class Node:
    id: str
    kind: str
    deps: tuple[str, ...]  # as given, repeats kept: the function gets one argument per entry
    fn: Fn | None  # a source's read
    equal: Equality | None  # None: the engine's equality
    catch: bool = False  # called with a Failure in place of a failed dependency's value
    value: object = NONE
    pending: object = NONE  # an input's value set since its last visit
    forced: bool = False  # an invalidated input: its next visit is a change
    failure: tuple[str, BaseException] | None = None  # (origin, error)
    reason: str | None = "new"  # forces the next call: "new", "redefined", "invalidated"
    last_reason: str | None = None  # of the last call; None: never called
    last_changed: list[str] = field(default_factory=list)  # of the last call
    called_at: int = 0  # the clock at the last call
    outcome: str = "pending"
    dirty: bool = True
    stamp: int = 0  # the clock at the last change
    memo: tuple[int, ...] | None = None  # the stamps of the unique deps when last made clean
    watchers: list[Watcher] = field(default_factory=list)  # in registration order


@dataclass(frozen=True)
class Visit:
    """One visit, as the window keeps it."""

    node: str
    outcome: str
    called: bool  # the node's function was called


class NaiveCore:
    def __init__(
        self,
        report: type[Update],
        failure: type[Failure],
        node_error: type[NodeError],
        equal: Equality | None,
        /,
    ) -> None:
        if equal is not None and not callable(equal):
            raise TypeError("equal must be callable")
        self._report = report
        self._failure = failure
        self._node_error = node_error
        self._equal = equal
        self._nodes: dict[str, Node] = {}  # in definition order
        self._order: list[str] = []  # topological order
        self._clock = 0
        self._busy = False
        self._computing: str | None = None
        self._thread: int | None = None
        self._window: list[Visit] = []  # every visit since the last report
        self._delivering = False

    # ---- state ------------------------------------------------------------------------

    @property
    def busy(self) -> bool:
        return self._busy

    @property
    def computing(self) -> str | None:
        return self._computing

    @property
    def thread(self) -> int | None:
        return self._thread

    def __len__(self) -> int:
        return len(self._nodes)

    def kind(self, id: str, /) -> str | None:
        self._idle()
        node = self._nodes.get(_exact(id))
        return None if node is None else node.kind

    def dependents(self, id: str, /) -> list[str]:
        self._idle()
        self._node(id)
        return [other for other in self._order if id in self._nodes[other].deps]

    def deps(self, id: str, /) -> tuple[str, ...]:
        self._idle()
        return self._node(id).deps

    def order(self, /) -> list[str]:
        self._idle()
        return list(self._order)

    def failure(self, id: str, /) -> tuple[str, BaseException] | None:
        self._idle()
        return self._node(id).failure

    def explain(self, id: str, /) -> tuple[str, list[str]] | None:
        self._idle()
        node = self._node(id)
        if node.last_reason is None:
            return None
        return node.last_reason, list(node.last_changed)

    def state(self, id: str, /) -> str:
        self._idle()
        return "dirty" if self._node(id).dirty else "clean"

    def nodes(self, /) -> list[tuple[str, str, str, tuple[str, ...]]]:
        self._idle()
        return [(n.id, n.kind, n.outcome, n.deps) for n in self._nodes.values()]

    def peek(self, id: str, /) -> tuple[Any, ...]:
        self._idle()
        node = self._node(id)
        if node.failure is not None:
            self._raise(node.id, node.failure)
        if node.kind == "input" and node.pending is not NONE:
            return (node.pending,)
        if node.value is NONE:
            return ()
        return (node.value,)

    def is_current(self, id: str, /) -> bool:
        self._idle()
        self._node(id)
        return not any(self._nodes[n].dirty for n in self._upstream(id) | {id})

    # ---- watches ------------------------------------------------------------------------

    def watch(
        self,
        id: str,
        handle: object,
        callback: Callable[[Any], object],
        on_error: Callable[[NodeError], object] | None,
        /,
    ) -> None:
        self._idle()
        node = self._node(id)
        if not callable(callback) or (on_error is not None and not callable(on_error)):
            raise TypeError("callback and on_error must be callable")
        node.watchers.append(Watcher(handle, callback, on_error))

    def unwatch(self, id: str, handle: object, /) -> None:
        self._idle()
        node = self._nodes.get(_exact(id))
        if node is not None:
            node.watchers = [w for w in node.watchers if w.handle is not handle]

    def watching(self, id: str, handle: object, /) -> bool:
        self._idle()
        node = self._nodes.get(_exact(id))
        return node is not None and any(w.handle is handle for w in node.watchers)

    # ---- definitions and edits ----------------------------------------------------------

    def unknown(self, ids: tuple[object, ...], /) -> int:
        self._idle()
        for place, node_id in enumerate(ids):
            if type(node_id) is not str or node_id not in self._nodes:
                return place
        return -1

    def add(
        self,
        id: str,
        kind: str,
        deps: tuple[str, ...],
        fn: Fn | None,
        equal: Equality | None,
        value: object,
        catch: bool,
        /,
    ) -> None:
        self._idle()
        if _exact(id) in self._nodes:
            raise ValueError(f"node exists: {id!r}")
        if kind not in KINDS:
            raise ValueError(f"not a kind: {kind!r}")
        self._check_deps(id, deps)
        if kind in ("input", "source") and deps:
            raise ValueError("inputs and sources have no dependencies")
        if (kind == "input") != (fn is None) or (fn is not None and not callable(fn)):
            raise TypeError("inputs have no function, other nodes a callable one")
        if equal is not None and not callable(equal):
            raise TypeError("equal must be callable")
        if type(catch) is not bool:
            raise TypeError("catch must be a bool")
        if catch and kind not in ("reactive", "view"):
            raise ValueError("only reactive nodes and views catch failures")
        node = Node(id, kind, deps, fn, equal, catch)
        if kind == "input":
            node.pending = value
        self._nodes[id] = node
        self._order.append(id)

    def redefine(self, id: str, deps: tuple[str, ...] | None, fn: Fn | None, /) -> list[str] | None:
        self._idle()
        node = self._node(id)
        if fn is not None and not callable(fn):
            raise TypeError("fn must be callable")
        if node.kind == "input":
            if fn is None:
                raise TypeError("an input is redefined with a function: it becomes reactive")
            if deps is None:
                deps = ()
        if deps is not None:
            self._check_deps(id, deps)
            if node.kind == "source" and deps:
                raise ValueError("a source has no dependencies")
            cycle = self._cycle(id, deps)
            if cycle is not None:
                return cycle
            self._reorder(id, deps)
            node.deps = deps
        if fn is not None:
            node.fn = fn
        if node.kind == "input":
            # Its value stays, as the old value of its first computation; a pending one goes.
            node.kind = "reactive"
            node.pending = NONE
            node.forced = False
            node.reason = "redefined"
        elif node.reason != "new":
            node.reason = "redefined"
        node.dirty = True
        return None

    def remove(self, id: str, cascade: bool, /) -> list[str]:
        self._idle()
        self._node(id)
        if type(cascade) is not bool:
            raise TypeError("cascade must be a bool")
        if cascade:
            gone = self._downstream(id)
        elif self.dependents(id):
            raise ValueError("other nodes depend on it")
        else:
            gone = frozenset({id})
        removed = [node_id for node_id in self._order if node_id in gone]
        for node_id in removed:
            self._nodes.pop(node_id).watchers = []  # its watches end, undelivered
        self._order = [node_id for node_id in self._order if node_id not in gone]
        self._window = [visit for visit in self._window if visit.node not in gone]
        return removed

    def set(self, id: str, value: object, /) -> None:
        self.set_many([(id, value)])

    def set_many(self, items: list[tuple[str, object]], /) -> None:
        self._idle()
        for node_id, _value in items:
            if self._node(node_id).kind != "input":
                raise ValueError("not an input")
        for node_id, value in items:
            node = self._nodes[node_id]
            node.pending = value
            node.dirty = True

    def invalidate(self, ids: tuple[str, ...], /) -> None:
        self._idle()
        for node_id in ids:
            self._node(node_id)
        for node_id in ids:
            node = self._nodes[node_id]
            if node.kind == "input":
                node.forced = True
            elif node.reason is None:
                node.reason = "invalidated"
            node.dirty = True

    def _upstream(self, id: str) -> frozenset[str]:
        """Every node that ``id`` depends on, directly or not."""
        seen: set[str] = set()
        stack = list(self._nodes[id].deps)
        while stack:
            current = stack.pop()
            if current not in seen:
                seen.add(current)
                stack.extend(self._nodes[current].deps)
        return frozenset(seen)

    def _downstream(self, id: str) -> frozenset[str]:
        """``id`` and every node that depends on it, directly or not."""
        seen = {id}
        stack = [id]
        while stack:
            current = stack.pop()
            for other in self._nodes.values():
                if current in other.deps and other.id not in seen:
                    seen.add(other.id)
                    stack.append(other.id)
        return frozenset(seen)

    def _cycle(self, id: str, deps: tuple[str, ...]) -> list[str] | None:
        """The cycle that depending on ``deps`` would close, each node depending on the next,
        found as the kernel finds it: a stack seeded with the unique deps in reverse order, each
        node's unique deps pushed in reverse order when it is first popped, a node's parent
        being the node that pushed it first; the search ends when ``id`` is pushed."""
        parent: dict[str, str] = {}
        stack: list[str] = []
        popped: set[str] = set()
        closing: str | None = None  # the node that pushed ``id``
        for dep in reversed(list(dict.fromkeys(deps))):
            parent.setdefault(dep, id)
            stack.append(dep)
        while closing is None and stack:
            current = stack.pop()
            if current in popped:
                continue
            popped.add(current)
            for dep in reversed(list(dict.fromkeys(self._nodes[current].deps))):
                if dep == id:
                    closing = current
                    break
                parent.setdefault(dep, current)
                stack.append(dep)
        if closing is None:
            return None
        cycle = [id]
        node = closing
        while node != id:
            cycle.append(node)
            node = parent[node]
        cycle.append(id)
        return cycle[::-1]

    def _reorder(self, id: str, deps: tuple[str, ...]) -> None:
        """Move ``id`` and what depends on it after its new deps, the rest keeping its order."""
        order = self._order
        p = order.index(id)
        u = max((order.index(dep) for dep in deps), default=-1)
        if u <= p:
            return
        downstream = self._downstream(id)
        segment = order[p : u + 1]
        order[p : u + 1] = [n for n in segment if n not in downstream] + [
            n for n in segment if n in downstream
        ]

    # ---- evaluation ---------------------------------------------------------------------

    def stabilize(self, progress: Progress | None, /) -> Update:
        self._idle()
        if progress is not None and not callable(progress):
            raise TypeError("progress must be callable")
        start = perf_counter()
        self._walk(None, progress)
        self._deliver()
        return self._take_report(perf_counter() - start)

    def read(self, id: str, /) -> Any:
        self._idle()
        node = self._node(id)
        self._walk(self._upstream(id) | {id}, None)
        value, failure = node.value, node.failure
        self._deliver()
        if failure is not None:
            self._raise(id, failure)
        return value

    def _walk(self, cone: AbstractSet[str] | None, progress: Progress | None) -> None:
        """Visit every dirty node (of ``cone``, if given) in order, including those that become
        dirty on the way; a stabilize's ``progress`` is called between two visits when it was
        last called long enough ago, and once at the end."""
        self._busy = True
        self._thread = threading.get_ident()
        done = 0
        last_progress = perf_counter()
        try:
            for node_id in self._order:
                node = self._nodes[node_id]
                if not node.dirty or (cone is not None and node_id not in cone):
                    continue
                if progress is not None and perf_counter() - last_progress >= PROGRESS_EVERY:
                    dirty = sum(1 for other in self._nodes.values() if other.dirty)
                    progress(done, done + dirty)
                    last_progress = perf_counter()
                self._visit(node)
                done += 1
            if progress is not None:
                progress(done, done)
        finally:
            self._busy = False
            self._thread = None
            self._computing = None

    def _visit(self, node: Node) -> None:
        if node.kind == "input":
            self._visit_input(node)
            return
        deps = [self._nodes[dep] for dep in node.deps]
        sig = tuple(self._nodes[dep].stamp for dep in dict.fromkeys(node.deps))
        if node.reason is None and node.memo == sig:
            self._settle(node, "reused", called=False)
            return
        failed = [dep for dep in deps if dep.failure is not None]
        if failed and not node.catch:  # not called: it would see no value
            node.failure = failed[0].failure
            node.value = NONE
            node.memo = sig
            self._settle(node, "failed", called=False)
            return

        assert node.fn is not None
        args = [self._argument(dep) for dep in deps]
        self._computing = node.id
        try:
            result = node.fn(*args)
        except Exception as error:
            self._called(node)
            node.failure = (node.id, error)
            node.value = NONE
            node.memo = sig
            self._settle(node, "failed", called=True)
            return
        finally:
            self._computing = None
        is_change = node.value is NONE or not self._same(node, node.value, result)
        self._called(node)
        node.failure = None
        node.memo = sig
        if is_change:
            node.value = result
        self._settle(node, "changed" if is_change else "cut_off", called=True)

    def _visit_input(self, node: Node) -> None:
        """An input takes its pending value: a change if the equality says it differs, or if
        the input was invalidated."""
        new = node.value if node.pending is NONE else node.pending
        if node.forced:
            is_change = True
        elif node.pending is NONE:
            is_change = False
        else:
            is_change = node.value is NONE or not self._same(node, node.value, node.pending)
        node.pending = NONE
        node.forced = False
        if is_change:
            node.value = new
        self._settle(node, "changed" if is_change else "unchanged", called=False)

    def _argument(self, dep: Node) -> object:
        """What a node's function gets for the dependency ``dep``: its value, or for a failed
        one (seen by catch nodes only) a Failure."""
        if dep.failure is None:
            return dep.value
        origin, error = dep.failure
        return self._failure(dep.id, origin, error)

    def _same(self, node: Node, old: object, new: object) -> bool:
        """Whether ``new`` is no change from ``old``: only an exact True says so, and an
        Exception is a change; any other exception propagates."""
        equal = node.equal if node.equal is not None else self._equal
        self._computing = node.id
        try:
            result = old == new if equal is None else equal(old, new)
        except Exception:
            return False
        finally:
            self._computing = None
        return result is True

    def _called(self, node: Node) -> None:
        """Keep what `explain` tells of the call just made."""
        node.last_reason = node.reason or "dependencies"
        node.last_changed = []
        if node.last_reason == "dependencies":
            node.last_changed = [
                dep for dep in dict.fromkeys(node.deps) if self._nodes[dep].stamp > node.called_at
            ]
        node.called_at = self._clock
        node.reason = None

    def _settle(self, node: Node, outcome: str, *, called: bool) -> None:
        """End a visit: the node is clean, the window keeps the visit; a change gives the node
        a new stamp, makes its dependents dirty and is owed to every watcher of the node."""
        node.outcome = outcome
        node.dirty = False
        self._window.append(Visit(node.id, outcome, called))
        if outcome in CHANGES:
            self._clock += 1
            node.stamp = self._clock
            for other in self._nodes.values():
                if node.id in other.deps:
                    other.dirty = True
            for watcher in node.watchers:
                watcher.owed = True

    # ---- deliveries and reports ---------------------------------------------------------

    def _deliver(self) -> None:
        """Call the watchers that are owed a delivery: the owing node first in order next, its
        watchers in registration order, each marked delivered before any of them is called.

        A delivery run from a callback (by an evaluation made there) leaves it to the one
        running. Exceptions are raised once every watcher was called; anything else stops the
        delivery at once, and the watchers of the node not yet called stay owed."""
        if self._delivering:
            return
        self._delivering = True
        errors: list[Exception] = []
        try:
            while True:
                owing = [n for n in self._order if any(w.owed for w in self._nodes[n].watchers)]
                if not owing:
                    break
                node = self._nodes[owing[0]]
                turn = [w for w in node.watchers if w.owed]
                for watcher in turn:
                    watcher.owed = False
                for place, watcher in enumerate(turn):
                    if self._nodes.get(node.id) is not node or watcher not in node.watchers:
                        continue  # removed, or cancelled, before its turn
                    try:
                        self._call(node, watcher)
                    except Exception as error:
                        errors.append(error)
                    except BaseException:
                        # Stopped inside a callback: it and those after it are still owed.
                        for later in turn[place:]:
                            later.owed = True
                        raise
        finally:
            self._delivering = False
        if len(errors) == 1:
            raise errors[0]
        if errors:
            raise ExceptionGroup("watch callbacks raised", errors)

    def _call(self, node: Node, watcher: Watcher) -> None:
        """One watcher's delivery: the node's current value, or its failure."""
        if node.failure is None:
            assert node.value is not NONE
            watcher.callback(node.value)
        elif watcher.on_error is not None:
            origin, error = node.failure
            node_error = self._node_error(node.id, origin, error)
            node_error.__cause__ = error
            watcher.on_error(node_error)

    def _take_report(self, seconds: float) -> Update:
        """The report of the window, which it empties; each list in the current order."""
        visits = {n: [v for v in self._window if v.node == n] for n in self._order}
        schedule = [n for n in self._order if visits[n]]
        computed = [n for n in schedule if any(v.called for v in visits[n])]
        failed = [n for n in schedule if visits[n][-1].outcome == "failed"]
        changed = [
            n
            for n in schedule
            if n not in failed and any(v.outcome == "changed" for v in visits[n])
        ]
        derived = [n for n in schedule if self._nodes[n].kind != "input"]
        cut_off = [n for n in derived if n not in failed and n not in changed and n in computed]
        reused = [
            n for n in derived if n not in failed and n not in changed and n not in computed
        ]
        self._window = []
        return self._report(schedule, computed, changed, cut_off, reused, failed, seconds)

    # ---- preconditions and errors -------------------------------------------------------

    def _raise(self, node_id: str, failure: tuple[str, BaseException]) -> NoReturn:
        """Raise the NodeError of the node ``node_id`` failed with ``failure``."""
        origin, error = failure
        raise self._node_error(node_id, origin, error) from error

    def _idle(self) -> None:
        if self._busy:
            raise RuntimeError("the engine is computing")

    def _node(self, id: str) -> Node:
        try:
            return self._nodes[_exact(id)]
        except KeyError:
            raise KeyError(id) from None

    def _check_deps(self, id: str, deps: tuple[str, ...]) -> None:
        if type(deps) is not tuple:
            raise TypeError("deps must be a tuple")
        for dep in deps:
            self._node(dep)
            if dep == id:
                raise ValueError("a node cannot depend on itself")


def _exact(id: object) -> str:
    if type(id) is not str:
        raise TypeError(f"ids are exact str, not {type(id).__name__}")
    return id


class NaiveEngine(Engine):
    """`tavik.Engine` on the naive core."""

    _Core = NaiveCore
