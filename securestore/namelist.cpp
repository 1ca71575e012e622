// The name list of an application: one 32-byte slot per object name, no header.
#include "internal.h"

#include <cstdlib>

namespace {

// Slots compare as the names they hold: up to the first zero byte.
int compare_slots(const void *a, const void *b) {
    // A name of 32 characters fills its slot with no zero byte, so the compare must stop at
    // slot_size.
    return std::strncmp(static_cast<const char *>(a), static_cast<const char *>(b), dov::slot_size);
}

}  // namespace

namespace dov {

void free_names(dov_name_node *head) {
    while (head) {
        // The link is read before the node that holds it is freed.
        dov_name_node *next = head->next;
        std::free(head);
        head = next;
    }
}

// Replaces the content with count slots and leaves space for room more. The old buffer stands
// until the new one is filled, so a failed allocation changes nothing. slots may be null when
// count is 0.
bool NameList::assign(const unsigned char *slots, size_t count, size_t room) {
    SecretBuf buf((count + room) * slot_size);
    if (!buf) return false;
    if (count) std::memcpy(buf.get(), slots, count * slot_size);
    buf_ = std::move(buf);
    count_ = count;
    std::memset(tag_, 0, sizeof tag_);
    return true;
}

// The name in its slot form: zero-padded to 32 bytes, cut at 32 characters.
void NameList::put(size_t i, std::string_view name) {
    unsigned char *slot = buf_.get() + i * slot_size;
    std::memset(slot, 0, slot_size);
    std::memcpy(slot, name.data(), name.size() < slot_size ? name.size() : slot_size);
}

// The name is cut to 32 characters before comparing, as put cuts it: a longer name matches the
// slot made from its first 32.
bool NameList::contains(std::string_view name) const {
    for (size_t i = 0; i < count_; ++i)
        if (this->name(i) == name.substr(0, slot_size)) return true;
    return false;
}

// Removes every slot holding the name and closes the gaps in order. Dropping A from A, B, A, C
// moves B to slot 0 and C to slot 1, leaving a count of 2. The buffer keeps its size, so the freed
// slots can take later pushes.
bool NameList::drop(std::string_view name) {
    size_t kept = 0;
    for (size_t i = 0; i < count_; ++i) {
        if (this->name(i) == name.substr(0, slot_size)) continue;
        if (kept != i) std::memcpy(buf_.get() + kept * slot_size, slot(i), slot_size);
        ++kept;
    }
    const bool dropped = kept != count_;
    count_ = kept;
    return dropped;
}

// Neither push grows the buffer: the caller needs a free slot, from assign's room or an earlier
// drop.
void NameList::push_front(std::string_view name) {
    std::memmove(buf_.get() + slot_size, buf_.get(), count_ * slot_size);
    put(0, name);
    ++count_;
}

void NameList::push_back(std::string_view name) {
    put(count_, name);
    ++count_;
}

void NameList::reverse() {
    unsigned char tmp[slot_size];
    // j is one past the slot to swap, so an empty list ends at once without going below zero. With
    // three slots, 0 and 2 change places, then i = 1 and j = 2 end the loop with the middle one
    // untouched.
    for (size_t i = 0, j = count_; i + 1 < j; ++i, --j) {
        unsigned char *a = buf_.get() + i * slot_size, *b = buf_.get() + (j - 1) * slot_size;
        std::memcpy(tmp, a, slot_size);
        std::memcpy(a, b, slot_size);
        std::memcpy(b, tmp, slot_size);
    }
}

// find_pending_rename walks two sorted lists side by side and needs this order to agree with
// string_view's.
void NameList::sort() { std::qsort(buf_.get(), count_, slot_size, compare_slots); }

uint32_t load_list(dov_session *s, const char *path, NameList &list) {
    // The list is empty but allocated even when the file is missing, which namelist_add treats as
    // a list to start.
    if (!list.assign(nullptr, 0)) return KRO_ERROR_RESOURCE;
    SecretBuf record;
    uint32_t rc = read_record(path, record);
    if (rc == KRO_ERROR_NOT_FOUND) return rc;
    if (rc != KRO_SUCCESS) {
        DOV_ERR("HJW %d error loading name list file %s\n", __LINE__, path);
        return rc;
    }
    // The tag is taken from the end of the record before open_record turns the buffer into plain
    // content. A record too short to hold one leaves it zero.
    unsigned char tag[DOV_RECORD_TAG_SIZE] = {};
    if (record.size() >= sizeof tag) std::memcpy(tag, record.get() + record.size() - sizeof tag, sizeof tag);
    uint32_t n = 0;
    rc = open_record(s, record, n);
    if (rc != KRO_SUCCESS) {
        DOV_ERR("HJW %d error decrypting name list file %s\n", __LINE__, path);
        return rc;
    }
    if (n == 0) {
        DOV_ERR("HJW %d error decrypting name list %s...zero length file\n", __LINE__, path);
        return KRO_ERROR_FAILURE;
    }
    // Only whole slots count: 70 bytes give two names, and the last 6 are ignored.
    if (!list.assign(record.get(), n / slot_size)) return KRO_ERROR_RESOURCE;
    // Set after assign, which clears the tag.
    list.set_tag(tag);
    return KRO_SUCCESS;
}

uint32_t save_list(dov_session *s, const char *path, const NameList &list) {
    // Checked before anything is sealed or written, so a list that is too long leaves the stored
    // file as it was.
    if (list.size() > max_names) {
        DOV_ERR("name list file %s full: %zu names\n", path, list.size());
        return KRO_ERROR_RESOURCE;
    }
    CPtr<unsigned char> record;
    uint32_t record_len = 0;
    uint32_t rc = seal(s, list.slots(), static_cast<uint32_t>(list.size() * slot_size), record, record_len);
    if (rc != KRO_SUCCESS) {
        DOV_ERR("error encrypting name list file %s\n", path);
        return rc;
    }
    if (record_len == 0) {
        DOV_ERR("HJW error encrypting name list file %s... zero length file\n", path);
        return KRO_ERROR_FAILURE;
    }
    rc = dovpi_write_enc_file(path, record.get(), record_len);
    if (rc != KRO_SUCCESS) DOV_ERR("HJW error storing name list file %s\n", path);
    return rc;
}

// Loading gives the names in reverse slot order, and adding and removing save
// them in that order: an added name goes in front of the reversed list.
uint32_t namelist_add(dov_session *s, std::string_view name, bool replace) {
    ListFiles f;
    NameList list;
    uint32_t rc = list_files(s, f);
    if (rc == KRO_SUCCESS) rc = load_list(s, f.list, list);
    // A missing list file counts as an empty list, so the first add creates it.
    if (rc != KRO_SUCCESS && rc != KRO_ERROR_NOT_FOUND) return rc;
    // Without replace, a name already listed gets a second slot.
    if (replace) list.drop(name);
    // Adding C to slots A, B reverses them to B, A and saves C, B, A.
    list.reverse();
    list.push_front(name);
    return save_list(s, f.list, list);
}

uint32_t namelist_remove(dov_session *s, std::string_view name, bool *removed) {
    if (removed) *removed = false;
    ListFiles f;
    NameList list;
    uint32_t rc = list_files(s, f);
    if (rc == KRO_SUCCESS) rc = load_list(s, f.list, list);
    if (rc == KRO_ERROR_NOT_FOUND) return KRO_SUCCESS;  // nothing listed, nothing to drop
    if (rc != KRO_SUCCESS) return rc;
    // The reversal reaches the file only if a name is dropped; otherwise the list is discarded
    // unsaved.
    list.reverse();
    if (!list.drop(name)) return KRO_SUCCESS;
    // Set before the list is stored, so removed can be true although the call returns an error.
    if (removed) *removed = true;
    if (list.size()) return save_list(s, f.list, list);
    // The last name takes the file with it, because load_list reports an empty content as a
    // failure.
    if (!remove_file(f.list)) {
        DOV_ERR("couldn't delete name list file\n");
        return KRO_ERROR_FAILURE;
    }
    return KRO_SUCCESS;
}

}  // namespace dov

