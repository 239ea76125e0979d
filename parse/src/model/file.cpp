#include "kestrum/file.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <istream>
#include <stdexcept>
#include <system_error>

#include "kestrum/Header_section_schema_schema.h"
#include "kestrum/exception.h"
#include "kestrum/file_reader.h"
#include "kestrum/header_section_handles.h"
#include "kestrum/instance_data.h"
#include "kestrum/logger.h"
#include "kestrum/schema.h"
#include "kestrum/spf_header.h"
#include "kestrum/version.h"
#include "model/storage_dispatch.h"
#include "kestrum/library_call.h"
#include "store/store_opening.h"
#include "text/watched_file.h"

namespace kestrum {

namespace {

// Pages of the paged reader: small enough that 64 of them bound the memory of any read, large
// enough that a page is read with one call.
constexpr std::uint64_t page_size = 65536;
constexpr std::uint64_t resident_pages = 64;

} // namespace

filetype guess_file_type(const std::string& path) {
    const impl::library_call call;
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error || !fs::exists(status) || !fs::is_directory(status)) {
        return filetype::spf;
    }
    const fs::path current = fs::path(path) / "CURRENT";
    if (!fs::is_regular_file(fs::status(current, error)) || error) {
        return filetype::unsupported_directory;
    }
    std::ifstream in(current, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return filetype::unsupported_directory;
    }
    // A store names its manifest on the first line of CURRENT.
    return line.find("MANIFEST-") == 0 ? filetype::rocksdb : filetype::unsupported_directory;
}

file::file(const std::string& path, filetype type, bool read_only, kestrum::logger& logger)
    : status(0), logger(&logger) {
    const impl::library_call call;
    initialize(path, type, read_only);
}

file::file(std::istream& stream, int length, kestrum::logger& logger) : status(0), logger(&logger) {
    const impl::library_call call;
    if (length < 0) {
        throw exception("Negative length of a STEP text: " + std::to_string(length));
    }
    std::string bytes(static_cast<std::size_t>(length), '\0');
    stream.read(bytes.data(), length);
    read_pushed(bytes);
}

file::file(void* data, int length, kestrum::logger& logger) : status(0), logger(&logger) {
    const impl::library_call call;
    if (length < 0) {
        throw exception("Negative length of a STEP text: " + std::to_string(length));
    }
    read_pushed(std::string(static_cast<const char*>(data), static_cast<std::size_t>(length)));
}

file::file(const schema_definition* schema, filetype type, const std::string& path, kestrum::logger& logger,
           store_creation creation)
    : status(0), logger(&logger), schema_(schema) {
    const impl::library_call call;
    if (type == filetype::guess) {
        type = guess_file_type(path);
    }
    if (type == filetype::rocksdb) {
        make_store(path, creation);
    } else if (type == filetype::spf) {
        if (creation == store_creation::in_place) {
            throw exception("Cannot make a model in memory in place: only a store is made in place");
        }
        look_up_ifcroot();
        storage.emplace<impl::in_memory_file_storage>(this, logger);
        point_views_into_memory();
        header = std::make_unique<spf_header>(this, &logger);
        set_default_header_values();
    } else {
        throw std::runtime_error("Unsupported file format");
    }
}

// The making and the header it is given are one step, run whole: a cancellation takes effect at its
// entry, before anything is made, or after it; whatever leaves it early takes the store out again.
void file::make_store(const std::string& path, store_creation creation) {
    const impl::library_call call;
    std::string failure;
    try {
        look_up_ifcroot();
        impl::store_opening made = impl::create_store(path, *schema(), creation);
        // Where the store went, as the making told it: a failure after the making takes it out again.
        const impl::made_store place = made.made_at;
        auto& store = storage.emplace<impl::rocks_db_file_storage>(std::move(made), this, false);
        if (!store.is_open()) {
            failure = store.failure();
        } else {
            try {
                point_views_into_store();
                header = std::make_unique<spf_header>(this, logger);
                set_default_header_values();
                return;
            } catch (...) {
                // The store goes before its files.
                header.reset();
                reset_views();
                storage.emplace<std::monostate>();
                impl::undo_creation(place);
                throw;
            }
        }
    } catch (const std::bad_alloc&) {
        failure = "memory ran out";
    } catch (const std::exception& e) {
        failure = e.what();
    }
    storage.emplace<std::monostate>();
    status = 1;
    // Nothing may run on a model that has no storage.
    throw exception("Cannot create a store at " + path + ": " + failure);
}

