#!/usr/bin/env bash
# Installs the Windows cross toolchain and wine, and prepares the sources of the libraries the
# Windows programs link statically: tinyxml2 from Debian's source package, GoogleTest from
# Debian's googletest package. Prints the folder that holds tinyxml2's sources.
#
#   ./scripts/windows-deps.sh DEPS_DIR
#
# Does nothing that is already done. The source package is fetched with a source list made for
# this one call from the machine's own apt sources, so no package host is written down here and
# the machine's apt configuration is left as it was.
. "$(dirname "$0")/lib/report.sh"
deps=${1:?usage: windows-deps.sh DEPS_DIR}
mkdir -p "$deps"
deps=$(cd "$deps" && pwd)

pkgs=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine wine64 googletest dpkg-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

src=$(find "$deps" -maxdepth 2 -name tinyxml2.cpp -printf '%h\n' 2>/dev/null | head -n1)
if [ -n "$src" ]; then
  echo "$src"
  exit 0
fi

# deb-src lines for every enabled "deb" source of the machine, one-line and deb822 forms.
apt_dir="$deps/apt"
rm -rf "$apt_dir"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/parts"
list="$apt_dir/sources.list"
: >"$list"
shopt -s nullglob
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -n -E 's/^[[:space:]]*deb([[:space:]]+)/deb-src\1/p' "$f" >>"$list"
done
for f in /etc/apt/sources.list.d/*.sources; do
  # Each stanza with "Types: deb" is copied with deb-src as its type.
  awk 'BEGIN { RS=""; FS="\n" }
       { keep=0; out="" ; enabled=1
         for (i = 1; i <= NF; i++) {
           line = $i
           if (line ~ /^#/) continue
           if (line ~ /^Types:/ && line ~ /[[:space:]]deb([[:space:]]|$)/) { keep=1; line="Types: deb-src" }
           if (line ~ /^Enabled:[[:space:]]*no/) enabled=0
           out = out line "\n"
         }
         if (keep && enabled) printf "%s\n", out }' "$f" >"$apt_dir/parts/$(basename "$f")"
done
shopt -u nullglob
apt_opts=(-o "Dir::Etc::SourceList=$list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
          -o "APT::Sandbox::User=root")
apt-get "${apt_opts[@]}" update -qq >&2
(cd "$deps" && apt-get "${apt_opts[@]}" source -qq tinyxml2 >&2)
src=$(find "$deps" -maxdepth 2 -name tinyxml2.cpp -printf '%h\n' | head -n1)
if [ -z "$src" ]; then
  zk_fail "tinyxml2's sources were not unpacked"
fi
echo "$src"
