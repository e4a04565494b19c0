#!/usr/bin/env bash
# Installs the build tree into a scratch folder and checks what a package
# of it would hold: the programs run from there (the engine library, private
# to them, found through their run path, not in the build tree nor in a
# folder the loader searches), the manual pages format without a warning,
# the completion parses, the desktop entry is valid, the AppStream metadata
# is valid together with the desktop entry and icons beside it, and the
# copyright file and the changelog are there, the changelog at the
# programs' version.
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

# The engine library lies in a folder of its own, with no version in its
# name, and nowhere else.
engines=$(find "$prefix" -name 'libtolvane_engine.so*')
[[ $engines == "$prefix"/lib*/libtolvane_engine.so && $engines != *$'\n'* &&
  $(basename "$(dirname "$engines")") == tolvane ]] ||
  fail "the engine library is not alone in a folder of its own: $engines"
readelf -d "$engines" | grep -F -q '[libtolvane_engine.so]' ||
  fail "the engine library's soname carries a version: $(readelf -d "$engines" | grep SONAME)"

version=$(env -u LD_LIBRARY_PATH "$prefix/bin/tolvane-convert" --version) ||
  fail "the installed tolvane-convert does not start"
[[ -n $version ]] || fail "the installed tolvane-convert printed no version"
for program in "$prefix"/bin/*; do
  if readelf -d "$program" | grep -F -q "$build"; then
    fail "$program still looks for libraries in the build tree"
  fi
  readelf -d "$program" | grep -Eq 'RUNPATH.*\[\$ORIGIN/' ||
    fail "$program finds the engine library through no run path of its own"
  found=$(env -u LD_LIBRARY_PATH ldd "$program" | grep -F libtolvane_engine.so) ||
    fail "$program does not load the engine library"
  loaded=${found#*=> }
  loaded=${loaded% (*}
  [[ $(realpath "$loaded") == "$(realpath "$engines")" ]] ||
    fail "$program loads another engine library than the installed one: $found"
done

for page in tolvane-convert.1.gz tolvane.1.gz; do
  [[ $page == tolvane.1.gz && ! -e $prefix/bin/tolvane ]] && continue
  page=$prefix/share/man/man1/$page
  gzip -t "$page" || fail "no manual page at $page"
  if command -v groff > /dev/null; then
    warnings=$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1)
    [[ -z $warnings ]] || fail "the manual page $page formats with warnings: $warnings"
  fi
done

docs=$prefix/share/doc/tolvane
[[ $(head -n 1 "$docs/copyright") == Format:\ https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/ ]] ||
  fail "no machine-readable copyright file at $docs/copyright"
gzip -t "$docs/changelog.gz" || fail "no changelog at $docs/changelog.gz"
logged=$(zcat "$docs/changelog.gz" | dpkg-parsechangelog -l - -S Version) ||
  fail "the changelog does not parse"
[[ $logged == "$version" ]] ||
  fail "the changelog's latest entry is $logged, the programs are $version"

completion=$prefix/share/bash-completion/completions/tolvane-convert
bash -n "$completion" || fail "no valid completion at $completion"

if [[ -d $prefix/share/metainfo ]]; then
  [[ -f $prefix/share/applications/tolvane.desktop ]] || fail "metadata without a desktop entry"
  command -v desktop-file-validate > /dev/null ||
    fail "desktop-file-validate is missing (scripts/install-deps)"
  report=$(desktop-file-validate "$prefix/share/applications/tolvane.desktop" 2>&1) &&
    [[ -z $report ]] || fail "desktop entry: $report"
  command -v appstreamcli > /dev/null || fail "appstreamcli is missing (scripts/install-deps)"
  report=$(appstreamcli validate-tree --pedantic --no-net --strict "$prefix") ||
    fail "AppStream metadata: $report"
  if grep -Eq '^[[:space:]]*P:' <<< "$report"; then
    fail "AppStream metadata has pedantic hints: $report"
  fi
fi
echo "installed tree: tolvane-convert $version, private engine library, manual pages," \
  "completion, desktop entry, metadata, copyright and changelog all right"
