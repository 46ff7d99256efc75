"""The incremental engine: the typed API over the native core that runs it.

`Engine` checks arguments, raises the errors and builds the reports; the native `Core`
(`tavik._engine`) keeps, per node, its value, its function and its equality over a kernel graph
that keeps the dependency edges, the topological order, each node's state and the memo
signatures, and decides whether a node's value is still valid. An evaluation walks only what a
change reaches, in the kernel's order, so an update that is cut off after k nodes costs about k,
whatever the size of the graph; then the core tells the watchers of the nodes that changed.
Python code runs only inside users' functions, equalities and callbacks.

The facade keeps nothing of its own: every fact about the nodes comes from the core. Every
public call first checks everything it needs (reading only), then makes exactly one call that
changes the core, then returns, so that a call either completes or changes nothing, even when a
`KeyboardInterrupt` from a signal handler lands between any two of its bytecodes.
"""

from __future__ import annotations

import inspect
import threading
from collections.abc import Callable, Mapping, Sequence
from types import FunctionType
from typing import Any, ClassVar, Final, NoReturn, Protocol, TypeVar, cast, overload

from tavik._dot import render_dot
from tavik._engine import Core
from tavik._types import Kind
from tavik.errors import CycleError, Failure, NodeError, quote, quote_all, unknown_node
from tavik.report import Explanation, Reason, Update

__all__ = ["Engine", "Equal", "Progress", "Watch"]

F = TypeVar("F", bound=Callable[..., object])
#: ``equal(old, new)``: true when ``new`` is no change from ``old``. Anything but ``True``, or an
#: exception, counts as a change.
Equal = Callable[[Any, Any], object]
#: ``progress(done, seen)``: nodes brought up to date so far, and nodes known to need a visit.
Progress = Callable[[int, int], object]


class CoreLike(Protocol):
    """What `Engine` needs of its core: the interface of `tavik._engine.Core`.

    The core may assume that the facade checked every argument; on a violated precondition it
    raises a plain TypeError, ValueError or KeyError and changes nothing. While `busy`, every
    method but `busy`, `computing`, `thread` and `__len__` raises RuntimeError.

    An evaluation (`stabilize`, `read`) ends by calling the watchers of the nodes whose changes
    are undelivered (see `Engine.watch`); a read of a failed node raises the `NodeError` made by
    the core's `node_error`.
    """

    @property
    def busy(self) -> bool: ...
    @property
    def computing(self) -> str | None: ...
    @property
    def thread(self) -> int | None: ...
    def __len__(self) -> int: ...
    def kind(self, id: str, /) -> str | None: ...
    def unknown(self, ids: tuple[object, ...], /) -> int: ...
    def add(
        self,
        id: str,
        kind: str,
        deps: tuple[str, ...],
        fn: Callable[..., object] | None,
        equal: Callable[[Any, Any], object] | None,
        value: object,
        catch: bool,
        /,
    ) -> None: ...
    def redefine(
        self, id: str, deps: tuple[str, ...] | None, fn: Callable[..., object] | None, /
    ) -> list[str] | None: ...
    def remove(self, id: str, cascade: bool, /) -> list[str]: ...
    def dependents(self, id: str, /) -> list[str]: ...
    def deps(self, id: str, /) -> tuple[str, ...]: ...
    def order(self, /) -> list[str]: ...
    def set(self, id: str, value: object, /) -> None: ...
    def set_many(self, items: list[tuple[str, object]], /) -> None: ...
    def invalidate(self, ids: tuple[str, ...], /) -> None: ...
    def stabilize(self, progress: Progress | None, /) -> Update: ...
    def read(self, id: str, /) -> Any: ...
    def peek(self, id: str, /) -> tuple[Any, ...]: ...
    def is_current(self, id: str, /) -> bool: ...
    def failure(self, id: str, /) -> tuple[str, BaseException] | None: ...
    def explain(self, id: str, /) -> tuple[str, list[str]] | None: ...
    def state(self, id: str, /) -> str: ...
    def nodes(self, /) -> list[tuple[str, str, str, tuple[str, ...]]]: ...
    def watch(
        self,
        id: str,
        handle: object,
        callback: Callable[[Any], object],
        on_error: Callable[[NodeError], object] | None,
        /,
    ) -> None: ...
    def unwatch(self, id: str, handle: object, /) -> None: ...
    def watching(self, id: str, handle: object, /) -> bool: ...


