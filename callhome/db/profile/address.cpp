/*
 * Keeps a profile's e-mail and HTTP destinations in two queues, and adds, removes, steps through
 * and joins them into the list a message is sent with. Operations that take a transport first turn
 * it into a queue through addr_queue and stop there if it is unknown. New entries from callers
 * pass the checks of ch_set_profile_addr before add_profile_addr puts them in order, while the
 * reset to default calls the latter directly. No lock is taken here; the manager operations call
 * in with the database lock held.
 */
#include "db/profile/address.h"

#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <strings.h>

#include "db/config_record.h"
#include "db/queue_walk.h"
#include "db/result.h"
#include "db/text_setting.h"

using namespace wob::db;

namespace {

// Accepts exactly one transport: the two bits combined, though valid as a profile's transport
// method, match no case and give null.
qel_queue *addr_queue(ch_profile *p, uint16_t transport) {
    switch (transport) {
    case CH_TRANSPORT_EMAIL:
        return &p->email_addrs;
    case CH_TRANSPORT_HTTP:
        return &p->http_addrs;
    default:
        CH_TRACE(DB, ERROR, "Invalid transport method %d to get profile's addr queue", transport);
        return nullptr;
    }
}

// Takes a view so the text needn't end in NUL; the comparison is exact and case-sensitive.
ch_profile_addr *find_addr(qel_queue &q, std::string_view text) {
    return queue_find<ch_profile_addr>(q, [text](const ch_profile_addr &e) { return text == e.addr; });
}

bool has_url_scheme(std::string_view text) {
    const auto starts = [text](std::string_view scheme) {
        return text.size() >= scheme.size() &&
               strncasecmp(text.data(), scheme.data(), scheme.size()) == 0;
    };
    return starts("http://") || starts("https://");
}

// The lists are comma-separated and e-mail addresses reach mail headers.
bool storable(const char *text, uint16_t transport) {
    if (std::strchr(text, ',') != nullptr || has_control_char(text)) return false;
    return transport != CH_TRANSPORT_HTTP || has_url_scheme(text);
}

}  // namespace

// Finds the ordered place first and inserts after the entry found there. Callers have ruled out a
// duplicate, by find_addr or by emptying the queue, so the present branch isn't expected to run.
int add_profile_addr(qel_queue *queue, const char *text) {
    ch_profile_addr *after = nullptr;
    const bool present = queue_ordered_slot<ch_profile_addr>(
        *queue, [text](const ch_profile_addr &e) { return safe_strcmp(text, e.addr); }, &after);
    if (present) {
        CH_TRACE(DB, ERROR, "Should not arrive here.");
        return kAddrExists;
    }
    auto *e = static_cast<ch_profile_addr *>(std::calloc(1, sizeof(ch_profile_addr)));
    if (e == nullptr) {
        CH_TRACE(DB, ERROR, "Calloc error for profile addr on add.");
        return kNoMemory;
    }
    // The place is already known from the search, so the entry can be linked before its text is
    // filled in. If linking fails, the entry belongs to no queue and is freed here.
    if (qel_queue_insert(queue, e, after) == nullptr) {
        CH_TRACE(DB, ERROR, "Enqueue error for profile addr.");
        std::free(e);
        return kEnqueueFailed;
    }
    safe_strncpy(e->addr, text, CH_ADDR_MAX);
    return kOk;
}

// Empties the queue but doesn't free the queue itself, which is a member of the profile and stays
// usable for new entries.
void clean_profile_addr_q(qel_queue *queue) {
    while (void *e = qel_queue_dequeue(queue)) std::free(e);
}

int ch_set_profile_addr(ch_profile *profile, uint8_t add, uint16_t transport, const char *addr) {
    if (addr == nullptr) {
        CH_TRACE(DB, ERROR, "Param addr is NULL.");
        return kInvalidParam;
    }
    qel_queue *q = addr_queue(profile, transport);
    if (q == nullptr) return kInvalidTransport;
    // An empty text is accepted as nothing to do, for adding and removing alike; it has to be
    // caught here because ch_get_profile_addr uses the empty text to mean the start of the list.
    if (addr[0] == '\0') {
        CH_TRACE(DB, TRACE, "The addr is empty, no need to add to profile addr.");
        return kOk;
    }
    // strnlen reads at most one character beyond the limit, enough to tell a text of exactly
    // CH_ADDR_MAX, which passes, from a longer one.
    if (strnlen(addr, CH_ADDR_MAX + 1) > CH_ADDR_MAX) {
        CH_TRACE(DB, ERROR, "Profile addr longer than %d characters.", CH_ADDR_MAX);
        return kInvalidParam;
    }
    // Only adding checks the form, so removal simply looks for a matching entry.
    if (add == 1 && !storable(addr, transport)) {
        CH_TRACE(DB, ERROR, "Input profile addr invalid.");
        return kInvalidParam;
    }
    ch_profile_addr *found = find_addr(*q, addr);
    if (add == 1) {
        if (found != nullptr) {
            CH_TRACE(DB, TRACE, "Could not add, profile addr already exist");
            return kAddrExists;
        }
        return add_profile_addr(q, addr);
    }
    if (found == nullptr) {
        CH_TRACE(DB, TRACE, "Could not remove, profile addr not found");
        return kAddrNotFound;
    }
    // The entry is unlinked before it is freed, or the queue would keep a pointer to freed memory.
    qel_queue_unqueue(q, found);
    std::free(found);
    return kOk;
}

