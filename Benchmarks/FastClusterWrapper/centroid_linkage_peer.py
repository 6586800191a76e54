#!/usr/bin/python3
"""Peer figures for the centroid-linkage benchmark: times scipy's centroid linkage on the same
embeddings and checks that our dendrogram describes the same merge tree.

Usage: centroid_linkage_peer.py DATA OURS N D REPEATS
DATA and OURS are raw little-endian float64 files (N x D embeddings, (N-1) x 4 dendrogram).
Prints one line: scipy_seconds=<best> same_tree=<yes|no> max_height_difference=<value> runs=<wall:cpu,...>
"""
import sys
import time

import numpy as np
from scipy.cluster.hierarchy import linkage


def canonical(tree, n, table):
    """Maps every node to an id shared by all trees that hold the same leaf structure, with its height."""
    canon = list(range(n))
    heights = {}
    for a, b, height, _ in tree:
        x, y = canon[int(a)], canon[int(b)]
        key = (min(x, y), max(x, y))
        node = table.setdefault(key, n + len(table))
        canon.append(node)
        heights[node] = height
    return canon[-1], heights


def main():
    data_path, ours_path, n, d, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    data = np.fromfile(data_path, dtype="<f8").reshape(n, d)
    ours = np.fromfile(ours_path, dtype="<f8").reshape(n - 1, 4)

    best = float("inf")
    runs = []
    for _ in range(repeats):
        start, start_cpu = time.perf_counter(), time.process_time()
        theirs = linkage(data, method="centroid")
        wall, cpu = time.perf_counter() - start, time.process_time() - start_cpu
        best = min(best, wall)
        runs.append(f"{wall:.6f}:{cpu:.6f}")

    table = {}
    our_root, our_heights = canonical(ours, n, table)
    their_root, their_heights = canonical(theirs, n, table)
    same = our_root == their_root and our_heights.keys() == their_heights.keys()
    difference = max((abs(our_heights[k] - their_heights[k]) for k in our_heights), default=0.0) if same else float("nan")
    same = same and difference <= 1e-9
    print(f"scipy_seconds={best:.6f} same_tree={'yes' if same else 'no'} max_height_difference={difference:.3g} "
          f"runs={','.join(runs)}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