class CoreType(Protocol):
    """What makes a core: `tavik._engine.Core`, or a core of the tests.

    ``report`` is the class of what `stabilize` returns, ``failure`` what a ``catch`` node gets
    for a failed dependency (called as ``failure(node, origin, error)``), ``node_error`` the
    exception of a failed node (``node_error(node, origin, error)``, raised from ``error``),
    ``equal`` the equality of the nodes defined without one (None: ``==``).
    """

    def __call__(
        self,
        report: type[Update],
        failure: type[Failure],
        node_error: type[NodeError],
        equal: Equal | None,
        /,
    ) -> CoreLike: ...


_NOT_OWNED: Final = "it owns its nodes' functions and values"
_ASYNC_FLAGS: Final = inspect.CO_COROUTINE | inspect.CO_ASYNC_GENERATOR
_ASYNC: Final = (
    "tavik calls functions synchronously: run the asynchronous code inside a plain function "
    "(for example with asyncio.run)"
)


def _node_id(node_id: object) -> str:
    """``node_id`` as an exact `str`: a subclass of str is taken by its string value, so that no
    method of the subclass runs later; anything else is refused."""
    if type(node_id) is str:
        return node_id
    if isinstance(node_id, str):
        return str.__str__(node_id)
    raise TypeError(f"node ids are str, not {type(node_id).__name__}")


class Watch:
    """A subscription to one node's changes, made by `Engine.watch`; `cancel` ends it."""

    __slots__ = ("__weakref__", "_engine", "node")

    def __init__(self, engine: Engine, node: str) -> None:
        self._engine = engine
        #: The node watched.
        self.node: Final = node

    @property
    def active(self) -> bool:
        """Whether the callbacks are still called: false once cancelled or the node removed."""
        self._engine._idle("Watch.active")
        return self._engine._core.watching(self.node, self)

    def cancel(self) -> None:
        """Stop calling the callbacks; calling it again does nothing."""
        self._engine._idle("Watch.cancel()")
        self._engine._core.unwatch(self.node, self)

    def __repr__(self) -> str:
        return f"<tavik.Watch node={quote(self.node)}>"