int ch_rm_profile_all_addr(ch_profile *profile, uint16_t transport) {
    qel_queue *q = addr_queue(profile, transport);
    if (q == nullptr) return kInvalidTransport;
    if (qel_queue_empty(q)) return kNoChange;
    clean_profile_addr_q(q);
    return kOk;
}

// The default of an ordinary profile is an empty list; that of a builtin one is the single address
// from the DUV parameters, or none when there are no parameters or the address is empty.
int ch_set_default_profile_addr(ch_profile *profile, uint16_t transport) {
    qel_queue *q = addr_queue(profile, transport);
    if (q == nullptr) return kInvalidTransport;
    if (!profile->builtin) {
        if (qel_queue_empty(q)) {
            CH_TRACE(DB, TRACE, "Profile's addr all default, no config change");
            return kNoChange;
        }
        clean_profile_addr_q(q);
        return kOk;
    }
    const char *def = "";
    if (const ch_duv_profile_param *param = ch_get_duv_profile_param())
        def = transport == CH_TRANSPORT_EMAIL ? param->default_email : param->default_http;
    auto *head = queue_head<ch_profile_addr>(*q);
    // The size test guards the pointer: head is null for an empty queue, and strcmp is reached
    // only when there is exactly one entry.
    if (qel_queue_size(q) == 1 && std::strcmp(head->addr, def) == 0) return kNoChange;
    clean_profile_addr_q(q);
    if (def[0] == '\0')
        CH_TRACE(DB, TRACE, "Default duv address is NULL.");
    else if (add_profile_addr(q, def) != kOk)
        CH_TRACE(DB, ERROR, "Add DUV default addr failed.");
    return kOk;
}

// Steps through the list with addr as the cursor. With entries A and B, an empty text yields A, A
// yields B, and B gives kNoMoreEntries with addr unchanged.
int ch_get_profile_addr(ch_profile *profile, uint16_t transport, char *addr) {
    qel_queue *q = addr_queue(profile, transport);
    if (q == nullptr) return kInvalidTransport;
    if (addr == nullptr) return kInvalidParam;
    if (addr[0] == '\0') {
        auto *first = queue_head<ch_profile_addr>(*q);
        if (first == nullptr) {
            CH_TRACE(DB, TRACE, "Profile doesn't have any addr");
            return kNoMoreEntries;
        }
        safe_strncpy(addr, first->addr, CH_ADDR_MAX);
        return kOk;
    }
    // The buffer holds 201 bytes; a text without NUL there names no entry.
    ch_profile_addr *found = find_addr(*q, std::string_view(addr, strnlen(addr, CH_ADDR_MAX + 1)));
    // A cursor that matches no entry gets a code of its own, so a caller can tell a vanished
    // address from the regular end of the list.
    if (found == nullptr) return kNoSuchEntry;
    ch_profile_addr *next = queue_next(found);
    if (next == nullptr) return kNoMoreEntries;
    safe_strncpy(addr, next->addr, CH_ADDR_MAX);
    return kOk;
}

// Null stands for an unknown transport, an empty queue or failed allocation alike. Otherwise the
// caller owns the returned text and must free it.
char *ch_get_profile_addr_list(ch_profile *profile, uint16_t transport) {
    qel_queue *q = addr_queue(profile, transport);
    if (q == nullptr || qel_queue_empty(q)) return nullptr;
    // Starts at 1 for the closing NUL and adds each text plus a comma: "a" and "bcd" need 1 + 2 +
    // 4 = 7 bytes for "a,bcd,". The last comma stays, and the NUL is the byte calloc left zero.
    std::size_t len = 1;
    for (auto *e = queue_head<ch_profile_addr>(*q); e != nullptr; e = queue_next(e))
        len += std::strlen(e->addr) + 1;
    auto *list = static_cast<char *>(std::calloc(1, len));
    if (list == nullptr) {
        CH_TRACE(DB, ERROR, "Calloc error for addr list.");
        return nullptr;
    }
    char *out = list;
    for (auto *e = queue_head<ch_profile_addr>(*q); e != nullptr; e = queue_next(e)) {
        const std::size_t n = std::strlen(e->addr);
        std::memcpy(out, e->addr, n);
        out[n] = ',';
        out += n + 1;
    }
    return list;
}

// Applies the same conditions as collect_profile_notify_info without building the lists: one HTTP
// address is enough, while e-mail addresses also need a mail server. Addresses stored for a
// transport that isn't selected don't count.
int ch_profile_has_work_addr(ch_profile *profile) {
    const uint16_t method = profile->transport_method;
    if ((method & CH_TRANSPORT_HTTP) && !qel_queue_empty(&profile->http_addrs)) return 1;
    if ((method & CH_TRANSPORT_EMAIL) && !qel_queue_empty(&profile->email_addrs) &&
        ch_is_mail_server_set())
        return 1;
    return 0;
}
