"""Compares the cross-check driver's output from several builds, bit for bit.

    python3 compareBits.py REFERENCE_LABEL=PATH OTHER_LABEL=PATH ...

Every result line of every build (every target) is compared with the reference
build's sequential result for the same case and output. NaN words are compared
apart from the other words: where both are NaN, a difference is in the NaN's
sign or payload only, which IEEE 754 leaves to the hardware. The input lines
must be equal word for word. Prints one summary line per build, then each
difference by case; exits 1 when a non-NaN word differs, a NaN stands where the
reference has a number (or the other way round), or an input differs, and,
with --nan-bits, when a NaN's bits differ.
"""
import argparse
import collections
import sys


def read(path):
    """{(case, target, output): [word, ...]} in file order."""
    lines = collections.OrderedDict()
    with open(path) as handle:
        for line in handle:
            case, target, output, words = line.rstrip("\n").split("\t")
            lines[case, target, output] = [int(words[i:i + 8], 16) for i in range(0, len(words), 8)]
    return lines


def is_nan(word):
    return (word & 0x7F800000) == 0x7F800000 and (word & 0x007FFFFF) != 0


def compare(words, reference):
    """Counts of numbers that differ and of NaNs against numbers, and a Counter of
    (ours, reference) pairs of NaN words whose bits differ."""
    if len(words) != len(reference):
        return len(reference), 0, collections.Counter()
    numbers = placement = 0
    nan_pairs = collections.Counter()
    for ours, theirs in zip(words, reference):
        if ours == theirs:
            continue
        if is_nan(ours) and is_nan(theirs):
            nan_pairs[ours, theirs] += 1
        elif is_nan(ours) or is_nan(theirs):
            placement += 1
        else:
            numbers += 1
    return numbers, placement, nan_pairs


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("builds", nargs="+", metavar="LABEL=PATH")
    parser.add_argument("--nan-bits", action="store_true",
                        help="fail also when only the bits of NaNs differ")
    parser.add_argument("--details", action="store_true",
                        help="list every result whose NaN bits differ")
    args = parser.parse_args()
    builds = [build.split("=", 1) for build in args.builds]
    reference_label, reference_path = builds[0]
    reference = read(reference_path)
    failed = False
    for label, path in builds:
        lines = reference if path == reference_path else read(path)
        results = words = nan_words = 0
        bad_lines, nan_lines = [], []
        nan_pairs = collections.Counter()
        nan_example = {}
        missing = [key for key in reference if key[1] in ("input", "sequential") and key not in lines]
        for (case, target, output), values in lines.items():
            expected = reference.get((case, "input" if target == "input" else "sequential", output))
            where = "{} {} {}".format(case, target, output)
            if expected is None:
                bad_lines.append(where + ": not in the reference")
                continue
            results += target != "input"
            words += len(values)
            nan_words += sum(map(is_nan, expected))
            numbers, placement, pairs = compare(values, expected)
            if numbers or placement or (target == "input" and pairs):
                bad_lines.append("{}: {} numbers differ, {} NaN against a number, {} NaN bits".format(
                    where, numbers, placement, sum(pairs.values())))
            elif pairs:
                nan_lines.append("{}: {} of {} NaNs".format(
                    where, sum(pairs.values()), sum(map(is_nan, expected))))
                nan_pairs.update(pairs)
                for pair in pairs:
                    nan_example.setdefault(pair, where)
        targets = sorted({target for (_, target, _) in lines if target != "input"})
        print("{}: {} results ({}), {} words, {} of them NaN: {} results differ in numbers or NaN "
              "places{}; {} results differ in NaN bits only ({} words)".format(
                  label, results, " ".join(targets), words, nan_words, len(bad_lines),
                  ", {} reference lines missing".format(len(missing)) if missing else "",
                  len(nan_lines), sum(nan_pairs.values())))
        for line in bad_lines:
            print("    " + line)
        for (ours, theirs), count in sorted(nan_pairs.items()):
            print("    NaN {:08x} where {} sequential has {:08x}: {} words (first in {})".format(
                ours, reference_label, theirs, count, nan_example[ours, theirs]))
        if args.details:
            for line in nan_lines:
                print("    " + line)
        failed = failed or bool(bad_lines or missing or (args.nan_bits and nan_lines))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
