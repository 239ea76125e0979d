#pragma once

// The geometry taxonomy: the shared vocabulary of geometry items that mapping plug-ins produce and
// geometry kernels consume, in namespace kestrum::geom::taxonomy, with the flattening of nested
// containers and the box builder in namespace kestrum::geom.

#include "kestrum/taxonomy/item.h"
#include "kestrum/taxonomy/values.h"
#include "kestrum/taxonomy/curves.h"
#include "kestrum/taxonomy/topology.h"
#include "kestrum/taxonomy/sweeps.h"
#include "kestrum/taxonomy/plugin_kinds.h"
#include "kestrum/taxonomy/function_items.h"
#include "kestrum/taxonomy/order.h"
#include "kestrum/taxonomy/casts.h"
#include "kestrum/taxonomy/upgrades.h"
#include "kestrum/taxonomy/flatten.h"
#include "kestrum/taxonomy/box.h"
