#!/usr/bin/env bash
# Installs what is missing, builds, and runs the server on a simulated board.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVIK_TESTS=OFF
cmake --build build/release -j"$(nproc)"
if [ ! -x build/release/server/ZorvikVornRDS ]; then
  echo "The ZorvikVornRDS program is not part of this build yet." >&2
  exit 1
fi
