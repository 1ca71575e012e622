// Signature records: creation, release, texts and the install decision.
#include "ds/model/info.h"

#include <qel/qel_time.h>
#include <wob/ch_trace.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ds/alloc.h"
#include "ds/model/event_sig.h"
#include "ds/text_table.h"

namespace {

// Empties the queue, freeing each element whole. It fits only variable records that own no further
// memory, as nothing inside them is released.
template <typename T>
void free_vars(qel_queue *q) {
    while (void *v = qel_queue_dequeue(q)) std::free(static_cast<T *>(v));
}

// Releases everything the content owns, then the content itself, and clears the pointer so the
// record never refers to freed memory. The content must not be null; call_home_ds_info_free checks
// that.
void content_free(ds_info_t *info) {
    ds_content_t *c = info->content;
    // The texts are released by their owners below; forgetting the list first
    // spares each one the search for itself.
    qel_queue_init(&c->texts, 0);
    call_home_ds_action_entry_clean(&c->prereq);
    call_home_ds_event_clean(c);
    call_home_ds_action_clean(&c->actions);
    call_home_ds_action_entry_clean(&c->postreq);
    free_vars<ds_prompt_var_t>(&c->prompt_vars);
    free_vars<ds_syslog_var_t>(&c->syslog_vars);
    std::free(c);
    info->content = nullptr;
}

}  // namespace

const char *call_home_ds_content_type2str(uint32_t type) {
    // The position is the ds_content_type value: 2 gives "TCL". The two tables below follow their
    // enums in the same way.
    static constexpr const char *kText[] = {"META", "MIXED", "TCL", "APPLET"};
    return wob::ds::table_text(kText, type);
}

const char *call_home_ds_status2str(uint32_t status) {
    static constexpr const char *kText[] = {"pending", "registered", "running", "terminated"};
    return wob::ds::table_text(kText, status);
}

const char *call_home_ds_update_type2str(uint32_t type) {
    static constexpr const char *kText[] = {"NEW", "OLD", "DEINSTALL", "NO_CHANGE"};
    return wob::ds::table_text(kText, type);
}

ds_info_t *call_home_ds_info_create(void) {
    auto *info = static_cast<ds_info_t *>(wob::ds::alloc_zeroed(sizeof(ds_info_t)));
    auto *content = static_cast<ds_content_t *>(wob::ds::alloc_zeroed(sizeof(ds_content_t)));
    // Both allocations are tried before the test, so either may be the one that failed; freeing
    // the null one does nothing.
    if (info == nullptr || content == nullptr) {
        CH_TRACE(DS, ERROR, "not enough memory");
        std::free(info);
        std::free(content);
        return nullptr;
    }
    // Serials start at 1 and are not reused, so a zero-filled serial matches no record, and a new
    // record placed at a freed one's address can still be told apart. Relaxed order suffices
    // because only uniqueness matters.
    static std::atomic<uint64_t> next_serial{1};
    info->serial = next_serial.fetch_add(1, std::memory_order_relaxed);
    info->content = content;
    content->owner = info;
    // The ordered action list stays empty and unprepared (no owner): the
    // parse prepares it when the document's list begins.
    call_home_ds_event_init(content);
    return info;
}

// The content goes first, while the record that points to it still exists. raw_file is left alone
// because the installer owns it.
void call_home_ds_info_free(ds_info_t *info) {
    if (info == nullptr) return;
    if (info->content != nullptr) content_free(info);
    std::free(info->functionality);
    std::free(info);
}

// The deinstall order is tested before the missing installed record; otherwise an order to remove
// a signature that is not installed would read as DS_UPDATE_NEW. Versions are compared only for
// being different, not for which is higher: installed "2.0" and received "1.0" give DS_UPDATE_OLD,
// so the received one replaces it. Equal versions give DS_UPDATE_NO_CHANGE even if other fields
// differ.
uint32_t call_home_ds_update_type_chk(const ds_info_t *installed, const ds_info_t *received) {
    uint32_t decision;
    if (received == nullptr)
        decision = DS_UPDATE_NO_CHANGE;
    else if (received->deinstall)
        decision = installed != nullptr ? DS_UPDATE_DEINSTALL : DS_UPDATE_NO_CHANGE;
    else if (installed == nullptr)
        decision = DS_UPDATE_NEW;
    else if (std::strncmp(installed->version, received->version, 9) != 0)
        decision = DS_UPDATE_OLD;
    else
        decision = DS_UPDATE_NO_CHANGE;
    CH_TRACE(DS, TRACE, "ds \"%.8s\", update type %s", received != nullptr ? received->id : "",
             call_home_ds_update_type2str(decision));
    return decision;
}

void call_home_ds_timestamp_update(ds_info_t *info) {
    if (info == nullptr) {
        CH_TRACE(DS, ERROR, "Input ds_info_p could not be NULL");
        return;
    }
    qel_time_get_timespec_realtime(&info->last_update);
}
