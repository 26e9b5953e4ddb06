import gc
import threading
import types
import weakref

import pytest

from halvorn.vantry.core.exceptions import VantryTypeResolutionError
from halvorn.vantry.typing.trumble import Trumble


class X(Trumble):
    pass


class D(X):
    pass


def cache_size() -> int:
    # Unused generated classes of earlier tests may leave the weak cache at
    # any moment: collect them first, so that only this test's own
    # subscriptions can change the count.
    gc.collect()
    gc.collect()
    return len(Trumble._cache)


def lock_is_free() -> bool:
    # The lock is the host's; probe it from another thread so that a
    # re-entrant lock held by this thread would still show as taken.
    result = []

    def probe():
        got = Trumble._lock.acquire(blocking=False)
        if got:
            Trumble._lock.release()
        result.append(got)

    t = threading.Thread(target=probe)
    t.start()
    t.join()
    return result[0]


class TestSubscription:
    def test_one_class_per_distinct_subscription(self):
        assert X[int] is X[int] is X[(int,)]
        assert X[int, str] is not X[str, int]
        assert issubclass(X[int], X) and issubclass(X[int, str], X)
        assert isinstance(X[int](), X)

    def test_generated_class_records_origin_and_arguments(self):
        cls = X[int, str]
        assert cls.__origin__ is X
        assert cls.__type_args__ == (int, str)
        assert cls.__bases__ == (X,)
        assert cls.__module__ == X.__module__
        assert cls.__qualname__ == cls.__name__ == "X[int, str]"

    def test_subscribing_a_generated_or_derived_class_uses_the_origin(self):
        assert X[int][str] is X[str]
        assert D.__origin__ is X
        assert D[int] is X[int]
        assert not issubclass(D[int], D)

    def test_trumble_itself_can_be_subscribed(self):
        assert Trumble[int].__origin__ is Trumble
        assert Trumble[int].__type_args__ == (int,)

    @pytest.mark.parametrize(
        "args, name",
        [
            (int, "X[int]"),
            ((int, str), "X[int, str]"),
            ((), "X[]"),
            (3, "X[3]"),
            ("a", "X['a']"),
            (None, "X[None]"),
            (list[int], "X[list]"),  # an alias shows its origin's qualified name
        ],
    )
    def test_generated_names(self, args, name):
        assert X[args].__name__ == name

    def test_nested_generated_class_label_is_its_generated_name(self):
        assert X[X[int]].__name__ == "X[X[int]]"

    def test_equal_arguments_share_the_first_class(self):
        class Y(Trumble):
            pass

        first = Y[1]
        assert Y[True] is first
        assert first.__name__ == "Y[1]" and first.__type_args__ == (1,)

    def test_unhashable_argument_creates_nothing(self):
        before = cache_size()
        with pytest.raises(TypeError):
            X[[int]]
        assert cache_size() == before
        assert lock_is_free()

    def test_failing_label_creates_nothing_and_frees_the_lock(self):
        class BadRepr:
            def __repr__(self):
                raise RuntimeError("no repr")

            def __hash__(self):
                return 1

        before = cache_size()
        with pytest.raises(RuntimeError, match="no repr"):
            X[BadRepr()]
        assert cache_size() == before
        assert lock_is_free()

    def test_failing_creation_hook_creates_nothing(self):
        class Meta(type):
            def __new__(mcs, name, bases, ns, **kw):
                if "[" in name:
                    raise ValueError("refused")
                return super().__new__(mcs, name, bases, ns, **kw)

        class Z(Trumble, metaclass=Meta):
            pass

        with pytest.raises(ValueError, match="refused"):
            Z[int]
        assert lock_is_free()
        assert not any(k[0] is Z for k in Trumble._cache.keys())

    def test_class_keywords_are_refused(self):
        with pytest.raises(TypeError):
            types.new_class("K", (X,), {"flavour": 1})


class TestConstruction:
    def test_unparametrized_class_is_refused(self):
        with pytest.raises(VantryTypeResolutionError) as info:
            X()
        assert str(info.value) == "X must be parametrized, e.g. X[T](...)."
        assert info.value.__cause__ is None

    def test_derived_class_names_its_origin(self):
        with pytest.raises(VantryTypeResolutionError, match=r"^X must be parametrized"):
            D()

    def test_parametrized_classes_construct(self):
        assert isinstance(X[int](), X[int])
        assert isinstance(X[()](), X)  # the empty tuple is not none

    def test_next_initializer_runs_first_with_all_arguments(self):
        seen = []

        class Base:
            def __init__(self, *args, **kwargs):
                seen.append((args, kwargs))

        class W(Trumble, Base):
            pass

        W[int](1, 2, a=1)
        assert seen == [((1, 2), {"a": 1})]
        with pytest.raises(VantryTypeResolutionError):
            W(3)
        assert seen[-1] == ((3,), {})  # base initialization ran before the refusal


