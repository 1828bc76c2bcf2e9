# SPDX-License-Identifier: MIT
# Builds the Debian packages as an unprivileged user, as a user of the
# README builds them: a copy of the source tree owned by that user,
# dpkg-buildpackage -us -uc -b, and a search for anything that user wrote
# outside the copy and its temporary folder. Sourced after
# ../e2e/e2e_lib.sh and ../install/install_lib.sh.

need_tool dpkg-buildpackage dpkg-dev
need_tool dh debhelper
need_tool setpriv util-linux
need_tool find findutils

# source_files SOURCE: the files of the source tree, without build folders
# or anything else .gitignore names; without git, the tree less its build
# folders and the version control's own.
source_files() {
    if command -v git >/dev/null && git -C "$1" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git -C "$1" ls-files -z --cached --others --exclude-standard
    else
        (cd "$1" && find . \( -name .git -o -path './build*' -o -path './obj-*' -o -path './debian/tmp' \
            -o -path './debian/.debhelper' \) -prune -o ! -type d -print0)
    fi
}

# build_packages SOURCE FOLDER [ENV=VALUE...]: builds the packages from a
# copy of SOURCE in FOLDER/src; the .deb files land in FOLDER, the build's
# output in FOLDER/build.log. As root the build runs as an otherwise unused
# user id (BUILD_UID), so that whatever it wrote anywhere is found by its
# owner; as a user, as that user, whom the system already keeps out of
# everything but the user's own files and the temporary folders.
build_packages() {
    local source=$1 folder=$2
    shift 2
    mkdir -p "$folder/src" "$folder/tmp" "$folder/home"
    source_files "$source" | (cd "$source" && tar --null -T - -cf -) | tar -C "$folder/src" -xf - || return 1
    local as=()
    BUILD_UID=$(id -u)
    if [ "$BUILD_UID" -eq 0 ]; then
        # A user id no account has, chosen at random: another run of this
        # test at the same time builds as another one.
        BUILD_UID=$((200000 + RANDOM * 32 + RANDOM % 32))
        while getent passwd "$BUILD_UID" >/dev/null || getent group "$BUILD_UID" >/dev/null; do
            BUILD_UID=$((BUILD_UID + 1))
        done
        chown -R "$BUILD_UID:$BUILD_UID" "$folder"
        as=(setpriv --reuid="$BUILD_UID" --regid="$BUILD_UID" --clear-groups --inh-caps=-all)
    fi
    # The folders above the copy must let that user through.
    chmod 0755 "$folder"
    touch "$folder/.started"
    local status=0
    (cd "$folder/src" && "${as[@]}" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$folder/home" \
        TMPDIR="$folder/tmp" LC_ALL=C.UTF-8 "$@" \
        dpkg-buildpackage -us -uc -b) >"$folder/build.log" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
        tail -n 40 "$folder/build.log" >&2
        echo "dpkg-buildpackage failed ($status); its output is in $folder/build.log" >&2
        return 1
    fi
}

# wrote_only_inside FOLDER: the build user (root's build only) wrote
# nothing outside FOLDER.
wrote_only_inside() {
    local folder=$1 written
    if [ "$(id -u)" -ne 0 ]; then
        echo "  (as a user, the system's permissions keep the build out of other folders)"
        return 0
    fi
    written=$(find / /dev/shm /run -xdev \( -path /proc -o -path "$folder" \) -prune -o \
        -user "$BUILD_UID" -cnewer "$folder/.started" -print 2>/dev/null)
    [ -z "$written" ] || { echo "written outside $folder:" >&2; echo "$written" >&2; return 1; }
}

# built_packages FOLDER: the names of the .deb files in FOLDER, sorted.
built_packages() {
    (cd "$1" && compgen -G '*.deb' | LC_ALL=C sort)
}
