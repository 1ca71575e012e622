// Capabilities: the shims' tables and pipelines gathered once per process
// into the two stores, their walks and gets, the global record asked of the
// client's last shim, and the allocators shims build their answers with.
#include <qel/qel_plc_caps.h>

#include <cstring>
#include <mutex>

#include "plc_internal.h"

namespace qel::plc {
namespace {

// Serialises the loads and guards the two flags; the stores only grow, so
// walks read them outside it.
std::mutex g_caps_mu;
// These become true only after a gather went through the client's shims without an error. The
// masks below keep partial progress, so a failed load does not start over.
bool g_tables_loaded = false;
bool g_pipelines_loaded = false;
// The shim indices whose answers are stored: a retried load asks only the
// others (what a shim answered is stored once).
uint32_t g_tables_from = 0;
uint32_t g_pipelines_from = 0;

// Returns null when memory runs out. What comes from here goes back through qel_plc_shim_free, not
// through free_room, since no room was noted for it.
void *zalloc(size_t size) noexcept {
    void *p = qel_plc_shim_malloc(size);
    if (p != nullptr) std::memset(p, 0, size);
    return p;
}

// count zeroed entries of size bytes that a shim fills, their room kept.
void *zalloc_room(size_t size, uint64_t count) noexcept {
    void *p = zalloc(size * count);
    // An array whose room cannot be noted is given back at once, so callers have a single failure
    // to handle: null.
    if (p != nullptr && !note_room(p, count)) {
        qel_plc_shim_free(p);
        return nullptr;
    }
    return p;
}

void free_room(void *p) noexcept {
    // The room is forgotten before the memory is freed, because a later allocation may get the
    // same address and must not inherit the old count. Callers also pass null here, for arrays
    // that a record never had.
    forget_rooms({p});
    qel_plc_shim_free(p);
}

// A shim's count as 64 bits for the room check, written back cut.
bool count_fits(const void *array, uint32_t *count, const char *what) noexcept {
    // Widened because within_room works on 64-bit counts. It can only lower the value, so the cut
    // back to 32 bits loses nothing.
    uint64_t n = *count;
    const bool fits = within_room(array, &n, what);
    *count = uint32_t(n);
    return fits;
}

// Every count of a table or pipeline answer within what the library
// allocated for it (each cut to its room when not).
bool table_fits(qel_plc_table_caps &t) noexcept {
    // Kept in a variable so that the action count is checked and cut even when the match count was
    // wrong. The free that follows a refusal walks these counts, so neither may be left too large.
    const bool matches = within_room(t.match_caps, &t.num_match_caps, "table match caps");
    return within_room(t.action_caps, &t.num_action_caps, "table action caps") && matches;
}

bool pipeline_fits(qel_plc_pipeline_caps &p) noexcept {
    // Checked first and combined last, so that a bad table count does not stop the relation's
    // count from being cut as well.
    const bool tables = within_room(p.tables, &p.num_tables, "pipeline tables");
    qel_plc_table_relation *r = p.relation;
    return (r == nullptr || count_fits(r->pairs, &r->count, "pipeline relation")) && tables;
}

template <class T>
bool answer_fits(T **records, uint32_t *count, bool (*each)(T &), const char *what) noexcept {
    // The outer count is cut before the loop uses it. If a shim reports 5 records in an array with
    // room for 3, the count becomes 3, the three records are still checked and the answer as a
    // whole is refused.
    bool fits = count_fits(records, count, what);
    for (uint32_t i = 0; records != nullptr && i < *count; ++i)
        if (records[i] != nullptr) fits = each(*records[i]) && fits;
    return fits;
}

// A refused answer goes whole.
template <class T>
void free_answer(T **records, uint32_t count, void (*free_one)(T *)) noexcept {
    if (records == nullptr) return;
    // Relies on answer_fits having cut the count to the array's room. Empty slots are passed on as
    // well, which both free functions accept.
    for (uint32_t i = 0; i < count; ++i) free_one(records[i]);
    free_room(records);
}

// The handle with the shim's bits when it has none.
uint64_t with_shim(uint64_t handle, uint32_t shim) noexcept {
    // Shim 2 returning a handle without shim bits gets 2 placed at the shim position, with the
    // rest unchanged. A handle that already names a shim is left alone, so applying this twice
    // does no harm.
    return QEL_PLC_HANDLE_SHIM(handle) == 0 ? handle | uint64_t{shim} << QEL_PLC_HANDLE_SHIM_SHIFT : handle;
}

// Every restricted entry's values are of its kind.
cerrno validate(const qel_plc_table_caps &t) noexcept {
    // A null array counts as having no entries, whatever the count says.
    for (uint64_t i = 0; i < t.num_match_caps && t.match_caps != nullptr; ++i) {
        const qel_plc_table_match_caps &c = t.match_caps[i];
        // Entries that do not restrict their values have nothing to compare and are passed over.
        if (c.values_restricted != 1) continue;
        // Passing null asks for the first match; each later step continues from the one before it,
        // until null ends the list.
        for (qel_plc_match *m = qel_plc_match_get_next(c.values, nullptr); m != nullptr;
             m = qel_plc_match_get_next(c.values, m)) {
            // One value of the wrong type refuses the whole table, and the search stops there.
            if (m->type != c.match_type) {
                QEL_ERROR_RECORD("ERROR: %s: Abort wrong match type holder type[%u] caps type[%u]", "PLERROR879",
                                 unsigned(m->type), unsigned(c.match_type));
                QEL_ERROR_RECORD("ERROR: %s: qel_plc_validate_table_caps failed rc[%s]", "PLERROR877",
                                 cerr_strerror(kNotPermitted));
                return kNotPermitted;
            }
        }
    }
    return 0;
}

// Stores each record of a shim's array in order and frees the array;
// what was not stored goes with it.
template <class T, class Store>
cerrno store_array(T **records, uint32_t count, void (*free_one)(T *), Store &&store) noexcept {
    // A null array is fine with a count of 0, but a count without an array is an invalid answer.
    if (records == nullptr) return count == 0 ? 0 : kInvalid;
    cerrno rc = 0;
    uint32_t i = 0;
    for (; i < count; ++i) {
        // Leaves i at the record that failed, where the clean-up loop begins. Empty slots are
        // skipped without ending the loop.
        if (records[i] != nullptr && (rc = store(*records[i])) != 0) break;
    }
    // Records before i now belong to the store and must not be freed here. With 4 records and a
    // failure at index 2, records 0 and 1 stay stored while 2 and 3 are freed.
    for (; rc != 0 && i < count; ++i) free_one(records[i]);
    // Frees only the array of pointers, on success and failure alike, so callers must not touch it
    // again.
    free_room(records);
    return rc;
}

// A load under the capability mutex: gather once, keep the flag.
cerrno load(uint32_t client, bool &loaded, const char *bind_text, const char *bind_code, const char *fail_text,
            const char *fail_code, cerrno (*gather)(qel_plc_client_bind *)) noexcept {
    const CallBinding b(client, bind_text, bind_code);
    if (b.get() == nullptr) return kNotFound;
    // Held through the whole gather, so the shims' handlers run under it. The mutex is not
    // recursive: a handler must not call the load or walk functions on the same thread.
    std::lock_guard lock(g_caps_mu);
    // A caller that waited for another's load finds the work done here. The flag is per process,
    // so a later client gets 0 without its own shims being asked.
    if (loaded) return 0;
    if (const cerrno rc = gather(b.get()); rc != 0) {
        loaded = false;
        QEL_ERROR_RECORD(fail_text, fail_code);
        return rc;
    }
    loaded = true;
    return 0;
}

// A walk of a store in store order, once it was loaded.
template <class Visit>
cerrno walk(uint32_t client, bool has_fn, const bool &loaded, CapsStore store, const char *bind_text,
            const char *bind_code, const char *no_fn_text, const char *no_fn_code, const char *unloaded_text, const char *unloaded_code,
            Visit &&visit) noexcept {
    const CallBinding b(client, bind_text, bind_code);
    if (b.get() == nullptr) return kNotFound;
    if (!has_fn) {
        QEL_ERROR_RECORD(no_fn_text, no_fn_code);
        return kInvalid;
    }
    {
        // The lock covers the flag alone and is released before the visits, so a client's callback
        // can call back into these functions without blocking on it.
        std::lock_guard lock(g_caps_mu);
        if (!loaded) {
            QEL_ERROR_RECORD(unloaded_text, unloaded_code);
            return kNotFound;
        }
    }
    // Starting from id 0, each step hands in the last id and gets the next record with its own id,
    // until null ends the walk.
    qel_idm_id id = 0;
    while (void *record = caps_store_next(store, id, &id)) {
        visit(record);
        // Gives back the reference that came with the record. The id stays usable afterwards as
        // the position for the next step.
        caps_store_release(store, id);
    }
    return 0;
}

template <class T>
cerrno get(CapsStore store, uint64_t key, T **out, const char *text, const char *code) noexcept {
    // Looks a record up by key and hands out the store's own copy, not a duplicate, so the caller
    // must not free it. When the key is unknown, *out is set to null.
    if (out == nullptr) return kInvalid;
    qel_idm_id id = 0;
    void *record = caps_store_retain(store, key, &id);
    if (record == nullptr) {
        *out = nullptr;
        QEL_ERROR_RECORD(text, code, static_cast<unsigned long>(key));
        return kNotFound;
    }
    // Records stay stored while the process runs.
    caps_store_release(store, id);
    *out = static_cast<T *>(record);
    return 0;
}

template <class T>
cerrno init_record(T *record) noexcept {
    if (record == nullptr) return kInvalid;
    // sizeof works on the record type, not on the pointer, so the one template clears records of
    // different sizes in full.
    std::memset(record, 0, sizeof *record);
    return 0;
}

// count pointers to zeroed records; false (all freed) when memory runs out.
template <class T>
cerrno alloc_records(uint32_t count, T ***out, const char *null_text, const char *null_code,
                     const char *array_code, const char *record_code, bool with_holder) noexcept {
    // A count of 0 is refused like a null pointer, and *out is left untouched in both cases.
    if (out == nullptr || count == 0) {
        QEL_ERROR_RECORD(null_text, null_code);
        return kInvalid;
    }
    *out = nullptr;
    // The array's room is noted here, which lets the later check of a shim's answer compare its
    // reported count with what was allocated.
    auto **array = static_cast<T **>(zalloc_room(sizeof(T *), count));
    if (array == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: malloc failed High alert", array_code);
        return kNoMemory;
    }
    for (uint32_t i = 0; i < count; ++i) {
        array[i] = static_cast<T *>(zalloc(sizeof(T)));
        bool ok = array[i] != nullptr;
        // Decided at compile time: record types without default_actions never compile this branch,
        // so one template serves tables and pipelines.
        if constexpr (requires(T t) { t.default_actions; }) {
            if (ok && with_holder) {
                array[i]->default_actions = qel_plc_create_action_holder();
                ok = array[i]->default_actions != nullptr;
            }
        }
        if (!ok) {
            QEL_ERROR_RECORD("ERROR: %s: Failed to allocate mem of size %zd", record_code, sizeof(T));
            // The loop includes i, because its record may exist although its holder could not be
            // made. If the holder of record 1 out of 3 fails, records 0 and 1 are freed, and then
            // the array.
            for (uint32_t j = 0; j <= i; ++j) {
                if (array[j] == nullptr) continue;
                if constexpr (requires(T t) { t.default_actions; }) qel_plc_delete_action_holder(array[j]->default_actions);
                qel_plc_shim_free(array[j]);
            }
            free_room(array);
            return kNoMemory;
        }
    }
    *out = array;
    return 0;
}

// count entries of size bytes, their room kept.
cerrno alloc_array(size_t size, uint64_t count, void **out, const char *null_code, const char *fail_code,
                   bool refuse) noexcept {
    // The caller works out the refusal, null pointer test included, so out is not written through
    // when the arguments are bad.
    if (refuse) {
        QEL_ERROR_RECORD("ERROR: %s: Null args", null_code);
        return kInvalid;
    }
    *out = zalloc_room(size, count);
    // On failure *out is left null, never pointing at a partly prepared array.
    if (*out == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: malloc failed High alert", fail_code);
        return kNoMemory;
    }
    return 0;
}

// count zeroed entries, each made by make (null, or the failure's code);
// a failure frees the entries made so far, the failed one included.
template <class T, class Make, class Free>
cerrno alloc_entries(uint32_t count, T **out, const char *null_code, const char *array_code, Make &&make,
                     Free &&free_entries) noexcept {
    void *p = nullptr;
    // The array goes to the local p first, so the caller's pointer is set only once the entries
    // are complete.
    if (const cerrno rc = alloc_array(sizeof(T), count, &p, null_code, array_code, out == nullptr || count == 0);
        rc != 0)
        return rc;
    auto *entries = static_cast<T *>(p);
    for (uint32_t i = 0; i < count; ++i) {
        if (const char *failed = make(entries[i])) {
            QEL_ERROR_RECORD("ERROR: %s: malloc failed High alert", failed);
            // i + 1 takes in the entry that failed. Since the array starts zeroed, holders that
            // were not made yet are null there.
            free_entries(i + 1, entries);
            return kNoMemory;
        }
    }
    *out = entries;
    return 0;
}

}  // namespace
}  // namespace qel::plc

