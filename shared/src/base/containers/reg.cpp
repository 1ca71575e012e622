// Registration lists and case tables for outside users.
#include <qel/qel_mem.h>
#include <qel/qel_reg.h>
#include <cerrno>

namespace {

// Entries match by pointer identity, not by what the value points to. The list is walked from the
// head, so the cost grows with its length; null means no entry holds the value.
qel_reg_entry *find(qel_queue *list, void *value) {
    for (auto *e = static_cast<qel_reg_entry *>(qel_queue_peek_head(list)); e;
         e = static_cast<qel_reg_entry *>(qel_queue_get_next(e))) {
        if (e->value == value) return e;
    }
    return nullptr;
}

}  // namespace

extern "C" {

QEL_API int qel_reg_add_list(qel_queue *list, void *value) {
    if (!list || !value) return EINVAL;
    // Adding a value that is already listed succeeds without a second entry, so a single delete
    // removes it again.
    if (find(list, value)) return 0;
    auto *e = static_cast<qel_reg_entry *>(
        qel_named_calloc_(1, sizeof(qel_reg_entry), qel_tag_e_get_string(QEL_MEM_UTILS), nullptr));
    if (!e) return ENOMEM;
    e->value = value;
    qel_queue_enqueue(list, e);
    return 0;
}

QEL_API int qel_reg_delete_list(qel_queue *list, void *value) {
    if (!list || !value) return EINVAL;
    qel_reg_entry *e = find(list, value);
    if (!e) return EINVAL;
    qel_queue_unqueue(list, e);
    qel_named_free(e);
    return 0;
}

QEL_API int qel_reg_add_case(int32_t case_no, void *value, qel_reg_case *table) {
    // Only a negative index can be refused here: the table's length is not passed in, so case_no
    // must be within what the caller allocated.
    if (!table || !value || case_no < 0) return EINVAL;
    qel_reg_case &entry = table[case_no];
    // A non-null value marks the slot as taken, so even the same value cannot be added twice.
    if (entry.value) return EINVAL;
    entry.value = value;
    entry.case_no = case_no;
    return 0;
}

QEL_API int qel_reg_delete_case(int32_t case_no, qel_reg_case *table) {
    if (!table || case_no < 0) return EINVAL;
    qel_reg_case &entry = table[case_no];
    if (!entry.value) return EINVAL;
    // Clearing the value is what makes the slot free for qel_reg_add_case again.
    entry = qel_reg_case{};
    return 0;
}

QEL_API bool qel_reg_case_used(int32_t case_no, const qel_reg_case *table) {
    return table && case_no >= 0 && table[case_no].value != nullptr;
}

QEL_API void default_qreg_return_void(void) {}

QEL_API int default_qreg_return_0(void) { return 0; }

}  // extern "C"