extern "C" uint32_t dovpi_load_namelist(dov_session *session, dov_name_node **names) {
    if (names) *names = nullptr;
    if (!session || !names) return DOV_BAD_PARM();
    if (uint32_t rc = dov::check_session(session); rc != KRO_SUCCESS) return rc;
    dov::ListFiles f;
    dov::NameList list;
    uint32_t rc = dov::list_files(session, f);
    if (rc == KRO_SUCCESS) rc = dov::load_list(session, f.list, list);
    if (rc != KRO_SUCCESS) return rc;
    // Each slot goes in front: the list comes out in reverse slot order.
    dov_name_node *head = nullptr;
    for (size_t i = 0; i < list.size(); ++i) {
        auto *node = static_cast<dov_name_node *>(std::calloc(1, sizeof(dov_name_node)));
        if (!node) {
            // The nodes built so far are freed, and the caller's pointer is still null.
            dov::free_names(head);
            return KRO_ERROR_RESOURCE;
        }
        std::memcpy(node->name, list.slots() + i * dov::slot_size, dov::slot_size);
        node->next = head;
        head = node;
    }
    *names = head;
    return KRO_SUCCESS;
}

// Slots follow the order of the nodes. As loading reverses them, a load and a save turn slots A, B
// into B, A. The caller keeps ownership of the nodes.
extern "C" uint32_t dovpi_save_namelist(dov_session *session, const dov_name_node *names) {
    if (!session) return DOV_BAD_PARM();
    if (uint32_t rc = dov::check_session(session); rc != KRO_SUCCESS) return rc;
    dov::ListFiles f;
    if (uint32_t rc = dov::list_files(session, f); rc != KRO_SUCCESS) return rc;
    size_t k = 0;
    // Counted first, since push_back needs all its room reserved by assign.
    for (const dov_name_node *n = names; n; n = n->next) ++k;
    if (k > dov::max_names) {
        DOV_ERR("name list file %s full: %zu names\n", f.list, k);
        return KRO_ERROR_RESOURCE;
    }
    dov::NameList list;
    if (!list.assign(nullptr, 0, k)) return KRO_ERROR_RESOURCE;
    for (const dov_name_node *n = names; n; n = n->next) list.push_back(dov::bounded(n->name, sizeof n->name));
    return dov::save_list(session, f.list, list);
}

// A name already listed is not looked for and gets another slot.
extern "C" uint32_t dovpi_namelist_add(dov_session *session, const char *name) {
    if (!session || !name) return DOV_BAD_PARM();
    if (uint32_t rc = dov::check_session(session); rc != KRO_SUCCESS) return rc;
    return dov::namelist_add(session, dov::bounded(name, dov::slot_size), false);
}
