#!/usr/bin/env bash
# Checks what `cmake --install` and `cpack -G DEB` produce from a built tree.
#
#   check_packaging.sh install BUILD_DIR CMAKE CPACK PACKAGING_DIR [HAS_REMOTE [HAS_TRAY]]
#       installs into a temporary prefix and into DESTDIR with prefix /usr; checks every file, the
#       unit's ExecStart, the desktop entry, and the maintainer scripts with and without the tools
#   check_packaging.sh deb BUILD_DIR CMAKE CPACK PACKAGING_DIR [HAS_REMOTE]
#       builds the .deb into a temporary directory and checks its control fields and contents
# HAS_REMOTE is 1 when the build defines kestrovane-remote, which must then be installed too.
# HAS_TRAY is 1 when the build has the tray interface, the module the installed program must find.
set -euo pipefail

mode=$1 build=$2 cmake=$3 cpack=$4 pkgdir=$5 has_remote=${6:-0} has_tray=${7:-0}

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
need() {
    command -v "$1" >/dev/null 2>&1 || { echo "FAIL: $1 is missing (package $2; scripts/install-deps installs it)" >&2; exit 1; }
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The version is written once, in the project() call of CMakeLists.txt; CPack's copy of it is
# what the manual pages, the changelog and the package must all carry.
project_version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$project_version" ] || { echo "FAIL: no CPACK_PACKAGE_VERSION in $build/CPackConfig.cmake" >&2; exit 1; }

# The files every install must hold, relative to the prefix: the helper's package, then the tray's
# (the menu entry starts the tray, so it goes with the tray when there is one).
helper_files=(
    bin/kestrovane
    lib/systemd/user/kestrovane.service
    lib/udev/rules.d/60-kestrovane-i2c.rules
    lib/modules-load.d/kestrovane.conf
    share/man/man1/kestrovane.1.gz
    share/man/man1/kestrovane-remote.1.gz
    share/man/man1/kestrovane-ctl.1.gz
    share/bash-completion/completions/kestrovane
    share/bash-completion/completions/kestrovane-remote
    share/doc/kestrovane/copyright
    share/doc/kestrovane/changelog.gz
)
desktop_files=(
    share/applications/kestrovane.desktop
    share/icons/hicolor/scalable/apps/kestrovane.svg
)
tray_files=()
[ "$has_remote" = 1 ] && helper_files+=(bin/kestrovane-remote)
if [ "$has_tray" = 1 ]; then
    tray_files+=(lib/kestrovane/kestrovane-tray.so share/kestrovane/translations/kestrovane_en.qm
                 share/doc/kestrovane-tray/copyright share/doc/kestrovane-tray/changelog.gz "${desktop_files[@]}")
else
    helper_files+=("${desktop_files[@]}")
fi
expected=("${helper_files[@]}" "${tray_files[@]}")

# check_tray_module ROOT: the installed program, started for the tray on Qt's offscreen platform,
# must find its module under ROOT: the module's first line about the tray shows that it ran.
check_tray_module() {
    local root=$1 data=$work/tray-data-$RANDOM log
    log=$data.log
    QT_QPA_PLATFORM=offscreen timeout 20 "$root/bin/kestrovane" --data-dir "$data" --port 0 \
        --simulate "$pkgdir/../tests/fixtures/simulate/two-monitors.json" </dev/null >"$log" 2>&1 &
    local pid=$! n
    for ((n = 0; n < 100; n++)); do
        grep -q 'listener: ready' "$log" && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    grep -q '^tray: ' "$log" || fail "installed kestrovane did not run its tray module: $(head -c 600 "$log")"
    if grep -q 'tray interface is not available' "$log"; then fail "installed kestrovane: $(grep 'not available' "$log")"; fi
}

# check_tree ROOT PREFIX: ROOT is where PREFIX's files landed (ROOT = DESTDIR + PREFIX).
check_tree() {
    local root=$1 prefix=$2
    for f in "${expected[@]}"; do
        [ -f "$root/$f" ] || fail "$prefix/$f was not installed"
    done

    [ -x "$root/bin/kestrovane" ] || fail "$prefix/bin/kestrovane is not executable"
    local version
    version=$("$root/bin/kestrovane" --version 2>&1) || fail "installed kestrovane --version failed: $version"
    [[ $version == kestrovane\ * ]] || fail "installed kestrovane --version printed '$version'"
    [ "$has_tray" = 1 ] && check_tray_module "$root"

    local unit=$root/lib/systemd/user/kestrovane.service
    if [ -f "$unit" ]; then
        local exec_lines
        exec_lines=$(grep '^ExecStart=' "$unit" || true)
        [ "$exec_lines" = "ExecStart=$prefix/bin/kestrovane --headless" ] ||
            fail "unit for prefix $prefix has '$exec_lines'"
        grep -qx 'Restart=on-failure' "$unit" || fail "unit does not restart on failure"
        grep -qx 'WantedBy=default.target' "$unit" || fail "unit cannot be enabled for the user session"
        if grep -q '@' "$unit"; then fail "unit has an unreplaced placeholder: $(grep '@' "$unit")"; fi
        # systemd's own parser, where systemd is installed (it needs no running manager for this).
        # It also checks that ExecStart's program exists, so only where the prefix is real.
        if command -v systemd-analyze >/dev/null 2>&1 && [ -x "$prefix/bin/kestrovane" ]; then
            local verdict
            verdict=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify failed: $verdict"
            [ -z "$verdict" ] || fail "systemd-analyze verify: $verdict"
        fi
    fi

    local desktop=$root/share/applications/kestrovane.desktop
    if [ -f "$desktop" ]; then
        local out
        out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
        [ -z "$out" ] || fail "desktop-file-validate warns: $out"
        grep -qx 'Name=Kestrovane' "$desktop" || fail "desktop entry has no Name=Kestrovane"
        grep -qx 'Icon=kestrovane' "$desktop" || fail "desktop entry has no Icon=kestrovane"
        grep -q '^Comment\[ja\]=.' "$desktop" || fail "desktop entry has no Japanese comment"
        local exec_cmd
        exec_cmd=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
        [ "$exec_cmd" = kestrovane ] || fail "desktop entry starts '$exec_cmd', not kestrovane"
        # A helper that pairs on its terminal needs one when started from the menu.
        if grep -q '^Exec=.*--headless' "$desktop"; then
            grep -qx 'Terminal=true' "$desktop" || fail "headless desktop entry runs without a terminal"
        fi
    fi

    local svg=$root/share/icons/hicolor/scalable/apps/kestrovane.svg
    if [ -f "$svg" ]; then
        /usr/bin/python3 - "$svg" <<'EOF' || fail "icon is not a usable SVG"
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
assert root.tag == "{http://www.w3.org/2000/svg}svg", root.tag
assert root.get("viewBox"), "no viewBox"
assert len(list(root.iter())) > 3, "empty drawing"
EOF
    fi

    local rule=$root/lib/udev/rules.d/60-kestrovane-i2c.rules
    if [ -f "$rule" ]; then
        # Only display buses: every line that tags must stand behind the i2c-dev guard and name a
        # display's bus (below a DRM connector, or of a display driver), never a bare i2c-dev node.
        grep -qx 'SUBSYSTEM!="i2c-dev", GOTO="kestrovane_i2c_end"' "$rule" || fail "udev rule is not limited to i2c-dev nodes"
        local tagging
        tagging=$(grep 'uaccess' "$rule" | grep -v '^#' || true)
        [ -n "$tagging" ] || fail "udev rule tags nothing for uaccess"
        while IFS= read -r line; do
            [[ $line == *'SUBSYSTEMS=="drm"'* || $line == *'DRIVERS=="'*i915*amdgpu*'"'* ]] ||
                fail "udev rule tags a bus that is not a display's: $line"
            if [[ $line == *i801* || $line == *piix4* || $line == *smbus* ]]; then fail "udev rule opens an SMBus: $line"; fi
        done <<<"$tagging"
        # udev's own parser, where its version has one (systemd 253 and later).
        if command -v udevadm >/dev/null 2>&1 && udevadm verify --help >/dev/null 2>&1; then
            local verdict
            verdict=$(udevadm verify "$rule" 2>&1) || fail "udevadm verify: $verdict"
        fi
    fi
    local page
    for page in kestrovane kestrovane-remote; do
        local man=$root/share/man/man1/$page.1.gz
        [ -f "$man" ] || continue
        local title
        title=$(gzip -dc "$man" | sed -n '/^\.TH /p')
        [[ $title == *"\"kestrovane $project_version\""* ]] || fail "$page.1 does not carry version $project_version: $title"
        if command -v man >/dev/null 2>&1; then
            local rendered
            rendered=$(MANWIDTH=80 man -l "$man" 2>&1 >/dev/null) || fail "man -l $page.1.gz failed: $rendered"
            [ -z "$rendered" ] || fail "man $page.1.gz warns: $rendered"
        fi
    done
    # The changelog is written by hand at each release; its latest entry must be this version.
    local changelog=$root/share/doc/kestrovane/changelog.gz latest
    if [ -f "$changelog" ]; then
        latest=$(gzip -dc "$changelog" | head -n 1)
        [[ $latest == "kestrovane ($project_version) "* ]] ||
            fail "the changelog's latest entry is not version $project_version: $latest"
    fi
    local completion
    for completion in kestrovane kestrovane-remote; do
        local file=$root/share/bash-completion/completions/$completion
        [ -f "$file" ] || continue
        bash -c "source '$file' && complete -p $completion" >/dev/null 2>&1 || fail "bash completion for $completion does not load"
    done
    local copyright=$root/share/doc/kestrovane/copyright
    if [ -f "$copyright" ]; then
        head -1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
            fail "copyright is not in the machine-readable format"
    fi
    local conf=$root/lib/modules-load.d/kestrovane.conf
    if [ -f "$conf" ]; then
        [ "$(grep -v '^#' "$conf" | grep -v '^$')" = i2c-dev ] || fail "modules-load file does not name exactly i2c-dev"
    fi
}

# check_maintainer_script SCRIPT ACTION EXPECTED_CALLS: runs SCRIPT ACTION three ways: with
# recording fake modprobe/udevadm (the calls must equal EXPECTED_CALLS), with fakes that fail,
# and with neither tool on PATH. It must succeed every time.
check_maintainer_script() {
    local script=$1 action=$2 expected_calls=$3 name
    name=$(basename "$script")
    local fakes=$work/fakes-$name-$action failing=$work/failing-$name-$action empty=$work/empty
    mkdir -p "$fakes" "$failing" "$empty"
    for tool in modprobe udevadm; do
        printf '#!/bin/sh\necho "%s $*" >> "%s/calls"\n' "$tool" "$fakes" > "$fakes/$tool"
        printf '#!/bin/sh\necho "%s: no daemon" >&2\nexit 1\n' "$tool" > "$failing/$tool"
        chmod +x "$fakes/$tool" "$failing/$tool"
    done

    PATH=$fakes /bin/sh "$script" "$action" || fail "$name $action failed with the tools present"
    local calls
    calls=$(cat "$fakes/calls" 2>/dev/null || true)
    [ "$calls" = "$expected_calls" ] || fail "$name $action called [$calls], expected [$expected_calls]"

    local out
    out=$(PATH=$failing /bin/sh "$script" "$action" 2>&1) || fail "$name $action failed when the tools fail"
    [ -z "$out" ] || fail "$name $action printed '$out' when the tools fail"
    PATH=$empty /bin/sh "$script" "$action" || fail "$name $action failed without modprobe and udevadm"
}

case $mode in
install)
    need desktop-file-validate desktop-file-utils
    "$cmake" --install "$build" --prefix "$work/prefix" >/dev/null
    check_tree "$work/prefix" "$work/prefix"
    DESTDIR=$work/dest "$cmake" --install "$build" --prefix /usr >/dev/null
    check_tree "$work/dest/usr" /usr

    reload=$'udevadm control --reload-rules\nudevadm trigger --subsystem-match=i2c-dev'
    check_maintainer_script "$pkgdir/debian/postinst" configure $'modprobe i2c-dev\n'"$reload"
    check_maintainer_script "$pkgdir/debian/postinst" abort-upgrade ""
    check_maintainer_script "$pkgdir/debian/postrm" remove "$reload"
    check_maintainer_script "$pkgdir/debian/postrm" purge "$reload"
    check_maintainer_script "$pkgdir/debian/postrm" upgrade ""
    ;;
