#!/usr/bin/env bash
# Builds the stub, makes a self-extracting file from demo/sample, and runs it
# in a fresh directory: first a test of every member, then the extraction.
set -euo pipefail
cd "$(dirname "$0")"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target karvex
out=build/demo
rm -rf "$out" && mkdir -p "$out/run"
python3 - "$out/sample.zip" <<'PY'
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for root, dirs, files in os.walk("demo/sample"):
        dirs.sort()
        for name in sorted(dirs + files):
            path = os.path.join(root, name)
            z.write(path, os.path.relpath(path, "demo"))
PY
cat build/karvex "$out/sample.zip" > "$out/sample-installer"
chmod +x "$out/sample-installer"
cd "$out/run"
../sample-installer -t
../sample-installer
echo
echo "extracted into $(pwd):"
find . | sort
