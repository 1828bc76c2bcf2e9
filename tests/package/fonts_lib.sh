# SPDX-License-Identifier: MIT
# The faces the console's code asks for, and whether fontconfig has them:
# read from the sources, so that a face added to the code is checked
# without a list here to keep in step. Sourced after
# ../install/install_lib.sh (need_tool).
need_tool fc-match fontconfig
need_tool fc-list fontconfig

# console_sources SOURCE: the C++ files of the programs, NUL-separated.
console_sources() {
    find "$1" \( -path "$1/tests" -o -path "$1/bench" -o -path "$1/build*" -o -path "$1/obj-*" \
        -o -path "$1/debian" -o -name .git \) -prune -o \( -name '*.cpp' -o -name '*.h' \) -print0
}
# grep_faces SOURCE REGEX: the first group of REGEX in every match, one a line.
grep_faces() {
    console_sources "$1" | xargs -0 cat | sed -nE "s/.*$2.*/\\1/p" | LC_ALL=C sort -u
}
# design_faces SOURCE: the faces of the window's design (Twips::font and the
# window's font looks), each of which stands in with the same stand-ins.
design_faces() {
    { grep_faces "$1" 'Twips::font\("([^"]+)"'; grep_faces "$1" 'FontLook k[A-Za-z0-9_]+\{"([^"]+)"'; } | LC_ALL=C sort -u
}
# stand_ins SOURCE: the stand-ins in Twips::families, in the order it tries them.
stand_ins() {
    console_sources "$1" | xargs -0 awk '/QStringList wanted\{/ { on = 1 } on { print } on && /\};/ { on = 0 }' |
        grep -oE 'QStringLiteral\("[^"]+"\)' | sed -E 's/QStringLiteral\("(.*)"\)/\1/'
}
# fixed_faces SOURCE: the faces of fixed-width text (QFont NAME(QStringLiteral("FACE"))).
fixed_faces() {
    grep_faces "$1" 'QFont [A-Za-z_]+\(QStringLiteral\("([^"]+)"\)\)'
}

# has_family FACE [STYLE]: fontconfig has FACE itself, not a stand-in of
# another family; STYLE is a pattern suffix such as :bold.
has_family() {
    fc-match -f '%{family}\n' "$1${2:-}" | tr ',' '\n' | grep -qixF "$1"
}
matched_family() { fc-match -f '%{family[0]}' "$1${2:-}"; }

# package_of FILE: the Debian package that holds FILE.
package_of() { dpkg -S "$(realpath "$1")" 2>/dev/null | head -1 | cut -d: -f1; }

# faces_are_installed SOURCE [DEPENDS]: every face of the design either is
# installed or has an installed stand-in, regular and bold, and fixed-width
# text gets a fixed-width face; with DEPENDS (a Depends field), each of
# those faces comes from a package DEPENDS names. Says what fc-match gives
# for every face.
faces_are_installed() {
    local source=$1 depends=${2:-} face member style chosen file package status=0
    local -a designs standins fixed depended
    mapfile -t designs < <(design_faces "$source")
    mapfile -t standins < <(stand_ins "$source")
    mapfile -t fixed < <(fixed_faces "$source")
    if [ ${#designs[@]} -eq 0 ] || [ ${#standins[@]} -eq 0 ] || [ ${#fixed[@]} -eq 0 ]; then
        echo "found no faces in the sources of $source (design: ${designs[*]}; stand-ins: ${standins[*]}; fixed: ${fixed[*]})" >&2
        return 1
    fi
    mapfile -t depended < <(tr ',' '\n' <<<"$depends" | awk 'NF { print $1 }')
    from_depends() { # from_depends FILE WHAT
        [ -n "$depends" ] || return 0
        package=$(package_of "$1")
        if [[ " ${depended[*]} " != *" $package "* ]]; then
            echo "$2 comes from ${package:-no package} ($1), which Depends ($depends) does not name" >&2
            return 1
        fi
    }
    for face in "${designs[@]}"; do
        for style in '' :bold; do
            chosen=
            for member in "$face" "${standins[@]}"; do
                echo "  fc-match \"$member$style\": $(matched_family "$member" "$style")"
                if [ -z "$chosen" ] && has_family "$member" "$style"; then
                    chosen=$member
                fi
            done
            if [ -z "$chosen" ]; then
                echo "$face$style falls back to $(matched_family "$face" "$style"): neither it nor a stand-in (${standins[*]}) is installed" >&2
                status=1
                continue
            fi
            file=$(fc-match -f '%{file}' "$chosen$style")
            from_depends "$file" "$chosen$style, for $face," || status=1
        done
    done
    for face in "${fixed[@]}"; do
        echo "  fc-match \"$face\": $(matched_family "$face") (spacing $(fc-match -f '%{spacing}' "$face"))"
        # 100 is fontconfig's mono spacing.
        if [ "$(fc-match -f '%{spacing}' "$face")" != 100 ]; then
            echo "$face falls back to $(matched_family "$face"), which is not fixed-width" >&2
            status=1
            continue
        fi
        # Another fixed-width face may win where more are installed: one
        # from Depends is what a machine with only the package has.
        if [ -n "$depends" ]; then
            local found=
            while IFS= read -r file; do
                [[ " ${depended[*]} " == *" $(package_of "$file") "* ]] && { found=$file; break; }
            done < <(fc-list :spacing=100 file | sed 's/: *$//')
            [ -n "$found" ] || { echo "no fixed-width face for $face comes from Depends ($depends)" >&2; status=1; }
        fi
    done
    return $status
}
