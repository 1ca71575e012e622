// Listing an application's objects.
#include "internal.h"

namespace {

void free_list(dov_object_list *head) {
    while (head) {
        dov_object_list *next = head->next;
        std::free(head->attr);
        std::free(head);
        head = next;
    }
}

}  // namespace

extern "C" uint32_t dovpi_so_list(dov_session *session, dov_object_list **list, uint16_t *count) {
    if (list) *list = nullptr;
    if (count) *count = 0;
    if (!session || !list) return DOV_BAD_PARM();
    if (uint32_t rc = dov::check_session(session); rc != KRO_SUCCESS) return rc;
    // The list as it stands, or the one a pending rename wrote beside it.
    dov::ListFiles lists;
    dov::PendingRename renamed;
    dov::NameList names;
    uint32_t rc = dov::list_files(session, lists);
    if (rc == KRO_SUCCESS) rc = dov::find_pending_rename(session, lists, renamed, &names);
    if (rc == KRO_SUCCESS && !renamed.pending) rc = dov::load_list(session, lists.list, names);
    if (rc == KRO_ERROR_NOT_FOUND) return KRO_SUCCESS;
    if (rc != KRO_SUCCESS) return rc;

    dov_object_list *head = nullptr, **tail = &head;
    uint16_t k = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        char name[DOV_OBJECT_NAME_MAX + 1] = {};
        std::memcpy(name, names.name(i).data(), names.name(i).size());
        dov::SecretPtr<dov_object_attr> attr;
        rc = dov::load_seen_attr(session, name, renamed, attr);
        // An entry whose object a delete (or a create) left unfinished.
        if (rc == KRO_ERROR_NOT_FOUND) continue;
        if (rc != KRO_SUCCESS) {
            free_list(head);
            DOV_ERR("error loading object attr for list\n");
            return rc == KRO_ERROR_RESOURCE ? rc : KRO_ERROR_FAILURE;
        }
        auto *node = static_cast<dov_object_list *>(std::calloc(1, sizeof(dov_object_list)));
        if (!node) {
            free_list(head);
            return KRO_ERROR_RESOURCE;
        }
        node->attr = attr.release();
        *tail = node;
        tail = &node->next;
        ++k;
    }
    *list = head;
    if (count) *count = k;
    return KRO_SUCCESS;
}

extern "C" dov_object_attr *dovpi_enumerate_object_attr(dov_object_list *list, uint32_t index) {
    if (index == 0) return nullptr;
    for (uint32_t i = 1; list; list = list->next, ++i)
        if (i == index) return list->attr;
    return nullptr;
}

extern "C" void dovpi_so_list_context_free(dov_object_list **list) {
    if (!list) return;
    free_list(*list);
    *list = nullptr;
}
