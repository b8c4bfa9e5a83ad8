"""NpyFile's former home, kept for the package's import of it."""
from .io.npy import NpyFile  # noqa: F401
