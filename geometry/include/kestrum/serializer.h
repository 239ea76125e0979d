#pragma once

// The least a writer handed out by the serializer registries offers. Writers come from
// serializer plug-ins; the library defines only what hosts call on them.

namespace kestrum::geom {

class element;

// A writer of a whole output: a document, or the geometry of a file's elements.
class serializer {
public:
    virtual ~serializer();

    // Completes the output; nothing is written to it afterwards.
    virtual void finalize() = 0;
};

// A writer of converted geometry: receives the elements one at a time, in the order they are to
// appear in the output, then is finalized.
class geometry_serializer : public serializer {
public:
    ~geometry_serializer() override;

    // The writer takes from the element what its format holds (a mesh, for example) and skips
    // the rest.
    virtual void write(const element& e) = 0;
};

} // namespace kestrum::geom
