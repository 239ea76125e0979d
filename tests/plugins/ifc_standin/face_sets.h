#pragma once

// Face sets and breps of the stand-in mapping as taxonomy shells in metres (`length_unit` is the
// size of the file's length unit in metres).

#include "kestrum/express.h"
#include "kestrum/taxonomy/topology.h"

#include <memory>

namespace kestrum::geom::standin {

// An IfcTriangulatedFaceSet or IfcPolygonalFaceSet (faces with voids included).
std::shared_ptr<taxonomy::shell> face_set(const express::entity& set, double length_unit);

// An IfcFacetedBrep: its closed shell of planar faces bounded by polygon loops.
std::shared_ptr<taxonomy::shell> faceted_brep(const express::entity& brep, double length_unit);

} // namespace kestrum::geom::standin
