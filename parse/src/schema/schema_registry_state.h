#pragma once

namespace kestrum {
class schema_definition;
}

namespace kestrum::impl {

// Makes every registry in existence forget the schema, so that no entry points at a schema that
// is being destroyed.
void unbind_everywhere(const schema_definition& schema);

} // namespace kestrum::impl