deb)
    need dpkg-deb dpkg
    need dpkg-shlibdeps dpkg-dev
    need desktop-file-validate desktop-file-utils
    (cd "$work" && "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
        { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; exit 1; }
    debs=("$work"/out/kestrovane_*.deb)
    if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
        fail "expected one kestrovane_*.deb, found: ${debs[*]}"
        exit 1
    fi
    deb=${debs[0]}
    tray_deb=
    if [ "$has_tray" = 1 ]; then
        tray_debs=("$work"/out/kestrovane-tray_*.deb)
        [ -f "${tray_debs[0]}" ] || { fail "no kestrovane-tray_*.deb beside the helper's"; exit 1; }
        tray_deb=${tray_debs[0]}
    fi

    field() { dpkg-deb -f "$deb" "$1"; }
    [ "$(field Package)" = kestrovane ] || fail "Package is '$(field Package)'"
    if [ "$(field Version)" != "$project_version" ]; then
        fail "Version is '$(field Version)', project is '$project_version'"
    fi
    [ "$(field Section)" = utils ] || fail "Section is '$(field Section)'"
    [ "$(field Maintainer)" = "Kestrovane developers <dev@kestrovane.invalid>" ] || fail "Maintainer is '$(field Maintainer)'"
    [ "$(field Recommends)" = avahi-daemon ] || fail "Recommends is '$(field Recommends)'"
    depends=$(field Depends)
    # Package names alone, one a line: "libc6 (>= 2.34), libssl3 (>= 3.0.0)" -> libc6, libssl3.
    depends_names=$(tr ',|' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//')
    for lib in libc6 libssl3 libavahi-client3 libsecret-1-0 libpulse0 libsystemd0; do
        grep -qx "$lib" <<<"$depends_names" || fail "Depends lacks $lib: $depends"
    done
    [ -n "$(field Description)" ] || fail "no Description"

    # A headless install brings no Qt: nothing of the helper's package needs it.
    if grep -qi 'qt6' <<<"$depends"; then fail "the helper's package depends on Qt: $depends"; fi

    listing=$(dpkg-deb -c "$deb" | awk '{print $1 " " $6}')
    for f in "${helper_files[@]}"; do
        grep -q " \./usr/$f\$" <<<"$listing" || fail "package lacks /usr/$f"
    done
    if [ -n "$tray_deb" ]; then
        tray_listing=$(dpkg-deb -c "$tray_deb" | awk '{print $1 " " $6}')
        for f in "${tray_files[@]}"; do
            grep -q " \./usr/$f\$" <<<"$tray_listing" || fail "kestrovane-tray lacks /usr/$f"
        done
        if grep -q 'kestrovane-tray.so' <<<"$listing"; then fail "the helper's package carries the tray module"; fi
        tray_depends=$(dpkg-deb -f "$tray_deb" Depends)
        for dep in "kestrovane (= $(field Version))" libqt6widgets6 qt6-qpa-plugins; do
            [[ $tray_depends == *"$dep"* ]] || fail "kestrovane-tray Depends lacks $dep: $tray_depends"
        done
        mkdir -p "$work/root"
        dpkg-deb -x "$tray_deb" "$work/root"
    fi
    grep -q '^-rwxr-xr-x \./usr/bin/kestrovane$' <<<"$listing" || fail "/usr/bin/kestrovane is not mode 0755"
    if grep -q ' \./usr/local' <<<"$listing"; then fail "package installs under /usr/local"; fi

    mkdir -p "$work/control" "$work/root"
    dpkg-deb -e "$deb" "$work/control"
    for s in postinst postrm; do
        [ -x "$work/control/$s" ] || fail "$s missing or not executable in the package"
        cmp -s "$work/control/$s" "$pkgdir/debian/$s" || fail "$s in the package differs from debian/$s"
    done
    dpkg-deb -x "$deb" "$work/root"
    check_tree "$work/root/usr" /usr
    ;;
*)
    echo "usage: $0 install|deb BUILD_DIR CMAKE CPACK PACKAGING_DIR [HAS_REMOTE [HAS_TRAY]]" >&2
    exit 2
    ;;
esac

if [ $failures -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "packaging $mode: all checks passed"
