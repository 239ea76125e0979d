// A document serializer plug-in for TEST_FORMAT and TEST_SCHEMA. Its writer puts one line naming
// the plug-in and the schema it was asked for into the context's output when finalized.

#include "common/plugin_entry.h"
#include "kestrum/document_serializer_registry.h"
#include "kestrum/library_call.h"
#include "serializers/registration.h"

#include <ostream>

namespace {

using kestrum::serializers::document_serializer_context;
using kestrum::serializers::document_serializer_registry;

class test_writer : public kestrum::geom::serializer {
public:
    explicit test_writer(const document_serializer_context& context) : context_(context) {}

    // A write to the caller's stream holds cancellation off, so that no cancellation fails the
    // stream midway.
    void finalize() override {
        const kestrum::impl::held_cancellation held;
        if (context_.output) {
            *context_.output << TEST_ID << " for '" << context_.schema << "'\n";
        }
    }

private:
    document_serializer_context context_;
};

[[maybe_unused]] void register_serializer(document_serializer_registry& registry,
                                          const kestrum::plugin::module& module) {
    registry.bind({TEST_FORMAT, "", "", TEST_SCHEMA},
                  [](const document_serializer_context& c) { return std::make_shared<test_writer>(c); }, module);
}

} // namespace

KESTRUM_TEST_PLUGIN_ENTRY(kestrum::plugin::document_serializer, TEST_ID, TEST_SCHEMA, TEST_FORMAT)

KESTRUM_TEST_SERIALIZER_REGISTRATION(document_serializer_registry, kestrum_register_document_serializer_plugin_v1,
                                     register_serializer)
