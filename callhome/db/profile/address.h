// The two address queues of a profile: transport 1 holds e-mail addresses,
// transport 2 URLs. Each is ordered byte by byte with case and holds a text
// once. Every operation REQUIRES: the database lock.
//
// A text that is stored must be one that the lists, the mail headers and the
// persisted configuration carry unchanged: at most 200 characters (26 for a
// longer one, before any lookup), no comma and no control character (26);
// a URL begins "http://" or "https://" in any case (26).
#pragma once

#include <stdint.h>

#include <qel/qel_queue.h>

#include "db/profile/profile.h"

extern "C" {

#define CH_ADDR_MAX 200

typedef struct ch_profile_addr_ {
    qel_queue_elem link;
    char addr[CH_ADDR_MAX + 1];
} ch_profile_addr;

// add 1 adds, 0 removes: 0; 26 (null or refused text); 23 (transport);
// 9 already present; 10 not found for removal; 2; 3. An empty text: 0,
// nothing changes.
int ch_set_profile_addr(ch_profile *profile, uint8_t add, uint16_t transport, const char *addr);
// 0 all removed, 4 there were none, 23.
int ch_rm_profile_all_addr(ch_profile *profile, uint16_t transport);
// A user profile's default is no address; the built-in profile's the one
// default of that transport from its parameters. 0, 4 already default, 23.
int ch_set_default_profile_addr(ch_profile *profile, uint16_t transport);
// Iteration over a 201-byte buffer: empty gives the first address, else the
// one after the given text. 0, 5 (given text not found), 6 (no more), 23.
int ch_get_profile_addr(ch_profile *profile, uint16_t transport, char *addr);
// A new text (free it) with every address followed by a comma, in queue
// order; null for an invalid transport, an empty queue or no memory.
char *ch_get_profile_addr_list(ch_profile *profile, uint16_t transport);
// 1 when HTTP is on with an HTTP address, or e-mail is on with an e-mail
// address and a mail server configured; else 0.
int ch_profile_has_work_addr(ch_profile *profile);

// Inserts text (cut to 200 characters, not validated: the caller's own) in
// order: 0, 9, 2, 3.
int add_profile_addr(qel_queue *queue, const char *text);
// Frees every entry of the queue.
void clean_profile_addr_q(qel_queue *queue);

}  // extern "C"
