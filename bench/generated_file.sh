# Sourced by the benchmark scripts, from the repository's root.
#
# generated_file PATH MB [SCHEMA]: writes a model of about MB megabytes with gen_ifc.py to PATH
# (in the generator's default schema, or SCHEMA) unless PATH exists. The model is written in a
# fresh folder beside PATH and then moved, so an interrupted run leaves no partial file that a
# later run would take for a whole one, and the file name in its header is PATH's.
generated_file() {
    local path=$1 mb=$2 schema=${3:-} folder
    [[ -f "$path" ]] && return 0
    folder=$(mktemp -d "$path.XXXXXX")
    python3 "${KESTRUM_SHARED_DIR:-../shared}/tools/gen_ifc.py" --mb "$mb" ${schema:+--schema "$schema"} \
        "$folder/$(basename "$path")" >/dev/null
    mv "$folder/$(basename "$path")" "$path"
    rmdir "$folder"
}
