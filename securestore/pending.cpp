// Changes that span several files, and how they end after a process died
// in them. A write puts the new data file beside the old one, saves the
// attribute record, then moves the new file in. A rename writes the new name
// list beside the list: from that write on the rename has happened; the next
// call that changes objects finishes it (record, data, old record, list), and
// until then readers see the object under its new name, changing nothing.
// What lies at a pending name and no write leaves there (a link, a second
// name of another file of the store, a directory, a FIFO, another user's
// file, an overlong one) is never opened: readers pass over it, and a change
// drops it like a damaged file. A file with a second name in the directory
// that is none of the store's may be a write's result or not: readers pass
// over it, and a change refuses with a line naming it.
#include "internal.h"

namespace dov {

namespace {

// A file at a pending name that may hold what a saved record commits, or
// another's: neither read nor dropped.
uint32_t refuse_unsure(const char *path) {
    DOV_ERR("file %s has another name in the store's directory: left as it is\n", path);
    return KRO_ERROR_FAILURE;
}

}  // namespace

PendingData check_pending_data(dov_session *s, const char *path, uint32_t data_len, SecretBuf &plain, uint32_t &n,
                               uint32_t &rc) {
    n = 0;
    rc = KRO_SUCCESS;
    switch (pending_file(path)) {
    case PendingFile::absent:
        return PendingData::absent;
    case PendingFile::unusable:
        return PendingData::stale;  // no write's result: never read
    case PendingFile::unsure:
        return PendingData::unsure;
    case PendingFile::file:
        break;
    }
    rc = read_record(path, plain);
    if (rc == KRO_ERROR_NOT_FOUND) {
        rc = KRO_SUCCESS;
        return PendingData::absent;  // moved in meanwhile by the writer
    }
    if (rc != KRO_SUCCESS) return PendingData::unreadable;
    rc = open_record(s, plain, n);
    // GCM vouches for a whole file: a cut or damaged one is no write's result.
    if (rc == KRO_ERROR_INTEGRITY || rc == KRO_ERROR_INVALID_PARM) return PendingData::stale;
    if (rc != KRO_SUCCESS) return PendingData::unreadable;
    return n != 0 && n == data_len ? PendingData::matches : PendingData::stale;
}

uint32_t settle_data(dov_session *s, const ObjectFiles &f, uint32_t data_len) {
    SecretBuf plain;
    uint32_t n = 0, rc = KRO_SUCCESS;
    switch (check_pending_data(s, f.data_pending, data_len, plain, n, rc)) {
    case PendingData::absent:
        return KRO_SUCCESS;
    case PendingData::matches:
        // The record was saved: the write ended but for this.
        if (move_file(f.data_pending, f.data)) return KRO_SUCCESS;
        DOV_ERR("couldn't rename so file %s\n", f.data_pending);
        return KRO_ERROR_FAILURE;
    case PendingData::stale:
        // The record was not saved: the old data stands.
        if (remove_file(f.data_pending)) return KRO_SUCCESS;
        DOV_ERR("couldn't delete so file %s\n", f.data_pending);
        return KRO_ERROR_FAILURE;
    case PendingData::unsure:
        return refuse_unsure(f.data_pending);
    case PendingData::unreadable:
        break;
    }
    DOV_ERR("error loading secure object file\n");
    return rc;
}

namespace {

// The names of a sorted list, each once.
class Distinct {
public:
    explicit Distinct(const NameList &list) : list_(list) {}
    bool done() const { return at_ == list_.size(); }
    std::string_view name() const { return list_.name(at_); }
    void next() {
        const std::string_view current = name();
        while (++at_ < list_.size() && list_.name(at_) == current) {
        }
    }

private:
    const NameList &list_;
    size_t at_ = 0;
};

// The one name that only `after` holds into added, and the one that only
// `before` holds into gone; false for lists that differ otherwise. Both sorted.
bool one_renamed(const NameList &before, const NameList &after, std::string_view &gone, std::string_view &added) {
    int gones = 0, addeds = 0;
    for (Distinct b(before), a(after); !b.done() || !a.done();) {
        if (a.done() || (!b.done() && b.name() < a.name())) {
            gone = b.name(), ++gones, b.next();
        } else if (b.done() || a.name() < b.name()) {
            added = a.name(), ++addeds, a.next();
        } else {
            b.next(), a.next();
        }
    }
    return gones == 1 && addeds == 1;
}

void copy_name(std::string_view name, char (&out)[DOV_OBJECT_NAME_MAX + 1]) {
    std::memset(out, 0, sizeof out);
    std::memcpy(out, name.data(), name.size() < DOV_OBJECT_NAME_MAX ? name.size() : DOV_OBJECT_NAME_MAX);
}

// The record of the object a rename moves: under the new name once finishing
// saved it there (saved), else the old record with the new name.
uint32_t moved_record(dov_session *s, const PendingRename &r, const ObjectFiles &new_files,
                      SecretPtr<dov_object_attr> &attr, bool &saved) {
    saved = path_exists(new_files.attr) && load_attr(s, r.to, attr, nullptr) == KRO_SUCCESS;
    if (saved) return KRO_SUCCESS;
    uint32_t rc = load_attr(s, r.from, attr, nullptr);
    if (rc == KRO_SUCCESS) {
        copy_name(r.to, attr->name);
    } else if (rc == KRO_ERROR_NOT_FOUND) {
        // Finished meanwhile by another process: the record has moved.
        saved = (rc = load_attr(s, r.to, attr, nullptr)) == KRO_SUCCESS;
    }
    return rc;
}

// Moves the object to its new name: its record, its data, the old record,
// the list. Until the record lies under the new name nothing else has moved:
// a failure there undoes the rename.
uint32_t finish_rename(dov_session *s, const ListFiles &lists, const PendingRename &r) {
    ObjectFiles old_files, new_files;
    uint32_t rc;
    if ((rc = object_files(s, r.from, old_files)) != KRO_SUCCESS ||
        (rc = object_files(s, r.to, new_files)) != KRO_SUCCESS)
        return rc;
    if (path_exists(old_files.attr)) {
        SecretPtr<dov_object_attr> attr;
        bool saved = false;
        rc = moved_record(s, r, new_files, attr, saved);
        if (rc == KRO_SUCCESS && !saved) rc = save_attr_at(s, new_files.attr, attr.get());
        if (rc != KRO_SUCCESS) {
            DOV_ERR("error renaming object %s\n", r.from);
            if (!remove_file(new_files.attr) || !remove_file(lists.pending))
                DOV_ERR("couldn't delete name list file\n");
            return rc;
        }
    }
    if (path_exists(old_files.data) && !move_file(old_files.data, new_files.data)) {
        DOV_ERR("couldn't rename so file %s\n", old_files.data);
        return KRO_ERROR_FAILURE;
    }
    if (!remove_file(old_files.attr)) {
        DOV_ERR("couldn't delete attribute file\n");
        return KRO_ERROR_FAILURE;
    }
    if (!move_file(lists.pending, lists.list) && path_exists(lists.pending)) {
        DOV_ERR("HJW error storing name list file %s\n", lists.list);
        return KRO_ERROR_FAILURE;
    }
    return KRO_SUCCESS;
}

}  // namespace

uint32_t find_pending_rename(dov_session *s, const ListFiles &f, PendingRename &r, NameList *next_out,
                             StrayList *stray) {
    r = PendingRename{};
    if (stray) *stray = StrayList::none;
    switch (pending_file(f.pending)) {
    case PendingFile::absent:
        return KRO_SUCCESS;
    case PendingFile::unusable:  // no write's result: never read
        if (stray) *stray = StrayList::drop;
        return KRO_SUCCESS;
    case PendingFile::unsure:  // never read either
        if (stray) *stray = StrayList::keep;
        return KRO_SUCCESS;
    case PendingFile::file:
        break;
    }
    NameList next, current;
    uint32_t rc = load_list(s, f.pending, next);
    if (rc == KRO_ERROR_NOT_FOUND) return KRO_SUCCESS;  // finished meanwhile
    // GCM vouches for a whole file: a cut or damaged one is no write's result.
    if (rc == KRO_SUCCESS) {
        if ((rc = load_list(s, f.list, current)) != KRO_SUCCESS && rc != KRO_ERROR_NOT_FOUND) return rc;
        NameList sorted;
        if (!sorted.assign(next.slots(), next.size())) return KRO_ERROR_RESOURCE;
        sorted.sort();
        current.sort();
        std::string_view from, to;
        if (one_renamed(current, sorted, from, to)) {
            r.pending = true;
            copy_name(from, r.from);
            copy_name(to, r.to);
            if (next_out) *next_out = std::move(next);
            return KRO_SUCCESS;
        }
    } else if (rc != KRO_ERROR_INTEGRITY && rc != KRO_ERROR_INVALID_PARM) {
        return rc;
    }
    // Not a whole list, or not one a rename wrote: no rename happened.
    if (stray) *stray = StrayList::drop;
    return KRO_SUCCESS;
}

uint32_t find_pending_rename(dov_session *s, PendingRename &r) {
    ListFiles f;
    uint32_t rc = list_files(s, f);
    return rc == KRO_SUCCESS ? find_pending_rename(s, f, r) : rc;
}

uint32_t settle_rename(dov_session *s) {
    ListFiles f;
    PendingRename r;
    StrayList stray = StrayList::none;
    uint32_t rc = list_files(s, f);
    if (rc == KRO_SUCCESS) rc = find_pending_rename(s, f, r, nullptr, &stray);
    if (rc != KRO_SUCCESS) return rc;
    if (r.pending) return finish_rename(s, f, r);
    if (stray == StrayList::none) return KRO_SUCCESS;
    if (stray == StrayList::keep) return refuse_unsure(f.pending);
    DOV_ERR("dropping name list file %s\n", f.pending);
    if (remove_file(f.pending)) return KRO_SUCCESS;
    DOV_ERR("couldn't delete name list file %s\n", f.pending);
    return KRO_ERROR_FAILURE;
}

uint32_t load_seen_attr(dov_session *s, const char *name, const PendingRename &r, SecretPtr<dov_object_attr> &attr,
                        ObjectFiles *files) {
    const std::string_view object = object_name(name);
    std::string_view holder = object;
    uint32_t rc;
    if (r.pending && object == r.from) {
        DOV_ERR("Object attribute file not found\n");
        return KRO_ERROR_NOT_FOUND;
    }
    if (r.pending && object == r.to) {
        ObjectFiles old_files, new_files;
        bool saved = false;
        if ((rc = object_files(s, r.from, old_files)) != KRO_SUCCESS ||
            (rc = object_files(s, r.to, new_files)) != KRO_SUCCESS ||
            (rc = moved_record(s, r, new_files, attr, saved)) != KRO_SUCCESS)
            return rc;
        if (path_exists(old_files.data)) holder = r.from;  // not moved yet
    } else if ((rc = load_attr(s, name, attr, nullptr)) != KRO_SUCCESS) {
        return rc;
    }
    return files ? object_files(s, holder, *files) : KRO_SUCCESS;
}

uint32_t rename_object(dov_session *s, const ListFiles &lists, NameList &list, std::string_view from,
                       std::string_view to) {
    // The old name's entry gone and the new name's at the end, as adding and
    // then removing leaves them.
    list.drop(from);
    list.push_back(to);
    if (uint32_t rc = save_list(s, lists.pending, list); rc != KRO_SUCCESS) {
        DOV_ERR("error adding object from list\n");
        if (!remove_file(lists.pending)) DOV_ERR("couldn't delete name list file\n");
        return rc;
    }
    PendingRename r;
    r.pending = true;
    copy_name(from, r.from);
    copy_name(to, r.to);
    return finish_rename(s, lists, r);
}

}  // namespace dov
