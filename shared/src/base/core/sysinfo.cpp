// System information. Linux has no back end for these figures, so every query
// reports "not supported"; the record accessors serve a back end that fills
// the records elsewhere.
#include <qel/qel_sysinfo.h>

#include <cerrno>

namespace {

// The null tests come first, so the magic is read only from a record that is there. Magic is a
// template argument, which ties each record type to its own constant.
template <typename Record, uint32_t Magic>
bool valid(const Record *r, const void *out) {
    return r != nullptr && out != nullptr && r->magic == Magic;
}

// Shared by the process accessors: one call checks the record, its magic and the caller's output
// pointer.
bool valid_process(const qel_sysinfo_process *p, const void *out) {
    return valid<qel_sysinfo_process, QEL_SYSINFO_PROCESS_MAGIC>(p, out);
}

// Same test for FRU records; a process record passed here by a cast fails on its magic, provided
// the two constants differ.
bool valid_fru(const qel_sysinfo_fru *f, const void *out) {
    return valid<qel_sysinfo_fru, QEL_SYSINFO_FRU_MAGIC>(f, out);
}

// The field is chosen by a pointer to member, which touches no record until it is applied.
// Accessors can therefore pass a null record along with ok = false, and the early return comes
// before the record is read.
template <typename Record, typename Field, typename Out>
int read_field(bool ok, const Record *r, Field Record::*field, Out *out) {
    // On failure *out is left as it was, so callers must look at the result before they use the
    // value.
    if (!ok) return EINVAL;
    *out = r->*field;  // a text field decays to a pointer into the record
    return 0;
}

}  // namespace