class TestTypingAlias:
    def test_alias_of_parametrized_classes(self):
        assert X[int].typing_alias() == types.GenericAlias(X, int)
        alias = X[int, str].typing_alias()
        assert alias.__origin__ is X and alias.__args__ == (int, str)

    def test_unparametrized_class_has_no_alias(self):
        with pytest.raises(VantryTypeResolutionError) as info:
            X.typing_alias()
        assert str(info.value) == "X is not parametrized."


class TestCacheLifetime:
    def test_unused_generated_classes_are_collected(self):
        class Fresh:
            pass

        ref = weakref.ref(X[Fresh])
        gc.collect()
        assert ref() is None
        assert not any(k[1] == (Fresh,) for k in Trumble._cache.keys())
        again = X[Fresh]  # a new class with the same name
        assert again.__name__ == "X[TestCacheLifetime.test_unused_generated_classes_are_collected.<locals>.Fresh]"

    def test_concurrent_first_subscriptions_give_one_class(self):
        class Slow(Trumble):
            def __init_subclass__(cls, **kwargs):
                super().__init_subclass__(**kwargs)
                threading.Event().wait(0.01)  # widen the race window

        class Arg:
            pass

        barrier = threading.Barrier(8)
        results = []

        def subscribe():
            barrier.wait()
            results.append(Slow[Arg])

        threads = [threading.Thread(target=subscribe) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert len(results) == 8 and all(r is results[0] for r in results)

    def test_creation_hook_may_subscribe(self):
        class Hooked(Trumble):
            def __init_subclass__(cls, **kwargs):
                super().__init_subclass__(**kwargs)
                if cls.__type_args__ == (int,):
                    cls.partner = Hooked[str]

        assert Hooked[int].partner is Hooked[str]


class TestOwnCache:
    """A class may set a cache of its own: any mapping, read by its lookup."""

    @pytest.mark.parametrize("cache", [dict, weakref.WeakValueDictionary])
    def test_own_mapping_caches_the_subscription(self, cache):
        class Own(Trumble):
            pass

        Own._cache = cache()
        first = Own[int]
        assert Own[int] is first
        assert Own._cache[(Own, (int,))] is first
        assert (Own, (int,)) not in Trumble._cache

    @pytest.mark.parametrize(
        "cache, error",
        [
            (types.SimpleNamespace(data=[]), AttributeError),
            (types.SimpleNamespace(get=lambda key: 1 / 0), ZeroDivisionError),
        ],
    )
    def test_a_cache_without_a_usable_lookup_fails_cleanly(self, cache, error):
        class Own(Trumble):
            pass

        Own._cache = cache
        with pytest.raises(error):
            Own[int]
        assert lock_is_free()

    def test_an_entry_that_is_no_weak_reference_is_called(self):
        class Own(Trumble):
            pass

        made = Own[int]
        key = (Own, (int,))
        Trumble._cache.data[key] = lambda: made
        try:
            assert Own[int] is made
            Trumble._cache.data[key] = 5
            with pytest.raises(TypeError, match="'int' object is not callable"):
                Own[int]
        finally:
            del Trumble._cache.data[key]


class TestRepeatedSubscription:
    """A subscription made again answers from what the first one found, and
    follows every change that decides which class the lookup gives."""

    def test_a_cache_set_later_is_read(self):
        class Later(Trumble):
            pass

        shared = Later[int]
        assert Later[int] is shared and Later[int] is shared
        own = {(Later, (int,)): "own entry"}
        Later._cache = types.SimpleNamespace(get=own.get)
        assert Later[int] == "own entry"
        del Later._cache
        assert Later[int] is shared

    def test_a_changed_origin_is_followed(self):
        class First(Trumble):
            pass

        class Second(Trumble):
            pass

        class Derived(First):
            pass

        assert Derived[int] is First[int] and Derived[int] is First[int]
        Derived.__origin__ = Second
        assert Derived[int] is Second[int]

    def test_a_changed_shared_cache_is_followed(self):
        class Cleared(Trumble):
            pass

        class Arg:
            pass

        first = Cleared[Arg]
        assert Cleared[Arg] is first
        Trumble._cache.pop((Cleared, (Arg,)))
        second = Cleared[Arg]
        assert second is not first and Cleared[Arg] is second
        Trumble._cache[(Cleared, (Arg,))] = first
        assert Cleared[Arg] is first

    def test_equal_arguments_that_are_not_identical_share_the_class(self):
        class Eq(Trumble):
            pass

        assert Eq[1] is Eq[True] and Eq[True] is Eq[1]
        assert Eq[1.0].__type_args__ == (1,)

    def test_containers_follow_a_changed_shared_cache(self):
        from halvorn.vantry.data.haskett import Haskett
        from halvorn.vantry.data.norrish import Norrish
        from halvorn.vantry.data.wendrel import Wendrel

        class Item(Norrish):
            pass

        for container in (Haskett, Wendrel):
            first = container[Item]
            assert container[Item] is first
            Trumble._cache.pop((container, (Item,)))
            second = container[Item]
            assert second is not first and container[Item] is second
