#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; does nothing when all are present.
. "$(dirname "$0")/lib/report.sh"
pkgs=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
      libtinyxml2-dev libv4l-dev util-linux locales python3 gdb)
# gdb: a test whose program does not end prints that program's thread stacks before killing it.
# The fuzz targets need Clang and its libFuzzer runtime.
if [ "${ZORVIK_FUZZ_DEPS:-0}" = 1 ]; then
  pkgs+=(clang libclang-rt-dev)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
