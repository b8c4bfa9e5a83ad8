"""python -m volumeChunks: the volumeops command line."""
from ._cli import run

if __name__ == "__main__":
    run()