class Engine:
    """An incremental engine: define nodes, change inputs, read values kept up to date.

    Inputs hold values set by the user, sources read theirs from outside, reactive nodes and
    views compute theirs from their dependencies. Nothing is computed until a value is read
    (``engine[id]``) or ``stabilize()`` is called; then only what a change reaches is visited,
    and a node whose recomputed value equals the old one stops the change there.

    ``equal`` is the equality of every node defined without an ``equal=`` of its own (by
    default ``==``).
    """

    #: The type of the core the engine runs on.
    _Core: ClassVar[CoreType] = Core

    _core: CoreLike

    def __init__(self, *, equal: Equal | None = None) -> None:
        if getattr(self, "_core", None) is not None:
            self._idle("__init__")
        if equal is not None:
            self._check_callable("equal", equal)
        self._core = type(self)._Core(Update, Failure, NodeError, equal)

    # ---- definitions --------------------------------------------------------------------

    def input(self, id: str, value: object, *, equal: Equal | None = None) -> None:
        """Define an input node holding ``value``; `set` changes it."""
        self._idle("input")
        node_id = self._check_new(id, equal)
        self._core.add(node_id, "input", (), None, equal, value, False)

    def source(self, id: str, read: Callable[[], object], *, equal: Equal | None = None) -> None:
        """Define a source: ``read()`` gives its value, at its first evaluation and again after
        ``invalidate(id)``."""
        self._idle("source")
        node_id = self._check_new(id, equal)
        self._check_function("read", node_id, read)
        self._core.add(node_id, "source", (), read, equal, None, False)

    @overload
    def reactive(
        self,
        id: str,
        deps: Sequence[str],
        fn: None = None,
        *,
        equal: Equal | None = None,
        catch: bool = False,
    ) -> Callable[[F], F]: ...
    @overload
    def reactive(
        self,
        id: str,
        deps: Sequence[str],
        fn: Callable[..., object],
        *,
        equal: Equal | None = None,
        catch: bool = False,
    ) -> None: ...
    def reactive(
        self,
        id: str,
        deps: Sequence[str],
        fn: Callable[..., object] | None = None,
        *,
        equal: Equal | None = None,
        catch: bool = False,
    ) -> Callable[[F], F] | None:
        """Define a derived node: its value is ``fn(*values of deps, in deps order)``.

        With ``fn`` omitted, returns a decorator that defines the node with the function it
        decorates and returns that function unchanged. With ``catch=True`` the function is
        called even when dependencies failed, with a `Failure` in place of each failed one's
        value; the node fails only if the function raises.
        """
        return self._derived("reactive", id, deps, fn, equal, catch)

    @overload
    def view(
        self,
        id: str,
        deps: Sequence[str],
        fn: None = None,
        *,
        equal: Equal | None = None,
        catch: bool = False,
    ) -> Callable[[F], F]: ...
    @overload
    def view(
        self,
        id: str,
        deps: Sequence[str],
        fn: Callable[..., object],
        *,
        equal: Equal | None = None,
        catch: bool = False,
    ) -> None: ...
    def view(
        self,
        id: str,
        deps: Sequence[str],
        fn: Callable[..., object] | None = None,
        *,
        equal: Equal | None = None,
        catch: bool = False,
    ) -> Callable[[F], F] | None:
        """Define a view, a derived node that is an output of the program; see `reactive`."""
        return self._derived("view", id, deps, fn, equal, catch)

    def _derived(
        self,
        kind: Kind,
        id: str,
        deps: Sequence[str],
        fn: Callable[..., object] | None,
        equal: Equal | None,
        catch: bool,
    ) -> Callable[[F], F] | None:
        self._idle(kind)
        node_id = self._check_new(id, equal)
        dep_ids = self._check_deps(node_id, deps)
        if type(catch) is not bool:
            raise TypeError(f"catch must be a bool, not {type(catch).__name__}")
        if fn is None:

            def define(function: F) -> F:
                self._derived(kind, node_id, dep_ids, function, equal, catch)
                return function

            return define
        self._check_function("fn", node_id, fn)
        self._core.add(node_id, kind, dep_ids, fn, equal, None, catch)
        return None

    # ---- edits ----------------------------------------------------------------------------

    def set(self, id: str, value: object) -> None:
        """Change an input's value; nothing is computed until the next read or `stabilize`."""
        self._idle("set")
        node_id = self._input(id)
        self._core.set(node_id, value)

    def set_many(self, values: Mapping[str, object]) -> None:
        """Change several inputs; every id is checked before any value changes."""
        self._idle("set_many")
        items = [(self._input(node_id), value) for node_id, value in list(values.items())]
        self._core.set_many(items)

    def invalidate(self, *ids: str) -> None:
        """Force the listed nodes to be recomputed at their next evaluation; an input's current
        value counts as changed (for a value changed in place)."""
        self._idle("invalidate")
        node_ids: list[str] = []
        for given in ids:
            node_id = _node_id(given)
            self._kind(node_id)
            node_ids.append(node_id)
        self._core.invalidate(tuple(node_ids))

    def redefine(
        self,
        id: str,
        *,
        deps: Sequence[str] | None = None,
        fn: Callable[..., object] | None = None,
    ) -> None:
        """Change a derived node's dependencies and/or function, or a source's ``read``.

        An input redefined with a function becomes a reactive node (``deps`` default to none).
        The node is recomputed at its next evaluation; a cycle is refused before anything
        changes.
        """
        self._idle("redefine")
        node_id = _node_id(id)
        kind = self._kind(node_id)
        if deps is None and fn is None:
            raise TypeError("redefine() needs deps=, fn= or both")
        if kind == "input" and fn is None:
            raise TypeError(
                f"redefine() of input {quote(node_id)} needs fn=: it becomes a reactive node"
            )
        if fn is not None:
            self._check_function("fn" if kind != "source" else "read", node_id, fn)
        dep_ids = None
        if deps is not None:
            dep_ids = self._check_deps(node_id, deps)
            if kind == "source" and dep_ids:
                raise ValueError(f"source {quote(node_id)} cannot have dependencies")
        elif kind == "input":
            dep_ids = ()
        cycle = self._core.redefine(node_id, dep_ids, fn)
        if cycle is not None:
            raise CycleError(node_id, cycle)

    def remove(self, id: str, *, cascade: bool = False) -> list[str]:
        """Remove a node, and with ``cascade=True`` every node that depends on it; nothing else
        is recomputed. Returns the removed ids in topological order."""
        self._idle("remove")
        node_id = _node_id(id)
        self._kind(node_id)
        if type(cascade) is not bool:
            raise TypeError(f"cascade must be a bool, not {type(cascade).__name__}")
        if not cascade:
            dependents = self._core.dependents(node_id)
            if dependents:
                verb = "depends" if len(dependents) == 1 else "depend"
                raise ValueError(
                    f"cannot remove node {quote(node_id)}: {quote_all(dependents)} {verb} on it"
                )
        return self._core.remove(node_id, cascade)

    # ---- evaluation -----------------------------------------------------------------------

    def stabilize(self, *, progress: Progress | None = None) -> Update:
        """Bring every node up to date and report what happened since the last report.

        ``progress(done, seen)``, when given, is called about ten times a second during a long
        update and once at its end.
        """
        core = self._core
        if core.busy:
            self._idle("stabilize")
        if progress is not None:
            self._check_callable("progress", progress)
        return core.stabilize(progress)

    def __getitem__(self, id: str) -> Any:
        """The node's up-to-date value, computing only the out-of-date nodes it depends on.

        Raises `NodeError` if the node's function, or that of a node it depends on, raised.
        """
        core = self._core
        if core.busy:
            self._idle("__getitem__")
        node_id = id if type(id) is str else _node_id(id)
        try:
            return core.read(node_id)
        except KeyError as error:
            # The core's own for an unknown id; a function's KeyError is a failure, and one that
            # a watch callback raised propagates.
            if error.args == (node_id,) and core.kind(node_id) is None:
                raise unknown_node(node_id) from None
            raise

    def watch(
        self,
        id: str,
        callback: Callable[[Any], object],
        *,
        on_error: Callable[[NodeError], object] | None = None,
    ) -> Watch:
        """Call ``callback(value)`` after every evaluation that changed the node's value, and
        ``on_error(error)`` after every one that made it fail."""
        self._idle("watch")
        node_id = _node_id(id)
        self._kind(node_id)
        self._check_callable("callback", callback)
        if on_error is not None:
            self._check_callable("on_error", on_error)
        watch = Watch(self, node_id)
        self._core.watch(node_id, watch, callback, on_error)
        return watch

    # ---- queries --------------------------------------------------------------------------

    def nodes(self) -> list[str]:
        """Every node's id, in topological order."""
        self._idle("nodes")
        return self._core.order()

    def kind_of(self, id: str) -> Kind:
        """The node's kind: ``"input"``, ``"source"``, ``"reactive"`` or ``"view"``."""
        self._idle("kind_of")
        return self._kind(_node_id(id))

    def deps_of(self, id: str) -> list[str]:
        """The node's dependencies as defined (repeats kept)."""
        self._idle("deps_of")
        node_id = _node_id(id)
        self._kind(node_id)
        return list(self._core.deps(node_id))

    def dependents_of(self, id: str) -> list[str]:
        """The nodes that depend on the node directly, in topological order."""
        self._idle("dependents_of")
        node_id = _node_id(id)
        self._kind(node_id)
        return self._core.dependents(node_id)

    def is_current(self, id: str) -> bool:
        """Whether the node's value is up to date: no change is pending upstream of it."""
        self._idle("is_current")
        node_id = _node_id(id)
        self._kind(node_id)
        return self._core.is_current(node_id)

    def peek(self, id: str) -> Any:
        """The node's value as it stands, computing nothing.

        Raises `ValueError` if the node was never computed and `NodeError` if it failed.
        """
        self._idle("peek")
        node_id = _node_id(id)
        self._kind(node_id)
        got = self._core.peek(node_id)
        if not got:
            raise ValueError(f"node {quote(node_id)} has not been computed yet")
        return got[0]

    def explain(self, id: str) -> Explanation:
        """Why the node's most recent computation happened."""
        self._idle("explain")
        node_id = _node_id(id)
        if self._kind(node_id) == "input":
            raise ValueError(f"input {quote(node_id)} is set, never computed")
        last = self._core.explain(node_id)
        if last is None:
            raise ValueError(f"node {quote(node_id)} has not been computed yet")
        reason, changed = last
        return Explanation(node_id, cast(Reason, reason), changed)

    def to_dot(self) -> str:
        """The graph in Graphviz DOT: every node with its kind and the outcome of its last
        evaluation, and an edge from each dependency to the node that depends on it."""
        self._idle("to_dot")
        return render_dot(self._core.nodes())

    def __len__(self) -> int:
        self._idle("__len__")
        return len(self._core)

    def __contains__(self, id: object) -> bool:
        self._idle("__contains__")
        return self._core.kind(_node_id(id)) is not None

    def __repr__(self) -> str:
        return f"<tavik.Engine nodes={len(self._core)}>"

    # An engine holds users' functions and values, and its core cannot be copied or rebuilt.

    def __copy__(self) -> NoReturn:
        self._idle("__copy__")
        raise TypeError(f"cannot copy an Engine: {_NOT_OWNED}")

    def __deepcopy__(self, memo: object) -> NoReturn:
        self._idle("__deepcopy__")
        raise TypeError(f"cannot copy an Engine: {_NOT_OWNED}")

    def __reduce_ex__(self, protocol: object) -> NoReturn:
        self._idle("__reduce_ex__")
        raise TypeError(f"cannot pickle an Engine: {_NOT_OWNED}")

    # ---- helpers --------------------------------------------------------------------------

    def _idle(self, call: str) -> None:
        """Refuse a call made while the engine is evaluating: from a node's function, from
        another thread, or from a ``progress`` callback."""
        core = self._core
        if not core.busy:
            return
        name = call if "." in call else f"Engine.{call}()"
        if core.thread != threading.get_ident():
            raise RuntimeError(
                f"{name} called from another thread while the engine is evaluating: an "
                "engine runs one call at a time"
            )
        computing = core.computing
        if computing is None:
            raise RuntimeError(
                f"{name} called while the engine is evaluating: call it once the "
                "evaluation has returned"
            )
        raise RuntimeError(
            f"{name} called while the engine is computing node {quote(computing)}: a node's "
            "function reads its dependencies through its arguments only"
        )

    def _kind(self, node_id: str) -> Kind:
        """The kind of the node ``node_id`` (an exact str), which must exist."""
        kind = self._core.kind(node_id)
        if kind is None:
            raise unknown_node(node_id)
        return cast(Kind, kind)

    def _input(self, id: object) -> str:
        node_id = _node_id(id)
        kind = self._kind(node_id)
        if kind != "input":
            raise ValueError(f"cannot set {kind} node {quote(node_id)}: it is not an input")
        return node_id

    def _check_new(self, id: object, equal: Equal | None) -> str:
        node_id = _node_id(id)
        if self._core.kind(node_id) is not None:
            raise ValueError(f"node already registered: {quote(node_id)}")
        if equal is not None:
            self._check_callable("equal", equal)
        return node_id

    def _check_deps(self, node_id: str, deps: Sequence[str]) -> tuple[str, ...]:
        if type(deps) is not list and type(deps) is not tuple and (
            isinstance(deps, str) or not isinstance(deps, Sequence)
        ):
            raise TypeError(
                f"deps of {quote(node_id)} must be a list or tuple of ids, "
                f"not {type(deps).__name__}"
            )
        given = tuple(deps)
        # One core call checks them all in the common case; otherwise the loop below finds the
        # first fault in order.
        if self._core.unknown(given) < 0 and node_id not in given:
            return given
        dep_ids: list[str] = []
        for dep in given:
            dep_id = _node_id(dep)
            if dep_id == node_id:
                raise CycleError(node_id, [node_id, node_id])
            self._kind(dep_id)
            dep_ids.append(dep_id)
        return tuple(dep_ids)

    @classmethod
    def _check_function(cls, name: str, node_id: str, fn: object) -> None:
        if type(fn) is FunctionType and not fn.__dict__:  # a plain function: its flags say it
            if fn.__code__.co_flags & _ASYNC_FLAGS:
                raise TypeError(f"{name} of {quote(node_id)} is asynchronous: {_ASYNC}")
            return
        cls._check_callable(name, fn)
        if inspect.iscoroutinefunction(fn) or inspect.isasyncgenfunction(fn):
            raise TypeError(f"{name} of {quote(node_id)} is asynchronous: {_ASYNC}")

    @staticmethod
    def _check_callable(name: str, fn: object) -> None:
        if not callable(fn):
            raise TypeError(f"{name} must be callable, not {type(fn).__name__}")
