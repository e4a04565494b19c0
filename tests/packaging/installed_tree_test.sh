#!/usr/bin/env bash
# Installs the build tree into a scratch folder and checks what a package
# of it would hold: the programs run from there (the engine library found
# through their run path, not in the build tree), the manual page formats
# without a warning, the completion parses, and the AppStream metadata is
# valid together with the desktop entry and icons beside it.
# Usage: installed_tree_test.sh BUILD_DIR
set -euo pipefail
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

DESTDIR=$root cmake --install "$build" > /dev/null
prefix=$(find "$root" -type f -name tolvane-convert -path '*/bin/*' -printf '%h\n' | head -n 1)
[[ -n $prefix ]] || fail "tolvane-convert was not installed"
prefix=${prefix%/bin}

# Laid out for /usr the programs carry no run path and rely on the loader's
# own folders; here the installed library folder stands in for those.
libraries=
if ! readelf -d "$prefix/bin/tolvane-convert" | grep -Eq 'R(UN)?PATH'; then
  libraries=$(dirname "$(find "$prefix" -name 'libtolvane_engine.so.*' | head -n 1)")
fi
version=$(env -u LD_LIBRARY_PATH ${libraries:+LD_LIBRARY_PATH="$libraries"} \
  "$prefix/bin/tolvane-convert" --version) ||
  fail "the installed tolvane-convert does not start"
[[ -n $version ]] || fail "the installed tolvane-convert printed no version"
for program in "$prefix"/bin/*; do
  if readelf -d "$program" | grep -F -q "$build"; then
    fail "$program still looks for libraries in the build tree"
  fi
done

page=$prefix/share/man/man1/tolvane-convert.1.gz
gzip -t "$page" || fail "no manual page at $page"
if command -v groff > /dev/null; then
  warnings=$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1)
  [[ -z $warnings ]] || fail "the manual page formats with warnings: $warnings"
fi

completion=$prefix/share/bash-completion/completions/tolvane-convert
bash -n "$completion" || fail "no valid completion at $completion"

if [[ -d $prefix/share/metainfo ]]; then
  [[ -f $prefix/share/applications/tolvane.desktop ]] || fail "metadata without a desktop entry"
  command -v appstreamcli > /dev/null || fail "appstreamcli is missing (scripts/install-deps)"
  report=$(appstreamcli validate-tree --pedantic --no-net --strict "$prefix") ||
    fail "AppStream metadata: $report"
  if grep -Eq '^[[:space:]]*P:' <<< "$report"; then
    fail "AppStream metadata has pedantic hints: $report"
  fi
fi
echo "installed tree: tolvane-convert $version, manual page, completion, metadata all right"
