from typing import Any, Callable

__all__ = ["RandomForest"]

class PanicException(BaseException):
    """A fatal failure: a parameter, data or state check that stopped the operation."""

class RandomForest:
    """A trained random forest (classification or regression).

    `df` and `x` are Arrow tables (anything with ``__arrow_c_stream__``, or a
    pyarrow ``RecordBatch``); `y` is an Arrow array (``__arrow_c_array__``).
    """

    def __new__(
        cls,
        df: Any,
        y: Any,
        trees: int,
        tries: int | None,
        save_forest: bool,
        importance: bool,
        oob: bool,
        seed: int,
        classifier: bool,
        threads: int | None = None,
        *,
        progress: bool | Callable[[int, int], object] | None = None,
    ) -> RandomForest:
        """Trains a forest; `progress` True draws a bar on stderr, a callable gets (done, total)."""
    def importance(self, normalised: bool) -> Any:
        """Record batch "importance": columns "column" and "importance"."""
    def predict(self, x: Any, seed: int, validate_input: bool, threads: int | None = None) -> Any:
        """One prediction per row: float64 values, or a dictionary array of classes."""
    def oob(self, seed: int) -> Any:
        """Out-of-bag prediction of every training row."""
    def predict_votes(self, x: Any, validate_input: bool, threads: int | None = None) -> Any:
        """Record batch "predict_votes": one uint64 column of tree votes per class."""
    def oob_votes(self) -> Any:
        """Record batch "oob_votes": out-of-bag vote counts per class."""
    def to_bytes(self) -> bytes:
        """The model as a compact byte string."""
    @staticmethod
    def from_bytes(bytes: bytes) -> RandomForest:
        """Loads a model saved by `to_bytes`."""
    def __reduce__(self) -> tuple[Any, tuple[bytes]]:
        """Pickles the model as its saved bytes (`to_bytes`)."""
    def _node_storage(self) -> tuple[int, int]:
        """(node count, bytes) of the kept trees in memory; for benchmarks."""