file::file(const uninitialized_tag&, kestrum::logger& logger) : status(5), logger(&logger) {}

file::~file() {
    const impl::held_cancellation held;
    header.reset();
    // The views point into the storage; they go first so that none outlives what it shows.
    reset_views();
    storage.emplace<std::monostate>();
}

void file::read_pushed(const std::string& bytes) {
    file_reader<pushed_sequential_impl> reader;
    reader.source()->push_next_page(bytes);
    auto& memory = storage.emplace<impl::in_memory_file_storage>(this, *logger);
    header = std::make_unique<spf_header>(this, logger);
    // What a path open reports, a text handed over in memory reports the same way.
    try {
        memory.read_from_stream(&reader, schema_, max_id, bypass_types);
        status = memory.status;
    } catch (const std::exception& e) {
        logger->message(logger::error, "SYS", 404, e, {});
        storage.emplace<std::monostate>();
        schema_ = nullptr;
        status = 1;
    }
    look_up_ifcroot();
    if (std::holds_alternative<impl::in_memory_file_storage>(storage)) {
        point_views_into_memory();
    }
}

// Runs whole: a cancellation acts at its entry, before the model is touched, or after it. What
// throws midway (memory that runs out) has already replaced part of the model: none is left, and
// the status says so.
bool file::initialize(const std::string& path, filetype type, bool read_only) {
    const impl::library_call call;
    try {
        return open_into(path, type, read_only);
    } catch (...) {
        leave_no_model();
        throw;
    }
}

void file::leave_no_model() noexcept {
    reset_views();
    text_file_.reset();
    header.reset();
    storage.emplace<std::monostate>();
    schema_ = nullptr;
    ifcroot_type = nullptr;
    status = 1;
    try {
        header = std::make_unique<spf_header>(nullptr, logger);
        header->owner_file(this);
    } catch (const std::bad_alloc&) {
        // A model without a header is one never opened, which refuses to be written.
        header.reset();
    }
}

bool file::open_into(const std::string& path, filetype type, [[maybe_unused]] bool read_only) {
    if (type == filetype::guess) {
        type = guess_file_type(path);
    }
    // Whatever happens next, the storage the views point into is replaced.
    reset_views();
    text_file_.reset();
    if (type == filetype::spf) {
        storage.emplace<impl::in_memory_file_storage>(this, *logger);
        header = std::make_unique<spf_header>(this, logger);
        // A read that fails leaves no model to show.
        const auto drop_model = [this] {
            storage.emplace<std::monostate>();
            schema_ = nullptr;
            status = 1;
        };
        try {
            // Every reading of the text goes through this one open, so that all of it comes from
            // the same file, whatever becomes of the path meanwhile.
            text_file_ = std::make_shared<impl::watched_file>(path);
            bool indexed = false;
            if (lazy_indexing) {
                indexed = std::get<impl::in_memory_file_storage>(storage).index_lazily(text_file_, schema_, max_id,
                                                                                       bypass_types);
                if (!indexed) {
                    // What the scan filed before it gave up is of no use to the full read.
                    storage.emplace<impl::in_memory_file_storage>(this, *logger);
                    header = std::make_unique<spf_header>(this, logger);
                    schema_ = nullptr;
                    max_id = 0;
                    lazy_indexing = false;
                }
            }
            auto& memory = std::get<impl::in_memory_file_storage>(storage);
            if (!indexed && paged_reading) {
                file_reader<paged_file_impl> reader(text_file_, page_size, resident_pages);
                memory.read_from_stream(&reader, schema_, max_id, bypass_types);
            } else if (!indexed) {
                // The buffer goes with the reader right after the read.
                file_reader<full_buffer_impl> reader(text_file_);
                memory.release_read_text = true;
                memory.read_from_stream(&reader, schema_, max_id, bypass_types);
            }
            status = memory.status;
            if (status == 1) {
                // The reading says nothing about a text it found empty; an open that fails says why.
                logger->message(logger::error, "SYS", 404, "Failed to open file \"" + path + "\": it is empty", {});
            }
            // A read that stopped in the data section keeps what it read, and shows it.
            point_views_into_memory();
        } catch (const impl::file_changed&) {
            // Logged once, whichever reading saw the change first.
            text_file_->report_change(*logger);
            drop_model();
        } catch (const std::exception& e) {
            logger->message(logger::error, "SYS", 404, e, {});
            drop_model();
        }
    } else if (type == filetype::rocksdb) {
        auto& store = storage.emplace<impl::rocks_db_file_storage>(path, this, read_only);
        if (!store.is_open()) {
            logger->message(logger::error, "Cannot open the store at " + path + ": " + store.failure(), {});
            storage.emplace<std::monostate>();
            status = 1;
        } else if (!store.read_schema(schema_)) {
            status = 3;
        } else {
            header = std::make_unique<spf_header>(this, logger);
            point_views_into_store();
            status = 0;
        }
    } else {
        // Other directories hold no model.
        storage.emplace<std::monostate>();
        status = 1;
    }
    look_up_ifcroot();
    if (!header) {
        // Without a storage the header's values live in rows of their own, so that the header
        // can still be read and written.
        header = std::make_unique<spf_header>(nullptr, logger);
        header->owner_file(this);
    }
    return status == 0;
}

