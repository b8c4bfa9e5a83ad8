"""python -m volumeChunks: the volumeops command line."""
from .cli import run

if __name__ == "__main__":
    run()
