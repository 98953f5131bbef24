#!/usr/bin/env python3
"""Sizes and pack times of karvex-pack's methods on one tree.

    methods.py [--level N] [--jobs N] [--work DIR] [TREE ...]

Packs the trees (by default /usr/share/doc, /usr/lib/python3.11 and
/usr/lib/gcc, each under a top folder of its own) with each method at the
level given (default -9), as karvex-pack packs a folder: every member
compressed alone. Each case runs in a child process of its own, which
reports its wall time and peak memory. Prints for each method the payload
(the compressed data of the members), the whole archive, both as ratios
to Deflate's, and whether the goals are met (LZMA at most 0.86x and
Zstandard at most 0.90x Deflate's payload at -9).

Zstandard needs Python's zstandard module (Debian's python3-zstandard,
installed for /usr/bin/python3): run under another Python without it, the
script runs itself again under /usr/bin/python3.
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.dont_write_bytecode = True
import karvex_pack as kp  # noqa: E402

TREES = ["/usr/share/doc", "/usr/lib/python3.11", "/usr/lib/gcc"]
GOALS = {"lzma": 0.86, "zstd": 0.90}
MB = 1e6


def top_folder(tree, taken):
    """A top folder name for a tree, unique among those taken."""
    name = "-".join(p for p in tree.strip("/").split("/") if p) or "root"
    while name in taken:
        name += "_"
    taken.add(name)
    return name


def pack_case(method, level, jobs, trees, out_path):
    """One case, in this process: the archive written to out_path; its
    sizes and time."""
    taken = set()
    entries = []
    for tree in trees:
        entries += kp.plan_folder(tree, [], top_folder(tree, taken))
    files = sum(1 for e in entries if kp.stat.S_ISREG(e.st.st_mode))
    size = sum(e.st.st_size for e in entries if kp.stat.S_ISREG(e.st.st_mode))
    start = time.perf_counter()
    with open(out_path, "wb") as out:
        zout = kp.ZipOut(out, None)
        progress = kp.Progress([], open(os.devnull, "w"))
        kp.write_members(zout, entries, level, jobs, progress, method)
        zout.close(None)
    seconds = time.perf_counter() - start
    archive = os.path.getsize(out_path)
    with kp.zipfile.ZipFile(out_path) as z:
        payload = sum(i.compress_size for i in z.infolist())
    return {"files": files, "size": size, "payload": payload, "archive": archive,
            "seconds": seconds}


def run_case(method, level, jobs, trees, work):
    """One case in a child process, which reports its own peak memory."""
    out_path = os.path.join(work, f"{method}-{level}.zip")
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--case", method,
                              "--level", str(level), "--jobs", str(jobs), "--out", out_path]
                             + trees, stdout=subprocess.PIPE)
    (report, _) = child.communicate()
    if child.returncode != 0:
        sys.exit(f"methods.py: the {method} case failed (status {child.returncode})")
    result = json.loads(report)
    os.unlink(out_path)
    return result


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("trees", nargs="*", default=TREES)
    p.add_argument("--level", type=int, default=9, choices=range(1, 10))
    p.add_argument("--jobs", type=int, default=kp.default_jobs())
    p.add_argument("--work", default=None, help="where the archives are written (default: TMPDIR)")
    p.add_argument("--case", help=argparse.SUPPRESS)
    p.add_argument("--out", help=argparse.SUPPRESS)
    args = p.parse_args()

    if args.case:
        result = pack_case(args.case, args.level, args.jobs, args.trees, args.out)
        # Peak memory of this process and of none other.
        result["peak_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 / MB
        print(json.dumps(result))
        return 0

    system = "/usr/bin/python3"
    if kp.zstd_module() is None and os.access(system, os.X_OK) and \
            os.path.realpath(sys.executable) != os.path.realpath(system):
        os.execv(system, [system] + sys.argv)
    methods = ["deflate", "lzma"] + (["zstd"] if kp.zstd_module() else [])
    if "zstd" not in methods:
        print(f"zstd skipped: {sys.executable} has no zstandard module "
              f"(install {kp.ZSTD_PACKAGE})")

    results = {}
    with tempfile.TemporaryDirectory(dir=args.work) as work:
        for method in methods:
            results[method] = run_case(method, args.level, args.jobs, args.trees, work)
    base = results["deflate"]
    print(f"{base['files']} files, {base['size'] / MB:.1f} MB in {', '.join(args.trees)}; "
          f"level -{args.level}, {args.jobs} threads")
    print(f"{'method':8} {'payload MB':>11} {'ratio':>6} {'archive MB':>11} {'ratio':>6} "
          f"{'pack s':>7} {'peak MB':>8}  goal")
    for method, r in results.items():
        ratio = r["payload"] / base["payload"]
        goal = GOALS.get(method)
        verdict = "" if goal is None or args.level != 9 else \
            f"<= {goal:.2f}: {'met' if ratio <= goal else 'NOT met'}"
        print(f"{method:8} {r['payload'] / MB:11.1f} {ratio:6.3f} {r['archive'] / MB:11.1f} "
              f"{r['archive'] / base['archive']:6.3f} {r['seconds']:7.1f} {r['peak_mb']:8.0f}  "
              f"{verdict}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
