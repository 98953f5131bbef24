#!/usr/bin/env python3
"""The include arrows between the folders of src/ form no loop, and a
decoder folder includes nothing but the decoder interface.

Every other folder may read front/run_state.h, the one shared record, so
that header does not count as an arrow. Prints the arrows and, on failure,
a loop or the decoder's stray include.

    tests/source/layers_test.py [SOURCE_DIR]
"""
import os
import re
import sys

SHARED = "front/run_state.h"
# Decoders take their whole state from a decode_context: no run state, no
# messages, no files.
DECODERS = {"inflate", "lzma", "zstd"}
DECODER_MAY_READ = {"decode"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/([^"]+)"', re.M)


def arrows(src):
    edges = {}
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path):
            continue
        edges.setdefault(folder, {})
        for name in sorted(os.listdir(path)):
            with open(os.path.join(path, name), encoding="utf-8") as f:
                text = f.read()
            for target, header in INCLUDE.findall(text):
                if target == folder:
                    continue
                if f"{target}/{header}" == SHARED and folder not in DECODERS:
                    continue
                edges[folder].setdefault(target, []).append(f"{folder}/{name}")
    return edges


def find_loop(edges):
    state = {}  # 1: on the current path, 2: done

    def visit(node, path):
        state[node] = 1
        for nxt in sorted(edges.get(node, {})):
            if state.get(nxt) == 1:
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                loop = visit(nxt, path + [nxt])
                if loop:
                    return loop
        state[node] = 2
        return None

    for node in sorted(edges):
        if node not in state:
            loop = visit(node, [node])
            if loop:
                return loop
    return None


def main():
    top = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    edges = arrows(os.path.join(top, "src"))
    for folder, targets in sorted(edges.items()):
        print(f"{folder} -> {' '.join(sorted(targets)) or '(nothing)'}")
    stray = [(folder, target, files) for folder, targets in sorted(edges.items())
             if folder in DECODERS for target, files in sorted(targets.items())
             if target not in DECODER_MAY_READ]
    for folder, target, files in stray:
        print(f"decoder {folder} includes {target}: {', '.join(sorted(set(files)))}",
              file=sys.stderr)
    if stray:
        return 1
    loop = find_loop(edges)
    if loop:
        print("loop: " + " -> ".join(loop), file=sys.stderr)
        for a, b in zip(loop, loop[1:]):
            print(f"  {a} -> {b}: {', '.join(sorted(set(edges[a][b])))}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
