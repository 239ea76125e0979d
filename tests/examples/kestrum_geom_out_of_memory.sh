#!/usr/bin/env bash
# kestrum_geom on models too large for the address space it is given (run on demand, not in CI: the
# models take a minute to write and to read): a triangulated face set of 5 million triangles and an
# extrusion of a profile of 10 million points, each on 1 and on 8 threads under `ulimit -v`. When
# memory runs out, while reading or while converting, the run must end with a logged error that
# says so, std::bad_alloc (exit code 1), never with a read taken for a damaged file, an element
# that merely could not be made, std::terminate or any other signal; a conversion that fits ends
# with exit code 0.
#
#   tests/examples/kestrum_geom_out_of_memory.sh [BUILD_DIR]
#
# BUILD_DIR is a Release build with the examples (default build/release); AddressSanitizer cannot
# run under an address-space limit. KESTRUM_MEMORY_KIB sets the limit (default 4194304, 4 GiB);
# KESTRUM_TRIANGLES and KESTRUM_PROFILE_POINTS set the sizes. The models are written into a
# temporary folder that is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
limit=${KESTRUM_MEMORY_KIB:-4194304}
triangles=${KESTRUM_TRIANGLES:-5000000}
profile_points=${KESTRUM_PROFILE_POINTS:-10000000}
program="$build/bin/kestrum_geom"
if [[ ! -x "$program" ]]; then
    echo "no $program: build the examples with -DCMAKE_BUILD_TYPE=Release first" >&2
    exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each model is one product whose body is one representation item, #300.
python3 - "$work" "$triangles" "$profile_points" <<'EOF'
import math
import sys

folder, triangles, profile_points = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

HEAD = """ISO-10303-21;
HEADER;
FILE_DESCRIPTION(('ViewDefinition [ReferenceView]'),'2;1');
FILE_NAME('{name}','2026-01-01T00:00:00',(''),(''),'','','');
FILE_SCHEMA(('IFC4X3_ADD2'));
ENDSEC;
DATA;
#1=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,0.0001,#3,$);
#2=IFCCARTESIANPOINT((0.,0.,0.));
#3=IFCAXIS2PLACEMENT3D(#2,$,$);
#4=IFCGEOMETRICREPRESENTATIONSUBCONTEXT('Body','Model',*,*,*,*,#1,$,.MODEL_VIEW.,$);
#10=IFCPROJECT('0$WU4A9R19$vKWO$AdOnKA',$,'Project',$,$,$,$,(#1),#11);
#11=IFCUNITASSIGNMENT((#12));
#12=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);
#20=IFCLOCALPLACEMENT($,#3);
#21=IFCBUILDINGELEMENTPROXY('0EF5_zZRv0pQPddeofU3KT',$,'Large',$,$,#20,#22,$,$);
#22=IFCPRODUCTDEFINITIONSHAPE($,$,(#23));
#23=IFCSHAPEREPRESENTATION(#4,'Body','{kind}',(#300));
"""
TAIL = "ENDSEC;\nEND-ISO-10303-21;\n"


def write_list(out, texts):
    """Writes the texts separated by commas, a chunk at a time."""
    chunk = []
    first = True
    for text in texts:
        chunk.append(text)
        if len(chunk) == 100000:
            out.write(("" if first else ",") + ",".join(chunk))
            chunk, first = [], False
    if chunk:
        out.write(("" if first else ",") + ",".join(chunk))


def triangle(t, side):
    """Triangle t of a square grid of rows of `side` cells, two triangles a cell."""
    cell, upper = divmod(t, 2)
    y, x = divmod(cell, side)
    a = y * (side + 1) + x + 1
    b, c, d = a + 1, a + side + 1, a + side + 2
    return f"({a},{d},{c})" if upper else f"({a},{b},{d})"


side = max(1, math.isqrt(triangles // 2))
rows = -(-triangles // (2 * side))
with open(f"{folder}/face_set.ifc", "w") as out:
    out.write(HEAD.format(name="face_set.ifc", kind="Tessellation"))
    out.write("#301=IFCCARTESIANPOINTLIST3D((")
    write_list(out, (f"({x}.,{y}.,0.)" for y in range(rows + 1) for x in range(side + 1)))
    out.write("),$);\n#300=IFCTRIANGULATEDFACESET(#301,$,.F.,(")
    write_list(out, (triangle(t, side) for t in range(triangles)))
    out.write("),$);\n" + TAIL)

with open(f"{folder}/profile.ifc", "w") as out:
    out.write(HEAD.format(name="profile.ifc", kind="SweptSolid"))
    out.write("#300=IFCEXTRUDEDAREASOLID(#302,$,#301,1.);\n#301=IFCDIRECTION((0.,0.,1.));\n")
    out.write("#302=IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#303);\n#303=IFCINDEXEDPOLYCURVE(#304,$,.F.);\n")
    out.write("#304=IFCCARTESIANPOINTLIST2D((")
    step = 2 * math.pi / profile_points
    write_list(out, (f"({math.cos(k * step):.9f},{math.sin(k * step):.9f})" for k in range(profile_points)))
    out.write("),$);\n" + TAIL)
EOF

failed=0
for model in face_set profile; do
    for threads in 1 8; do
        set +e
        (ulimit -v "$limit" && exec "$program" "$work/$model.ifc" --threads "$threads") >"$work/out" 2>"$work/err"
        status=$?
        set -e
        summary=$(head -n 2 "$work/out" | tr '\n' ' ')
        echo "$model, $threads thread(s): exit $status, $summary"
        if [[ $status -gt 1 ]] || grep -q "terminate called" "$work/err"; then
            failed=1
            head -n 5 "$work/err" >&2
        elif [[ $status -eq 1 ]]; then
            grep -m 3 "^error: " "$work/out" | cut -c 1-200 || true
            if ! grep -q "std::bad_alloc" "$work/out"; then
                echo "  no error says that memory ran out" >&2
                failed=1
            fi
        fi
    done
done
exit $failed
