#!/bin/sh
# The text library as a C program meets it: through pkg-config and the shared library.
#
#   c_program.sh build <pkgconfig dir> <source> <program>   compile against the library the .pc names
#   c_program.sh installed <build dir> <source> <case>...   install into a temporary prefix, compile
#                                                           against it and run each case
#   c_program.sh symbols <library>                          the library exports the twelve nemo_ functions only
set -eu
mode=$1
shift

textnorm_pc() {  # <pkgconfig dir> <pkg-config options>...
  dir=$1
  shift
  PKG_CONFIG_PATH=$dir PKG_CONFIG_LIBDIR=$dir pkg-config "$@" textnorm
}

# pkg-config writes a space inside a path as "\ ", which the shell reads back through eval.
compile() {  # <pkgconfig dir> <source> <program>
  flags=$(textnorm_pc "$1" --cflags --libs)
  eval "libdir=$(textnorm_pc "$1" --variable=libdir)"
  # A library built with sanitizers needs their runtimes loaded first, so the program is built with them.
  needed=$(readelf -d "$libdir/libtextnorm.so")
  case $needed in *libasan*) flags="$flags -fsanitize=address" ;; esac
  case $needed in *libubsan*) flags="$flags -fsanitize=undefined" ;; esac
  eval "cc -Wall -Wextra -Werror -o \"\$3\" \"\$2\" $flags -lpthread"
}

case $mode in
  build)
    compile "$1" "$2" "$3"
    ;;
  installed)
    build=$1 source=$2
    shift 2
    root=$(mktemp -d)
    trap 'rm -rf "$root"' EXIT
    # A prefix with a space in it, as a home folder may have.
    prefix="$root/text norm"
    cmake --install "$build" --component textnorm --prefix "$prefix" >/dev/null
    pc=$(dirname "$(find "$prefix" -name textnorm.pc)")
    compile "$pc" "$source" "$prefix/app"
    # The program must find the installed library, not the build tree's.
    readelf -d "$prefix/app" | grep -q 'NEEDED.*libtextnorm\.so\.0'
    for test_case in "$@"; do
      LD_LIBRARY_PATH=$libdir "$prefix/app" "$test_case" || { echo "installed: case $test_case failed" >&2; exit 1; }
    done
    ;;
  symbols)
    expected="nemo_add_rule nemo_clear_rules nemo_free_string nemo_normalize nemo_normalize_sentence
nemo_normalize_sentence_with_options nemo_remove_rule nemo_rule_count nemo_tn_fst nemo_tn_normalize
nemo_tn_normalize_sentence nemo_version"
    exported=$(nm -D --defined-only "$1" | awk '{print $3}' | sort)
    if [ "$exported" != "$(echo "$expected" | tr ' ' '\n' | sort)" ]; then
      echo "exported symbols differ from the twelve nemo_ functions:" >&2
      echo "$exported" >&2
      exit 1
    fi
    readelf -d "$1" | grep -q 'SONAME.*\[libtextnorm\.so\.0\]'
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