extern "C" {

// The parameters of these _od functions are unnamed because they are not used: output pointers are
// neither checked nor written, and null gives the same EOPNOTSUPP as a valid pointer.
QEL_API int qel_sysinfo_get_total_system_memory_od(uint64_t *) { return EOPNOTSUPP; }
QEL_API int qel_sysinfo_get_free_system_memory_od(uint64_t *) { return EOPNOTSUPP; }
QEL_API int qel_sysinfo_get_system_cpu_utilization_od(uint32_t *) { return EOPNOTSUPP; }
QEL_API int qel_sysinfo_get_process_list_od(qel_sysinfo_process_list **) { return EOPNOTSUPP; }
// Frees nothing, in keeping with the list query above, which hands out no list.
QEL_API int qel_sysinfo_cleanup_process_list_od(qel_sysinfo_process_list *) { return EOPNOTSUPP; }
QEL_API int qel_sysinfo_get_fru_list_od(qel_sysinfo_fru_list **) { return EOPNOTSUPP; }
QEL_API int qel_sysinfo_cleanup_fru_list_od(qel_sysinfo_fru_list *) { return EOPNOTSUPP; }

// Each public query with an _od counterpart only passes its argument on and returns that
// function's result, so a back end placed there needs no change here.
QEL_API int qel_sysinfo_get_total_system_memory(uint64_t *bytes) {
    return qel_sysinfo_get_total_system_memory_od(bytes);
}

QEL_API int qel_sysinfo_get_free_system_memory(uint64_t *bytes) {
    return qel_sysinfo_get_free_system_memory_od(bytes);
}

QEL_API int qel_sysinfo_get_system_cpu_utilization(uint32_t *percent) {
    return qel_sysinfo_get_system_cpu_utilization_od(percent);
}

QEL_API int qel_sysinfo_get_process_list(qel_sysinfo_process_list **list) {
    return qel_sysinfo_get_process_list_od(list);
}

// Reports EOPNOTSUPP like the query it belongs to, so a caller that treats any nonzero result as
// an error will see one from the clean-up too.
QEL_API int qel_sysinfo_cleanup_process_list(qel_sysinfo_process_list *list) {
    return qel_sysinfo_cleanup_process_list_od(list);
}

QEL_API int qel_sysinfo_get_fru_list(qel_sysinfo_fru_list **list) {
    return qel_sysinfo_get_fru_list_od(list);
}

QEL_API int qel_sysinfo_cleanup_fru_list(qel_sysinfo_fru_list *list) {
    return qel_sysinfo_cleanup_fru_list_od(list);
}

// Answers directly, as there is no _od function for compute nodes.
QEL_API int qel_sysinfo_get_compute_node_list(qel_sysinfo_compute_node_list **) {
    return EOPNOTSUPP;
}

QEL_API int qel_sysinfo_cleanup_compute_node_list(qel_sysinfo_compute_node_list *) {
    return EOPNOTSUPP;
}

// The pattern for all accessors below: valid_process or valid_fru runs first, then read_field
// copies one field. EINVAL covers a null record, a null out and a wrong magic alike.
QEL_API int qel_sysinfo_get_process_id(const qel_sysinfo_process *p, uint64_t *out) {
    return read_field(valid_process(p, out), p, &qel_sysinfo_process::pid, out);
}

QEL_API int qel_sysinfo_get_process_freed_memory(const qel_sysinfo_process *p, uint64_t *out) {
    return read_field(valid_process(p, out), p, &qel_sysinfo_process::freed_memory, out);
}

QEL_API int qel_sysinfo_get_process_used_memory(const qel_sysinfo_process *p, uint64_t *out) {
    return read_field(valid_process(p, out), p, &qel_sysinfo_process::used_memory, out);
}

QEL_API int qel_sysinfo_get_process_allocated_memory(const qel_sysinfo_process *p,
                                                     uint64_t *out) {
    return read_field(valid_process(p, out), p, &qel_sysinfo_process::allocated_memory, out);
}

// Utilization comes back as text, not as a number, unlike the system-wide figure, which is a
// uint32_t. The pointer leads into the record and is good only as long as the record is.
QEL_API int qel_sysinfo_get_process_cpu_utilization(const qel_sysinfo_process *p,
                                                    const char **out) {
    return read_field(valid_process(p, out), p, &qel_sysinfo_process::cpu_utilization, out);
}

QEL_API int qel_sysinfo_get_process_name(const qel_sysinfo_process *p, const char **out) {
    return read_field(valid_process(p, out), p, &qel_sysinfo_process::name, out);
}

// The text accessors for FRU records hand out pointers into the record without copying, so a
// caller that outlives the record must copy the string first.
QEL_API int qel_sysinfo_get_fru_alarm_type(const qel_sysinfo_fru *f, const char **out) {
    return read_field(valid_fru(f, out), f, &qel_sysinfo_fru::alarm_type, out);
}

QEL_API int qel_sysinfo_get_fru_fw_version(const qel_sysinfo_fru *f, const char **out) {
    return read_field(valid_fru(f, out), f, &qel_sysinfo_fru::fw_version, out);
}

QEL_API int qel_sysinfo_get_fru_sw_version(const qel_sysinfo_fru *f, const char **out) {
    return read_field(valid_fru(f, out), f, &qel_sysinfo_fru::sw_version, out);
}

QEL_API int qel_sysinfo_get_fru_hw_version(const qel_sysinfo_fru *f, const char **out) {
    return read_field(valid_fru(f, out), f, &qel_sysinfo_fru::hw_version, out);
}

QEL_API int qel_sysinfo_get_fru_part_no(const qel_sysinfo_fru *f, const char **out) {
    return read_field(valid_fru(f, out), f, &qel_sysinfo_fru::part_no, out);
}

QEL_API int qel_sysinfo_get_fru_serial_no(const qel_sysinfo_fru *f, const char **out) {
    return read_field(valid_fru(f, out), f, &qel_sysinfo_fru::serial_no, out);
}

QEL_API int qel_sysinfo_get_fru_product_id(const qel_sysinfo_fru *f, const char **out) {
    return read_field(valid_fru(f, out), f, &qel_sysinfo_fru::product_id, out);
}

// The one FRU field delivered as a number, so the caller gets a copy that does not depend on the
// record's lifetime.
QEL_API int qel_sysinfo_get_fru_slot(const qel_sysinfo_fru *f, uint64_t *out) {
    return read_field(valid_fru(f, out), f, &qel_sysinfo_fru::slot, out);
}

}  // extern "C"