void file::point_views_into_memory() {
    auto& memory = std::get<impl::in_memory_file_storage>(storage);
    guid_view.set(&memory.by_guid);
    id_view.set(&memory.id_view);
    inverse_view = &memory.inverses;
}

void file::point_views_into_store() {
    auto& store = std::get<impl::rocks_db_file_storage>(storage);
    guid_view.set(&store.by_guid_);
    id_view.set(&store.by_id_);
    inverse_view = &store.inverses_;
}

void file::reset_views() {
    guid_view.reset();
    id_view.reset();
    inverse_view = std::monostate();
}

void file::look_up_ifcroot() { ifcroot_type = schema_ ? schema_->declaration_by_name("IfcRoot") : nullptr; }

void file::bypass_type(const std::string& name) { bypass_types.insert(name); }

void file::set_default_header_values() {
    const impl::library_call call;
    const std::string schema_name = schema()->name();
    const std::string kestrum = std::string("Kestrum ") + KESTRUM_VERSION;
    // In a store the header's values are written together, or not at all.
    impl::as_one_edit(*this, [&] {
        Header_section_schema::file_description description = header->file_description();
        description.setdescription({"ViewDefinition [CoordinationView]"});
        description.setimplementation_level("2;1");
        Header_section_schema::file_name name = header->file_name();
        name.setname("");
        name.settime_stamp(create_timestamp());
        name.setauthor({""});
        name.setorganization({""});
        name.setpreprocessor_version(kestrum);
        name.setoriginating_system(kestrum);
        name.setauthorization("");
        header->file_schema().setschema_identifiers({schema_name});
    });
}

std::string file::create_timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char buffer[255];
    if (localtime_r(&now, &local) == nullptr) {
        return {};
    }
    const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
    return std::string(buffer, length);
}

bool file::check_file_unchanged() const {
    if (!text_file_ || text_file_->unchanged()) {
        return true;
    }
    text_file_->report_change(*logger);
    return false;
}

const schema_definition* file::schema() const {
    if (!schema_) {
        throw exception("No schema loaded");
    }
    return schema_;
}

express::base file::create(const declaration* decl, int id) {
    const impl::library_call call;
    if (id != -1) {
        if (!decl->as_entity()) {
            throw exception("Assigning instance id during creation is only valid for entity declarations");
        }
        // A store refuses an id in use itself, whatever this setting, with one point read; asking
        // it for the instance first would cost a second read and an exception for every free id.
        if (refuse_duplicate_ids && !std::holds_alternative<impl::rocks_db_file_storage>(storage)) {
            bool taken = false;
            try {
                instance_by_id(id);
                taken = true;
            } catch (const std::exception&) {
                // Any failure of the lookup means the id is free.
            }
            if (taken) {
                throw exception("An instance with id " + std::to_string(id) + " is already part of this file");
            }
        }
    }
    return std::visit(
        [&](auto& store) -> express::base {
            if constexpr (std::is_same_v<std::decay_t<decltype(store)>, std::monostate>) {
                return {};
            } else {
                express::base created = store.create(decl, id);
                if (id != -1 && static_cast<unsigned>(id) > max_id) {
                    max_id = static_cast<unsigned>(id);
                }
                return created;
            }
        },
        storage);
}

unsigned file::recalculate_id_counter() {
    max_id = impl::dispatch_storage(
        *this,
        [](impl::in_memory_file_storage& memory) {
            unsigned largest = 0;
            for (const auto& [id, record] : memory.by_id) {
                largest = std::max(largest, id);
            }
            return largest;
        },
        [](impl::rocks_db_file_storage& store) { return store.largest_stored_id(); });
    return max_id;
}

} // namespace kestrum
