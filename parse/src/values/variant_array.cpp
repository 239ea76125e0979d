/*
 * Holds the one compiled copy of the attribute row for its fixed list of alternatives, along with
 * the error paths its accessors share. The extern template declaration in the header keeps
 * including code from instantiating the class itself, so both lists must stay identical.
 */
#include "values/variant_array_impl.h"

namespace kestrum::impl {

// The message reads the members because the parameters are already moved from, which requires
// requested_ and actual_ to be declared before message_. Asking for a double in a long long slot
// gives "Requested type real does not match actual type int".
storage_type_mismatch::storage_type_mismatch(std::string requested, std::string actual)
    : requested_(std::move(requested)), actual_(std::move(actual)),
      message_("Requested type " + requested_ + " does not match actual type " + actual_) {}

storage_type_mismatch::~storage_type_mismatch() = default;

const char* storage_type_mismatch::what() const noexcept { return message_.c_str(); }

namespace row {

// A row without a block reports size 0. The constructor passes 255 twice when asked for more than
// 255 slots.
void throw_out_of_range(std::size_t i, std::size_t count) {
    throw std::out_of_range("Index " + std::to_string(i) + " is out of range for storage of size " +
                            std::to_string(count));
}

} // namespace row
} // namespace kestrum::impl

// Order matters: a slot's tag is its type's position here, so blank must stay first to match the
// zeroed tags of a new row. Tags run from 0 to 22, and 23 marks an emptied slot.
template class basic_variant_array<
    kestrum::blank, kestrum::derived, long long, bool, boost::logic::tribool, double, std::string,
    boost::dynamic_bitset<>, kestrum::enumeration_reference, express::base, kestrum::empty_aggregate,
    std::vector<long long>, std::vector<double>, std::vector<std::string>,
    std::vector<boost::dynamic_bitset<>>, std::vector<express::base>,
    kestrum::empty_aggregate_of_aggregate, std::vector<std::vector<long long>>,
    std::vector<std::vector<double>>, std::vector<std::vector<express::base>>,
    kestrum::instance_reference, std::vector<std::variant<kestrum::instance_reference, express::base>>,
    std::vector<std::vector<std::variant<kestrum::instance_reference, express::base>>>>;


namespace {

using reference_aggregate = kestrum::impl::reference_aggregate;
using reference_aggregate_of_aggregates = kestrum::impl::reference_aggregate_of_aggregates;

} // namespace

// The typed access of every alternative, for programs outside the library as well.
#define KESTRUM_ROW_ACCESS(T)                                                                                \
    template const T& variant_array::get<T>(std::size_t) const;                                              \
    template void variant_array::set<T>(std::size_t, T&&);                                                   \
    template void variant_array::set<T&>(std::size_t, T&);                                                   \
    template void variant_array::set<const T&>(std::size_t, const T&)

// Instantiating the class leaves out its member templates, so an alternative added above needs its
// own line here too.
KESTRUM_ROW_ACCESS(kestrum::blank);
KESTRUM_ROW_ACCESS(kestrum::derived);
KESTRUM_ROW_ACCESS(long long);
KESTRUM_ROW_ACCESS(bool);
KESTRUM_ROW_ACCESS(boost::logic::tribool);
KESTRUM_ROW_ACCESS(double);
KESTRUM_ROW_ACCESS(std::string);
KESTRUM_ROW_ACCESS(boost::dynamic_bitset<>);
KESTRUM_ROW_ACCESS(kestrum::enumeration_reference);
KESTRUM_ROW_ACCESS(express::base);
KESTRUM_ROW_ACCESS(kestrum::empty_aggregate);
KESTRUM_ROW_ACCESS(std::vector<long long>);
KESTRUM_ROW_ACCESS(std::vector<double>);
KESTRUM_ROW_ACCESS(std::vector<std::string>);
KESTRUM_ROW_ACCESS(std::vector<boost::dynamic_bitset<>>);
KESTRUM_ROW_ACCESS(std::vector<express::base>);
KESTRUM_ROW_ACCESS(kestrum::empty_aggregate_of_aggregate);
KESTRUM_ROW_ACCESS(std::vector<std::vector<long long>>);
KESTRUM_ROW_ACCESS(std::vector<std::vector<double>>);
KESTRUM_ROW_ACCESS(std::vector<std::vector<express::base>>);
KESTRUM_ROW_ACCESS(kestrum::instance_reference);
// The alias is needed because the comma inside std::variant would split the macro's argument in
// two.
KESTRUM_ROW_ACCESS(reference_aggregate);
KESTRUM_ROW_ACCESS(reference_aggregate_of_aggregates);

#undef KESTRUM_ROW_ACCESS
