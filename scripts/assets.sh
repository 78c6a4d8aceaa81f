#!/usr/bin/env bash
# Fetches the third-party artwork that the desktop program shows and that we do
# not draw ourselves: the Bootstrap Icons the windows use, and the Poppins and
# Open Sans fonts. Each comes from its npm package at a pinned version whose
# tarball must match the checksum below; the fonts ship as WOFF only and are
# turned into TTF, which every Qt build reads. Writes assets/icons and
# assets/fonts with each package's licence beside its files. Quiet and quick
# when they are already there; the tarballs are kept in a cache folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
assets=${OVRIN_ASSETS_DIR:-$root/assets}
cache=${OVRIN_ASSET_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ovrin-assets}

ICONS_PKG=bootstrap-icons@1.13.2
ICONS_SHA256=7b5960145e1ab14a49a117f96a9e5a54a94fdf07f21e302d9e4f88d73dd19f9c
POPPINS_PKG=@fontsource/poppins@5.3.0
POPPINS_SHA256=f4779bb12acaaa07dc7dd8da82ab0f61515fea2f30664535f7a249eeb0dd5bcf
OPEN_SANS_PKG=@fontsource/open-sans@5.3.0
OPEN_SANS_SHA256=95e6dd90f5860d0de22f791b6d802598743762c62e4894bfa26f80b1ea0cf3f5

# Every icon the windows ask for.
ICONS=(
  apple arrow-repeat box-arrow-right broadcast-pin check-circle-fill chevron-right circle-fill
  clock-history cloud-check-fill cloud-fill cloud-slash-fill diagram-3-fill envelope-fill ethernet
  exclamation-triangle-fill eye-fill eye-slash-fill globe2 hourglass-split info-circle-fill
  journal-text laptop-fill lock-fill people-fill person-circle play-fill plug-fill qr-code question-circle-fill router-fill
  shield-fill-check shield-fill-exclamation shield-fill-x shield-lock-fill stop-fill ubuntu wifi
  windows
)
# Weights the stylesheet uses: body text 400 and 600 (bold 700), titles and buttons 500 to 700.
POPPINS_WEIGHTS=(400 500 600 700)
OPEN_SANS_WEIGHTS=(400 600 700)

# The stamp names everything above and this script's own checksum, so changing a
# version, the icon list or the way the files are made fetches and makes them again.
want="$ICONS_PKG $POPPINS_PKG $OPEN_SANS_PKG ${ICONS[*]} ${POPPINS_WEIGHTS[*]} ${OPEN_SANS_WEIGHTS[*]} $(sha256sum "$0" | cut -c1-16)"
stamp=$assets/.fetched
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then exit 0; fi

# tarball PKG SHA256 -> path of the verified tarball in the cache
tarball() {
  local pkg=$1 sum=$2 name file
  name=$(printf '%s' "${pkg%@*}" | sed 's|^@||; s|/|-|')-${pkg##*@}.tgz
  file=$cache/$name
  if [ ! -f "$file" ] || ! echo "$sum  $file" | sha256sum -c --status; then
    mkdir -p "$cache"
    (cd "$cache" && npm pack --silent --loglevel=error "$pkg" >/dev/null) ||
      { echo "assets: npm pack $pkg failed" >&2; return 1; }
    echo "$sum  $file" | sha256sum -c --status ||
      { echo "assets: $file does not match its pinned checksum" >&2; rm -f "$file"; return 1; }
  fi
  printf '%s\n' "$file"
}

command -v npm >/dev/null 2>&1 || { echo "assets: npm is needed to fetch the icons and fonts" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

icons_tgz=$(tarball "$ICONS_PKG" "$ICONS_SHA256")
poppins_tgz=$(tarball "$POPPINS_PKG" "$POPPINS_SHA256")
open_sans_tgz=$(tarball "$OPEN_SANS_PKG" "$OPEN_SANS_SHA256")

mkdir -p "$tmp/icons" "$tmp/poppins" "$tmp/open-sans" "$tmp/out/icons" "$tmp/out/fonts"
members=()
for name in "${ICONS[@]}"; do members+=("package/icons/$name.svg"); done
tar xzf "$icons_tgz" -C "$tmp/icons" package/LICENSE "${members[@]}"
cp "$tmp"/icons/package/icons/*.svg "$tmp/out/icons/"
cp "$tmp/icons/package/LICENSE" "$tmp/out/icons/LICENSE"

woffs=()
for w in "${POPPINS_WEIGHTS[@]}"; do woffs+=("package/files/poppins-latin-$w-normal.woff"); done
tar xzf "$poppins_tgz" -C "$tmp/poppins" package/LICENSE "${woffs[@]}"
cp "$tmp/poppins/package/LICENSE" "$tmp/out/fonts/LICENSE-Poppins.txt"
woffs=()
for w in "${OPEN_SANS_WEIGHTS[@]}"; do woffs+=("package/files/open-sans-latin-$w-normal.woff"); done
tar xzf "$open_sans_tgz" -C "$tmp/open-sans" package/LICENSE "${woffs[@]}"
cp "$tmp/open-sans/package/LICENSE" "$tmp/out/fonts/LICENSE-OpenSans.txt"

# WOFF is the TrueType file with its tables compressed; fontTools undoes that.
# The files name each weight as a family of its own ("Poppins SemiBold"), so a
# program asking for Poppins at weight 600 would get a thickened regular face:
# name them as one family with a style per weight, as the desktop fonts are.
/usr/bin/python3 - "$tmp/out/fonts" "$tmp"/poppins/package/files/*.woff "$tmp"/open-sans/package/files/*.woff <<'PY'
import os, sys
from fontTools.ttLib import TTFont
STYLES = {400: "Regular", 500: "Medium", 600: "SemiBold", 700: "Bold"}
out = sys.argv[1]
for src in sys.argv[2:]:
    # open-sans-latin-600-normal.woff -> family "Open Sans", file OpenSans-600.ttf
    stem, rest = os.path.basename(src).split("-latin-")
    family = " ".join(part.capitalize() for part in stem.split("-"))
    weight = int(rest.split("-")[0])
    font = TTFont(src, recalcTimestamp=False)  # the same bytes from every run
    font.flavor = None
    assert font["OS/2"].usWeightClass == weight, (src, font["OS/2"].usWeightClass)
    style = STYLES[weight]
    names = font["name"]
    for name_id, text in ((1, family), (2, style), (4, f"{family} {style}"), (16, family), (17, style)):
        names.setName(text, name_id, 3, 1, 0x409)
    if weight == 700:  # the bold face of the family, for programs that only know regular and bold
        font["OS/2"].fsSelection = (font["OS/2"].fsSelection & ~0x40) | 0x20
        font["head"].macStyle |= 1
    font.save(os.path.join(out, f"{family.replace(' ', '')}-{weight}.ttf"))
PY

mkdir -p "$assets"
rm -rf "$assets/icons" "$assets/fonts"
mv "$tmp/out/icons" "$assets/icons"
mv "$tmp/out/fonts" "$assets/fonts"
printf '%s' "$want" > "$stamp"
