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

// The names a listing reads the objects of: the list as it stands, or the
// one a pending rename wrote beside it.
struct Names {
    dov::PendingRename renamed;
    dov::NameList names;
};

uint32_t load_names(dov_session *s, const dov::ListFiles &lists, Names &n) {
    uint32_t rc = dov::find_pending_rename(s, lists, n.renamed, &n.names);
    if (rc == KRO_SUCCESS && !n.renamed.pending) rc = dov::load_list(s, lists.list, n.names);
    return rc == KRO_ERROR_NOT_FOUND ? KRO_SUCCESS : rc;  // no list: none
}

// Read from the same file, with the same rename pending: a rename that began,
// ended or ran whole since has written a list file anew.
bool same_names(const Names &a, const Names &b) {
    return a.renamed.pending == b.renamed.pending &&
           std::memcmp(a.renamed.from, b.renamed.from, sizeof a.renamed.from) == 0 &&
           std::memcmp(a.renamed.to, b.renamed.to, sizeof a.renamed.to) == 0 &&
           std::memcmp(a.names.tag(), b.names.tag(), DOV_RECORD_TAG_SIZE) == 0;
}

// Passes over the names before one whose object has vanished is taken for
// an entry a delete or create left unfinished, though renames in another
// process keep moving the lists.
constexpr int max_passes = 64;

}  // namespace

extern "C" uint32_t dovpi_so_list(dov_session *session, dov_object_list **list, uint16_t *count) {
    if (list) *list = nullptr;
    if (count) *count = 0;
    if (!session || !list) return DOV_BAD_PARM();
    if (uint32_t rc = dov::check_session(session); rc != KRO_SUCCESS) return rc;
    dov::ListFiles lists;
    uint32_t rc = dov::list_files(session, lists);
    if (rc != KRO_SUCCESS) return rc;

    Names seen;
    if ((rc = load_names(session, lists, seen)) != KRO_SUCCESS) return rc;
    dov_object_list *head = nullptr;
    uint16_t k = 0;
    for (int pass = 1;; ++pass) {
        dov_object_list **tail = &head;
        bool moved = false;
        k = 0;
        for (size_t i = 0; i < seen.names.size() && !moved; ++i) {
            char name[DOV_OBJECT_NAME_MAX + 1] = {};
            std::memcpy(name, seen.names.name(i).data(), seen.names.name(i).size());
            dov::SecretPtr<dov_object_attr> attr;
            rc = dov::load_seen_attr(session, name, seen.renamed, attr);
            if (rc == KRO_ERROR_NOT_FOUND) {
                // Renamed away meanwhile, when the lists have moved: each
                // name is read again. Else an entry whose object a delete
                // (or a create) left unfinished.
                Names now;
                if (pass < max_passes && load_names(session, lists, now) == KRO_SUCCESS && !same_names(seen, now)) {
                    seen = std::move(now);
                    moved = true;
                }
                continue;
            }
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
        if (!moved) break;
        free_list(head);
        head = nullptr;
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
