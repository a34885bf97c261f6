#!/usr/bin/env bash
# Checks the include rules of the source tree and prints every file that breaks one:
#
#   - a module includes only its own headers and those of lower layers:
#     zklib < rds < uecp < bridge < server; tools and carrover build on zklib or nothing;
#   - tests (<module>/tests/) follow their module's rule and may add the test helpers in
#     testsupport/; the benchmarks in bench/ and the fuzz targets in fuzz/ may include every
#     module;
#   - OS headers (unistd.h, sys/*, sockets, pthread.h, windows.h, ...) appear only in
#     zklib/platform/ and in Carrover's OS pair (carrover/CarroverOSPosix.cpp, CarroverOSWin32.cpp).
#
# Exit code 0 when the tree keeps the rules, 1 otherwise.
#
#   ./scripts/check-layers.sh [root]
. "$(dirname "$0")/lib/report.sh"
root=${1:-"$(dirname "$0")/.."}
cd "$root"

# Rank of a layered module; 0 for the others.
rank() {
  case $1 in
    zklib) echo 1 ;;
    rds) echo 2 ;;
    uecp) echo 3 ;;
    bridge) echo 4 ;;
    server) echo 5 ;;
    *) echo 0 ;;
  esac
}

# May a file of `module` (test file when `test` is 1) include a header of `target`?
may_include() {
  local module=$1 test=$2 target=$3
  [ "$module" = "$target" ] && return 0
  [ "$test" = 1 ] && [ "$target" = testsupport ] && return 0
  case $module in
    bench | fuzz) return 0 ;;
    tools | carrover | testsupport) [ "$target" = zklib ] ;;
    *)
      local own below
      own=$(rank "$module")
      below=$(rank "$target")
      [ "$own" -gt 0 ] && [ "$below" -gt 0 ] && [ "$below" -le "$own" ]
      ;;
  esac
}

# Angle-bracket headers that are libraries, not the operating system.
is_library_header() {
  case $1 in
    gtest/* | gmock/* | benchmark/* | tinyxml2.h | libv4l2rds.h | sanitizer/*) return 0 ;;
    *) return 1 ;;
  esac
}

may_use_os_headers() {
  case $1 in
    zklib/platform/* | carrover/CarroverOSPosix.cpp | carrover/CarroverOSWin32.cpp) return 0 ;;
    *) return 1 ;;
  esac
}

violations=0
report() {
  echo "check-layers: $1" >&2
  violations=$((violations + 1))
}

while IFS= read -r file; do
  module=${file%%/*}
  test=0
  case $file in */tests/*) test=1 ;; esac
  folder=$(dirname "$file")
  while IFS= read -r line; do
    number=${line%%:*}
    text=${line#*:}
    if [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
      header=${BASH_REMATCH[1]}
      if [[ $header != */* ]]; then
        # A name without a folder is a neighbour of the including file.
        [ -f "$folder/$header" ] || report "$file:$number: \"$header\" is not beside the file"
        continue
      fi
      target=${header%%/*}
      may_include "$module" "$test" "$target" ||
        report "$file:$number: $module may not include $header"
    elif [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<([^\>]+)\> ]]; then
      header=${BASH_REMATCH[1]}
      # C++ standard headers have no extension; a .h name is a C or system header.
      [[ $header == *.h ]] || continue
      is_library_header "$header" && continue
      may_use_os_headers "$file" ||
        report "$file:$number: OS header <$header> outside zklib/platform/"
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include' "$file" || true)
done < <(find zklib rds uecp bridge server tools carrover bench fuzz testsupport \
  -type f \( -name '*.cpp' -o -name '*.h' \) 2>/dev/null | sort)

if [ "$violations" -gt 0 ]; then
  zk_fail "$violations include(s) break the layer rules"
fi
echo "check-layers: every include keeps the layer rules"