using namespace qel::plc;

extern "C" {

// ---- Gathering and storing ----

QEL_API cerrno qel_plc_store_table_caps(qel_plc_table_caps **tables, uint32_t count, uint32_t shim_index) {
    return store_array(tables, count, qel_plc_shim_free_caps_table, [&](qel_plc_table_caps &t) -> cerrno {
        // Must come before the put, because the completed handle is the store's key and clients
        // use it to look the table up again.
        t.table_handle = with_shim(t.table_handle, shim_index);
        // Runs before the put, so a table with mistyped values never enters the store; store_array
        // then frees it with the records after it.
        if (const cerrno rc = validate(t); rc != 0) return rc;
        if (const cerrno rc = caps_store_put(CapsStore::kTable, t.table_handle, &t); rc != 0) {
            QEL_ERROR_RECORD("ERROR: %s: id manager reserve id[0x%lx]failed", "PLERROR502",
                             static_cast<unsigned long>(t.table_handle));
            return rc;
        }
        return 0;
    });
}

QEL_API cerrno qel_plc_store_pipeline_caps(qel_plc_pipeline_caps **pipelines, uint32_t count, uint32_t shim_index) {
    return store_array(pipelines, count, qel_plc_shim_free_caps_pipeline, [&](qel_plc_pipeline_caps &p) -> cerrno {
        // Table references get the same shim bits as the stored tables, or a client could not use
        // them as keys for qel_plc_get_table_caps.
        for (uint64_t t = 0; t < p.num_tables && p.tables != nullptr; ++t)
            p.tables[t] = with_shim(p.tables[t], shim_index);
        if (qel_plc_table_relation *r = p.relation; r != nullptr && r->pairs != nullptr) {
            for (uint32_t k = 0; k < r->count; ++k) {
                r->pairs[k].first = with_shim(r->pairs[k].first, shim_index);
                r->pairs[k].second = with_shim(r->pairs[k].second, shim_index);
            }
        }
        // The key is the pipeline id as the shim gave it; shim bits are added just to the table
        // handles inside the record.
        if (const cerrno rc = caps_store_put(CapsStore::kPipeline, p.pipeline_id, &p); rc != 0) {
            QEL_ERROR_RECORD("ERROR: %s: idm reserve id[0x%lx]failed", "PLERROR512",
                             static_cast<unsigned long>(p.pipeline_id));
            return rc;
        }
        return 0;
    });
}

// Asks each registered shim of this binding for its tables, checks the answer and stores it. It
// takes no lock itself; load calls it with g_caps_mu held, as it changes g_tables_from.
QEL_API cerrno qel_plc_shim_get_caps_tables(qel_plc_client_bind *bind) {
    if (bind == nullptr) return kInvalid;
    PLC_CHECK_BIND(bind);
    // Remains kInvalid when no shim of the binding qualifies, so load does not mark the tables as
    // loaded.
    cerrno rc = kInvalid;
    const uint32_t mask = registered_mask();
    for (uint32_t i = 0; i < kMaxShims; ++i) {
        // The shift binds tighter than the &, so this tests bit i: for i = 3 it compares the mask
        // with 8. A shim must be registered and also be part of this binding.
        if ((mask & 1u << i) == 0 || bind->shims[i] == nullptr) continue;
        // Its tables are already stored, which counts as success. Without rc = 0, a retry that
        // finds no shim left to ask would report kInvalid.
        if ((g_tables_from & 1u << i) != 0) {
            rc = 0;
            continue;
        }
        qel_plc_shim_entry *e = bind->shims[i];
        PLC_CHECK_ENTRY(e);
        // A missing table handler ends the gather with an error, whereas the pipeline gather
        // passes over such a shim.
        if (e->handlers.table_caps == nullptr) {
            QEL_ERROR_RECORD("ERROR: %s: Null sync table handler passedindex[%u]", "PLERROR443", i);
            return QEL_NO_HANDLER;
        }
        // Outputs a shim leaves unset read as nothing.
        qel_plc_table_caps **tables = nullptr;
        uint32_t count = 0;
        if (const cerrno st = e->handlers.table_caps(e->info, bind->binds[i], &tables, &count, i); st != 0) {
            QEL_ERROR_RECORD("ERROR: %s: sync shim table handler callfailed rc[%s]", "PLERROR446", cerr_strerror(st));
            return st;
        }
        // One count beyond its room refuses the whole answer. The check has cut the counts by
        // then, so the free stays within the arrays.
        if (!answer_fits(tables, &count, table_fits, "table caps")) {
            free_answer(tables, count, qel_plc_shim_free_caps_table);
            return kInvalid;
        }
        // The store call consumes the array whether it succeeds or fails, so nothing is freed
        // here.
        if (rc = qel_plc_store_table_caps(tables, count, i); rc != 0) {
            QEL_ERROR_RECORD("ERROR: %s: store table caps call failed rc[%s]", "PLERROR445", cerr_strerror(rc));
            return rc;
        }
        // Set only after the whole answer was stored. If shim 0 succeeds and shim 1 fails, bit 0
        // remains set and the next load asks shim 1 alone.
        g_tables_from |= 1u << i;
    }
    return rc;
}

// Works like the table gather and also expects load to hold g_caps_mu, but a shim without a
// pipeline handler is skipped with an informational event.
QEL_API cerrno qel_plc_shim_get_caps_pipelines(qel_plc_client_bind *bind) {
    if (bind == nullptr) return kInvalid;
    PLC_CHECK_BIND(bind);
    cerrno rc = kInvalid;
    const uint32_t mask = registered_mask();
    for (uint32_t i = 0; i < kMaxShims; ++i) {
        if ((mask & 1u << i) == 0 || bind->shims[i] == nullptr) continue;
        qel_plc_shim_entry *e = bind->shims[i];
        PLC_CHECK_ENTRY(e);
        if ((g_pipelines_from & 1u << i) != 0 && e->handlers.pipeline_caps != nullptr) {
            rc = 0;
            continue;
        }
        // rc is left as it was, so a binding whose shims all lack this handler ends with kInvalid
        // and the load fails.
        if (e->handlers.pipeline_caps == nullptr) {
            PLC_EVENT(QEL_DT_LEVEL_INFO, "%s: Null sync pipeline handler passed shim_id[%u]", "PLINFO445", i);
            continue;
        }
        // The shim's status is not looked at: unset outputs store nothing.
        qel_plc_pipeline_caps **pipelines = nullptr;
        uint32_t count = 0;
        (void)e->handlers.pipeline_caps(e->info, bind->binds[i], &pipelines, &count, i);
        if (!answer_fits(pipelines, &count, pipeline_fits, "pipeline caps")) {
            free_answer(pipelines, count, qel_plc_shim_free_caps_pipeline);
            return kInvalid;
        }
        // With null outputs and a count of 0 this stores nothing and returns 0, so the shim is
        // marked as done below.
        if (rc = qel_plc_store_pipeline_caps(pipelines, count, i); rc != 0) {
            QEL_ERROR_RECORD("ERROR: %s: store table caps call failed rc[%s]", "PLERROR447", cerr_strerror(rc));
            return rc;
        }
        g_pipelines_from |= 1u << i;
    }
    return rc;
}

// ---- Clients ----

QEL_API cerrno qel_plc_load_tables(uint32_t client_handle) {
    return load(client_handle, g_tables_loaded, "ERROR: %s: no bind ctx found", "PLERROR500", "ERROR: %s: shim get table failed", "PLERROR501",
                qel_plc_shim_get_caps_tables);
}

QEL_API cerrno qel_plc_load_pipelines(uint32_t client_handle) {
    return load(client_handle, g_pipelines_loaded, "ERROR: %s: No bind ctx found", "PLERROR510", "ERROR: %s: shim pipeline get failed", "PLERROR511",
                qel_plc_shim_get_caps_pipelines);
}

QEL_API cerrno qel_plc_walk_tables(uint32_t client_handle, const qel_plc_table_filter *filter, qel_plc_table_walk_fn fn,
                                   void *user_data) {
    return walk(client_handle, fn != nullptr, g_tables_loaded, CapsStore::kTable, "ERROR: %s: no bind ctx found", "PLERROR503",
                "ERROR: %s: no table handler passed", "PLERROR504", "ERROR: %s: No tables are found", "PLERROR505",
                [&](void *record) {
                    const auto *t = static_cast<const qel_plc_table_caps *>(record);
                    // Only a null filter passes all tables; a filter with selector 0 matches just
                    // the tables whose selector is 0. The walk does not look at a result of fn, so
                    // the callback cannot end it early.
                    if (filter == nullptr || t->selector == filter->selector) fn(t->table_handle, user_data);
                });
}

QEL_API cerrno qel_plc_walk_pipelines(uint32_t client_handle, qel_plc_pipeline_walk_fn fn, void *user_data) {
    return walk(client_handle, fn != nullptr, g_pipelines_loaded, CapsStore::kPipeline, "ERROR: %s: No bind ctx failed", "PLERROR513",
                "ERROR: %s: No pipeline handler passed", "PLERROR514", "ERROR: %s: pipeline are not loaded bingo",
                "PLERROR515", [&](void *record) {
                    fn(static_cast<const qel_plc_pipeline_caps *>(record)->pipeline_id, user_data);
                });
}

QEL_API cerrno qel_plc_get_table_caps(uint64_t table_handle, qel_plc_table_caps **caps) {
    return get(CapsStore::kTable, table_handle, caps, "ERROR: %s: No ctx found for this id[0x%lx]", "PLERROR506");
}

QEL_API cerrno qel_plc_get_pipeline_caps(uint64_t pipeline_id, qel_plc_pipeline_caps **caps) {
    return get(CapsStore::kPipeline, pipeline_id, caps, "ERROR: %s: No pipeline cap found for this id[0x%lx]",
               "PLERROR516");
}

QEL_API cerrno qel_plc_walk_pipeline_table_caps(const qel_plc_table_relation *relation, qel_plc_table_pair_walk_fn fn,
                                                void *user_data) {
    if (relation == nullptr || fn == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR047");
        return kInvalid;
    }
    // A relation without pairs is walked as empty even if its count is not 0. The callback ends
    // the walk by returning false, and the function still returns 0.
    for (uint32_t i = 0; i < relation->count && relation->pairs != nullptr; ++i)
        if (!fn(relation->pairs[i].first, relation->pairs[i].second, user_data)) break;
    return 0;
}

QEL_API cerrno qel_plc_get_global_caps(uint32_t client_handle, void *caps) {
    if (caps == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR507");
        return kInvalid;
    }
    // Stands when the client has no last shim, so that case is reported as not found.
    cerrno rc = kNotFound;
    {
        const CallBinding b(client_handle, "ERROR: %s: No bind ctx found", "PLERROR508");
        if (b.get() == nullptr) return kNotFound;
        qel_plc_shim_entry *e = b.get()->last_shim;
        if (e != nullptr) {
            PLC_CHECK_ENTRY(e);
            if (e->handlers.global_caps == nullptr) {
                QEL_ERROR_RECORD("ERROR: %s: Null sync global cap handler passedshim_id[%u]", "PLERROR444",
                                 unsigned(e->shim_id));
                rc = QEL_NO_HANDLER;
            } else {
                // The record is written by the shim into the caller's buffer on every call; unlike
                // tables and pipelines, nothing is kept in a store.
                rc = e->handlers.global_caps(e->info, b.get()->latest_bind, caps);
            }
        }
    }
    // Logged after the block, once the call's hold on the binding has ended. It covers a missing
    // shim, a missing handler and a failing one, but not an unknown client, which returned
    // earlier.
    if (rc != 0) QEL_ERROR_RECORD("ERROR: %s: No global capabilites found", "PLERROR509");
    return rc;
}

QEL_API cerrno qel_plc_free_global_caps(qel_plc_global_caps *caps) {
    if (caps == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR897");
        return kInvalid;
    }
    // The record must come from qel_plc_shim_malloc; a buffer on the caller's stack, as
    // qel_plc_get_global_caps can fill, must not be passed here.
    qel_plc_shim_free(caps);
    return 0;
}

QEL_API cerrno qel_plc_table_caps_init(qel_plc_table_caps *caps) { return init_record(caps); }
QEL_API cerrno qel_plc_pipeline_caps_init(qel_plc_pipeline_caps *caps) { return init_record(caps); }
QEL_API cerrno qel_plc_global_caps_init(qel_plc_global_caps *caps) { return init_record(caps); }

QEL_API cerrno qel_plc_table_filter_init(qel_plc_table_filter *filter) {
    if (const cerrno rc = init_record(filter); rc != 0) return rc;
    // Has to follow the clearing, which would otherwise wipe the mark. The selector is still 0
    // afterwards, so a caller sets it before walking.
    filter->magic = QEL_INIT_MAGIC;
    return 0;
}

// ---- Shims' allocators ----

QEL_API cerrno qel_plc_shim_alloc_table_caps(uint32_t count, qel_plc_table_caps ***tables) {
    // Table records come with an empty default-actions holder; their match and action arrays start
    // null and have their own allocators.
    return alloc_records(count, tables, "ERROR: %s: Null args passed", "PLERROR431", "PLERROR432", "PLERROR433", true);
}

QEL_API cerrno qel_plc_shim_alloc_pipeline_caps(uint32_t count, qel_plc_pipeline_caps ***pipelines) {
    return alloc_records(count, pipelines, "ERROR: %s: Null args", "PLERROR438", "PLERROR439", "PLERROR440", false);
}

QEL_API cerrno qel_plc_shim_alloc_table_match_caps(uint32_t count, qel_plc_table_match_caps **caps) {
    return alloc_entries(
        count, caps, "PLERROR434", "PLERROR435",
        [](qel_plc_table_match_caps &e) -> const char * {
            // Every entry owns a holder, which qel_plc_shim_free_caps_table deletes later once the
            // array hangs on a table record.
            e.values = qel_plc_create_match_holder();
            return e.values == nullptr ? "PLERROR435" : nullptr;
        },
        [](uint32_t n, qel_plc_table_match_caps *entries) {
            // The last of the n entries may have a null holder, namely the one whose creation
            // failed.
            for (uint32_t j = 0; j < n; ++j) qel_plc_delete_match_holder(entries[j].values);
            free_room(entries);
        });
}

QEL_API cerrno qel_plc_shim_alloc_table_action_caps(uint32_t count, qel_plc_table_action_caps **caps) {
    void *p = nullptr;
    if (const cerrno rc = alloc_array(sizeof(qel_plc_table_action_caps), count, &p, "PLERROR436", "PLERROR437",
                                      caps == nullptr || count == 0);
        rc != 0)
        return rc;
    auto *entries = static_cast<qel_plc_table_action_caps *>(p);
    // Each byte of the flags starts as 1 instead of 0, so a shim clears what it does not want
    // rather than setting what it does.
    for (uint32_t i = 0; i < count; ++i) std::memset(entries[i].flags, 1, sizeof entries[i].flags);
    *caps = entries;
    return 0;
}

QEL_API cerrno qel_plc_shim_alloc_default_actions_holder(qel_plc_action_holder **holder) {
    if (holder == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null args", "PLERROR449");
        return kInvalid;
    }
    *holder = qel_plc_create_action_holder();
    if (*holder == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: malloc failed High alert", "PLERROR453");
        return kNoMemory;
    }
    return 0;
}

QEL_API cerrno qel_plc_shim_alloc_pipeline_table_hdl(uint32_t count, uint64_t **tables) {
    void *p = nullptr;
    const cerrno rc =
        alloc_array(sizeof(uint64_t), count, &p, "PLERROR441", "PLERROR442", tables == nullptr || count == 0);
    // Written on success only; after a failure the caller's pointer keeps its old value.
    if (rc == 0) *tables = static_cast<uint64_t *>(p);
    return rc;
}

QEL_API cerrno qel_plc_shim_alloc_pipeline_table_caps(uint32_t count, qel_plc_table_relation **relation) {
    void *r = nullptr;
    // The header is allocated as an array of one, which is why it too is released with free_room.
    if (const cerrno rc = alloc_array(sizeof(qel_plc_table_relation), 1, &r, "PLERROR441", "PLERROR442",
                                      relation == nullptr || count == 0);
        rc != 0)
        return rc;
    void *pairs = nullptr;
    if (const cerrno rc = alloc_array(sizeof(qel_plc_table_pair), count, &pairs, "PLERROR441", "PLERROR442", false);
        rc != 0) {
        // The header already exists at this point and would be lost if the pairs could not be
        // allocated.
        free_room(r);
        return rc;
    }
    auto *rel = static_cast<qel_plc_table_relation *>(r);
    rel->capacity = count;
    // The zeroed pairs count as present from the start, so a shim fills them in place through
    // pairs. qel_plc_shim_add_pipeline_tbl_rel appends behind them.
    rel->count = count;
    rel->pairs = static_cast<qel_plc_table_pair *>(pairs);
    *relation = rel;
    return 0;
}

QEL_API cerrno qel_plc_shim_add_pipeline_tbl_rel(qel_plc_table_relation *relation, uint64_t first, uint64_t second) {
    // Only the first handle must not be 0; a pair whose second handle is 0 is accepted.
    if (relation == nullptr || first == 0) {
        QEL_ERROR_RECORD("ERROR: %s: Null args", "PLERROR441");
        return kInvalid;
    }
    // Grows by 10 pairs when full. A relation allocated for 4 has count and capacity 4, so the
    // first add grows it to 14, writes index 4 and leaves the count at 5.
    if (relation->count >= relation->capacity) {
        constexpr uint32_t kGrowth = 10;
        const size_t old_bytes = sizeof(qel_plc_table_pair) * relation->capacity;
        // A fresh array instead of a realloc, so that its zeroed room is noted under the new
        // address. If this fails, the relation is still intact with its old pairs.
        auto *pairs = static_cast<qel_plc_table_pair *>(
            zalloc_room(sizeof(qel_plc_table_pair), uint64_t{relation->capacity} + kGrowth));
        if (pairs == nullptr) {
            QEL_ERROR_RECORD("ERROR: %s: realloc failed High alert", "PLERROR442");
            return kNoMemory;
        }
        // A relation with no pairs yet has nothing to copy, and memcpy must not be given a null
        // source.
        if (relation->pairs != nullptr) std::memcpy(pairs, relation->pairs, old_bytes);
        free_room(relation->pairs);
        relation->pairs = pairs;
        // Has to move in step with the noted room; count may then rise up to the new capacity and
        // still pass the check on the shim's answer.
        relation->capacity += kGrowth;
    }
    relation->pairs[relation->count++] = {first, second};
    return 0;
}

QEL_API void qel_plc_shim_free_pipeline_table_caps(qel_plc_table_relation **relation) {
    // Takes the address of the pointer so that it can be set to null, which turns a second call
    // into a no-op.
    if (relation == nullptr || *relation == nullptr) return;
    free_room((*relation)->pairs);
    free_room(*relation);
    *relation = nullptr;
}

QEL_API cerrno qel_plc_shim_alloc_static_class_list(uint32_t count, qel_plc_static_class **list) {
    return alloc_entries(
        count, list, "PLERROR448", "PLERROR450",
        [](qel_plc_static_class &e) -> const char * {
            // Matches and actions fail with different codes. If the second fails, the matches
            // holder already sits in the entry and is freed with it by the list's free function.
            if ((e.matches = qel_plc_create_match_holder()) == nullptr) return "PLERROR451";
            if ((e.actions = qel_plc_create_action_holder()) == nullptr) return "PLERROR452";
            return nullptr;
        },
        qel_plc_shim_free_static_class_list);
}

QEL_API void qel_plc_shim_free_static_class_list(uint32_t count, qel_plc_static_class *list) {
    if (list == nullptr) return;
    // The count must be the one the list was allocated with: a smaller one would leave holders
    // behind, a larger one would read past the end.
    for (uint32_t i = 0; i < count; ++i) {
        qel_plc_delete_match_holder(list[i].matches);
        qel_plc_delete_action_holder(list[i].actions);
    }
    free_room(list);
}

QEL_API void qel_plc_shim_free_caps_table(qel_plc_table_caps *caps) {
    if (caps == nullptr) return;
    // The holders go before the array that points to them. The loop trusts num_match_caps, so for
    // a shim's answer the count has to be cut to its room first.
    for (uint64_t i = 0; i < caps->num_match_caps && caps->match_caps != nullptr; ++i)
        qel_plc_delete_match_holder(caps->match_caps[i].values);
    free_room(caps->match_caps);
    free_room(caps->action_caps);
    qel_plc_delete_action_holder(caps->default_actions);
    // The record itself was allocated without a noted room, so it is released directly and not
    // through free_room like its arrays.
    qel_plc_shim_free(caps);
}

QEL_API void qel_plc_shim_free_caps_pipeline(qel_plc_pipeline_caps *caps) {
    if (caps == nullptr) return;
    free_room(caps->tables);
    // Accepts a pipeline without a relation, since a null relation returns at once.
    qel_plc_shim_free_pipeline_table_caps(&caps->relation);
    qel_plc_shim_free(caps);
}

}  // extern "C"
