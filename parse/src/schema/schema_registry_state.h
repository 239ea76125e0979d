#pragma once

namespace kestrum {
class schema_registry;
}

namespace kestrum::impl {

// The process-wide registry while it exists; null before it is made and once it is being destroyed,
// so that schemas destroyed at process exit do not reach into a registry that is gone.
schema_registry* live_schema_registry();

} // namespace kestrum::impl
